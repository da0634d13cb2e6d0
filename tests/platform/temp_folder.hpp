#pragma once
// A fresh folder per test that every program folder (data, logs, temp, home) lies under, removed
// again at the end. Shared by the tests of the modules that read or write the program's files.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "quillo/build_config.hpp"

namespace quillo::test {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = std::filesystem::temp_directory_path() / ("quillo-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    platform::set_folder_root_for_testing(root_);
  }
  void TearDown() override {
    platform::set_folder_root_for_testing({});
    std::filesystem::remove_all(root_);
  }

  // The program's data folder (where settings.json and hotkeys.json lie), created.
  std::filesystem::path data_dir() const {
    const auto dir = root_ / "data" / build::app_identifier;
    std::filesystem::create_directories(dir);
    return dir;
  }
  void write_data_file(std::string_view name, std::string_view contents) const {
    std::ofstream(data_dir() / name, std::ios::binary) << contents;
  }
  std::string read_data_file(std::string_view name) const {
    std::ifstream in(data_dir() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool data_file_exists(std::string_view name) const { return std::filesystem::exists(data_dir() / name); }

  std::filesystem::path root_;
};

}  // namespace quillo::test
