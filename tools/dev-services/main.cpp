// dev-services: the web-service and speech-service doubles on loopback, with a scripted default,
// for running the program and its pages without the real services:
//
//   build/dev-services            prints the two base URLs and the command line that starts the
//                                 program against them, runs until Ctrl-C (or SIGTERM)
//   build/dev-services --scripted the same with scripted speech answers
//   build/dev-services --port N   the web service on port N (default: one the system picks)
//   build/dev-services --echo     a web service that refuses every call quoting what it was sent
//   QUILLOVOICE_API_URL=<web URL> build/quillovoice
//
//   JWT_SECRET=<secret> build/dev-services --benchmark
//                                 the doubles in benchmark mode for the shipped corpus; prints
//                                 the BENCHMARK_API_URL to run build/benchmark with
//
// The web double answers a speech-token request with a token pointing at the speech double,
// the e-mail sign-in and registration with a token pair and a user, the browser sign-in (start,
// a page of its own that sends the browser to the callback link, result poll, one-time exchange), the token
// refresh with a fresh access token, the user's data (vocabulary, Quick Phrases, writing styles,
// profile, statistics, referrals, and the main page's sign-out and support link:
// test::UserDataService, in memory for the run, for the access
// token it hands out), and every other call with an empty JSON object. The speech double
// recognises the streamed audio with Debian's offline recogniser when it is installed, while it
// streams (each utterance as a partial and then its formatted final once the speaker pauses, the
// rest at ForceEndpoint; the closing figures after Terminate; it prints what it heard); with
// `--scripted`, or without the recogniser, it answers any audio with the scripted "Hello from the
// development services." instead. With the program running, `build/quillovoice --invoke
// start_dictation` (and stop_dictation) dictates against them (see the README). The web double
// also offers an update, 1.0.32, signed with a key
// made at start (releases.hpp); the program finds it with the QUILLOVOICE_UPDATER_* lines printed.
#include <csignal>
#include <cstdio>
#include <string>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "benchmark/benchmark.hpp"
#include "json/json.hpp"
#include "recogniser.hpp"
#include "releases.hpp"
#include "support/benchmark_services.hpp"
#include "support/speech_double.hpp"
#include "support/user_data_service.hpp"
#include "support/web_double.hpp"

namespace {

using quillo::test::Answer;
using quillo::test::SpeechScript;

constexpr const char* transcript = "Hello from the development services.";

std::string token_answer(const std::string& speech_url) {
  return std::string(R"({"token":"dev-speech-token","provider":"assemblyai","ws_url":")") + speech_url +
         R"(/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true","expires_in":3600,)"
         R"("vocabulary":[],"stt_keyterms":[],"language":"en"})";
}

SpeechScript speech_session() {
  std::string words = R"("transcript":")" + std::string(transcript) + R"(")";
  return SpeechScript()
      .send_text(R"({"type":"Begin","id":"dev-session","expires_at":4102444800})")
      .wait_for_binary(1)
      .send_text(
          R"({"type":"Turn","turn_order":0,"end_of_turn":false,"turn_is_formatted":false,"transcript":"hello"})")
      .wait_for_text("ForceEndpoint")
      .send_text(R"({"type":"Turn","turn_order":0,"end_of_turn":true,"turn_is_formatted":true,)" + words +
                 R"(,"language_code":"en","end_of_turn_confidence":0.9})")
      .wait_for_text("Terminate")
      .send_text(R"({"type":"Termination","audio_duration_seconds":1.0,"session_duration_seconds":1.0})")
      .close(1000);
}

// The sample rate the program streams at, from its connection's query ("sample_rate=...").
int sample_rate_of(const std::string& target) {
  const std::string query = target.substr(std::min(target.find('?'), target.size()));
  const std::string key = "sample_rate=";
  for (std::size_t at = query.find(key); at != std::string::npos; at = query.find(key, at + 1)) {
    if (query[at - 1] == '?' || query[at - 1] == '&') {
      const int rate = std::atoi(query.c_str() + at + key.size());
      if (rate > 0) return rate;
    }
  }
  return 16000;
}

