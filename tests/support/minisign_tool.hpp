#pragma once
// Keys and signatures made by Debian's `minisign` program, for the update tests and
// dev-services: a key pair without a password in a folder of the caller's, and signature files
// of either kind (pre-hashed, the tool's default, or the legacy kind over the bytes).
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/processes.hpp"

namespace quillo::test {

class MinisignTool {
 public:
  // Makes a key pair in `folder` (created).
  static std::expected<MinisignTool, std::string> generate(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    MinisignTool tool(folder);
    auto made = tool.run(
        {"-G", "-f", "-W", "-p", tool.public_key_path().string(), "-s", tool.secret_key_path().string()});
    if (!made) return std::unexpected(made.error());
    return tool;
  }

  std::filesystem::path public_key_path() const { return folder_ / "update.pub"; }
  std::filesystem::path secret_key_path() const { return folder_ / "update.key"; }
  // The public key file's text.
  std::string public_key_file() const { return read(public_key_path()); }

  // The signature file's text for `bytes`, signed with `trusted_comment`.
  std::expected<std::string, std::string> sign(const std::string& bytes, const std::string& trusted_comment,
                                               bool legacy = false) const {
    const auto file = folder_ / fmt::format("package-{}", ++counter_);
    std::ofstream(file, std::ios::binary) << bytes;
    const auto signature = std::filesystem::path(file.string() + ".minisig");
    std::vector<std::string> args = {"-S",           "-s", secret_key_path().string(), "-m",
                                     file.string(),  "-x", signature.string(),         "-t",
                                     trusted_comment};
    if (legacy) args.push_back("-l");
    if (auto signed_ = run(args); !signed_) return std::unexpected(signed_.error());
    return read(signature);
  }

 private:
  explicit MinisignTool(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<void, std::string> run(std::vector<std::string> args) const {
    platform::ProcessRequest request{.program = "minisign", .args = std::move(args)};
    request.timeout = std::chrono::seconds(30);
    auto result = platform::processes()->run(request);
    if (!result) return std::unexpected(fmt::format("minisign cannot run: {}", result.error()));
    if (result->exit_code != 0)
      return std::unexpected(fmt::format("minisign failed ({}): {}", result->exit_code, result->stderr_text));
    return {};
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path folder_;
  mutable int counter_ = 0;
};

}  // namespace quillo::test
