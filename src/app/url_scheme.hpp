#pragma once
// The program's URL scheme and the link prefixes made from it, so the scheme is written once:
// "quillovoice", "quillovoice://" and "quillovoice://auth/callback".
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

}  // namespace quillo::app
