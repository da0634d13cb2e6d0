// Scoring a case: word error rate, the diagnosis kinds in their order, and a line-by-line diff.
#include <algorithm>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

namespace {

// Reduces a word to its letters and digits, so "don't," becomes "dont" and a word of punctuation
// becomes empty. Case is kept, so diagnose_case lower-cases its text beforehand.
std::string keep_alphanumeric(std::string_view word) {
  std::string out;
  text::for_each_scalar(word, [&](char32_t c, std::size_t, std::size_t) {
    if (text::is_alphanumeric(c)) text::append_utf8(out, c);
  });
  return out;
}

// Counts bytes, which is exact for the ASCII characters it is asked for, since those values do not
// occur inside a multi-byte UTF-8 sequence.
std::size_t count_of(std::string_view s, char c) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// Alphanumerics and white space kept, words joined by one space, lower-cased.
std::string normalized(std::string_view s) {
  std::string kept;
  text::for_each_scalar(s, [&](char32_t c, std::size_t, std::size_t) {
    // Punctuation goes without leaving a space, so "well-known" becomes the single word
    // "wellknown".
    if (text::is_alphanumeric(c) || text::is_whitespace(c)) text::append_utf8(kept, c);
  });
  std::string joined;
  for (auto w : text::split_whitespace(kept)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return text::to_lower(joined);
}

// Text with n newlines gives n + 1 lines, so "a\n" is "a" and an empty line. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

std::vector<std::string> wer_words(std::string_view text) {
  std::string kept;
  text::for_each_scalar(text::to_lower(text), [&](char32_t c, std::size_t, std::size_t) {
    if (text::is_alphanumeric(c) || text::is_whitespace(c)) text::append_utf8(kept, c);
  });
  std::vector<std::string> words;
  for (auto w : text::split_whitespace(kept)) words.emplace_back(w);
  return words;
}

double word_error_rate(std::string_view reference, std::string_view hypothesis) {
  const auto r = wer_words(reference);
  const auto h = wer_words(hypothesis);
  // An empty reference would divide by zero below, so it is settled here: 0 when both are empty,
  // 100 when words were heard for nothing.
  if (r.empty()) return h.empty() ? 0.0 : 100.0;
  // Word-level edit distance in a single row: after pass i, row[j] is the fewest edits that turn
  // the first i reference words into the first j hypothesis words. Before any pass that is j
  // insertions.
  std::vector<std::size_t> row(h.size() + 1);
  for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    // Holds the previous pass's value for j - 1, which the row has already overwritten by the time
    // it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      std::size_t above = row[j];
      // The choices are a match or substitution, a missing reference word, and an extra hypothesis
      // word. "a b c" against "a x c d" costs one substitution and one insertion, so 2 of 3 words,
      // about 66.7.
      row[j] = std::min({diagonal + (r[i - 1] == h[j - 1] ? 0 : 1), above + 1, row[j - 1] + 1});
      diagonal = above;
    }
  }
  // Dividing by the reference length lets the rate pass 100: one reference word against three
  // different ones costs 3 edits and gives 300.
  return static_cast<double>(row[h.size()]) / static_cast<double>(r.size()) * 100.0;
}

