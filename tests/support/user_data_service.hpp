#pragma once
// The web service's user-data endpoints on top of a WebDouble, with the data in memory:
//
//   test::WebDouble web;
//   test::UserDataService service(web, {.token = "t"});   // installs its handlers on `web`
//
// It answers "/vocabulary" (GET; POST adds the words it does not hold yet; DELETE removes the
// words named), "/snippets" (GET; POST adds one with an id of its own; PUT changes the members
// given; DELETE removes by id), "/styles" (GET; POST saves by "appName", keeping the id of a
// style saved before under that name; DELETE removes by "appName"), and GET "/me",
// "/usage/stats", "/referrals", and the main page's own POST "/auth/logout" (204) and
// "/tickets/device-link" ({"supportUrl"}), which carry a "refreshToken" in the body instead of a
// bearer token. Every list answer carries the whole list. A request without the expected bearer
// token gets 401; a body it cannot read gets 400; an unknown snippet id gets 404.
// Faults queued on the WebDouble still go first; fault_after lets some calls through first.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/web_double.hpp"

namespace quillo::test {

class UserDataService {
 public:
  struct Options {
    // The access token a request must carry; unset: any non-empty bearer token.
    std::optional<std::string> token;
    std::string user_id = "dev-user";
    std::string email = "dev@example.org";
    std::string name = "Dev User";
    // The address the support link answers: a page of the web site, which the program may open.
    std::string support_url = "https://quillo.app/account/support/new?ticket=dev-ticket";
  };

  struct StoredSnippet {
    std::int64_t id = 0;
    std::string trigger_phrase;
    std::string replacement_text;
    bool enabled = true;
  };
  struct StoredStyle {
    std::int64_t id = 0;
    std::string app_name;
    std::string style_prompt;
    std::vector<std::string> app_matchers;
    std::string icon;
    bool enabled = true;
    std::string preset;
  };

  UserDataService(WebDouble& web, Options options);
  UserDataService(const UserDataService&) = delete;
  UserDataService& operator=(const UserDataService&) = delete;

  // After `calls` more calls to `method` and `path` have been served, the next one gets `answer`
  // in place of the service's own, once (a failure in the middle of a run of calls).
  void fault_after(std::string method, std::string path, std::size_t calls, Answer answer);

  std::vector<std::string> words() const;
  std::vector<StoredSnippet> snippets() const;
  std::vector<StoredStyle> styles() const;

 private:
  struct LaterFault {
    std::string method;
    std::string path;
    std::size_t calls = 0;
    Answer answer;
  };

  bool authorised(const RecordedRequest& request) const;
  std::optional<Answer> take_fault(const RecordedRequest& request);
  Answer vocabulary(const RecordedRequest& request);
  Answer snippet_call(const RecordedRequest& request);
  Answer style_call(const RecordedRequest& request);
  Answer words_answer() const;
  Answer snippets_answer() const;
  Answer styles_answer() const;

  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::string> words_;
  std::vector<StoredSnippet> snippets_;
  std::vector<StoredStyle> styles_;
  std::int64_t next_id_ = 1;
  std::vector<LaterFault> later_faults_;
};

}  // namespace quillo::test
