// The speech token request: POST {api_url}/stt/token through the web-service client, and the
// strict reading of its answer.
#include <fmt/core.h>

#include "json/json.hpp"
#include "net/api.hpp"
#include "net/net.hpp"
#include "stt/stt.hpp"
#include "text/text.hpp"

namespace quillo::stt {
namespace {

using json::Json;

std::string member_error(std::string_view key, std::string_view what) {
  return fmt::format("member \"{}\": {}", key, what);
}

// A list of texts; absent gives the empty list, anything but an array of strings fails.
std::expected<std::vector<std::string>, std::string> optional_text_list(const Json& object,
                                                                        std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::vector<std::string>{};
  if (!found->is_array()) return std::unexpected(member_error(key, "expected a list of texts"));
  std::vector<std::string> out;
  out.reserve(found->size());
  for (const Json& element : *found) {
    if (!element.is_string()) return std::unexpected(member_error(key, "expected a list of texts"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

// A text that may be left out (empty then) but is never null.
std::expected<std::string, std::string> defaulted_text(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::string();
  if (!found->is_string()) return std::unexpected(member_error(key, "expected a text"));
  return found->get<std::string>();
}

// The message of an error status: the answer's non-blank "error" text, else "HTTP {status}".
std::string error_status_message(std::uint16_t status, const std::string& body) {
  // A repeated key keeps its last value here, as a lenient reader of an error answer should.
  const auto parsed = json::parse_lenient(body);
  if (parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_string()) {
      const auto& message = error->get_ref<const std::string&>();
      if (!text::trim(message).empty()) return message;
    }
  }
  return "HTTP " + net::status_text(status);
}

// The request body: language, [provider], mode, [speech_model]; an absent override is left
// out, never sent as null.
json::OrderedJson token_request_body(std::string_view language, const std::optional<std::string>& provider,
                                     std::string_view mode, const std::optional<std::string>& speech_model) {
  json::OrderedJson body = json::OrderedJson::object();
  body["language"] = language;
  if (provider) body["provider"] = *provider;
  body["mode"] = mode;
  if (speech_model) body["speech_model"] = *speech_model;
  return body;
}

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& object = *parsed;
  if (auto is_object = json::require_object(object); !is_object) return std::unexpected(is_object.error());

  TokenResponse response;
  auto token = json::require_string(object, "token");
  if (!token) return std::unexpected(token.error());
  auto provider = json::require_string(object, "provider");
  if (!provider) return std::unexpected(provider.error());
  auto ws_url = json::require_string(object, "ws_url");
  if (!ws_url) return std::unexpected(ws_url.error());
  auto expires_in = json::require_u64(object, "expires_in");
  if (!expires_in) return std::unexpected(expires_in.error());
  auto vocabulary = optional_text_list(object, "vocabulary");
  if (!vocabulary) return std::unexpected(vocabulary.error());
  auto keyterms = optional_text_list(object, "stt_keyterms");
  if (!keyterms) return std::unexpected(keyterms.error());
  auto language = defaulted_text(object, "language");
  if (!language) return std::unexpected(language.error());

  response.token = std::move(*token);
  response.provider = std::move(*provider);
  response.ws_url = std::move(*ws_url);
  response.expires_in = *expires_in;
  response.vocabulary = std::move(*vocabulary);
  response.stt_keyterms = std::move(*keyterms);
  response.language = std::move(*language);
  return response;
}

runtime::Task<std::expected<TokenResponse, TokenRequestError>> request_stt_token(
    std::string api_url, std::string access_token, std::string language, std::optional<std::string> provider,
    std::optional<std::string> speech_model, std::string mode) {
  // A client of its own per call, with the default settings: TLS verified against the built-in
  // roots, no time limit (the callers set theirs).
  const net::Api api = net::Api::with_token(std::move(api_url), std::move(access_token));
  auto response =
      co_await api.send(net::ApiRequest::post("/stt/token")
                            .with_auth(net::Auth::bearer)
                            .with_json(token_request_body(language, provider, mode, speech_model)));
  if (!response) {
    const net::ApiError& error = response.error();
    if (error.kind == net::ApiErrorKind::status) {
      co_return std::unexpected(TokenRequestError{
          error_status_message(*error.status, error.body.value_or(std::string())), error.status});
    }
    co_return std::unexpected(
        TokenRequestError{fmt::format("Token request failed: {}", error.to_string()), std::nullopt});
  }
  if (!response->body) {
    co_return std::unexpected(TokenRequestError{
        fmt::format("Token response parse failed: {}", response->body.error().to_string()), std::nullopt});
  }
  auto decoded = parse_token_response(*response->body);
  if (!decoded) {
    co_return std::unexpected(
        TokenRequestError{fmt::format("Token response parse failed: {}", decoded.error()), std::nullopt});
  }
  co_return std::move(*decoded);
}

}  // namespace quillo::stt
