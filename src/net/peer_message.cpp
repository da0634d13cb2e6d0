// What the web client lets through of a peer's words: the secrets of the request scrubbed out,
// on one line, bounded.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "json/json.hpp"
#include "net/api.hpp"
#include "net/net.hpp"

namespace quillo::net {

namespace {

// Bytes read past the excerpt's bound before it is cut, so a secret that starts inside the bound
// is still seen as a part long enough to match.
constexpr std::size_t excerpt_margin = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The answer's own words for its failure, when it has them as a string.
std::optional<std::string> own_message(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error != value.end()) {
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
      const auto nested = error->find("message");
      if (nested != error->end() && nested->is_string()) return nested->get<std::string>();
    }
    return std::nullopt;  // an "error" member decides, as the sign-in's error text does
  }
  const auto message = value.find("message");
  if (message != value.end() && message->is_string()) return message->get<std::string>();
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
    } else if (byte == 0xe2 && (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029")) {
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
  while (end > 0 && is_continuation(text[end])) --end;
  text.resize(end);
  text += "...";
  return text;
}

// Every string of `value`, member names included, as an excerpt.
json::OrderedJson scrubbed_value(const json::OrderedJson& value, const Secrets& secrets) {
  if (value.is_string()) return peer_excerpt(value.get_ref<const std::string&>(), secrets);
  if (value.is_array()) {
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& element : value) out.push_back(scrubbed_value(element, secrets));
    return out;
  }
  if (value.is_object()) {
    json::OrderedJson out = json::OrderedJson::object();
    for (const auto& [key, member] : value.items())
      out[peer_excerpt(key, secrets)] = scrubbed_value(member, secrets);
    return out;
  }
  // A number may be a secret too (a numeric code).
  if (value.is_number() && secrets.found_in(json::dump_compact(value))) return secrets.withheld();
  return value;
}

void add_named(Secrets& secrets, std::string_view name, const json::OrderedJson& value);

void add_members(Secrets& secrets, const json::OrderedJson& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) add_named(secrets, key, member);
  } else if (value.is_array()) {
    for (const auto& element : value) add_members(secrets, element);
  }
}

void add_secret_value(Secrets& secrets, const json::OrderedJson& value) {
  if (value.is_string()) {
    secrets.add(value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    secrets.add(json::dump_compact(value));
  } else {
    for (const auto& element : value) add_secret_value(secrets, element);
  }
}

void add_named(Secrets& secrets, std::string_view name, const json::OrderedJson& value) {
  if (is_secret_name(name)) add_secret_value(secrets, value);
  add_members(secrets, value);
}

}  // namespace

bool is_secret_name(std::string_view name) {
  std::string plain;
  for (const char c : name) {
    if (c != '_' && c != '-') plain.push_back(lower(c));
  }
  return plain == "code" || plain == "state" || plain.ends_with("token") || plain.ends_with("password") ||
         plain.ends_with("secret") || plain.ends_with("verifier");
}

void Secrets::add(std::string_view value) {
  if (value.size() < min_secret) return;
  // As sent, and as it reads once written into JSON, a form or one line of text.
  const std::string spellings[] = {std::string(value), json::quote_string(value),
                                   form_urlencode({{"", std::string(value)}}), one_line(value)};
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    std::string_view spelling = spellings[i];
    if (i == 1) spelling = spelling.substr(1, spelling.size() - 2);  // without the quotes
    if (i == 2) spelling.remove_prefix(1);                           // without the "="
    std::string lower_spelling = lowered(spelling);
    if (std::ranges::find(values_, lower_spelling) == values_.end())
      values_.push_back(std::move(lower_spelling));
  }
}

void Secrets::add_json(const json::OrderedJson& value) { add_members(*this, value); }

void Secrets::add_query(const QueryParams& params) {
  for (const auto& [name, value] : params) {
    if (is_secret_name(name)) add(value);
  }
}

void Secrets::add_multipart(const Multipart& form) {
  for (const auto& [name, value] : form.text_fields()) {
    if (is_secret_name(name)) add(value);
  }
}

std::vector<bool> Secrets::covered(std::string_view text) const {
  std::vector<bool> covered(text.size(), false);
  const std::string lower_text = lowered(text);
  const auto cover = [&](std::size_t at, std::size_t length) {
    std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
              covered.begin() + static_cast<std::ptrdiff_t>(at + length), true);
  };
  // Every part of min_part bytes of the long values: a stretch of the text that repeats a part of
  // a value, of any length from min_part up, is the union of such windows.
  std::unordered_set<std::string_view> parts;
  for (const std::string& value : values_) {
    if (value.size() < min_part) {
      for (auto at = lower_text.find(value); at != std::string::npos; at = lower_text.find(value, at + 1))
        cover(at, value.size());
      continue;
    }
    for (std::size_t at = 0; at + min_part <= value.size(); ++at)
      parts.insert(std::string_view(value).substr(at, min_part));
  }
  if (!parts.empty()) {
    for (std::size_t at = 0; at + min_part <= lower_text.size(); ++at) {
      if (parts.contains(std::string_view(lower_text).substr(at, min_part))) cover(at, min_part);
    }
  }
  return covered;
}

std::string Secrets::withheld() const { return found_in(marker) ? std::string() : std::string(marker); }

bool Secrets::found_in(std::string_view text) const {
  if (values_.empty()) return false;
  const auto marks = covered(text);
  return std::ranges::find(marks, true) != marks.end();
}

std::string Secrets::scrub(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  auto marks = covered(text);
  // A covered stretch takes in the rest of the characters it cuts into.
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!marks[at]) continue;
    std::size_t begin = at;
    while (begin > 0 && is_continuation(text[begin])) marks[--begin] = true;
    std::size_t end = at;
    while (end < text.size() && marks[end]) ++end;
    while (end < text.size() && is_continuation(text[end])) marks[end++] = true;
    at = end;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!marks[at]) {
      out.push_back(text[at]);
    } else if (at == 0 || !marks[at - 1]) {
      out += marker;
    }
  }
  if (found_in(out)) return withheld();
  return out;
}

std::string peer_excerpt(std::string_view text, const Secrets& secrets) {
  std::string excerpt = secrets.scrub(one_line(text.substr(0, peer_excerpt_limit + excerpt_margin)));
  excerpt = bounded(std::move(excerpt), peer_excerpt_limit);
  // The "..." of a cut could join with the end of the text into a part.
  if (secrets.found_in(excerpt)) return secrets.withheld();
  return excerpt;
}

std::string scrubbed_body(std::string_view body, const Secrets& secrets) {
  // Repeated member names are kept as they came: each caller's own reader decides about them.
  auto value = json::parse_strict_keeping_repeats(body);
  if (!value) return peer_excerpt(body, secrets);
  std::string written = json::dump_compact(scrubbed_value(*value, secrets));
  // Strings side by side could still spell a part of a secret that holds JSON's own characters.
  if (secrets.found_in(written)) return peer_excerpt(written, secrets);
  return written;
}

std::string ApiError::body_excerpt() const {
  if (!body) return {};
  return bounded(*body, peer_excerpt_limit);
}

std::string peer_error_message(std::string_view body, const Secrets& secrets) {
  const auto value = json::parse_lenient(body);
  if (!value) return {};
  const auto message = own_message(*value);
  if (!message) return {};
  return peer_excerpt(*message, secrets);
}

std::string loggable_refusal(std::uint16_t status, const std::optional<std::string>& body) {
  std::string text = status_text(status);
  if (!body) return text;
  const std::string message = peer_error_message(*body);
  if (!message.empty()) text += ": " + message;
  return text;
}

}  // namespace quillo::net
