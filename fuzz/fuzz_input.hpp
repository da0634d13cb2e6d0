#pragma once
// Helpers shared by the fuzz targets: the input as text, cut into parts, and a check that stops
// the run with a message (an abort is what libFuzzer and the replay driver both report).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every unit separator byte (0x1F), so one input can carry several texts.
inline std::vector<std::string_view> parts(std::string_view input) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\x1f', start);
    out.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace quillo::fuzz
