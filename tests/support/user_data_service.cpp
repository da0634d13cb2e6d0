/*
 * Keeps a user's words, snippets and styles in memory and serves them over HTTP, next to some
 * answers fixed at construction. The constructor installs handlers that capture `this`, so the
 * service must stay alive for as long as the WebDouble may call them. A data request passes
 * take_fault, then authorised, then the method for its path, which changes the list and answers
 * with the whole of it. The lists, the id counter and the pending faults share one mutex;
 * take_fault lets go of it before the path's method locks it again.
 */
#include "support/user_data_service.hpp"

#include <algorithm>
#include <functional>

#include "json/json.hpp"

namespace quillo::test {
namespace {

using json::OrderedJson;

Answer error_answer(std::uint16_t status, std::string_view message) {
  return Answer::json(status, json::dump_compact(OrderedJson{{"error", message}}));
}

// The request's body as an object, or nullopt.
std::optional<json::Json> body_object(const RecordedRequest& request) {
  // Text that does not parse and valid JSON of another kind, such as [1], end the same way, so
  // callers have one failure to handle.
  auto body = json::parse_strict(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

// All or nothing: a missing member, a value that is not an array or a single element that is not a
// string gives nullopt. An empty array is a valid, empty list, so {"words":[]} is accepted while
// {"words":["a",1]} is refused.
std::optional<std::vector<std::string>> string_list(const json::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *it) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

UserDataService::UserDataService(WebDouble& web, Options options) : options_(std::move(options)) {
  // Wraps a member function in the checks the data paths share. The fault comes before the token
  // check, so a request without a valid token also counts towards a fault or uses it up. The inner
  // lambda copies `this` and `call`, because `guarded` is gone once the constructor returns.
  auto guarded = [this](Answer (UserDataService::*call)(const RecordedRequest&)) {
    return [this, call](const RecordedRequest& request) {
      if (auto fault = take_fault(request)) return std::move(*fault);
      if (!authorised(request)) return error_answer(401, "unauthorized");
      return (this->*call)(request);
    };
  };
  // One method serves all the verbs of its path and branches on request.method. A verb not listed
  // here has no handler, so PUT "/vocabulary" goes on to the WebDouble's scripts and default
  // answer.
  for (const char* method : {"GET", "POST", "DELETE"})
    web.handle(method, "/vocabulary", guarded(&UserDataService::vocabulary));
  for (const char* method : {"GET", "POST", "PUT", "DELETE"})
    web.handle(method, "/snippets", guarded(&UserDataService::snippet_call));
  for (const char* method : {"GET", "POST", "DELETE"})
    web.handle(method, "/styles", guarded(&UserDataService::style_call));

  // The answer is turned into text once, at installation, and repeated for each request.
  // take_fault is not consulted here; it belongs to the three data paths above.
  const auto fixed = [this](OrderedJson answer) {
    return [this, body = json::dump_compact(answer)](const RecordedRequest& request) {
      if (!authorised(request)) return error_answer(401, "unauthorized");
      return Answer::json(200, body);
    };
  };
  // Reads options_ and not the parameter, which has already been moved from.
  web.handle("GET", "/me",
             fixed({{"id", options_.user_id},
                    {"email", options_.email},
                    {"name", options_.name},
                    {"avatarUrl", nullptr},
                    {"createdAt", "2026-01-05T09:30:00Z"}}));
  web.handle("GET", "/usage/stats",
             fixed({{"total_words", 12840},
                    {"words_this_week", 1320},
                    {"words_last_week", 980},
                    {"audio_minutes_this_week", 41.5},
                    {"words_this_month", 4210},
                    {"audio_minutes_this_month", 133.0}}));
  web.handle("GET", "/referrals",
             fixed({{"url", "https://quillo.example/r/" + options_.user_id},
                    {"referredCount", 2},
                    {"monthsEarned", 1},
                    {"valueSaved", 12}}));
  // Sign-out and the support link name the user by the refresh token in the body, not a bearer.
  const auto with_refresh_token = [](std::function<Answer()> answer) {
    // Checks that the token is a non-empty string but compares its value with nothing.
    return [answer = std::move(answer)](const RecordedRequest& request) {
      const auto body = body_object(request);
      const bool named = body && body->contains("refreshToken") && (*body)["refreshToken"].is_string() &&
                         !(*body)["refreshToken"].get<std::string>().empty();
      if (!named) return error_answer(400, "refreshToken is required");
      return answer();
    };
  };
  web.handle("POST", "/auth/logout", with_refresh_token([] { return Answer::text(204, ""); }));
  web.handle("POST", "/tickets/device-link", with_refresh_token([url = options_.support_url] {
               return Answer::json(200, json::dump_compact(OrderedJson{{"supportUrl", url}}));
             }));
}

// Needs the exact, case-sensitive prefix and at least one character after it. With the token "t",
// "Bearer t" passes, while "bearer t" and "Bearer " do not; with no token set, "Bearer x" passes
// too.
bool UserDataService::authorised(const RecordedRequest& request) const {
  const auto header = request.header("Authorization");
  const std::string prefix = "Bearer ";
  if (!header || !header->starts_with(prefix) || header->size() == prefix.size()) return false;
  return !options_.token || header->substr(prefix.size()) == *options_.token;
}

// With `calls` at 0 the next matching call is the one that fails.
void UserDataService::fault_after(std::string method, std::string path, std::size_t calls, Answer answer) {
  std::lock_guard lock(mutex_);
  later_faults_.push_back({std::move(method), std::move(path), calls, std::move(answer)});
}

// Stops at the first entry for the method and path, so several faults for one path run one after
// the other instead of counting together. With a first entry of calls = 1 and a second of calls =
// 0, the first call is served, the second gets the first fault and the third gets the second
// fault.
std::optional<Answer> UserDataService::take_fault(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  for (auto it = later_faults_.begin(); it != later_faults_.end(); ++it) {
    if (it->method != request.method || it->path != request.path) continue;
    if (it->calls > 0) {
      --it->calls;
      return std::nullopt;
    }
    // Taken out before the erase, which destroys the entry.
    Answer answer = std::move(it->answer);
    later_faults_.erase(it);
    return answer;
  }
  return std::nullopt;
}

// Returns a copy made under the lock, so a test can go on reading it while requests change the
// list. The two below do the same.
std::vector<std::string> UserDataService::words() const {
  std::lock_guard lock(mutex_);
  return words_;
}
std::vector<UserDataService::StoredSnippet> UserDataService::snippets() const {
  std::lock_guard lock(mutex_);
  return snippets_;
}
std::vector<UserDataService::StoredStyle> UserDataService::styles() const {
  std::lock_guard lock(mutex_);
  return styles_;
}

// The three answer builders expect the caller to hold mutex_. They must not lock it themselves, as
// a std::mutex cannot be locked twice by one thread.
Answer UserDataService::words_answer() const {
  return Answer::json(200, json::dump_compact(OrderedJson{{"words", words_}}));
}

Answer UserDataService::snippets_answer() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : snippets_)
    list.push_back(OrderedJson{{"id", s.id},
                               {"triggerPhrase", s.trigger_phrase},
                               {"replacementText", s.replacement_text},
                               {"enabled", s.enabled}});
  return Answer::json(200, json::dump_compact(OrderedJson{{"snippets", list}}));
}

Answer UserDataService::styles_answer() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : styles_)
    list.push_back(OrderedJson{{"id", s.id},
                               {"appName", s.app_name},
                               {"stylePrompt", s.style_prompt},
                               {"appMatchers", s.app_matchers},
                               {"icon", s.icon},
                               {"enabled", s.enabled},
                               {"preset", s.preset}});
  return Answer::json(200, json::dump_compact(OrderedJson{{"styles", list}}));
}