// A session that answers with what the recogniser hears in its audio, in the order a streaming
// service does: the audio is heard while it streams, each utterance as a partial and then its
// formatted final once the speaker pauses; at ForceEndpoint the rest of the audio is heard at
// once and its final follows; the closing figures after Terminate. It prints what it heard once it
// has heard it all, also when the program closed the session before.
SpeechScript recognising_session(const std::string& target) {
  const int rate = sample_rate_of(target);
  struct Heard {
    dev_services::StreamingRecogniser recogniser;
    std::size_t frames_fed = 0;
    std::uint64_t bytes_fed = 0;
    int turn_order = 0;
    explicit Heard(int rate) : recogniser(rate, print) {}

    static void print(const dev_services::StreamingRecogniser::Outcome& outcome) {
      if (outcome) {
        std::printf("speech service heard: \"%s\"\n", outcome->c_str());
      } else {
        std::printf("speech service: %s\n", outcome.error().c_str());
      }
      std::fflush(stdout);
    }

    // Hands the recogniser the frames that arrived since the last look.
    void feed(const quillo::test::SpeechConnection& connection) {
      for (; frames_fed < connection.binary_frames.size(); ++frames_fed) {
        recogniser.feed(connection.binary_frames[frames_fed]);
        bytes_fed += connection.binary_frames[frames_fed].size();
      }
    }
    // The partial and the formatted final of each utterance heard since the last look.
    std::vector<std::string> turns() {
      std::vector<std::string> messages;
      for (std::string& words : recogniser.take_utterances()) {
        std::string formatted = words;
        formatted[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(formatted[0])));
        formatted += '.';
        for (const bool final : {false, true}) {
          quillo::json::OrderedJson message{{"type", "Turn"},
                                            {"turn_order", turn_order},
                                            {"end_of_turn", final},
                                            {"turn_is_formatted", final},
                                            {"transcript", final ? formatted : words},
                                            {"language_code", "en"},
                                            {"end_of_turn_confidence", 0.9}};
          messages.push_back(quillo::json::dump_compact(message));
        }
        ++turn_order;
      }
      return messages;
    }
  };
  auto heard = std::make_shared<Heard>(rate);
  const auto force_endpoint = [](const quillo::test::SpeechConnection& connection) {
    for (const auto& text : connection.text_messages)
      if (text.find("ForceEndpoint") != std::string::npos) return true;
    return false;
  };
  return SpeechScript()
      .send_text(R"({"type":"Begin","id":"dev-session","expires_at":4102444800})")
      .relay([heard, force_endpoint](const quillo::test::SpeechConnection& connection) {
        heard->feed(connection);
        return SpeechScript::Relayed{.messages = heard->turns(), .done = force_endpoint(connection)};
      })
      .relay([heard](const quillo::test::SpeechConnection& connection) {
        heard->feed(connection);
        heard->recogniser.finish();
        // The outcome first: the utterances it heard are all taken after it.
        const bool over = heard->recogniser.outcome().has_value();
        return SpeechScript::Relayed{.messages = heard->turns(), .done = over};
      })
      .wait_for_text("Terminate")
      .send_made([heard, rate](const quillo::test::SpeechConnection&) {
        const double seconds = static_cast<double>(heard->bytes_fed / 2) / rate;
        quillo::json::OrderedJson message{{"type", "Termination"},
                                          {"audio_duration_seconds", seconds},
                                          {"session_duration_seconds", seconds}};
        return quillo::json::dump_compact(message);
      })
      .close(1000);
}

}  // namespace

// The browser sign-in as the web service runs it: the start gives an address on the double whose
// page sends the browser to the program's callback link; the poll then gets the same code; a code
// exchanges once.
class BrowserSignIn {
 public:
  void install(quillo::test::WebDouble& web) {
    const std::string base = web.base_url();
    web.handle("POST", "/auth/desktop/start", [this, base](const quillo::test::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      const std::string state = "dev-state-" + std::to_string(++counter_);
      codes_[state] = std::nullopt;
      return Answer::json(200, R"({"authUrl":")" + base + "/dev/sign-in?state=" + state + R"("})");
    });
    web.handle("GET", "/dev/sign-in", [this](const quillo::test::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const std::string state = state_of(request.query);
      auto pending = codes_.find(state);
      if (pending == codes_.end()) return Answer::text(400, "unknown sign-in");
      if (!pending->second) pending->second = "dev-code-" + std::to_string(++counter_);
      const std::string link = "quillovoice://auth/callback?code=" + *pending->second + "&state=" + state;
      return Answer::text(200, "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" + link +
                                   "\"><p>Signed in. <a href=\"" + link + "\">Return to Quillo Voice</a></p>")
          .with_header("Content-Type", "text/html; charset=utf-8");
    });
    web.handle("GET", "/auth/desktop/result", [this](const quillo::test::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      auto pending = codes_.find(state_of(request.query));
      if (pending == codes_.end() || !pending->second) return Answer::text(204, "");
      return Answer::json(200, R"({"code":")" + *pending->second + R"("})");
    });
    web.handle("POST", "/auth/desktop/exchange", [this](const quillo::test::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      for (auto it = codes_.begin(); it != codes_.end(); ++it) {
        if (it->second && request.body == R"({"code":")" + *it->second + R"("})") {
          codes_.erase(it);
          return Answer::json(200, sign_in_answer);
        }
      }
      return Answer::json(400, R"({"error":"code already used or unknown"})");
    });
  }

