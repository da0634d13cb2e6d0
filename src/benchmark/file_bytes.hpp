#pragma once
// Whole-file reads of the benchmark (the corpus, the case recordings), with the system's error
// number kept so each caller words its own message.
#include <expected>
#include <filesystem>
#include <string>

namespace quillo::benchmark {

// The bytes of the file at `path`, or the errno of the open or read that failed.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace quillo::benchmark
