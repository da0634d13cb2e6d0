// The benchmark driver: command line, environment, the self-signed access token, case selection,
// batches with a speech token each, and the ordered results.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include <fmt/core.h>

#include "benchmark/benchmark.hpp"
#include "json/json.hpp"
#include "stt/stt.hpp"
#include "text/text.hpp"

namespace quillo::benchmark {

namespace {

// Upper limit on the cases run on one speech token. The run loop steps through the selection by
// this amount and each batch fetches its own token first, so 120 selected cases run as 50, 50 and
// 20 with three fetches.
constexpr std::size_t batch_size = 50;

// An unsigned decimal with an optional "+"; nullopt for anything else or a value past 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // One sign is dropped, so "+8" reads as 8, while "+" alone and "++8" both give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because an unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit of 5 still fits and gives UINT64_MAX exactly; a digit of 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The argument after the first one equal to `flag`, when there is one.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  // A flag that is the last argument has no value and counts as absent.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty piece, so
// the result holds at least one element.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char empty_key = 0;
  // An empty view may carry a null data pointer, so HMAC is handed a real address together with a
  // length of zero.
  const void* key_bytes = key.empty() ? &empty_key : static_cast<const void*>(key.data());
  HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  // The digest is raw bytes and may contain zeros, so the string is built from the reported length
  // (32 for SHA-256) and not up to a terminator.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

struct Stop {
  int code;
};

}  // namespace

// Flags are found wherever they stand and unknown arguments are ignored. Nothing is validated
// here: run_benchmark checks the range of `parallel` afterwards.
BenchmarkOptions parse_command_line(const std::vector<std::string>& args) {
  BenchmarkOptions o;
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  o.verbose = has("--verbose");
  o.json = has("--json");
  o.exercise_llm = has("--exercise-llm");
  // A value that does not parse, such as "abc", becomes 8, while "0" parses and goes on to be
  // refused by the range check. Without the flag the field keeps its own default.
  if (auto n = flag_value(args, "--parallel")) o.parallel = parse_unsigned(*n).value_or(8);
  o.category = flag_value(args, "--category");
  if (auto ids = flag_value(args, "--ids")) o.ids = split_commas(*ids);
  return o;
}

// Uses the URL-safe alphabet and writes no "=" padding, the form that the parts of a JWT need.
std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first, since a negative char would sign-extend and
    // overwrite the bits of its neighbours. "Man" becomes 0x4D616E, whose four 6-bit groups give
    // "TWFu".
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Leftover bytes yield one character more than their number, with the unused low bits zero: "M"
  // gives "TQ" and "Ma" gives "TWE".
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string make_access_token(std::string_view jwt_secret, const BenchmarkClaims& claims) {
  json::OrderedJson header;
  header["typ"] = "JWT";
  header["alg"] = "HS256";
  json::OrderedJson body;
  body["sub"] = claims.sub;
  body["email"] = claims.email;
  body["aud"] = claims.aud;
  body["iss"] = claims.iss;
  body["exp"] = claims.exp;
  std::string signing_input =
      base64url(json::dump_compact(header)) + "." + base64url(json::dump_compact(body));
  // The signature covers the encoded text exactly as it is sent, so the same string is both signed
  // and returned; serializing the JSON a second time could yield different bytes.
  return signing_input + "." + base64url(hmac_sha256(jwt_secret, signing_input));
}

std::string make_access_token(std::string_view jwt_secret, std::string_view user_id,
                              std::string_view user_email, std::uint64_t now_unix_seconds) {
  // The token expires an hour after the given time: 1000 gives an `exp` of 4600. `aud` and `iss`
  // are not named here and so keep the defaults of BenchmarkClaims.
  return make_access_token(jwt_secret, BenchmarkClaims{.sub = std::string(user_id),
                                                       .email = std::string(user_email),
                                                       .exp = now_unix_seconds + 3600});
}

// Reorders the results to match `selected` by looking up each id's index. Ids that were not
// selected get SIZE_MAX and go last, and the stable sort keeps results with equal keys in the
// order they came.
void sort_results(std::vector<CaseResult>& results, const std::vector<TestCase>& selected) {
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < selected.size(); ++i) position[selected[i].id] = i;
  auto key = [&](const CaseResult& r) {
    auto it = position.find(r.id);
    return it == position.end() ? SIZE_MAX : it->second;
  };
  std::stable_sort(results.begin(), results.end(),
                   [&](const CaseResult& a, const CaseResult& b) { return key(a) < key(b); });
}

