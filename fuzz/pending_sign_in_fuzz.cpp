// oauth_pending.json as a restart reads it: any file is read without harm, a state recorded after
// it always matches, and no other state does.
#include <filesystem>

#include "account/pending_sign_in.hpp"
#include "fuzz_folder.hpp"
#include "fuzz_input.hpp"
#include "platform/paths.hpp"

using namespace quillo;
namespace fs = std::filesystem;

// Parts: the file's bytes, a state to look up, a state to record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::folder_root("pending_sign_in");
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const auto folder = platform::app_data_dir();
  fuzz::require(folder.has_value(), "no test folder");
  const fs::path file = *folder / "oauth_pending.json";
  fuzz::write_bytes(file, parts[0]);

  const std::string_view looked_up = parts.size() > 1 ? parts[1] : std::string_view("st");
  (void)account::match_pending_sign_in(looked_up);
  if (parts.size() > 2 && !parts[2].empty() && account::add_pending_sign_in(parts[2])) {
    fuzz::require(account::match_pending_sign_in(parts[2]) == account::PendingMatch::matches,
                  "a recorded state does not match");
    fuzz::require(account::accept_pending_sign_in(parts[2]) == account::PendingMatch::matches,
                  "a recorded state is not accepted");
    if (looked_up != parts[2]) {
      // Only a state recorded by the file's own attempts could match as well: none outlives a clear.
      account::clear_pending_sign_ins();
      fuzz::require(account::match_pending_sign_in(looked_up) == account::PendingMatch::none_pending,
                    "a state matches after every attempt was cleared");
    }
  }
  account::clear_pending_sign_ins();
  return 0;
}
