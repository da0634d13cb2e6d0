// The web service's user-data endpoints on loopback for the page tests (test::UserDataService on a
// WebDouble, data in memory), steered through standard input, one request a line:
//   fault <method> <path> <status>|close|never [<n>]
//                                   the next such call (after n more that go through) fails
//                                   that way, once: an answer with that status, a connection
//                                   closed unanswered, or no answer at all
//   requests <method> <path>        the bodies received, "@request <body>" each
//   stop                            closes the service: later calls find no one
// It prints "@url <base URL>" when it listens; answers end with "@ok" or "@error <text>". Every
// call must carry the bearer token "page-test-token". The end of standard input ends the program.
#include <charconv>
#include <cstddef>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/user_data_service.hpp"
#include "support/web_double.hpp"

namespace {

using quillo::test::Answer;

struct Service {
  quillo::test::WebDouble web;
  quillo::test::UserDataService user_data{web, {.token = "page-test-token"}};
};

std::optional<Answer> fault_answer(const std::string& kind) {
  if (kind == "close") return Answer::close_without_answer();
  if (kind == "never") return Answer::never();
  unsigned status = 0;
  const auto [end, error] = std::from_chars(kind.data(), kind.data() + kind.size(), status);
  if (error != std::errc() || end != kind.data() + kind.size() || status < 100 || status > 599)
    return std::nullopt;
  return Answer::json(static_cast<std::uint16_t>(status), R"({"error":"injected"})");
}

std::string handle(std::unique_ptr<Service>& service, const std::string& line) {
  std::istringstream in(line);
  std::string verb, method, path, kind;
  std::size_t after = 0;
  in >> verb >> method >> path >> kind >> after;
  if (verb == "stop") {
    service.reset();
    return "@ok\n";
  }
  if (!service) return "@error the service is stopped\n";
  if (verb == "fault") {
    auto answer = fault_answer(kind);
    if (!answer) return "@error unknown fault " + kind + "\n";
    service->user_data.fault_after(method, path, after, std::move(*answer));
    return "@ok\n";
  }
  if (verb == "requests") {
    std::string lines;
    for (const auto& request : service->web.requests(method, path))
      lines += "@request " + request.body + "\n";
    return lines + "@ok\n";
  }
  return "@error unknown request " + verb + "\n";
}

}  // namespace

int main() {
  auto service = std::make_unique<Service>();
  std::cout << "@url " << service->web.base_url() << "\n" << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << handle(service, line) << std::flush;
  }
  return 0;
}
