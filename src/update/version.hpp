#pragma once
// Semantic versions ("1.2.3-rc.1+build.5") and their order.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata identifiers

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
  std::string to_string() const;
};

// Reads a semantic version; one leading "v" is allowed and dropped. Numeric parts and numeric
// pre-release identifiers carry no leading zeros; identifiers are non-empty [0-9A-Za-z-].
std::expected<Version, std::string> parse_version(std::string_view text);

// Major, minor, patch; then pre-release (a version without one is greater; identifiers compared
// in turn, numeric ones by value and below alphanumeric ones, a shorter list first); then build
// metadata the same way, where none is smaller than any.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace quillo::update
