// Status texts, the client's failure descriptions and the answer helpers.
#include <algorithm>

#include <fmt/core.h>

#include "net/net.hpp"

namespace quillo::net {
namespace {

struct Phrase {
  std::uint16_t code;
  std::string_view text;
};

// The reason phrases of the HTTP status code registry (RFC 9110 and the registered additions).
constexpr Phrase phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Folds only A to Z, whatever the locale. Other bytes must match exactly, and texts of different
// length are never equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// For a body that arrived but did not parse. It carries the parser's message as the cause and
// leaves the status unset, since the HTTP status is not what failed.
HttpError decode_error(const Response& response, std::string cause) {
  HttpError error;
  error.kind = HttpErrorKind::decode;
  error.url = response.url;
  error.cause = std::move(cause);
  return error;
}

}  // namespace

// Scans the table from the start and gives nullopt for a code without an entry, such as 306. The
// view refers to a string literal, so it stays valid for the whole run.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  for (const Phrase& p : phrases) {
    if (p.code == status) return p.text;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found", and 299, which has no entry, gives "299 <unknown status code>".
std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// The first match wins, and later headers of the same name are not seen. A header present with an
// empty value gives an empty string, which is distinct from nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (ascii_iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::delete_:
      return "DELETE";
  }
  // Reached only by a value that none of the cases above names.
  return "GET";
}

// Builds the text from the kind, the status and the url. The cause is left out, so a caller that
// wants the parser's message has to read that field itself.
std::string HttpError::to_string() const {
  std::string text;
  switch (kind) {
    case HttpErrorKind::builder:
      text = "builder error";
      break;
    case HttpErrorKind::request:
      text = "error sending request";
      break;
    case HttpErrorKind::body:
      text = "request or response body error";
      break;
    case HttpErrorKind::decode:
      text = "error decoding response body";
      break;
    case HttpErrorKind::redirect:
      text = "error following redirect";
      break;
    case HttpErrorKind::status: {
      // A status error without a code counts as 0 and so reads as a client error. With 503 the
      // text is "HTTP status server error (503 Service Unavailable)".
      std::uint16_t code = status.value_or(0);
      text = fmt::format("{} ({})", code < 500 ? "HTTP status client error" : "HTTP status server error",
                         status_text(code));
      break;
    }
  }
  if (url) text += fmt::format(" for url ({})", *url);
  return text;
}

// Only 400 to 599 count as failures, so an unfollowed redirect such as 302 passes. The body is
// neither read nor moved, and the caller can still take the peer's message from it after an error.
std::expected<void, HttpError> Response::error_for_status() const {
  if (status < 400 || status > 599) return {};
  HttpError error;
  error.kind = HttpErrorKind::status;
  error.status = status;
  error.url = url;
  return std::unexpected(std::move(error));
}

// Does not look at the status: a 500 answer with a JSON body parses like any other, so a caller
// that cares checks error_for_status() as well.
std::expected<json::Json, HttpError> Response::json() const {
  // A failure while getting the body is passed on as it is, keeping its own kind instead of
  // turning into a decode error.
  if (!body) return std::unexpected(body.error());
  auto value = json::parse_strict(*body);
  if (!value) return std::unexpected(decode_error(*this, value.error()));
  // The dereferenced local is an lvalue, so without the move the whole document would be copied
  // into the result.
  return std::move(*value);
}

// Makes the same checks in the same order as json(), and differs only in the parser and the type
// it returns.
std::expected<json::OrderedJson, HttpError> Response::json_ordered() const {
  if (!body) return std::unexpected(body.error());
  auto value = json::parse_strict_ordered(*body);
  if (!value) return std::unexpected(decode_error(*this, value.error()));
  return std::move(*value);
}

}  // namespace quillo::net
