// Request building: query encoding, JSON and multipart bodies.
#include <openssl/rand.h>

#include <fmt/core.h>

#include "net/net.hpp"

namespace quillo::net {
namespace {

// Appends to out the form encoding of text, byte by byte: letters, digits and * - . _ stay, a
// space becomes "+", and other bytes become "%" with two uppercase hex digits. "a b~" comes out as
// "a+b%7E", and a two-byte UTF-8 character as two such groups.
void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte from 0x80 up cannot give a negative index into hex after the shift.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

// A name or file name inside a Content-Disposition header: quotes and line breaks are
// percent-encoded, as browsers do, so a part's name cannot break out of its header.
std::string disposition_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string random_boundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The generator only fails when the system has no entropy source at all; a fixed boundary
    // still works as long as no part contains it.
    return "quillo-boundary-0000000000000000";
  }
  std::string out = "quillo-boundary-";
  // Two digits for each byte, zero-padded, so the 16 bytes always give 32 hex digits.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Joins the pairs in their given order and keeps repeated names. An empty name still gives its
// "=", as in "=value", and Secrets::add relies on that when it drops one leading character.
std::string form_urlencode(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // The first pair has written at least "=", so out is empty only before it.
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

// Adds params to whatever query url already has, ahead of the fragment: "/p?a=1#top" with b=2
// becomes "/p?a=1&b=2#top". With no params the url comes back unchanged.
std::string append_query(std::string_view url, const QueryParams& params) {
  if (params.empty()) return std::string(url);
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  auto question = url.find('?');
  // A url that already ends in "?" or, within its query, in "&" needs no separator of its own.
  if (question == std::string_view::npos)
    out += '?';
  else if (question + 1 < url.size() && url.back() != '&')
    out += '&';
  out += form_urlencode(params);
  out += fragment;
  return out;
}

// The boundary is drawn once per form, so content_type() and body() name the same one however
// often they are called.
Multipart::Multipart() : boundary_(random_boundary()) {}

Multipart& Multipart::text(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), std::move(value), std::nullopt, std::nullopt});
  return *this;
}

Multipart& Multipart::part(std::string name, std::string bytes, std::optional<std::string> filename,
                           std::optional<std::string> content_type) {
  parts_.push_back(Part{std::move(name), std::move(bytes), std::move(filename), std::move(content_type)});
  return *this;
}

std::string Multipart::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string Multipart::body() const {
  std::string out;
  for (const Part& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + disposition_value(p.name) + "\"";
    if (p.filename) out += "; filename=\"" + disposition_value(*p.filename) + "\"";
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    // The blank line ends the part's headers and is needed even when there is no Content-Type.
    out += "\r\n";
    out += p.bytes;
    out += "\r\n";
  }
  out += "--" + boundary_ + "--\r\n";
  return out;
}

// The views point into the form's own parts, so they hold only while the form lives and no part is
// added.
std::vector<std::pair<std::string_view, std::string_view>> Multipart::text_fields() const {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (const Part& p : parts_) {
    // The missing file name alone makes a part text, so one added through part() without a file
    // name is listed too.
    if (!p.filename) fields.emplace_back(p.name, p.bytes);
  }
  return fields;
}

Request Request::get(std::string url) { return Request{Method::get, std::move(url), {}, std::nullopt}; }
Request Request::post(std::string url) { return Request{Method::post, std::move(url), {}, std::nullopt}; }
Request Request::put(std::string url) { return Request{Method::put, std::move(url), {}, std::nullopt}; }
Request Request::del(std::string url) { return Request{Method::delete_, std::move(url), {}, std::nullopt}; }

// Appends without looking for an earlier header of the same name, so a repeated call leaves both
// in the list.
Request& Request::header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", fmt::format("Bearer {}", token));
}

Request& Request::json(const json::Json& value) {
  body = json::dump_compact(value);
  return header("Content-Type", "application/json");
}

Request& Request::json(const json::OrderedJson& value) {
  body = json::dump_compact(value);
  return header("Content-Type", "application/json");
}

// Takes a snapshot: parts added to the form afterwards do not reach this request.
Request& Request::multipart(const Multipart& form) {
  body = form.body();
  return header("Content-Type", form.content_type());
}

Request& Request::query(const QueryParams& params) {
  url = append_query(url, params);
  return *this;
}

}  // namespace quillo::net
