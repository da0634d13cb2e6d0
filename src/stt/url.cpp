// The streaming URL: key terms merged into `keyterms_prompt`, the transcription `prompt`, and
// the URL parsing and serialization they rest on.
//
// URLs are read and written the way the WHATWG URL Standard does for special schemes (ws, wss,
// http, https, ftp): a browser, the web service and this client agree on what a given text
// means. Boost.URL parses the IPv6 literals (where its RFC 4291 grammar and the standard agree);
// the rest is the standard's state machine, which Boost.URL's RFC 3986 parser does not follow
// (it refuses the raw quotes and brackets a JSON query value carries).
#include <fmt/core.h>
#include <unicode/uidna.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "stt/stt.hpp"
#include "stt/web_url.hpp"
#include "text/text.hpp"

namespace quillo::stt {
namespace {

constexpr std::size_t max_keyterms = 100;
constexpr std::size_t max_keyterm_bytes = 50;
constexpr std::size_t max_app_name_chars = 50;
constexpr std::size_t max_logged_url_bytes = 80;

// ---- percent-encode sets -------------------------------------------------------------------

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

void percent_encode_into(std::string& out, std::string_view s, bool (*in_set)(unsigned char)) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ---------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x. Values past
// 2^32 saturate (they fail the range checks either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// The standard's IPv6 serialization: lower-case hex pieces, the first longest run of two or more
// zero pieces written as "::".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(inside.data(), inside.size()));
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 processing as the standard asks for it (no hyphen or DNS length checks, no STD3
// rules, nontransitional).
std::optional<std::string> idna_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  constexpr uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                               UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool has_punycode_label(std::string_view domain) {
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && text::equals_ascii_case_insensitive(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = text::sanitize_utf8(percent_decode(input));
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::optional<std::string> ascii_domain;
  if (ascii && !has_punycode_label(domain)) {
    ascii_domain = text::ascii_lower(domain);
  } else {
    ascii_domain = idna_to_ascii(domain);
  }
  if (!ascii_domain || ascii_domain->empty()) return std::nullopt;
  for (const char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

// ---- URLs ----------------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_single_dot(std::string_view s) { return s == "." || text::equals_ascii_case_insensitive(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::equals_ascii_case_insensitive(s, ".%2e") ||
         text::equals_ascii_case_insensitive(s, "%2e.") || text::equals_ascii_case_insensitive(s, "%2e%2e");
}

std::vector<std::string> parse_path(std::string_view input) {
  std::vector<std::string> path;
  if (input.empty()) {  // the authority ended at "?", "#" or the end: the path is "/"
    path.emplace_back();
    return path;
  }
  std::string buffer;
  for (std::size_t i = 1; i <= input.size(); ++i) {  // the first "/" or "\" opens the path
    const bool at_end = i == input.size();
    if (!at_end && input[i] != '/' && input[i] != '\\') {
      percent_encode_into(buffer, input.substr(i, 1), in_path_set);
      continue;
    }
    if (is_double_dot(buffer)) {
      if (!path.empty()) path.pop_back();
      if (at_end) path.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) path.emplace_back();
    } else {
      path.push_back(buffer);
    }
    buffer.clear();
  }
  return path;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The input without leading and trailing C0 controls and spaces, with invalid UTF-8 as U+FFFD and
// without tabs and line breaks.
std::string cleaned_input(std::string_view view) {
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  std::string input;
  for (const char c : text::sanitize_utf8(view)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

// The position of the ":" that ends the scheme; nullopt when the input starts with no scheme.
std::optional<std::size_t> scheme_colon(std::string_view input) {
  std::size_t colon = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;
  return colon;
}

// The user name and password before the last "@", taken off the authority.
void take_userinfo(WebUrl& url, std::string_view& authority) {
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view userinfo = authority.substr(0, at);
  const auto split = userinfo.find(':');
  percent_encode_into(url.username, userinfo.substr(0, split), in_userinfo_set);
  if (split != std::string_view::npos)
    percent_encode_into(url.password, userinfo.substr(split + 1), in_userinfo_set);
  authority.remove_prefix(at + 1);
}

// The port, kept only when it is not the scheme's own; false for anything but digits up to 65535.
bool parse_port(WebUrl& url, std::string_view port_text, std::uint16_t scheme_port) {
  std::uint32_t port = 0;
  for (const char c : port_text) {
    if (!is_ascii_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return false;
  }
  if (!port_text.empty() && port != scheme_port) url.port = static_cast<std::uint16_t>(port);
  return true;
}

// Host and port: the first ":" outside brackets starts the port.
bool parse_host_and_port(WebUrl& url, std::string_view authority, std::uint16_t scheme_port) {
  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return false;
  auto host = parse_host(host_text);
  if (!host) return false;
  url.host = std::move(*host);
  return port_colon == std::string_view::npos ||
         parse_port(url, authority.substr(port_colon + 1), scheme_port);
}

// What follows the path: the query after "?", the fragment after "#".
void parse_query_and_fragment(WebUrl& url, std::string_view rest) {
  if (rest.starts_with('?')) {
    const std::size_t query_end = std::min(rest.find('#'), rest.size());
    url.query.emplace();
    percent_encode_into(*url.query, rest.substr(1, query_end - 1), in_special_query_set);
    rest.remove_prefix(query_end);
  }
  if (rest.starts_with('#')) {
    url.fragment.emplace();
    percent_encode_into(*url.fragment, rest.substr(1), in_fragment_set);
  }
}

}  // namespace

// The basic URL parser of the standard, without base URL, for the special schemes but "file".
// Other schemes count as unparseable: the streaming client opens ws and wss only.
std::optional<WebUrl> parse_web_url(std::string_view raw) {
  const std::string input = cleaned_input(raw);
  const auto colon = scheme_colon(input);
  if (!colon) return std::nullopt;

  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, *colon));
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) return std::nullopt;

  std::string_view rest = std::string_view(input).substr(*colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  take_userinfo(url, authority);
  if (!parse_host_and_port(url, authority, *scheme_port)) return std::nullopt;

  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  url.path = parse_path(rest.substr(0, path_end));
  rest.remove_prefix(path_end);
  parse_query_and_fragment(url, rest);
  return url;
}

namespace {

// The application/x-www-form-urlencoded parser: "&"-separated pairs, "+" as a space,
// percent-decoding, invalid UTF-8 as U+FFFD.
net::QueryParams parse_form(std::string_view query) {
  net::QueryParams pairs;
  const auto decode = [](std::string_view s) {
    std::string plus_as_space(s);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return text::sanitize_utf8(percent_decode(plus_as_space));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view sequence = query.substr(start, amp - start);
    if (!sequence.empty()) {
      const auto eq = sequence.find('=');
      pairs.emplace_back(decode(sequence.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(sequence.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return pairs;
}

// ---- key terms -----------------------------------------------------------------------------

// The longest prefix of at most 50 bytes that ends before a byte that is no UTF-8 continuation.
std::string_view cut_keyterm(std::string_view term) {
  if (term.size() <= max_keyterm_bytes) return term;
  std::size_t cut = max_keyterm_bytes;
  while (cut > 0 && (static_cast<unsigned char>(term[cut]) & 0xC0) == 0x80) --cut;
  return term.substr(0, cut);
}

// A non-empty JSON array of strings, else nullopt.
std::optional<std::vector<std::string>> keyterm_array(std::string_view value) {
  auto parsed = json::parse_strict(value);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  std::vector<std::string> terms;
  terms.reserve(parsed->size());
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    terms.push_back(element.get<std::string>());
  }
  return terms;
}

// Compact JSON array of strings: only the quote, the backslash and control characters are
// escaped; everything else, non-ASCII too, is written as it is.
std::string json_string_array(const std::vector<std::string>& terms) {
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted_string(out, terms[i]);
  }
  out += ']';
  return out;
}

// ---- the prompt ----------------------------------------------------------------------------

std::string_view language_hint(std::string_view language) {
  if (language == "es") return "Transcribe Spanish. ";
  if (language == "fr") return "Transcribe French. ";
  if (language == "de") return "Transcribe German. ";
  if (language == "it") return "Transcribe Italian. ";
  if (language == "pt") return "Transcribe Portuguese. ";
  if (language == "auto") return "Transcribe multilingual conversation. ";
  return "";
}

constexpr std::string_view prompt_rules =
    "Transcribe verbatim. Rules:\n"
    "Always include punctuation in output.\n"
    "Use period/question mark ONLY for complete sentences.\n"
    "Use comma for mid-sentence pauses.\n"
    "Use no punctuation for incomplete trailing speech.\n";

std::string_view filler_rule(std::string_view mode, std::string_view language) {
  if (mode == "dictation" && language == "en") {
    return "Remove false starts, self-corrections, and repeated words. When the speaker corrects themselves, "
           "output "
           "only the corrected version. Remove filler words like um, uh. Focus on the primary speaker "
           "closest to the "
           "microphone.";
  }
  if (mode == "dictation") {
    return "Remove false starts, self-corrections, and repeated words. When the speaker corrects themselves, "
           "output "
           "only the corrected version. Focus on the primary speaker closest to the microphone.";
  }
  return "Include spoken filler words, hesitations, repetitions and false starts when clearly spoken.";
}

// The name without control characters (U+0000-U+001F, U+007F-U+009F), cut to 50 characters.
std::string prompt_app_name(std::string_view name) {
  std::string out;
  std::size_t kept = 0;
  text::for_each_scalar(name, [&](char32_t c, std::size_t, std::size_t) {
    if (kept == max_app_name_chars || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return;
    text::append_utf8(out, c);
    ++kept;
  });
  return out;
}

}  // namespace

std::string merge_keyterms_into_ws_url(std::string_view ws_url, std::span<const std::string> keyterms,
                                       std::span<const std::string> context_terms) {
  if (context_terms.empty()) return std::string(ws_url);
  auto url = parse_web_url(ws_url);
  if (!url) {
    log::warn(log::target::stt, "Failed to parse WS URL for keyterms merge, using original");
    return std::string(ws_url);
  }
  net::QueryParams pairs = parse_form(url->query.value_or(""));

  std::optional<std::vector<std::string>> base;
  for (const auto& [name, value] : pairs) {
    if (name == "keyterms_prompt") {
      base = keyterm_array(value);
      break;
    }
  }
  if (!base) {
    base.emplace();
    for (std::size_t i = 0; i < keyterms.size() && i < max_keyterms; ++i)
      base->emplace_back(cut_keyterm(keyterms[i]));
  }

  std::unordered_set<std::string> seen;
  for (const auto& term : *base) seen.insert(text::to_lower(term));
  std::vector<std::string> merged = std::move(*base);
  for (const auto& term : context_terms) {
    if (merged.size() >= max_keyterms) break;
    const std::string_view cut = cut_keyterm(term);
    if (seen.contains(text::to_lower(cut))) continue;
    merged.emplace_back(cut);
  }

  std::erase_if(pairs, [](const auto& pair) { return pair.first == "keyterms_prompt"; });
  pairs.emplace_back("keyterms_prompt", json_string_array(merged));
  url->query = net::form_urlencode(pairs);
  return url->serialize();
}

std::string add_transcription_prompt(std::string_view url, std::string_view language, std::string_view mode,
                                     const std::optional<std::string>& app_name) {
  if (language == "en" && mode != "dictation" && !app_name) return std::string(url);
  auto parsed = parse_web_url(url);
  if (!parsed) return std::string(url);

  std::string prompt(language_hint(language));
  prompt += prompt_rules;
  prompt += filler_rule(mode, language);
  if (app_name) {
    prompt += "\nUser is dictating in " + prompt_app_name(*app_name) + ".";
    log::info(log::target::stt, "STT: prompt set for app context: {}", *app_name);
  }
  if (language != "en") log::info(log::target::stt, "STT: prompt includes language hint for '{}'", language);

  // The pairs already there stay as they are written; the prompt goes after them.
  std::string query = parsed->query.value_or("");
  if (!query.empty()) query += '&';
  query += net::form_urlencode({{"prompt", prompt}});
  parsed->query = std::move(query);
  return parsed->serialize();
}

std::string loggable_ws_url(std::string_view url) {
  std::string shown;
  if (auto parsed = parse_web_url(url)) {
    shown = parsed->scheme + "://" + parsed->host + parsed->path_text();
  } else {
    // Not a URL this client can open: where its user information, host or query begin cannot
    // be told, so only a known scheme is shown (any other "scheme" may be a user name).
    const auto colon = url.find(':');
    const std::string scheme = text::ascii_lower(url.substr(0, std::min(colon, url.size())));
    const bool known = colon != std::string_view::npos &&
                       (scheme == "wss" || scheme == "ws" || scheme == "https" || scheme == "http");
    shown = known ? scheme + ": (unparsable URL)" : "(unparsable URL)";
  }
  return std::string(text::truncate_at_char_boundary(shown, max_logged_url_bytes));
}

}  // namespace quillo::stt