  static constexpr const char* sign_in_answer =
      R"({"accessToken":"dev-access-token","refreshToken":"dev-refresh-token",)"
      R"("user":{"id":"dev-user","email":"dev@example.org","name":"Dev User"}})";

 private:
  static std::string state_of(const std::string& query) {
    const std::string key = "state=";
    const auto at = query.find(key);
    if (at == std::string::npos) return {};
    return query.substr(at + key.size(), query.find('&', at) - at - key.size());
  }

  std::mutex mutex_;
  unsigned counter_ = 0;
  std::map<std::string, std::optional<std::string>> codes_;
};

// The benchmark mode's doubles: every shipped case with its turns and its script overrides.
std::unique_ptr<quillo::test::BenchmarkServices> benchmark_services(std::uint16_t port) {
  namespace bench = quillo::benchmark;
  const std::filesystem::path root = QUILLO_REPOSITORY_ROOT;
  auto corpus = bench::read_corpus(root);
  if (!corpus) {
    std::fprintf(stderr, "dev-services: %s\n", corpus.error().c_str());
    return nullptr;
  }
  const char* secret = std::getenv("JWT_SECRET");
  if (secret == nullptr) {
    std::fprintf(stderr, "dev-services: JWT_SECRET: not present\n");
    return nullptr;
  }
  quillo::test::BenchmarkServices::Options options{.jwt_secret = secret, .port = port};
  for (const auto& c : *corpus) {
    auto& turns = options.cases[c.id];
    for (const auto& t : c.turns) turns.push_back({t.text, t.pause_after_ms});
  }
  std::ifstream scripts(root / "test-formatting" / "speech-scripts.json");
  if (scripts) {
    try {
      options.overrides =
          quillo::test::parse_script_overrides(std::string(std::istreambuf_iterator<char>(scripts), {}));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dev-services: speech-scripts.json: %s\n", e.what());
      return nullptr;
    }
  }
  return std::make_unique<quillo::test::BenchmarkServices>(std::move(options));
}

namespace {

constexpr const char* usage =
    "Usage: dev-services [--scripted] [--port N]\n"
    "       JWT_SECRET=<secret> dev-services --benchmark [--port N]\n"
    "       dev-services --echo [--port N]\n"
    "       dev-services --help\n"
    "\n"
    "Runs stand-ins for the web service and the speech service on 127.0.0.1 until Ctrl-C or SIGTERM,\n"
    "and prints the command line that starts Quillo Voice against them.\n"
    "  --scripted   answer any audio with \"Hello from the development services.\" (without it the\n"
    "               audio is recognised by pocketsphinx, where installed)\n"
    "  --port N     the web service's port (default: one the system picks)\n"
    "  --benchmark  the stand-ins for build/benchmark and the shipped corpus; prints BENCHMARK_API_URL\n"
    "  --echo       a web service that refuses every call (400) quoting what it was sent, tokens and\n"
    "               passwords included, to see what the program lets through of such answers\n";

struct Options {
  bool scripted = false;
  bool benchmark = false;
  bool echo = false;
  std::uint16_t port = 0;
};

// The options, or the exit status after printing the usage (0 for --help, 2 for a bad line).
std::variant<Options, int> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--scripted") {
      options.scripted = true;
    } else if (arg == "--benchmark") {
      options.benchmark = true;
    } else if (arg == "--echo") {
      options.echo = true;
    } else if (arg == "--port") {
      const char* value = i + 1 < argc ? argv[++i] : "";
      char* end = nullptr;
      const unsigned long port = std::strtoul(value, &end, 10);
      if (!*value || *end || port == 0 || port > 65535 || !std::isdigit(static_cast<unsigned char>(*value))) {
        std::fprintf(stderr, "dev-services: --port takes a port number from 1 to 65535, not '%s'\n%s", value,
                     usage);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else {
      std::fprintf(stderr, "dev-services: unknown option '%s'\n%s", arg.c_str(), usage);
      return 2;
    }
  }
  return options;
}

