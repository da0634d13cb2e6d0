#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "net/api.hpp"
#include "net/net.hpp"

namespace quillo::net {

namespace {

constexpr std::size_t message_limit = 200;

// The answer's own words for its failure, when it has them as a string.
std::optional<std::string> own_message(std::string_view body) {
  const auto value = json::parse_lenient(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto error = value->find("error");
  if (error != value->end()) {
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
      const auto nested = error->find("message");
      if (nested != error->end() && nested->is_string()) return nested->get<std::string>();
    }
    return std::nullopt;  // an "error" member decides, as the sign-in's error text does
  }
  const auto message = value->find("message");
  if (message != value->end() && message->is_string()) return message->get<std::string>();
  return std::nullopt;
}

// One line: every control character (line breaks, tabs, escapes, U+2028 and U+2029) becomes a space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out.push_back(' ');
    } else if (byte == 0xe2 && text.substr(i, 3) == "\u2028") {
      out.push_back(' ');
      i += 2;
    } else if (byte == 0xe2 && text.substr(i, 3) == "\u2029") {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// At most `limit` bytes, cut before a UTF-8 continuation byte, with "..." when cut.
std::string bounded(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

}  // namespace

std::string peer_error_message(std::string_view body, std::span<const std::string_view> sent) {
  const auto message = own_message(body);
  if (!message) return {};
  std::string line = one_line(*message);
  // A message that repeats a sent value is not logged at all: a marker in its place could join
  // with the text around it into the value again.
  for (const std::string_view value : sent) {
    if (!value.empty() &&
        (message->find(value) != std::string::npos || line.find(value) != std::string::npos))
      return {};
  }
  return bounded(std::move(line), message_limit);
}

std::string loggable_refusal(std::uint16_t status, const std::optional<std::string>& body,
                             std::span<const std::string_view> sent) {
  std::string text = status_text(status);
  if (!body) return text;
  const std::string message = peer_error_message(*body, sent);
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace quillo::net
