// The streaming URL: key terms merged into the token answer's URL, the prompt added, and the
// form the log shows. Parts (cut at 0x1F): the URL, then key terms, then context terms after an
// empty part. The logged form never shows a query and is at most 80 bytes of valid UTF-8.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "stt/stt.hpp"
#include "text/text.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::set_stdout_enabled(false);
    return true;
  }();
  (void)quiet;
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const std::string_view url = parts[0];
  std::vector<std::string> keyterms;
  std::vector<std::string> context_terms;
  bool context = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) {
      context = true;
      continue;
    }
    (context ? context_terms : keyterms).emplace_back(parts[i]);
  }
  const std::string merged = stt::merge_keyterms_into_ws_url(url, keyterms, context_terms);
  const std::optional<std::string> app_name =
      keyterms.empty() ? std::nullopt : std::optional<std::string>(keyterms.front());
  const std::string prompted =
      stt::add_transcription_prompt(merged, context ? "de" : "en", "dictation", app_name);
  for (const std::string& shown : {stt::loggable_ws_url(url), stt::loggable_ws_url(prompted)}) {
    fuzz::require(shown.size() <= 80, "the logged URL is longer than 80 bytes");
    fuzz::require(text::is_valid_utf8(shown), "the logged URL is no valid UTF-8");
    fuzz::require(shown.find('?') == std::string::npos, "the logged URL shows a query");
  }
  (void)net::is_http_url(url);
  (void)log::url_without_query(url);
  return 0;
}
