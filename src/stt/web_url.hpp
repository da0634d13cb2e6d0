#pragma once
// The URL parser of the streaming client and of the links the program opens: absolute URLs read
// the way the WHATWG URL Standard reads them for the special schemes (ws, wss, http, https, ftp),
// so that a browser and this program agree on what a text means (its host above all).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::stt {

// A parsed URL of a special scheme, with the parts the standard keeps.
struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
  std::string path_text() const {
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
  }
};

// The basic URL parser of the standard, without base URL, for the special schemes but "file";
// none for any other text. The host comes back in its ASCII, lower-case form.
std::optional<WebUrl> parse_web_url(std::string_view raw);

}  // namespace quillo::stt
