#pragma once
// SHA-256 digests kept in place of a value that must not be stored itself.
#include <string>
#include <string_view>

namespace quillo::account {

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace quillo::account
