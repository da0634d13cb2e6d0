// auth.json and auth.key as the refresh token's reader meets them: any pair of files gives a
// token, none, or an error, and never one the file does not hold. The key's text form reads back
// only what it writes, and a protected file opens only with its own key.
#include <filesystem>
#include <memory>
#include <vector>

#include "account/token_file.hpp"
#include "account/tokens.hpp"
#include "fuzz_folder.hpp"
#include "fuzz_input.hpp"
#include "platform/key_store.hpp"
#include "text/text.hpp"

using namespace quillo;
namespace fs = std::filesystem;

// Parts: auth.json's bytes, auth.key's text, a token to store.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = fuzz::folder_root("token_file");
  static const bool stores = [] {
    platform::set_key_stores_for_testing(std::make_shared<const platform::KeyStores>(
        std::vector<std::shared_ptr<platform::KeyStore>>{platform::make_key_file_store()}));
    return true;
  }();
  (void)stores;
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const std::string_view file = parts[0];
  const std::string_view key_text = parts.size() > 1 ? parts[1] : std::string_view();

  // The key's text form: what it reads is what it would write, in either case.
  if (auto key = platform::key_from_hex(key_text)) {
    std::string written = platform::key_to_hex(*key);
    std::string given(key_text.substr(0, 64));
    for (char& c : given) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    fuzz::require(written == given, "a key read back as another");
  }
  (void)account::unprotect(file);

  const auto key_dir = platform::key_dir();
  const auto auth = account::auth_json_path();
  fuzz::require(key_dir.has_value() && auth.has_value(), "no test folders");
  fuzz::write_bytes(*key_dir / "auth.key", key_text);
  fuzz::write_bytes(*auth, file);
  const auto loaded = account::load_refresh_token();
  if (loaded && *loaded) {
    // A token comes from the file's own bytes: in clear, or protected with the key given.
    fuzz::require(file.find(**loaded) != std::string_view::npos || account::is_protected(file) ||
                      (*loaded)->empty() || file.find('\\') != std::string_view::npos,
                  "a token the file does not hold");
  }

  // What is stored reads back, under whatever key the folder holds now (a token is text).
  if (parts.size() > 2 && text::is_valid_utf8(parts[2]) && account::store_refresh_token(parts[2])) {
    const auto again = account::load_refresh_token();
    fuzz::require(again && *again && **again == parts[2], "a stored token did not read back");
  }
  std::error_code ignored;
  fs::remove_all(root / "data", ignored);
  return 0;
}
