#pragma once
// A folder of the fuzz target's own that every program folder lies under, made once per process,
// and the whole-file reads and writes the targets plant their inputs with.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "log/log.hpp"
#include "platform/paths.hpp"

namespace quillo::fuzz {

inline const std::filesystem::path& folder_root(std::string_view target) {
  static const std::filesystem::path root = [target] {
    log::set_stdout_enabled(false);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillo-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    platform::set_folder_root_for_testing(dir);
    return dir;
  }();
  return root;
}

// Writes `bytes` as the whole file, its folder made first.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quillo::fuzz