namespace {

// The selected cases: a recording present, then the category, then the ids; corpus order kept.
std::vector<TestCase> select_cases(std::vector<TestCase> corpus, const BenchmarkOptions& o,
                                   const std::filesystem::path& recordings) {
  std::vector<TestCase> out;
  for (auto& c : corpus) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is skipped like a
    // missing recording.
    if (!std::filesystem::exists(recordings / (c.id + ".wav"), ec)) continue;
    if (o.category && c.category != *o.category) continue;
    // Ids must match exactly. The loop runs over the corpus and not over the id list, so an id
    // given twice still selects its case once.
    if (o.ids && std::find(o.ids->begin(), o.ids->end(), c.id) == o.ids->end()) continue;
    // The case is moved only after the last test, since the tests above still read its id and
    // category.
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the required variables in their order; the first one missing or not UTF-8 stops the run.
std::optional<std::string> require_env(const Environment& env, const char* name, Console& console) {
  auto it = env.find(name);
  if (it == env.end()) {
    console.write(fmt::format("{}: not present\n", name));
    return std::nullopt;
  }
  if (!text::is_valid_utf8(it->second)) {
    console.write(fmt::format("{}: not Unicode\n", name));
    return std::nullopt;
  }
  return it->second;
}

// Takes a string piece instead of a char because the line-drawing character it is called with
// needs three bytes in UTF-8; 60 repeats make 180 bytes.
std::string rule(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

runtime::Task<std::expected<stt::TokenResponse, stt::TokenRequestError>> fetch_token(
    const BenchmarkOptions& o, const std::string& jwt, runtime::Duration limit) {
  // A named request: g++ 12 mishandles temporaries with destructors inside co_await.
  auto request =
      stt::request_stt_token(o.api_url, jwt, "en", std::string("assemblyai"), std::nullopt, "dictation");
  auto answer = co_await runtime::timeout(limit, std::move(request));
  // There are two layers of result: the outer one is empty when the limit passed, and the inner
  // one holds the token or the request's own error, which is handed on unchanged.
  if (!answer) {
    // A timeout has no HTTP status, hence the nullopt. The cast to seconds truncates, so a limit
    // of 1500 ms is reported as 1 s.
    co_return std::unexpected(
        stt::TokenRequestError{fmt::format("Token request timed out after {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                               std::nullopt});
  }
  co_return std::move(*answer);
}

// The service's address and the required variables, in their order; false (the fault written)
// when one is missing.
bool read_environment(const Environment& env, const BenchmarkHooks& hooks, BenchmarkOptions& o,
                      Console& console) {
  auto api = env.find("BENCHMARK_API_URL");
  // The address is optional: when it is unset or not UTF-8, the default is used and nothing is
  // written to the console.
  o.api_url = api != env.end() && text::is_valid_utf8(api->second) ? api->second : hooks.default_api_url;
  auto secret = require_env(env, "JWT_SECRET", console);
  if (!secret) return false;
  auto user_id = require_env(env, "BENCHMARK_USER_ID", console);
  if (!user_id) return false;
  auto user_email = require_env(env, "BENCHMARK_USER_EMAIL", console);
  if (!user_email) return false;
  // The options are filled only once all three variables are present, so a failure leaves these
  // fields as they were.
  o.jwt_secret = std::move(*secret);
  o.user_id = std::move(*user_id);
  o.user_email = std::move(*user_email);
  return true;
}

// Uses the system clock because `exp` is counted from the Unix epoch, which a monotonic clock does
// not follow.
std::string access_token_for_now(const BenchmarkOptions& o) {
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return make_access_token(o.jwt_secret, o.user_id, o.user_email, static_cast<std::uint64_t>(now_seconds));
}

// What every batch of the run shares.
struct Run {
  // The references point at locals and options held by run_benchmark's coroutine, so a Run must
  // not outlive that call. `recordings` is a shared pointer because each case task receives its
  // own share of it.
  const BenchmarkOptions& o;
  const std::string& access_token;
  const std::vector<TestCase>& selected;
  std::shared_ptr<const std::filesystem::path> recordings;
  CaseRunner run_case;
  Console& console;
  bool debug;
  runtime::Duration token_timeout;
};

// The batch's speech token, its first fetch or a refresh; null (the fault written) when it fails.
runtime::Task<std::shared_ptr<const stt::TokenResponse>> batch_token(const Run& run, std::size_t batch) {
  // `batch` counts from zero but is printed from one, so the first refresh is announced as batch
  // 2.
  if (batch == 0) {
    run.console.write("Fetching STT token...\n");
  } else {
    run.console.write(fmt::format("\nRefreshing STT token (batch {})...\n", batch + 1));
  }
  auto token = co_await fetch_token(run.o, run.access_token, run.token_timeout);
  if (!token) {
    run.console.write(
        fmt::format("Failed to get STT token: {}\n", format_token_request_error(token.error())));
    co_return nullptr;
  }
  if (batch == 0)
    run.console.write(fmt::format("Token acquired. Starting benchmark...\n{}\n", rule("\u2500", 60)));
  // The batch's cases share this one immutable token, which lives until the last holder lets go of
  // it.
  co_return std::make_shared<const stt::TokenResponse>(std::move(*token));
}

std::vector<runtime::TaskHandle<CaseResult>> spawn_cases(const Run& run, std::size_t start, std::size_t end,
                                                         std::shared_ptr<const stt::TokenResponse> token) {
  // The semaphore is only created and handed out here; the case runner is the one that can acquire
  // it. All the batch's tasks are spawned at once, and since run_batch joins them before the next
  // batch starts, a new semaphore per batch does not add up to more than `parallel` permits in
  // use.
  auto semaphore = std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(run.o.parallel));
  auto* rt = runtime::Runtime::current();
  std::vector<runtime::TaskHandle<CaseResult>> tasks;
  for (std::size_t i = start; i < end; ++i) {
    tasks.push_back(rt->spawn(run.run_case(CaseTask{.test_case = run.selected[i],
                                                    .position = i,
                                                    .total = run.selected.size(),
                                                    .token = token,
                                                    .recordings = run.recordings,
                                                    .semaphore = semaphore,
                                                    .api_url = run.o.api_url,
                                                    .access_token = run.access_token,
                                                    .exercise_llm = run.o.exercise_llm,
                                                    .console = &run.console,
                                                    .debug = run.debug})));
  }
  return tasks;
}

// One batch: its token, its cases run side by side and their results in order; false when the
// token fails or a case's task ends abnormally (the others aborted).
runtime::Task<bool> run_batch(const Run& run, std::size_t start, std::size_t batch,
                              std::vector<CaseResult>& results) {
  // The token comes before any spawn, so a failed fetch leaves no tasks to abort.
  auto token = co_await batch_token(run, batch);
  if (!token) co_return false;
  // Cuts the last batch short: with 120 cases, start 100 ends at 120 and not at 150.
  const std::size_t end = std::min(start + batch_size, run.selected.size());
  std::vector<runtime::TaskHandle<CaseResult>> tasks = spawn_cases(run, start, end, std::move(token));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // Joining in spawn order appends results in selection order, whichever case finishes first. It
    // also means that a failed task is noticed only after the ones before it have been joined.
    auto outcome = co_await tasks[i].join();
    if (!outcome) {
      const auto& error = outcome.error();
      run.console.write(fmt::format("Case task for {} ended abnormally: {}\n", run.selected[start + i].id,
                                    error.kind == runtime::TaskError::aborted ? "aborted" : error.message));
      // Abort is requested on every handle of the batch, including those already joined. Results
      // gathered so far stay in `results`, but run_benchmark returns 1 without reporting them.
      for (auto& t : tasks) t.abort();
      co_return false;
    }
    results.push_back(std::move(*outcome));
  }
  co_return true;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame across suspensions.
// `hooks.console` must be set, as it is dereferenced at once. The exit code is 2 for a bad
// `--parallel`, 1 for a failed environment, corpus or batch, and otherwise whatever report_run
// gives.
runtime::Task<int> run_benchmark(std::filesystem::path root, std::vector<std::string> args, Environment env,
                                 BenchmarkHooks hooks) {
  Console& console = *hooks.console;
  BenchmarkOptions o = parse_command_line(args);
  if (o.parallel == 0 || o.parallel > max_parallel) {
    console.write(fmt::format("--parallel must be between 1 and {}, got {}\n", max_parallel, o.parallel));
    co_return 2;
  }
  if (!read_environment(env, hooks, o, console)) co_return 1;
  const std::string access_token = access_token_for_now(o);

  auto corpus = read_corpus(root);
  if (!corpus) {
    console.write(corpus.error() + "\n");
    co_return 1;
  }
  auto recordings = std::make_shared<const std::filesystem::path>(recordings_dir(root));
  std::vector<TestCase> selected = select_cases(std::move(*corpus), o, *recordings);

  console.write(fmt::format("\nQuillo Formatting Benchmark \u2014 {} cases, {} parallel{}\n", selected.size(),
                            o.parallel, o.exercise_llm ? ", LLM enabled" : ""));

  // Being present is what turns debug on; the text is not interpreted, so "0" enables it too.
  auto bench_debug = env.find("BENCH_DEBUG");
  // A runner supplied in the hooks replaces the built-in run_case, which is used only when the
  // hook is empty.
  const Run run{.o = o,
                .access_token = access_token,
                .selected = selected,
                .recordings = recordings,
                .run_case = hooks.run_case ? hooks.run_case : CaseRunner(&run_case),
                .console = console,
                .debug = bench_debug != env.end() && text::is_valid_utf8(bench_debug->second),
                .token_timeout = hooks.token_timeout};
  std::vector<CaseResult> results;
  results.reserve(selected.size());
  // `start` and `batch` advance together. With nothing selected the body does not run, so no token
  // is fetched and report_run receives an empty list.
  for (std::size_t start = 0, batch = 0; start < selected.size(); start += batch_size, ++batch) {
    if (!co_await run_batch(run, start, batch, results)) co_return 1;
  }

  sort_results(results, selected);
  co_return co_await report_run(console, results, o, root, hooks);
}

}  // namespace quillo::benchmark
