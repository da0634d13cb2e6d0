// The results file's JSON form, written by our own small writer: its numbers must read back
// exactly and keep ".0", and its layout is fixed down to the byte.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"
#include "json/json.hpp"
#include "platform/paths.hpp"

namespace quillo::benchmark {

// Takes the digits and exponent from a scientific rendering and lays them out again, as a plain
// decimal for exponents from -5 to 15 and in scientific form outside that range. NaN and the
// infinities become null, since JSON has no number for them.
std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double. That
  // takes at most 24 characters, so the buffer is large enough and `ec` is not consulted.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // "-1.2345e+01"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  // With the point removed, the value is the first digit, then the others as its fraction, times
  // ten to `exponent`: 12.345 gives digits "12345" and exponent 1.
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  // At the edges, 1e-5 is written as 0.00001 but 1e-6 stays 1e-6, and 1e15 is written out in full
  // while 1e16 stays 1e16.
  if (exponent >= -5 && exponent < 16) {
    // The digits end at or before the decimal point, so zeros fill the gap: 1200 has digits "12"
    // and exponent 3, gets two zeros and becomes "1200.0". Zero itself comes out as "0.0".
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
      out += ".0";
    } else if (exponent >= 0) {
      // The point falls inside the digits: exponent 1 puts two of "12345" before it, giving
      // "12.345".
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    } else {
      out += "0.";
      // A negative exponent needs one zero fewer than its size after the point: 0.00123 has
      // exponent -3 and gets two.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  // Going through an int drops the plus sign and the padding zero, so "e+20" becomes "e20" and
  // "e-07" becomes "e-7".
  out += std::to_string(exponent);
  return out;
}

namespace {

// Writes one object or array at a time: open, members, close, with the fixed indentation.
class PrettyWriter {
 public:
  // Each open bracket has an entry in `first_`, true until its first element is started. The
  // number of entries is also the nesting depth that indent() uses, so every open() needs its
  // close().
  void open(char bracket) {
    out_.push_back(bracket);
    first_.push_back(true);
  }
  void close(char bracket) {
    // The flag is read before its level is popped, and the pop comes before indent() so that the
    // bracket lines up with its parent. An empty container closes on the same line, as "[]".
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_ += '\n';
      indent();
    }
    out_.push_back(bracket);
  }
  // Starts an element of the current array, or a member when `key` is given.
  void item(std::optional<std::string_view> key = std::nullopt) {
    // The comma is written ahead of each later element and not after each one, so none is left
    // trailing before the closing bracket.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '\n';
    indent();
    if (key) {
      out_ += json::quote_string(*key);
      out_ += ": ";
    }
  }
  // Nothing is escaped or separated here: the value must already be valid JSON and follow a call
  // to item().
  void raw(std::string_view value) { out_ += value; }
  void member(std::string_view key, std::string_view raw_value) {
    item(key);
    raw(raw_value);
  }
  void string_member(std::string_view key, std::string_view value) { member(key, json::quote_string(value)); }
  void string_list_member(std::string_view key, const std::vector<std::string>& values) {
    item(key);
    open('[');
    for (const auto& v : values) {
      item();
      raw(json::quote_string(v));
    }
    close(']');
  }
  // Moves the text out, so it must be the last call, after every bracket is closed.
  std::string take() { return std::move(out_); }

 private:
  void indent() { out_.append(2 * first_.size(), ' '); }
  std::string out_;
  std::vector<bool> first_;
};

// Opens its brace without starting an element, so the caller calls item() first to place the comma
// and indentation.
void write_case(PrettyWriter& w, const CaseResult& r) {
  w.open('{');
  w.string_member("id", r.id);
  w.string_member("category", r.category);
  w.string_member("description", r.description);
  w.string_member("stt_output", r.stt_output);
  w.string_member("pipeline_output", r.pipeline_output);
  w.string_member("expected_text", r.expected_text);
  w.member("text_match", r.text_match ? "true" : "false");
  w.member("wer", format_json_number(r.wer));
  w.member("stt_latency_ms", std::to_string(r.stt_latency_ms));
  w.member("pipeline_us", std::to_string(r.pipeline_us));
  w.member("score", std::to_string(r.score));
  w.string_list_member("reasons", r.reasons);
  w.string_member("route", r.route);
  w.member("turn_count", std::to_string(r.turn_count));
  // The last three members are left out when they have nothing to say, whereas `reasons` is
  // written even when empty, as "[]".
  if (r.error) w.string_member("error", *r.error);
  if (!r.diagnosis.empty()) w.string_list_member("diagnosis", r.diagnosis);
  if (!r.diff_lines.empty()) w.string_list_member("diff_lines", r.diff_lines);
  w.close('}');
}

}  // namespace

std::string results_json(const BenchmarkResults& results) {
  PrettyWriter w;
  const RunTotals& t = results.totals;
  w.open('{');
  w.string_member("timestamp", results.timestamp);
  w.string_member("commit", results.commit);
  w.member("total", std::to_string(t.total));
  w.member("successful", std::to_string(t.successful));
  w.member("errors", std::to_string(t.errors));
  w.member("matches", std::to_string(t.matches));
  w.member("match_pct", format_json_number(t.match_pct));
  w.member("avg_wer", format_json_number(t.avg_wer));
  w.member("avg_stt_ms", std::to_string(t.avg_stt_ms));
  w.member("avg_pipeline_us", std::to_string(t.avg_pipeline_us));
  w.item("categories");
  w.open('{');
  for (const auto& [name, c] : results.categories) {
    w.item(name);
    w.open('{');
    w.member("total", std::to_string(c.total));
    w.member("matches", std::to_string(c.matches));
    w.member("match_pct", format_json_number(c.match_pct));
    w.member("avg_wer", format_json_number(c.avg_wer));
    w.member("avg_stt_ms", std::to_string(c.avg_stt_ms));
    w.member("errors", std::to_string(c.errors));
    w.close('}');
  }
  w.close('}');
  w.item("results");
  w.open('[');
  for (const auto& r : results.results) {
    w.item();
    write_case(w, r);
  }
  w.close(']');
  w.close('}');
  return w.take();
}

// The whole document is built in memory before the file is touched. A failed write returns the
// platform's message unchanged, and success returns the path written.
std::expected<std::filesystem::path, std::string> write_results_file(const std::filesystem::path& root,
                                                                     const BenchmarkResults& results) {
  auto path = results_path(root);
  auto written = platform::write_file_atomic(path, results_json(results));
  if (!written) return std::unexpected(written.error());
  return path;
}

// Renders the error on one line in a debug style, with quotes, backslashes and control characters
// escaped: a status of 401 with the message denied gives TokenRequestError { status: Some(401),
// message: "denied" }.
std::string format_token_request_error(const stt::TokenRequestError& error) {
  std::string message;
  for (char c : error.message) {
    switch (c) {
      case '"':
        message += "\\\"";
        break;
      case '\\':
        message += "\\\\";
        break;
      case '\n':
        message += "\\n";
        break;
      case '\r':
        message += "\\r";
        break;
      case '\t':
        message += "\\t";
        break;
      case '\0':
        message += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          message += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          message.push_back(c);
        }
    }
  }
  std::string status = error.status ? fmt::format("Some({})", *error.status) : std::string("None");
  return fmt::format("TokenRequestError {{ status: {}, message: \"{}\" }}", status, message);
}

}  // namespace quillo::benchmark
