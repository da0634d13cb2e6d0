/*
 * Turns version text into numbers and identifier lists, writes it back as text, and orders two
 * versions. Parsing cuts the text from its right end: build metadata, then pre-release, then the
 * three numbers. Small helpers check each piece, and the first error ends the parse with a text
 * that quotes the whole input. Ordering goes from major down to build metadata and stops at the
 * first difference. Nothing here keeps state between calls.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

namespace quillo::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The digit check comes first, so signs, blanks and empty parts such as in "1..3" are refused
// before the conversion.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
  if (!is_digits(part)) return std::unexpected(fmt::format("invalid {} version number \"{}\"", what, part));
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(fmt::format("{} version number \"{}\" has a leading zero", what, part));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Since the part holds digits only, this catches overflow: 18446744073709551615 still fits, one
  // more does not.
  if (ec != std::errc() || end != part.data() + part.size())
    return std::unexpected(fmt::format("{} version number \"{}\" is too large", what, part));
  return value;
}

// Empty text is an error too, so "1.2.3-" and "1.2.3+" fail, as do "a..b" and a trailing dot. The
// leading-zero rule applies only when `pre` is set: "01" is refused as pre-release but kept as
// build metadata.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, bool pre) {
  std::vector<std::string> out;
  const std::string_view what = pre ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return std::unexpected(fmt::format("empty {} identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return std::unexpected(fmt::format("invalid character in {} identifier \"{}\"", what, id));
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(fmt::format("pre-release identifier \"{}\" has a leading zero", id));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare by value (long digit strings by length first) and sort below
// alphanumeric ones, which compare as ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Comparing digit strings without their leading zeros avoids any integer limit. "0" becomes
    // empty and so sorts below every other number, and "01" equals "1".
    const auto strip = [](const std::string& s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string::npos ? std::string_view() : std::string_view(s).substr(first);
    };
    const std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    // At equal length the text order of digits is their numeric order: "10" against "9" was
    // already settled by length.
    return sa.compare(sb) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the shorter list is smaller: "rc.1" sorts before "rc.1.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  // Writes nothing for an empty list, so a plain version gets no stray '-' or '+'.
  const auto join = [&](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      text += i == 0 ? lead : '.';
      text += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return text;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
  const std::string_view original = text;
  const auto fail = [&](const std::string& why) {
    return std::unexpected(fmt::format("Invalid version \"{}\": {}", original, why));
  };
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  Version v;
  // Build metadata must go first because it may itself contain '-': in "1.2.3+a-b" the dash
  // belongs to the build, not to a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones stay in the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return fail("expected three dot-separated numbers (major.minor.patch)");
    auto value = number(text.substr(0, dot), names[i]);
    if (!value) return fail(value.error());
    *parts[i] = *value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Reached only with equal numbers: 1.0.0-rc.1 is below 1.0.0, yet 1.0.1-rc.1 is above 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build metadata: none sorts first.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build);
}

}  // namespace quillo::update
