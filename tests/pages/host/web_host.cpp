// The web-service double of the page tests: test::WebDouble with test::UserDataService (profile,
// figures, referrals, sign-out, support link; any non-empty bearer token) and the sign-in calls,
// on loopback, for the program and the page-test program to talk to. It prints "@url <base URL>",
// then takes requests on standard input, one a line, each answered with lines that begin with "@"
// and end with "@ok" or "@error <text>":
//   script <METHOD> <path> <status> <json>  answers the call so from now on
//   fault <METHOD> <path> <status> <json>   answers the next such call so, once (queued in order)
//   late <ms> <METHOD> <path> <status> <json>  the same, sent after <ms> milliseconds
//   silent <METHOD> <path>                  the call gets no answer from now on
//   user <json>                             the account that signs in from now on: the sign-in
//                                           calls answer it as their "user", GET /me as itself
//   requests <METHOD> <path>                "@request <body>" for each such call so far
//   requests-json <METHOD> <path>           "@request {"authorization","contentType","body"}" for
//                                           each such call so far, one line each (any body)
//   clear                                   forgets the calls so far
// The end of standard input ends the program.
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/user_data_service.hpp"
#include "support/web_double.hpp"

namespace {

using quillo::test::Answer;

// Signs in everyone. The access token expires in 2100, so the page renews it only after the
// longest wait a browser timer holds (about 24.8 days).
const std::string access_token =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJwYWdlLXVzZXIiLCJleHAiOjQxMDI0NDQ4MDB9.c2ln";
std::string sign_in_answer(const std::string& user) {
  return R"({"accessToken":")" + access_token + R"(","refreshToken":"page-refresh-token","user":)" + user +
         "}";
}
const std::string first_user = R"({"id":"page-user","email":"ada@example.org","name":"Ada Lovelace"})";
const std::vector<std::string> sign_in_paths{"/auth/login", "/auth/register", "/auth/desktop/exchange"};

// From now on `user` (a JSON object) is who signs in and who GET /me is, for any bearer token.
void sign_in_as(quillo::test::WebDouble& web, const std::string& user) {
  for (const std::string& path : sign_in_paths)
    web.script("POST", path, Answer::json(200, sign_in_answer(user)));
  web.handle("GET", "/me", [user](const quillo::test::RecordedRequest& request) {
    const auto bearer = request.header("Authorization");
    if (!bearer || bearer->size() <= 7 || !bearer->starts_with("Bearer ")) return Answer::json(401, "{}");
    return Answer::json(200, user);
  });
}

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

std::string handle(quillo::test::WebDouble& web, const std::string& line) {
  std::istringstream in(line);
  std::string verb, method, path;
  in >> verb;
  if (verb == "user") {
    const std::string user = rest_of(in);
    if (!nlohmann::json::accept(user) || !nlohmann::json::parse(user).is_object())
      return "@error the user is no JSON object\n";
    sign_in_as(web, user);
    return "@ok\n";
  }
  long late_ms = 0;
  if (verb == "late") in >> late_ms;
  in >> method >> path;
  if (verb == "script" || verb == "fault" || verb == "late") {
    unsigned status = 0;
    in >> status;
    Answer answer = Answer::json(static_cast<std::uint16_t>(status), rest_of(in));
    answer.after(std::chrono::milliseconds(late_ms));
    if (verb == "script") {
      web.script(method, path, answer);
    } else {
      web.fault(method, path, answer);
    }
  } else if (verb == "silent") {
    web.script(method, path, Answer::never());
  } else if (verb == "requests-json") {
    std::string lines;
    for (const auto& request : web.requests(method, path)) {
      nlohmann::json call{{"authorization", nullptr}, {"contentType", nullptr}, {"body", request.body}};
      if (auto h = request.header("Authorization")) call["authorization"] = *h;
      if (auto h = request.header("Content-Type")) call["contentType"] = *h;
      lines += "@request " + call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    return lines + "@ok\n";
  } else if (verb == "requests") {
    std::string lines;
    for (const auto& request : web.requests(method, path)) lines += "@request " + request.body + "\n";
    return lines + "@ok\n";
  } else if (verb == "clear") {
    web.clear_requests();
  } else {
    return "@error unknown request " + verb + "\n";
  }
  return "@ok\n";
}

}  // namespace

int main() {
  quillo::test::WebDouble web;
  web.set_default(Answer::json(200, "{}"));
  quillo::test::UserDataService user_data(web, {.email = "ada@example.org", .name = "Ada Lovelace"});
  for (const std::string& path : sign_in_paths)
    web.script("POST", path, Answer::json(200, sign_in_answer(first_user)));
  web.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":")" + access_token + R"("})"));
  web.script("POST", "/auth/desktop/start",
             Answer::json(200, R"({"authUrl":"https://quillo.app/auth/desktop?state=page-state"})"));
  // The browser sign-in completes through the callback link only: the result poll never has it.
  web.script("GET", "/auth/desktop/result", Answer::text(204, ""));

  std::cout << "@url " << web.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << handle(web, line) << std::flush;
  }
}
