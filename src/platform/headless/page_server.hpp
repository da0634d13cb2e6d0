#pragma once
// The pages' server of the headless shell: serves the pages' folder on 127.0.0.1 (a port the
// system picks) to any browser, and carries the script bridge over a WebSocket on the same origin.
//
// Only requests whose Host is exactly "127.0.0.1:<port>" are answered. A path that could leave the
// pages' folder (a ".." segment, an encoded slash or backslash, a NUL, a symbolic link pointing
// out) is answered 404. Every page goes out under the content security policy; an HTML page that
// holds the style-nonce placeholder gets a fresh nonce per response, in its body and in that
// response's style-src.
//
// The bridge ("/__quillo/bridge") takes a connection only with this run's random token and an
// Origin equal to the served origin; anything else is refused at the handshake, before any
// command runs. Each connection belongs to the window whose page loaded it. The bridge script that
// pages load ("/__quillo/bridge.js") is the shell's own, not a file of the pages' folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_commands.hpp"

namespace quillo::platform::headless {

// The placeholder of the pages' style element that the server fills with the response's nonce.
inline constexpr std::string_view style_nonce_placeholder = "__QUILLO_STYLE_NONCE__";
inline constexpr std::string_view bridge_path = "/__quillo/bridge";
inline constexpr std::string_view bridge_script_path = "/__quillo/bridge.js";

// What the bridge hands to the shell. The calls come from the server's own thread.
struct BridgeHandler {
  // The label of the window that shows `page` (a path inside the pages' folder, "index.html").
  std::function<std::string(std::string_view page)> window_for_page;
  // A command call of a page of window `label`; `respond` may be called from any thread, once.
  std::function<void(std::string label, std::string command, json::OrderedJson args,
                     std::function<void(InvokeResult)> respond)>
      invoke;
  // A window operation of a page on its own window: "hide" or "minimize".
  std::function<void(std::string label, std::string operation, std::function<void(InvokeResult)> respond)>
      window_operation;
};

struct PageServerConfig {
  std::filesystem::path root;  // the pages' folder
  std::string content_security_policy;
  std::string version;                // what the bridge's application part answers
  bool page_test = false;             // tells the pages to expose their helpers to tests
  std::vector<std::string> withheld;  // files of the folder that are not served
  std::string site_url;               // the web service's site, the bridge's `siteUrl`
};

class PageServer {
 public:
  // Listens on 127.0.0.1 and serves from a thread of its own until stopped or destroyed.
  static std::expected<std::unique_ptr<PageServer>, std::string> start(PageServerConfig config,
                                                                       BridgeHandler handler);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // The address of `page` carrying this run's token in its fragment. A secret: never logged.
  std::string page_address(std::string_view page) const;
  // Sends an event to the pages of window `label`, or of every window when `label` is empty.
  void send_event(std::string_view label, std::string_view event, std::string_view payload_json);
  // Closes the listener and every connection; pending calls of the pages are rejected there.
  void stop();

  struct Impl;

 private:
  explicit PageServer(std::shared_ptr<Impl> impl);
  // Shared so that a command answering after the server has gone can tell.
  std::shared_ptr<Impl> impl_;
};

// ---- the rules of the server, on their own for tests ----------------------------------------------

// The file a request target names inside `root` (its query ignored), or none when the target
// could leave the folder or names no regular file there.
std::optional<std::filesystem::path> resolve_page_path(const std::filesystem::path& root,
                                                       std::string_view target);
// Every placeholder of `body` replaced by `nonce`; the body unchanged (the same bytes) without one.
std::string fill_style_nonce(std::string_view body, std::string_view nonce);
// The policy with "'nonce-<nonce>'" added to its style-src directive (a style-src is added when it
// has none).
std::string policy_with_style_nonce(std::string_view policy, std::string_view nonce);
// Compares two secrets in time that depends only on their lengths.
bool secrets_equal(std::string_view a, std::string_view b);
// `bytes` random bytes from the system, as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// A page as it goes out: a 200 with the file's type and body under the policy (with the nonce
// filled in for a page that asks for one), or a 404 when the target names no page or one of the
// `withheld` files.
struct PageResponse {
  int status = 404;
  std::string content_type;
  std::string body;
  std::string policy;  // the Content-Security-Policy header, empty for none
};
PageResponse page_response(const std::filesystem::path& root, std::string_view policy,
                           std::string_view target, const std::vector<std::string>& withheld = {});
// The path of a request target, without its query and fragment.
std::string_view target_path(std::string_view target);

// One message of a page's bridge script: {"id", "kind": "invoke", "command", "args"} or
// {"id", "kind": "window", "operation"}.
struct BridgeMessage {
  enum class Kind { invoke, window };
  Kind kind = Kind::invoke;
  std::string name;  // the command or the window operation
  json::OrderedJson args = json::OrderedJson::object();
};
struct BridgeParse {
  std::optional<std::int64_t> id;  // none: the message cannot be answered and is dropped
  std::expected<BridgeMessage, std::string> message = std::unexpected(std::string());
};
BridgeParse parse_bridge_message(std::string_view text);
// The answer to message `id`: {"id", "ok", "result"} or {"id", "ok", "error"}, with `extra`
// members added first (the desktop bridge's document id).
std::string bridge_answer_text(std::int64_t id, const InvokeResult& result,
                               const json::OrderedJson& extra = json::OrderedJson::object());

// The bridge script of the pages' server: the invoke, listen, window and application parts over
// the WebSocket, with the token taken from the address's fragment; it knows no double-click time.
std::string bridge_script(std::string_view version, std::string_view site_url, bool page_test);
// The same parts for a desktop web view: messages go to the script message handler `handler`,
// each prefixed with `token`, and answers and events come back through the function
// `window.__QUILLO_DELIVER__`. Pressing the left button on a drag region starts a window drag.
// `double_click_ms` is the desktop's double-click time, the page's `doubleClickMs`.
std::string desktop_bridge_script(std::string_view version, std::string_view site_url, bool page_test,
                                  std::string_view handler, std::string_view token,
                                  std::optional<int> double_click_ms);

}  // namespace quillo::platform::headless
