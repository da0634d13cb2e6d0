#pragma once
// The program's URL scheme and the link prefixes made from it, so the scheme is written once:
// "quillovoice", "quillovoice://" and "quillovoice://auth/callback", and the test of a callback.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace quillo::app {

inline constexpr std::string_view url_scheme = "quillovoice";

namespace detail {

// The texts `parts` one after the other, as a constant.
template <const std::string_view&... parts>
struct Joined {
  static constexpr std::size_t size = (parts.size() + ...);
  static constexpr std::array<char, size> chars = [] {
    std::array<char, size> out{};
    auto at = out.begin();
    ((at = std::copy(parts.begin(), parts.end(), at)), ...);
    return out;
  }();
  static constexpr std::string_view value{chars.data(), size};
};

inline constexpr std::string_view scheme_separator = "://";
inline constexpr std::string_view auth_callback_path = "auth/callback";

}  // namespace detail

// Every link of the program's scheme begins with this.
inline constexpr std::string_view deep_link_prefix =
    detail::Joined<url_scheme, detail::scheme_separator>::value;
// The sign-in callback: this, then "?code=...&state=...".
inline constexpr std::string_view auth_callback_prefix =
    detail::Joined<deep_link_prefix, detail::auth_callback_path>::value;

// Whether `url` is a sign-in callback: its scheme, host and path are the callback's exactly, then
// a query, a fragment or nothing. "quillovoice://auth/callbackXYZ" and ".../auth/callback/" (a
// path of its own) are other links.
constexpr bool is_auth_callback(std::string_view url) {
  if (!url.starts_with(auth_callback_prefix)) return false;
  const std::string_view rest = url.substr(auth_callback_prefix.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

}  // namespace quillo::app