Answer UserDataService::vocabulary(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method == "GET") return words_answer();
  const auto body = body_object(request);
  // The whole list is checked before the first change, so a refused request leaves the words as
  // they were.
  const auto given = body ? string_list(*body, "words") : std::nullopt;
  if (!given) return error_answer(400, "words must be a list of strings");
  for (const std::string& word : *given) {
    // Searched again for each word, so a word repeated within one request is added once: POST
    // ["a","b","a"] on an empty list stores a, b. Deleting a word that is not held changes nothing
    // and still answers 200.
    const auto at = std::find(words_.begin(), words_.end(), word);
    if (request.method == "POST" && at == words_.end()) words_.push_back(word);
    if (request.method == "DELETE")
      words_.erase(std::remove(words_.begin(), words_.end(), word), words_.end());
  }
  return words_answer();
}

Answer UserDataService::snippet_call(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method == "GET") return snippets_answer();
  const auto body = body_object(request);
  if (!body) return error_answer(400, "body must be an object");
  // Treats a missing member and one of the wrong type alike. POST turns that into a 400, while PUT
  // reads it as "leave this member alone".
  const auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = body->find(name);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (request.method == "POST") {
    const auto trigger = text("triggerPhrase");
    const auto replacement = text("replacementText");
    if (!trigger || !replacement) return error_answer(400, "triggerPhrase and replacementText are required");
    // A new snippet starts enabled, whatever the body says. Ids come from a counter that only goes
    // up, so the id of a deleted snippet is not given out again.
    snippets_.push_back({next_id_++, *trigger, *replacement, true});
    return snippets_answer();
  }
  // From here on PUT and DELETE share the lookup by id. An id of another type, such as the string
  // "1", is a 400, while an integer that matches no snippet is a 404.
  const auto id_member = body->find("id");
  if (id_member == body->end() || !id_member->is_number_integer()) return error_answer(400, "id is required");
  const auto id = id_member->get<std::int64_t>();
  const auto found =
      std::find_if(snippets_.begin(), snippets_.end(), [&](const StoredSnippet& s) { return s.id == id; });
  if (found == snippets_.end()) return error_answer(404, "no such snippet");
  if (request.method == "DELETE") {
    snippets_.erase(found);
    return snippets_answer();
  }
  // {"id":3,"enabled":false} switches snippet 3 off and keeps both its texts.
  if (const auto trigger = text("triggerPhrase")) found->trigger_phrase = *trigger;
  if (const auto replacement = text("replacementText")) found->replacement_text = *replacement;
  if (const auto enabled = body->find("enabled"); enabled != body->end() && enabled->is_boolean())
    found->enabled = enabled->get<bool>();
  return snippets_answer();
}

