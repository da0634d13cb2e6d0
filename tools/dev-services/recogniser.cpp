#include "recogniser.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// Runs `argv` without a shell; its standard output, or why it failed.
std::expected<std::string, std::string> run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return std::unexpected(std::string("no pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return std::unexpected(argv[0] + " could not be started");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(argv[0] + " failed");
  return text;
}

}  // namespace

bool recogniser_installed() { return on_path("pocketsphinx_continuous") && on_path("sox"); }

std::expected<std::string, std::string> recognise(const std::vector<std::uint8_t>& pcm, int sample_rate) {
  char folder_template[] = "/tmp/quillo-recognise-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return std::unexpected(std::string("no temporary folder"));
  const fs::path folder = folder_template;
  const fs::path raw = folder / "speech.raw";
  const fs::path wav = folder / "speech.wav";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  std::expected<std::string, std::string> heard =
      run({"sox", "-q", "-t", "raw", "-r", std::to_string(sample_rate), "-e", "signed-integer", "-b", "16",
           "-c", "1", raw.string(), "-r", "16000", wav.string()});
  if (heard) heard = run({"pocketsphinx_continuous", "-infile", wav.string(), "-logfn", "/dev/null"});
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!heard) return heard;
  // One line per utterance; joined with single spaces.
  std::string words;
  for (char c : *heard) {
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

}  // namespace dev_services
