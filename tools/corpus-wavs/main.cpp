// corpus-wavs: speaks every turn of the benchmark corpus into test-formatting/recordings/{id}.wav.
//
//   build/corpus-wavs [repository root]
//
// Each turn is spoken by espeak-ng (the French voice for "fr" cases), resampled by sox to 16 kHz
// mono 16-bit PCM, and followed by `pause_after_ms` of silence. The PCM starts with the ASCII
// marker "#case:<id>#" (padded with a zero byte to an even length), by which the speech double
// recognises the case. Each WAV is written to a temporary file and renamed into place. The
// programs run with an argument vector, never through a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchmark/benchmark.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quillo::benchmark::TestCase;

// Runs `argv` to its end with standard output and error discarded; true on exit status 0.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "corpus-wavs: cannot start %s: %s\n", args[0], std::strerror(rc));
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A case id names a file in the recordings folder: nothing that could leave the folder.
bool is_plain_file_name(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// A 44-byte header for 16 kHz mono 16-bit PCM.
std::string wav_header(std::size_t pcm_bytes) {
  std::string h = "RIFF";
  put_u32(h, static_cast<std::uint32_t>(36 + pcm_bytes));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, 1);
  put_u32(h, 16000);
  put_u32(h, 32000);
  put_u16(h, 2);
  put_u16(h, 16);
  h += "data";
  put_u32(h, static_cast<std::uint32_t>(pcm_bytes));
  return h;
}

// The PCM of one case, or an error text.
std::expected<std::string, std::string> speak_case(const TestCase& c, const fs::path& work) {
  std::string pcm = "#case:" + c.id + "#";
  if (pcm.size() % 2 != 0) pcm.push_back('\0');
  const std::string voice = c.context.language == "fr" ? "fr" : "en-us";
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    const fs::path spoken = work / ("turn-" + std::to_string(i) + ".wav");
    const fs::path raw = work / ("turn-" + std::to_string(i) + ".raw");
    if (!run_program({"espeak-ng", "-v", voice, "-s", "170", "-w", spoken.string(), "--", c.turns[i].text})) {
      return std::unexpected("espeak-ng failed on turn " + std::to_string(i + 1));
    }
    if (!run_program({"sox", "-R", "-D", spoken.string(), "-t", "raw", "-r", "16000", "-c", "1", "-b", "16",
                      "-e", "signed-integer", "-L", raw.string()})) {
      return std::unexpected("sox failed on turn " + std::to_string(i + 1));
    }
    pcm += read_bytes(raw);
    pcm.append(static_cast<std::size_t>(c.turns[i].pause_after_ms) * 32, '\0');
  }
  return pcm;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(QUILLO_REPOSITORY_ROOT);
  auto corpus = quillo::benchmark::read_corpus(root);
  if (!corpus) {
    std::fprintf(stderr, "%s\n", corpus.error().c_str());
    return 1;
  }
  for (const auto& c : *corpus) {
    if (!is_plain_file_name(c.id)) {
      std::fprintf(stderr, "corpus-wavs: case id \"%s\" is not a plain file name\n", c.id.c_str());
      return 1;
    }
  }
  const fs::path folder = quillo::benchmark::recordings_dir(root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path work = folder / (".work-" + std::to_string(::getpid()));
  fs::create_directories(work, ec);
  if (ec) {
    std::fprintf(stderr, "corpus-wavs: cannot create %s: %s\n", work.c_str(), ec.message().c_str());
    return 1;
  }
  int failures = 0;
  for (const auto& c : *corpus) {
    auto pcm = speak_case(c, work);
    if (!pcm) {
      std::fprintf(stderr, "corpus-wavs: %s: %s\n", c.id.c_str(), pcm.error().c_str());
      ++failures;
      continue;
    }
    const fs::path target = folder / (c.id + ".wav");
    const fs::path temp = work / (c.id + ".wav");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << wav_header(pcm->size()) << *pcm;
      if (!out.flush()) {
        std::fprintf(stderr, "corpus-wavs: cannot write %s\n", temp.c_str());
        ++failures;
        continue;
      }
    }
    fs::rename(temp, target, ec);
    if (ec) {
      std::fprintf(stderr, "corpus-wavs: cannot rename to %s: %s\n", target.c_str(), ec.message().c_str());
      ++failures;
    }
  }
  fs::remove_all(work, ec);
  std::fprintf(stderr, "corpus-wavs: %zu recordings in %s\n", corpus->size() - failures, folder.c_str());
  return failures == 0 ? 0 : 1;
}
