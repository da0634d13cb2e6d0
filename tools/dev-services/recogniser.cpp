#include "recogniser.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dev_services {
namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const fs::path candidate = fs::path(rest.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts `argv` without a shell, reading `in` and writing `out`, its errors to /dev/null, with no
// signal blocked (this process blocks its stop signals on every thread).
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(argv[0] + " could not be started");
  return pid;
}

// The words of the recogniser's output, joined with single spaces.
std::string words_of(std::string_view text) {
  std::string words;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space) {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words += c;
    }
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

// A pocketsphinx reading raw 16 kHz audio from a pipe and writing a line per utterance to another.
struct Sphinx {
  pid_t pid = 0;
  int audio = -1;  // its input
  int words = -1;  // its output

  // Ends it without audio and reaps it.
  void abandon() {
    if (audio >= 0) ::close(audio);
    ::close(words);
    ::waitpid(pid, nullptr, 0);
  }
};

std::expected<Sphinx, std::string> start_sphinx() {
  int audio[2], words[2];
  if (::pipe2(audio, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
  if (::pipe2(words, O_CLOEXEC) != 0) {
    for (int fd : audio) ::close(fd);
    return std::unexpected(std::string("no pipe"));
  }
  // At most 1500 active HMMs a frame (of 30000) takes about a third of the processor time and
  // hears much the same words, so the recogniser keeps up with the stream on a busy machine.
  auto pid =
      spawn({"pocketsphinx_continuous", "-infile", "/dev/stdin", "-maxhmmpf", "1500", "-logfn", "/dev/null"},
            audio[0], words[1]);
  ::close(audio[0]);
  ::close(words[1]);
  if (!pid) {
    ::close(audio[1]);
    ::close(words[0]);
    return std::unexpected(pid.error());
  }
  return Sphinx{*pid, audio[1], words[0]};
}

// One pocketsphinx started ahead of the next session, so that it has loaded its model (seconds
// on a busy machine) before the audio comes.
std::mutex ready_mutex;
std::optional<Sphinx> ready_sphinx;

// The one started ahead, or a new one.
std::expected<Sphinx, std::string> take_sphinx() {
  {
    std::lock_guard lock(ready_mutex);
    if (ready_sphinx) return *std::exchange(ready_sphinx, std::nullopt);
  }
  return start_sphinx();
}

}  // namespace

void prepare_recogniser() {
  std::lock_guard lock(ready_mutex);
  if (ready_sphinx) return;
  if (auto started = start_sphinx()) ready_sphinx = *started;
}

bool recogniser_installed() { return on_path("pocketsphinx_continuous") && on_path("sox"); }

struct StreamingRecogniser::State {
  State(int rate, std::function<void(const Outcome&)> on_end) : sample_rate(rate), heard(std::move(on_end)) {}

  const int sample_rate;
  const std::function<void(const Outcome&)> heard;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> audio;  // received, not yet written to sox
  bool finished = false;
  std::vector<std::string> utterances;  // heard, not yet taken
  std::string words;                    // every word heard
  std::optional<Outcome> outcome;

  // Tells the outcome, then gives it.
  void end(Outcome result) {
    heard(result);
    std::lock_guard lock(mutex);
    outcome = std::move(result);
  }
  void fail(std::string why) { end(std::unexpected(std::move(why))); }

  // sox (the audio to 16 kHz) into pocketsphinx; writes the audio as it comes, then ends sox's
  // input. The recogniser's output is read on a thread of its own, which ends the recognition.
  static void feed(const std::shared_ptr<State>& state) {
    // A recogniser that died makes the writes fail instead of ending this process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    auto sphinx = take_sphinx();
    if (!sphinx) return state->fail(sphinx.error());
    int to_sox[2];
    if (::pipe2(to_sox, O_CLOEXEC) != 0) {
      sphinx->abandon();
      return state->fail("no pipe");
    }
    const std::string rate = std::to_string(state->sample_rate);
    auto sox = spawn({"sox", "-q", "-t", "raw", "-r", rate,  "-e", "signed-integer", "-b", "16",
                      "-c",  "1",  "-L", "-",   "-t", "raw", "-r", "16000",          "-e", "signed-integer",
                      "-b",  "16", "-c", "1",   "-L", "-"},
                     to_sox[0], sphinx->audio);
    ::close(to_sox[0]);
    // sox holds pocketsphinx's input now: its end is pocketsphinx's end of the audio.
    ::close(std::exchange(sphinx->audio, -1));
    if (!sox) {
      ::close(to_sox[1]);
      sphinx->abandon();
      return state->fail(sox.error());
    }
    std::thread(hear, state, sphinx->words, *sox, sphinx->pid).detach();

    bool writable = true;
    for (;;) {
      std::vector<std::uint8_t> chunk;
      bool last = false;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->finished || !state->audio.empty(); });
        chunk.swap(state->audio);
        last = state->finished;
      }
      for (std::size_t at = 0; writable && at < chunk.size();) {
        const ssize_t n = ::write(to_sox[1], chunk.data() + at, chunk.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          writable = false;  // the recogniser is gone: its reader reports it
        else
          at += static_cast<std::size_t>(n);
      }
      if (last) break;
    }
    ::close(to_sox[1]);
  }

  // Reads pocketsphinx's lines (one per utterance) until it ends, then reaps both programs.
  static void hear(const std::shared_ptr<State>& state, int from_sphinx, pid_t sox, pid_t sphinx) {
    std::string line;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(from_sphinx, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        std::string utterance = words_of(line);
        line.clear();
        if (utterance.empty()) continue;  // a noise that held no word
        std::lock_guard lock(state->mutex);
        if (!state->words.empty()) state->words += ' ';
        state->words += utterance;
        state->utterances.push_back(std::move(utterance));
      }
    }
    ::close(from_sphinx);
    int sox_status = 0, sphinx_status = 0;
    ::waitpid(sox, &sox_status, 0);
    ::waitpid(sphinx, &sphinx_status, 0);
    // The next session's recogniser loads once this one no longer needs the processor.
    prepare_recogniser();
    const auto failed = [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; };
    std::string words;
    {
      std::lock_guard lock(state->mutex);
      std::string rest = words_of(line);
      if (!rest.empty()) {
        if (!state->words.empty()) state->words += ' ';
        state->words += rest;
        state->utterances.push_back(std::move(rest));
      }
      words = state->words;
    }
    if (failed(sox_status)) {
      state->fail("sox failed");
    } else if (failed(sphinx_status)) {
      state->fail("pocketsphinx_continuous failed");
    } else {
      state->end(std::move(words));
    }
  }
};

StreamingRecogniser::StreamingRecogniser(int sample_rate, std::function<void(const Outcome&)> heard)
    : state_(std::make_shared<State>(sample_rate, std::move(heard))) {
  std::thread(State::feed, state_).detach();
}

StreamingRecogniser::~StreamingRecogniser() { finish(); }

void StreamingRecogniser::feed(std::span<const std::uint8_t> pcm) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->audio.insert(state_->audio.end(), pcm.begin(), pcm.end());
  }
  state_->changed.notify_all();
}

void StreamingRecogniser::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  state_->changed.notify_all();
}

std::vector<std::string> StreamingRecogniser::take_utterances() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->utterances, {});
}

std::optional<StreamingRecogniser::Outcome> StreamingRecogniser::outcome() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

}  // namespace dev_services