std::vector<std::string> diagnose_case(std::string_view expected, std::string_view output,
                                       std::string_view reference, std::string_view hypothesis,
                                       std::int32_t score, std::int32_t expected_score,
                                       std::string_view route, std::string_view expected_route) {
  std::vector<std::string> lines;
  if (score != expected_score)
    lines.push_back(fmt::format("SCORE_MISMATCH: expected {}, got {}", expected_score, score));
  // An empty expected route means that the case does not prescribe one.
  if (!expected_route.empty() && expected_route != route) {
    lines.push_back(fmt::format("ROUTE_MISMATCH: expected {}, got {}", expected_route, route));
  }
  // With matching text only the score and route lines can appear, so an empty list means that
  // nothing differed.
  if (output == expected) return lines;

  const std::string lower_ref = text::to_lower(reference);
  const std::string lower_hyp = text::to_lower(hypothesis);
  const auto ref_words = text::split_whitespace(lower_ref);
  const auto hyp_words = text::split_whitespace(lower_hyp);
  std::size_t mismatches = 0;
  // Words are compared by position and not aligned, so one dropped word shifts the rest: "a b c"
  // heard as "b c" counts 3 mismatches and a word count difference of 1. Extra heard words show
  // only in that difference.
  for (std::size_t i = 0; i < ref_words.size(); ++i) {
    std::string_view h = i < hyp_words.size() ? hyp_words[i] : std::string_view();
    if (keep_alphanumeric(ref_words[i]) != keep_alphanumeric(h)) ++mismatches;
  }
  if (hyp_words.empty() && !ref_words.empty()) {
    lines.emplace_back("STT_EMPTY: AAI returned empty transcript");
  } else if (mismatches > 0 || ref_words.size() != hyp_words.size()) {
    // The smaller count is taken from the larger because unsigned subtraction would wrap below
    // zero.
    const std::size_t diff = ref_words.size() > hyp_words.size() ? ref_words.size() - hyp_words.size()
                                                                 : hyp_words.size() - ref_words.size();
    lines.push_back(
        fmt::format("STT_ERROR: {} word mismatches, {} word count diff (expected {} words, got {})",
                    mismatches, diff, ref_words.size(), hyp_words.size()));
  }
  if (count_of(expected, '\n') != count_of(output, '\n')) {
    lines.push_back(fmt::format("NEWLINE_DIFF: expected {} newlines, got {}", count_of(expected, '\n'),
                                count_of(output, '\n')));
  }
  if (count_of(expected, '?') != count_of(output, '?')) {
    lines.push_back(fmt::format("QMARK_DIFF: expected {} question marks, got {}", count_of(expected, '?'),
                                count_of(output, '?')));
  }
  const std::size_t expected_periods = count_of(expected, '.');
  const std::size_t output_periods = count_of(output, '.');
  // A difference of one period is let pass: 3 against 2 adds no line, 3 against 1 does.
  if ((expected_periods > output_periods ? expected_periods - output_periods
                                         : output_periods - expected_periods) >= 2) {
    lines.push_back(
        fmt::format("PERIOD_DIFF: expected {} periods, got {}", expected_periods, output_periods));
  }
  if (normalized(expected) == normalized(output)) {
    lines.emplace_back("FORMAT_ONLY: words match but formatting (newlines/punctuation/casing) differs");
    const auto e = text::split_whitespace(expected);
    const auto o = text::split_whitespace(output);
    std::size_t case_diffs = 0;
    // Only the first character of each pair of words is compared, so "Hello" and "hello" count
    // while "iPhone" and "iphone" do not.
    for (std::size_t i = 0; i < std::min(e.size(), o.size()); ++i) {
      bool eu = text::is_uppercase(text::decode_at(e[i], 0).scalar);
      bool ou = text::is_uppercase(text::decode_at(o[i], 0).scalar);
      if (eu != ou) ++case_diffs;
    }
    if (case_diffs > 0)
      lines.push_back(fmt::format("CASE_DIFF: {} words have different capitalization", case_diffs));
  }
  // The fallback needs an empty list, so an earlier score or route line also suppresses it.
  if (lines.empty()) lines.emplace_back("UNKNOWN: output differs but no specific diagnosis matched");
  return lines;
}

// Lines are paired by index with no realignment, so an inserted line makes the following ones
// differ too, unless they happen to be equal. Each differing pair adds two entries, numbered from
// 1.
std::vector<std::string> line_diff(std::string_view expected, std::string_view output) {
  const auto e = split_lines(expected);
  const auto o = split_lines(output);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < std::max(e.size(), o.size()); ++i) {
    std::string_view ev = i < e.size() ? e[i] : std::string_view("<missing>");
    std::string_view ov = i < o.size() ? o[i] : std::string_view("<missing>");
    if (ev != ov) {
      lines.push_back(fmt::format("L{}: expected {}", i + 1, ev));
      lines.push_back(fmt::format("L{}:   actual {}", i + 1, ov));
    }
  }
  if (e.size() != o.size())
    lines.push_back(fmt::format("Line count: expected {} got {}", e.size(), o.size()));
  return lines;
}

}  // namespace quillo::benchmark
