// Readers and page forms of the synchronised user data, and their one exchange.
#include "account/user_data.hpp"

#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/core.h>

#include "app/app_state.hpp"
#include "formatting/formatting.hpp"
#include "net/net.hpp"
#include "text/text.hpp"

namespace quillo::account {
namespace {

using json::OrderedJson;

// The last occurrence of member `name` (answers keep repeated names), or null.
const OrderedJson* last_member(const OrderedJson& object, std::string_view name) {
  // Anything but an object has no members, so callers may pass an element of any type. The result
  // points into the object and is valid only while that lives.
  if (!object.is_object()) return nullptr;
  const OrderedJson* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    // No early exit: later matches overwrite earlier ones, so {"id":1,"id":2} gives 2.
    if (key == name) found = &value;
  }
  return found;
}

// Lets the strict style reader refuse a repeated name, where the lenient readers take the last
// one. Callers must pass an object.
std::size_t member_count(const OrderedJson& object, std::string_view name) {
  std::size_t count = 0;
  for (const auto& [key, value] : object.items()) count += key == name ? 1 : 0;
  return count;
}

// Names a value for an error text. Strings, arrays and objects are given by type only, so their
// content does not end up in the message; numbers and booleans are shown.
std::string described(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case OrderedJson::value_t::string:
      return "a string";
    case OrderedJson::value_t::object:
      return "an object";
    case OrderedJson::value_t::array:
      return "an array";
    default:
      return "the number " + json::dump_compact(value);
  }
}

// A JSON integer written without fraction or exponent, inside the signed 64-bit range.
std::optional<std::int64_t> whole_i64(const OrderedJson& value) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values
  // and the plain conversion would turn 9223372036854775808 into a negative number. A value such
  // as 7.0 is stored as floating point and gives nullopt.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A missing, null or mistyped member all end as the empty string, so the caller cannot tell them