// Quoted for a POSIX shell where it holds anything but plain characters.
std::string shell_quoted(const std::string& text) {
  if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/:=+@%") ==
      std::string::npos)
    return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int serve(const Options& options, const sigset_t& stop) {
  if (options.benchmark) {
    auto services = benchmark_services(options.port);
    if (!services) return 1;
    std::printf("speech service: %s\n", services->speech().url().c_str());
    std::printf("BENCHMARK_API_URL=%s\n", services->api_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    std::printf("dev-services: stopping\n");
    return 0;
  }

  if (options.echo) {
    quillo::test::WebDouble web(quillo::test::WebDouble::Options{.port = options.port});
    web.echo(quillo::test::Echo::exact);
    std::printf("web service:    %s\n", web.base_url().c_str());
    std::printf("start the program with QUILLOVOICE_API_URL=%s\n", web.base_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    std::printf("dev-services: stopping\n");
    return 0;
  }

  quillo::test::SpeechDouble speech;
  const bool scripted = options.scripted || !dev_services::recogniser_installed();
  if (scripted) {
    speech.set_script(speech_session());
  } else {
    // The recogniser loads its model now, before the first session: on a busy machine that takes
    // seconds a session does not have.
    dev_services::prepare_recogniser();
    // A script of its own for each connection: what one session heard is that session's.
    speech.set_script_chooser(
        [](std::size_t, const std::string& target) { return recognising_session(target); });
  }

  quillo::test::WebDouble web(quillo::test::WebDouble::Options{.port = options.port});
  web.set_default(Answer::json(200, "{}"));
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech.url())));
  const std::string sign_in = R"({"accessToken":"dev-access-token","refreshToken":"dev-refresh-token",)"
                              R"("user":{"id":"dev-user","email":"dev@example.org","name":"Dev User"}})";
  web.script("POST", "/command", Answer::json(200, R"({"result":"Rewritten by the dev web service."})"));
  BrowserSignIn browser_sign_in;
  browser_sign_in.install(web);
  web.script("POST", "/auth/login", Answer::json(200, sign_in));
  web.script("POST", "/auth/register", Answer::json(200, sign_in));
  web.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"dev-access-token"})"));
  quillo::test::UserDataService user_data(web, {.token = "dev-access-token"});
  const auto release = dev_services::serve_release(web);

  std::printf("web service:    %s\n", web.base_url().c_str());
  std::printf("speech service: %s\n", speech.url().c_str());
  std::printf("speech answers:  %s\n", scripted ? "scripted (\"Hello from the development services.\")"
                                                : "recognised from the audio (pocketsphinx)");
  std::printf("start the program with QUILLOVOICE_API_URL=%s\n", web.base_url().c_str());
  if (release) {
    std::printf("update offered:  1.0.32, its installer writes %s\n", release->marker.c_str());
    std::printf("QUILLOVOICE_UPDATER_ENDPOINT=%s\n", release->endpoint.c_str());
    std::printf("QUILLOVOICE_UPDATER_PUBKEY=%s\n", release->pubkey.c_str());
  }
  // The program beside this one, so the line works from any folder.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string program =
      ec ? std::string("build/quillovoice") : (self.parent_path() / "quillovoice").string();
  // Without the updater's settings: a program that found the update would install it and end.
  std::printf("run: QUILLOVOICE_API_URL=%s %s\n", web.base_url().c_str(), shell_quoted(program).c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("dev-services: stopping\n");
  // The release's folder holds its signing key: nothing of it stays.
  if (release) {
    std::error_code ignored;
    std::filesystem::remove_all(release->folder, ignored);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = read_options(argc, argv);
  if (const int* status = std::get_if<int>(&read)) return *status;

  // Block the stop signals before the doubles start their threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    return serve(std::get<Options>(read), stop);
  } catch (const std::exception& e) {
    // A port taken already, most often.
    std::fprintf(stderr, "dev-services: %s\n", e.what());
    return 1;
  }
}
