#include "account/problem_reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "net/net.hpp"
#include "text/text.hpp"

namespace quillo::account {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view report_path = "/transcripts/report";

// A path from the page as it goes into a log line: as it is when it is one plain line of text,
// else quoted and escaped, so it cannot begin a record of its own.
std::string loggable(std::string_view path) {
  const bool plain = text::is_valid_utf8(path) && std::none_of(path.begin(), path.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                     });
  return plain ? std::string(path) : log::quoted(text::sanitize_utf8(path));
}

// A held recording's path equals the argument byte for byte; a path that is no UTF-8 text matches
// nothing. Searched in a copy of the list.
bool is_known_recording(app::AppState& state, const std::string& path) {
  const std::vector<audio::SessionAudio> files = state.session_audio_files.list();
  return std::any_of(files.begin(), files.end(), [&](const audio::SessionAudio& recording) {
    const std::string& held = recording.path.native();
    return text::is_valid_utf8(held) && held == path;
  });
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Sends the report request and reads the answer; `connection_failed` words a request that got
// no answer from the service's description of the failure.
template <class Words>
runtime::Task<std::expected<json::OrderedJson, std::string>> send_report(const std::string& api_url,
                                                                         std::string token,
                                                                         net::ApiRequest request,
                                                                         Words connection_failed) {
  const net::Api api = net::Api::with_token(api_url, std::move(token));
  auto answer = co_await api.send(std::move(request.with_auth(net::Auth::bearer)
                                                .with_rule(net::StatusRule::below_400)
                                                .with_timeout(report_timeout)));
  if (!answer) {
    const net::ApiError& error = answer.error();
    switch (error.kind) {
      case net::ApiErrorKind::status:
        co_return read_report_answer(error.status.value_or(0), error.body);
      case net::ApiErrorKind::client_build:
      case net::ApiErrorKind::not_authenticated:
        co_return std::unexpected(error.to_string());
      case net::ApiErrorKind::http:
        break;
    }
    co_return std::unexpected(connection_failed(error.to_string()));
  }
  std::optional<std::string> body;
  if (answer->body) body = std::move(*answer->body);
  co_return read_report_answer(answer->status, body);
}

}  // namespace

std::expected<json::OrderedJson, std::string> read_report_answer(std::uint16_t status,
                                                                 const std::optional<std::string>& body) {
  if (!body) return std::unexpected(std::string("Request failed"));
  auto value = json::parse_strict_ordered(*body);
  json::OrderedJson answer = value ? std::move(*value) : json::OrderedJson::object();
  if (status < 400) return answer;
  std::string reason = "Request failed";
  if (answer.is_object()) {
    if (auto error = answer.find("error"); error != answer.end() && error->is_string())
      reason = error->get<std::string>();
  }
  return std::unexpected(fmt::format("{}:{}", status, reason));
}

runtime::Task<std::expected<json::OrderedJson, std::string>> api_post_report_multipart(
    app::AppState& state, json::OrderedJson report, std::optional<std::string> audio_path) {
  auto token = state.account.jwt();
  if (!token) co_return std::unexpected(std::string("Not authenticated"));
  // The JSON writer replaces what it cannot write instead of failing, so the report always goes.
  net::Multipart form;
  form.text("report", json::dump_compact(report));

  if (audio_path) {
    if (!is_known_recording(state, *audio_path)) {
      log::warn(log::target::lib, "Rejected unknown audio path: {}", loggable(*audio_path));
      co_return std::unexpected(std::string("Invalid audio path"));
    }
    std::error_code ec;
    [[maybe_unused]] const auto found = fs::status(*audio_path, ec);
    if (ec) {
      log::warn(log::target::lib, "Report audio file not found: {} — submitting without audio", *audio_path);
    } else {
      auto bytes = read_whole_file(*audio_path);
      if (!bytes) co_return std::unexpected(fmt::format("Failed to read audio file: {}", bytes.error()));
      // Our multipart writer takes any content type, so no "Failed to set MIME type" can arise.
      form.part("audio", std::move(*bytes), "audio.wav", "audio/wav");
    }
  }

  net::ApiRequest request = net::ApiRequest::post(std::string(report_path));
  request.with_multipart(std::move(form));
  auto words = [](const std::string& cause) { return fmt::format("Connection failed: {}", cause); };
  co_return co_await send_report(state.api_url, std::move(*token), std::move(request), std::move(words));
}

runtime::Task<std::expected<json::OrderedJson, std::string>> api_post(app::AppState& state,
                                                                      std::string endpoint,
                                                                      json::OrderedJson body) {
  if (endpoint != report_path) co_return std::unexpected(std::string("Invalid endpoint"));
  auto token = state.account.jwt();
  if (!token) co_return std::unexpected(std::string("Not authenticated"));
  auto words = [](const std::string&) { return std::string("Connection failed"); };
  co_return co_await send_report(state.api_url, std::move(*token),
                                 net::ApiRequest::post(std::move(endpoint)).with_json(std::move(body)),
                                 std::move(words));
}

}  // namespace quillo::account
