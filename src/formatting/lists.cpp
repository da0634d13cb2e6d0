// Inline numbered lists: the numbers of a dictated list put on lines of their own.
#include <algorithm>
#include <string>
#include <vector>

#include "formatting/formatting.hpp"
#include "formatting/pass_utils.hpp"
#include "text/text.hpp"

namespace quillo::formatting {
namespace {

struct ItemNumber {
  std::size_t position;  // where the digits start
  unsigned value;
  bool at_text_start;
  bool at_line_start;
};

// Digit runs followed by "." or "," and then a space or the end, between 1 and 99, that stand
// after a colon, a sentence mark, a comma, a line break or at the start of the text.
std::vector<ItemNumber> find_item_numbers(std::string_view text) {
  std::vector<ItemNumber> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!detail::is_ascii_digit(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && detail::is_ascii_digit(text[pos])) ++pos;
    const std::size_t end = pos;
    if (end == text.size() || (text[end] != '.' && text[end] != ',')) continue;
    pos = end + 1;  // scanning goes on after the "." or ","
    if (pos < text.size() && text[pos] != ' ') continue;
    if (text[end] == ',' && start > 0 && text[start - 1] == '$') continue;

    std::size_t first = start;
    while (first < end && text[first] == '0') ++first;
    if (end - first > 2) continue;
    unsigned value = 0;
    for (std::size_t i = first; i < end; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value < 1 || value > 99) continue;

    std::size_t k = start;
    while (k > 0 && text[k - 1] == ' ') --k;
    if (k == 0) {
      found.push_back({start, value, true, false});
    } else if (detail::is_one_of(text[k - 1], "\n!,.:?")) {
      found.push_back({start, value, false, text[k - 1] == '\n'});
    }
  }
  return found;
}

// Runs of consecutive numbers, each starting at 1 and at least two long.
std::vector<ItemNumber> retained_members(const std::vector<ItemNumber>& candidates) {
  std::vector<ItemNumber> retained;
  std::vector<ItemNumber> group;
  const auto close_group = [&] {
    if (group.size() >= 2) retained.insert(retained.end(), group.begin(), group.end());
    group.clear();
  };
  for (const ItemNumber& c : candidates) {
    if (c.value == 1) {
      close_group();
      group.push_back(c);
    } else if (!group.empty() && c.value == group.back().value + 1) {
      group.push_back(c);
    } else {
      close_group();
    }
  }
  close_group();
  return retained;
}

}  // namespace

std::string format_list(std::string_view input) {
  std::string storage;
  const std::string_view text = detail::valid_utf8(input, storage);
  if (text.find("1.") == std::string_view::npos && text.find("1,") == std::string_view::npos) {
    return std::string(text);
  }
  const std::vector<ItemNumber> candidates = find_item_numbers(text);
  if (candidates.size() < 2) return std::string(text);

  std::vector<std::size_t> breaks;
  for (const ItemNumber& m : retained_members(candidates)) {
    if (!m.at_text_start && !m.at_line_start) breaks.push_back(m.position);
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  if (breaks.empty()) return std::string(text);

  // Only the spaces before each number become a line break.
  std::string out;
  out.reserve(text.size() + breaks.size());
  std::size_t copied = 0;
  for (const std::size_t at : breaks) {
    std::size_t end = at;
    while (end > copied && text[end - 1] == ' ') --end;
    out.append(text.substr(copied, end - copied));
    out.push_back('\n');
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quillo::formatting
