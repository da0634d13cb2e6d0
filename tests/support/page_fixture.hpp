#pragma once
// The page tests replay events recorded from the program (tests/pages/fixtures/). A test of the
// program records them again and compares them with the file, or, with QUILLO_WRITE_FIXTURES=1 in
// the environment, writes the file and is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace quillo::test {

// Call it last in the test: on the write it skips the test.
inline void expect_matches_page_fixture(const std::string& path, const std::string& recorded) {
  if (const char* write = std::getenv("QUILLO_WRITE_FIXTURES"); write && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << recorded;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing: run with QUILLO_WRITE_FIXTURES=1";
  const std::string kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(kept, recorded) << "the program's events changed: rerun with QUILLO_WRITE_FIXTURES=1";
}

}  // namespace quillo::test