Answer UserDataService::style_call(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.method == "GET") return styles_answer();
  const auto body = body_object(request);
  if (!body) return error_answer(400, "body must be an object");
  const auto name = body->find("appName");
  if (name == body->end() || !name->is_string()) return error_answer(400, "appName is required");
  const auto app_name = name->get<std::string>();
  // Styles are matched by the exact, case-sensitive app name.
  const auto found = std::find_if(styles_.begin(), styles_.end(),
                                  [&](const StoredStyle& s) { return s.app_name == app_name; });
  if (request.method == "DELETE") {
    // Unlike an unknown snippet id, an unknown app name is no error here: the answer is 200 with
    // the unchanged list.
    if (found != styles_.end()) styles_.erase(found);
    return styles_answer();
  }
  // Built apart from the stored list, so a body refused below leaves the saved style untouched.
  StoredStyle style;
  style.app_name = app_name;
  const auto matchers = string_list(*body, "appMatchers");
  const auto text = [&](const char* member, std::string& into) {
    auto it = body->find(member);
    if (it == body->end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  const auto enabled = body->find("enabled");
  // A save replaces the whole style, so all members must be given. The end() test has to stand
  // before is_boolean(), which would otherwise read through an end iterator.
  if (!matchers || !text("stylePrompt", style.style_prompt) || !text("icon", style.icon) ||
      !text("preset", style.preset) || enabled == body->end() || !enabled->is_boolean())
    return error_answer(400, "appMatchers, stylePrompt, icon, preset and enabled are required");
  style.app_matchers = *matchers;
  style.enabled = enabled->get<bool>();
  if (found != styles_.end()) {
    // Copies the id first, since the assignment overwrites the whole entry and the new style still
    // has id 0. The style also keeps its place in the list.
    style.id = found->id;
    *found = std::move(style);
  } else {
    // The counter is shared with the snippets: a snippet, a style and another snippet get 1, 2 and
    // 3.
    style.id = next_id_++;
    styles_.push_back(std::move(style));
  }
  return styles_answer();
}

}  // namespace quillo::test