// apart.
std::string string_or_empty(const OrderedJson& item, std::string_view name) {
  const OrderedJson* value = last_member(item, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The one required-or-optional member of a style: present at most once, never null.
std::expected<const OrderedJson*, std::string> style_member(const OrderedJson& item, std::string_view name,
                                                            bool required) {
  // Gives an error, a null pointer for an absent optional member, or a pointer into the item. A
  // JSON null passes here and is refused by the caller's type check, with a text like "expected a
  // string, found null".
  const std::size_t count = member_count(item, name);
  if (count > 1) return std::unexpected(fmt::format("member \"{}\" appears {} times", name, count));
  if (count == 0) {
    if (required) return std::unexpected(fmt::format("missing member \"{}\"", name));
    return nullptr;
  }
  // The count is exactly one here, so the first match is the only one.
  return &*item.find(name);
}

std::string mistyped(std::string_view name, std::string_view expected, const OrderedJson& value) {
  return fmt::format("member \"{}\": expected {}, found {}", name, expected, described(value));
}

// The member is asked for as required, so the pointer is never null once the error has been ruled
// out.
std::expected<std::string, std::string> style_string(const OrderedJson& item, std::string_view name) {
  auto value = style_member(item, name, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(mistyped(name, "a string", **value));
  return (*value)->get<std::string>();
}

// The array member `name` of an answer, each element read by `read` (which gives an expected): no
// such member (or no object) is an empty list, one that is no array fails with the reader's message,
// and the first element that cannot be read fails the whole list with its place ("styles[2]: ...").
template <class Read>
auto read_list(const OrderedJson& answer, std::string_view name, Read read)
    -> std::expected<std::vector<typename std::invoke_result_t<Read&, const OrderedJson&>::value_type>,
                     std::string> {
  std::vector<typename std::invoke_result_t<Read&, const OrderedJson&>::value_type> items;
  const OrderedJson* list = last_member(answer, name);
  // An answer without the member is a success with no items, so the functions that replace kept
  // data will then empty it.
  if (!list) return items;
  if (!list->is_array()) return std::unexpected(mistyped(name, "an array", *list));
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = read((*list)[i]);
    if (!item) return std::unexpected(fmt::format("{}[{}]: {}", name, i, item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// The page's form of a list: one object per item, made by `form`.
template <class T, class Form>
OrderedJson page_list(const std::vector<T>& items, Form form) {
  // Starts as an array so that an empty list reaches the page as [] and not as null.
  OrderedJson list = OrderedJson::array();
  for (const T& item : items) list.push_back(form(item));
  return list;
}

}  // namespace

// Lenient throughout: a missing or mistyped list gives no words, and elements that are not strings
// are skipped, so ["a",3,"b"] gives a and b.
std::vector<std::string> read_vocabulary_words(const OrderedJson& answer) {
  std::vector<std::string> words;
  const OrderedJson* list = last_member(answer, "words");
  if (!list || !list->is_array()) return words;
  for (const OrderedJson& element : *list) {
    if (element.is_string()) words.push_back(element.get<std::string>());
  }
  return words;
}

// Cannot fail: each unusable member falls back to a default, 0 for the id, an empty text for the
// strings and true for enabled.
Snippet read_snippet(const OrderedJson& item) {
  Snippet snippet;
  if (const OrderedJson* id = last_member(item, "id")) snippet.id = whole_i64(*id).value_or(0);
  snippet.trigger = string_or_empty(item, "triggerPhrase");
  // The word count and the normalized form are derived from the trigger, so they must be set after
  // it.
  snippet.word_count = text::split_whitespace(snippet.trigger).size();
  snippet.normalized = formatting::normalize_word(snippet.trigger);
  snippet.replacement = string_or_empty(item, "replacementText");
  const OrderedJson* enabled = last_member(item, "enabled");
  snippet.enabled = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;
  return snippet;
}

std::expected<std::vector<Snippet>, std::string> read_snippets(const OrderedJson& answer) {
  // Every element makes a snippet, so only the list itself can fail.
  return read_list(answer, "snippets", [](const OrderedJson& item) -> std::expected<Snippet, std::string> {
    return read_snippet(item);
  });
}

// The answer is read in full and the new set built before the session is touched, so a failure
// leaves the kept snippets alone. The returned list keeps the answer's order.
std::expected<std::vector<Snippet>, std::string> replace_snippets_from_json(app::AppState& state,
                                                                            const OrderedJson& answer) {
  auto snippets = read_snippets(answer);
  if (!snippets) return std::unexpected(fmt::format("Snippets deserialize failed: {}", snippets.error()));
  formatting::SnippetSet next;
  formatting::build_snippet_set(next, *snippets);
  state.account.set_snippets(std::move(next));
  return snippets;
}

// The page's names differ from the service's: the trigger is "trigger" here but "triggerPhrase" in
// an answer. Feeding this output back to read_snippet would lose both texts.
OrderedJson snippets_to_json(const std::vector<Snippet>& snippets) {
  return page_list(snippets, [](const Snippet& s) {
    OrderedJson item = OrderedJson::object();
    item["id"] = s.id;
    item["trigger"] = s.trigger;
    item["normalized"] = s.normalized;
    item["replacement"] = s.replacement;
    item["word_count"] = s.word_count;
    item["enabled"] = s.enabled;
    return item;
  });
}

// Strict, unlike the snippet reader: the first member that is missing, repeated or mistyped fails
// the style, and through read_list the whole answer. The order of the checks decides which fault
// is reported.
std::expected<WritingStyle, std::string> read_writing_style(const OrderedJson& item) {
  if (!item.is_object()) return std::unexpected("expected an object, found " + described(item));
  WritingStyle style;

  auto id = style_member(item, "id", true);
  if (!id) return std::unexpected(id.error());
  const auto whole = whole_i64(**id);
  if (!whole) return std::unexpected(mistyped("id", "a signed 64-bit integer", **id));
  style.id = *whole;

  auto app_name = style_string(item, "appName");
  if (!app_name) return std::unexpected(app_name.error());
  style.app_name = std::move(*app_name);
  auto prompt = style_string(item, "stylePrompt");
  if (!prompt) return std::unexpected(prompt.error());
  style.style_prompt = std::move(*prompt);

  auto matchers = style_member(item, "appMatchers", true);
  if (!matchers) return std::unexpected(matchers.error());
  if (!(*matchers)->is_array()) return std::unexpected(mistyped("appMatchers", "an array", **matchers));
  // An empty array is accepted, but one element that is no string refuses the style.
  for (const OrderedJson& matcher : **matchers) {
    if (!matcher.is_string()) return std::unexpected(mistyped("appMatchers", "strings only", matcher));
    style.app_matchers.push_back(matcher.get<std::string>());
  }

  auto icon = style_string(item, "icon");
  if (!icon) return std::unexpected(icon.error());
  style.icon = std::move(*icon);

  auto enabled = style_member(item, "enabled", true);
  if (!enabled) return std::unexpected(enabled.error());
  if (!(*enabled)->is_boolean()) return std::unexpected(mistyped("enabled", "a boolean", **enabled));
  style.enabled = (*enabled)->get<bool>();

  auto preset = style_member(item, "preset", false);
  if (!preset) return std::unexpected(preset.error());
  // The null pointer means the member was absent, which leaves the preset unset. A member present
  // with the value null does not come this way and fails the string check.
  if (*preset != nullptr) {
    if (!(*preset)->is_string()) return std::unexpected(mistyped("preset", "a string", **preset));
    style.preset = (*preset)->get<std::string>();
  }
  return style;
}

// A fault is reported with its place, for example: styles[2]: missing member "icon".
std::expected<std::vector<WritingStyle>, std::string> read_writing_styles(const OrderedJson& answer) {
  return read_list(answer, "styles", read_writing_style);
}

std::expected<std::vector<WritingStyle>, std::string> replace_writing_styles_from_json(
    app::AppState& state, const OrderedJson& answer) {
  auto styles = read_writing_styles(answer);
  if (!styles) return std::unexpected(fmt::format("Styles deserialize failed: {}", styles.error()));
  // Reached only when every style could be read, so a bad answer never replaces part of the kept
  // list.
  state.account.set_writing_styles(*styles);
  return styles;
}

OrderedJson writing_styles_to_json(const std::vector<WritingStyle>& styles) {
  return page_list(styles, [](const WritingStyle& s) {
    OrderedJson item = OrderedJson::object();
    item["id"] = s.id;
    item["appName"] = s.app_name;
    item["stylePrompt"] = s.style_prompt;
    item["appMatchers"] = s.app_matchers;
    item["icon"] = s.icon;
    item["enabled"] = s.enabled;
    item["preset"] = s.preset;
    return item;
  });
}

// The access token is asked for through the callback and not copied in when the client is made, so
// a token replaced in between is the one used. The callback holds the state by reference, so the
// state must outlive the client.
net::Api user_api(app::AppState& state) {
  return net::Api(state.api_url, [&state] { return state.account.jwt(); });
}

// The request comes with its method, path and body; sign-in, status rule and time limit are set
// here, so callers need not repeat them. The two texts only begin the error messages: "Styles
// fetch" becomes "Styles fetch failed: ...".
runtime::Task<std::expected<OrderedJson, std::string>> user_data_call(app::AppState& state,
                                                                      net::ApiRequest request,
                                                                      CallTexts texts) {
  request.with_auth(net::Auth::bearer)
      .with_rule(net::StatusRule::client_check)
      .with_timeout(user_data_call_timeout);
  // The client is a temporary, but it lives until the whole co_await expression has ended and so
  // survives the suspension.
  auto response = co_await user_api(state).send(std::move(request));
  if (!response) {
    const net::ApiError& error = response.error();
    if (error.kind == net::ApiErrorKind::http)
      co_return std::unexpected(fmt::format("{} failed: {}", texts.fetch, error.to_string()));
    co_return std::unexpected(error.to_string());  // not signed in, or no client
  }
  // A body that could not be received is reported with the parse text, although the request itself
  // went through.
  if (!response->body)
    co_return std::unexpected(fmt::format("{} failed: {}", texts.parse, response->body.error().to_string()));
  // Repeated names must survive the parse: last_member and member_count depend on seeing each
  // occurrence.
  auto value = json::parse_strict_keeping_repeats(*response->body);
  if (!value) {
    // The parser's own message is dropped, and a decode error carrying the answer's URL is built
    // instead, so the text has the form of the client's errors.
    net::HttpError decode;
    decode.kind = net::HttpErrorKind::decode;
    decode.url = response->url;
    co_return std::unexpected(fmt::format("{} failed: {}", texts.parse, decode.to_string()));
  }
  co_return std::move(*value);
}

}  // namespace quillo::account
