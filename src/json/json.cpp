#include "json/json.hpp"
#include "json/read_options.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <type_traits>
#include <vector>

#include "text/text.hpp"

namespace quillo::json {
namespace {

// ---- strict reader -------------------------------------------------------------------------

// Iterator over the input that records how many bytes the lexer has taken, so that events the
// SAX interface reports without a position (a repeated key) can still say where they are.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* position, const char* begin, std::size_t* consumed)
      : position_(position), begin_(begin), consumed_(consumed) {}

  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    *consumed_ = static_cast<std::size_t>(position_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_;
  const char* begin_;
  std::size_t* consumed_;
};

std::string line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Offset of the opening quote of the string token that ends just before `end`. Inside a JSON
// string a quote is always escaped, so the opening quote is the nearest one before the closing
// quote that is preceded by an even number of backslashes.
std::size_t string_token_start(std::string_view text, std::size_t end) {
  if (end < 2 || end > text.size() || text[end - 1] != '"') return end;
  for (std::size_t i = end - 1; i-- > 0;) {
    if (text[i] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return end;
}

std::string json_quoted(const std::string& key) {
  return nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest already says
// what went wrong and at which line and column.
std::string parse_error_text(const char* what) {
  std::string_view message(what);
  if (message.starts_with("[json.exception.")) {
    if (const auto close = message.find("] "); close != std::string_view::npos)
      message.remove_prefix(close + 2);
  }
  return text::sanitize_utf8(message);
}

// What the builder does with a member name that an object repeats.
enum class Repeats {
  refused,    // stops with an error
  last_wins,  // keeps the name once, with the last value
  kept,       // keeps every occurrence in order (ordered objects only)
};

// Builds the value from SAX events; a repeated member name is handled as `repeats` says.
template <class BasicJson>
class StrictBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  StrictBuilder(std::string_view text, const std::size_t& consumed, Repeats repeats,
                const ReadOptions& options)
      : text_(text), consumed_(consumed), repeats_(repeats), options_(options) {}

  bool null() { return put(BasicJson(nullptr)); }
  bool boolean(bool value) { return put(BasicJson(value)); }
  bool number_integer(number_integer_t value) { return put(BasicJson(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(BasicJson(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(BasicJson(value)); }
  bool string(string_t& value) { return put(BasicJson(std::move(value))); }
  bool binary(binary_t& value) { return put(BasicJson::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(BasicJson::object()); }
  bool start_array(std::size_t) { return open(BasicJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    auto& members = open_.back()->template get_ref<typename BasicJson::object_t&>();
    if constexpr (std::is_same_v<BasicJson, OrderedJson>) {
      // The ordered object is a vector of pairs underneath, whose own look-up is a linear scan:
      // past a few members, names are found through an index of their own.
      auto& pairs = static_cast<typename BasicJson::object_t::Container&>(members);
      if (repeats_ == Repeats::kept) {
        pairs.emplace_back(name, BasicJson());  // a repeat is one more pair
        slot_ = &pairs.back().second;
        return true;
      }
      auto& index = indexes_.back();
      std::optional<std::size_t> found;
      if (index.empty() && pairs.size() < indexed_from) {
        for (std::size_t i = 0; i < pairs.size() && !found; ++i) {
          if (pairs[i].first == name) found = i;
        }
      } else {
        found = find_or_enter(index, pairs, name);
      }
      if (found) {
        if (repeats_ == Repeats::refused) return repeated(name);
        pairs[*found].second = BasicJson();  // the last value of a repeated name wins
        slot_ = &pairs[*found].second;
        return true;
      }
      pairs.emplace_back(name, BasicJson());
      slot_ = &pairs.back().second;
      return true;
    } else {
      // One look-up both finds a repeated name and makes the slot for a new one.
      const auto [member, inserted] = members.emplace(name, BasicJson());
      if (!inserted && repeats_ == Repeats::refused) return repeated(name);
      if (!inserted) member->second = BasicJson();  // the last value of a repeated name wins
      slot_ = &member->second;
      return true;
    }
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    error_ = parse_error_text(error.what());
    if (!options_.quote_input) {
      // The lexer's reason stays; the text it last read goes ("; last read: '...'", and the
      // number of "number overflow parsing '...'").
      if (const auto read = error_.find("; last read: '"); read != std::string::npos) error_.erase(read);
      if (const auto quote = error_.find(" '"); error.id == 406 && quote != std::string::npos)
        error_.erase(quote);
    }
    // A number out of range ("1e999") comes without a position: point at the number.
    if (error_.find(" at line ") == std::string::npos) {
      const std::size_t start = position >= last_token.size() ? position - last_token.size() : position;
      error_ += " at " + line_and_column(text_, start);
    }
    return false;
  }

  BasicJson& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Where the names of one open object stand among its members: a table of member positions
  // plus one (0: free), found by the name's hash and the next free slot, at most half full.
  using NameIndex = std::vector<std::uint32_t>;
  // Objects with fewer members are searched member by member.
  static constexpr std::size_t indexed_from = 16;

  // The position of `name` among `pairs`; when it is not there, it is entered for the member
  // about to be appended.
  template <class Pairs>
  static std::optional<std::size_t> find_or_enter(NameIndex& index, const Pairs& pairs,
                                                  const std::string& name) {
    const auto hash = [](std::string_view text) { return std::hash<std::string_view>{}(text); };
    if ((pairs.size() + 1) * 2 > index.size()) {
      NameIndex grown(std::max<std::size_t>(64, index.size() * 2), 0);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::size_t at = hash(pairs[i].first) & (grown.size() - 1);
        while (grown[at] != 0) at = (at + 1) & (grown.size() - 1);
        grown[at] = static_cast<std::uint32_t>(i + 1);
      }
      index.swap(grown);
    }
    const std::size_t mask = index.size() - 1;
    std::size_t at = hash(name) & mask;
    for (; index[at] != 0; at = (at + 1) & mask) {
      if (pairs[index[at] - 1].first == name) return index[at] - 1;
    }
    index[at] = static_cast<std::uint32_t>(pairs.size() + 1);
    return std::nullopt;
  }

  bool repeated(const std::string& name) {
    error_ =
        (options_.quote_input ? "duplicate member " + json_quoted(name) : std::string("duplicate member")) +
        " at " + line_and_column(text_, string_token_start(text_, consumed_));
    return false;
  }
  // Counts one more value; false (with the error) past the bound of the read.
  bool counted() {
    if (++values_ <= options_.max_values) return true;
    error_ = "more than " + std::to_string(options_.max_values) + " values at " +
             line_and_column(text_, value_start());
    return false;
  }
  // Where the value just read starts (the last byte read ends it, or is its bracket).
  std::size_t value_start() const {
    const std::size_t end = consumed_;
    if (end == 0) return 0;
    const char last = text_[end - 1];
    if (last == '"') return string_token_start(text_, end);
    std::size_t start = end - 1;
    while (start > 0 && std::string_view("{}[],: \t\r\n").find(text_[start - 1]) == std::string_view::npos)
      --start;
    return start;
  }

  // Places a value: the root, the member named by the last key, or the next array element.
  BasicJson* place(BasicJson&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    BasicJson& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(BasicJson&& value) {
    if (!counted()) return false;
    place(std::move(value));
    return true;
  }
  bool open(BasicJson&& container) {
    if (!counted()) return false;
    // The bracket is the last byte read.
    if (open_.size() == max_depth) {
      error_ = "nesting deeper than " + std::to_string(max_depth) + " levels at " +
               line_and_column(text_, consumed_ - 1);
      return false;
    }
    open_.push_back(place(std::move(container)));
    if constexpr (std::is_same_v<BasicJson, OrderedJson>) indexes_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    if constexpr (std::is_same_v<BasicJson, OrderedJson>) indexes_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  Repeats repeats_;
  const ReadOptions& options_;
  BasicJson root_;
  std::vector<BasicJson*> open_;    // containers not yet closed, innermost last
  std::vector<NameIndex> indexes_;  // beside open_, for ordered objects
  BasicJson* slot_ = nullptr;       // member value to fill next
  std::size_t values_ = 0;          // values read so far
  std::string error_;
};

// The one reader of outside JSON text. It reads all of `text`: nlohmann's lexer takes a NUL
// byte for the end of the input, so a value followed by a NUL and anything else would pass.
template <class BasicJson>
std::expected<BasicJson, std::string> parse_as(std::string_view text, Repeats repeats,
                                               const ReadOptions& options) {
  std::size_t consumed = 0;
  StrictBuilder<BasicJson> builder(text, consumed, repeats, options);
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool ok =
      BasicJson::sax_parse(CountingIterator(begin, begin, &consumed), CountingIterator(end, begin, &consumed),
                           &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  // Inside a string a NUL is refused as a control character, so a NUL here follows the value.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("unexpected NUL byte after the value at " + line_and_column(text, nul));
  return std::move(builder.result());
}

template <class BasicJson>
std::expected<BasicJson, std::string> parse_strict_as(std::string_view text, Repeats repeats,
                                                      const ReadOptions& options) {
  // nlohmann skips a byte order mark before the value; it is not white space, so refuse it.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("unexpected byte order mark at line 1, column 1");
  return parse_as<BasicJson>(text, repeats, options);
}

// ---- typed member readers ------------------------------------------------------------------

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + value.dump();
    default:
      return "a binary value";
  }
}

std::string member_error(std::string_view key, std::string_view expected, const Json& value) {
  return "member \"" + std::string(key) + "\": expected " + std::string(expected) + ", found " + found(value);
}

// Whole numbers only: a number with a fraction or exponent is a float and never an integer.
template <class Int>
std::optional<Int> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<Int>::max())
        return static_cast<Int>(n);
    } else {
      return static_cast<Int>(n);
    }
  }
  return std::nullopt;
}

template <class T>
std::optional<T> convert(const Json& value);

template <>
std::optional<std::string> convert(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}
template <>
std::optional<bool> convert(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}
template <>
std::optional<std::uint32_t> convert(const Json& value) {
  return whole_number<std::uint32_t>(value);
}
template <>
std::optional<std::uint64_t> convert(const Json& value) {
  return whole_number<std::uint64_t>(value);
}
template <>
std::optional<std::int64_t> convert(const Json& value) {
  return whole_number<std::int64_t>(value);
}
template <>
std::optional<double> convert(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "an unsigned 32-bit integer";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "an unsigned 64-bit integer";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "a signed 64-bit integer";
  else
    return "a number";
}

// The member's value, nullptr when it is missing, or an error when `object` is not an object.
std::expected<const Json*, std::string> find_member(const Json& object, std::string_view key) {
  if (auto checked = require_object(object); !checked) return std::unexpected(checked.error());
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class T>
std::expected<T, std::string> require_member(const Json& object, std::string_view key) {
  const auto member = find_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr) return std::unexpected("member \"" + std::string(key) + "\" is missing");
  if (auto value = convert<T>(**member)) return std::move(*value);
  return std::unexpected(member_error(key, expected_name<T>(), **member));
}

template <class T>
std::expected<std::optional<T>, std::string> optional_member(const Json& object, std::string_view key) {
  const auto member = find_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>();
  if (auto value = convert<T>(**member)) return value;
  return std::unexpected(member_error(key, expected_name<T>(), **member));
}

template <class BasicJson>
std::string dump_with(const BasicJson& value, int indent) {
  return value.dump(indent, ' ', false, BasicJson::error_handler_t::replace);
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, const ReadOptions& options) {
  return parse_strict_as<Json>(text, Repeats::refused, options);
}
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text,
                                                             const ReadOptions& options) {
  return parse_strict_as<OrderedJson>(text, Repeats::refused, options);
}
std::expected<Json, std::string> parse_lenient(std::string_view text, const ReadOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return parse_as<Json>(text, Repeats::last_wins, options);
}
std::expected<OrderedJson, std::string> parse_strict_keeping_repeats(std::string_view text,
                                                                     const ReadOptions& options) {
  return parse_strict_as<OrderedJson>(text, Repeats::kept, options);
}

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_strict(text, {}); }
std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text) {
  return parse_strict_ordered(text, {});
}
std::expected<Json, std::string> parse_lenient(std::string_view text) { return parse_lenient(text, {}); }
std::expected<OrderedJson, std::string> parse_strict_keeping_repeats(std::string_view text) {
  return parse_strict_keeping_repeats(text, {});
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
void append_quoted_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_string(out, text);
  return out;
}

std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

std::expected<std::string, std::string> require_string(const Json& object, std::string_view key) {
  return require_member<std::string>(object, key);
}
std::expected<bool, std::string> require_bool(const Json& object, std::string_view key) {
  return require_member<bool>(object, key);
}
std::expected<std::uint32_t, std::string> require_u32(const Json& object, std::string_view key) {
  return require_member<std::uint32_t>(object, key);
}
std::expected<std::uint64_t, std::string> require_u64(const Json& object, std::string_view key) {
  return require_member<std::uint64_t>(object, key);
}
std::expected<std::int64_t, std::string> require_i64(const Json& object, std::string_view key) {
  return require_member<std::int64_t>(object, key);
}
std::expected<double, std::string> require_f64(const Json& object, std::string_view key) {
  return require_member<double>(object, key);
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key) {
  return optional_member<std::string>(object, key);
}
std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, std::string_view key) {
  return optional_member<bool>(object, key);
}
std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const Json& object,
                                                                      std::string_view key) {
  return optional_member<std::uint32_t>(object, key);
}
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& object,
                                                                      std::string_view key) {
  return optional_member<std::uint64_t>(object, key);
}
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object,
                                                                     std::string_view key) {
  return optional_member<std::int64_t>(object, key);
}
std::expected<std::optional<double>, std::string> optional_f64(const Json& object, std::string_view key) {
  return optional_member<double>(object, key);
}

std::expected<void, std::string> require_object(const Json& value) {
  if (value.is_object()) return {};
  return std::unexpected("expected a JSON object, found " + found(value));
}

}  // namespace quillo::json
