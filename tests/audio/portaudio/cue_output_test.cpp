// The real output path: the start cue played through the PortAudio backend into the PulseAudio
// test server's null sink (scripts/test-env.d/pulseaudio.sh), recorded from its monitor with
// parec, holds the cue's three pulses at their times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/audio.hpp"
#include "platform/portaudio/portaudio_host.hpp"
#include "support/eventually.hpp"

namespace quillo::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int record_rate = 48000;

// parec writing raw 48 kHz mono 16-bit samples from `source` into `file` until it is stopped. It
// runs in a process group of its own, is killed with the test process however that ends, and
// does not hold the test's standard error (which would keep ctest waiting for it).
class Recorder {
 public:
  Recorder(const std::string& source, const fs::path& file) {
    const std::string device = "--device=" + source;
    const std::string rate = "--rate=" + std::to_string(record_rate);
    std::vector<std::string> args = {
        "parec", device, "--format=s16le", rate, "--channels=1", "--latency-msec=10", "--raw"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_WRONLY);
      if (out < 0 || null < 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execvp("parec", argv.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // (either side may get there first)
  }
  ~Recorder() { stop(); }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The null sink is shared by every test process of one run: a cue recorded while another process
// plays its own would hold both. Held for the whole recording; released when the process ends.
class SinkLock {
 public:
  SinkLock() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    const fs::path file = fs::path(dir ? dir : fs::temp_directory_path().c_str()) / "quillo-null-sink.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~SinkLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SinkLock(const SinkLock&) = delete;
  SinkLock& operator=(const SinkLock&) = delete;

 private:
  int fd_ = -1;
};

// Waits until `file` holds at least `bytes` bytes; false after a generous deadline.
bool recorded_at_least(const fs::path& file, std::uintmax_t bytes) {
  return quillo::test::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(file, ec) >= bytes && !ec;
      },
      60s);
}

std::vector<std::int16_t> read_samples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

// The loudest magnitude of each millisecond.
std::vector<int> envelope(const std::vector<std::int16_t>& s) {
  constexpr std::size_t per_ms = record_rate / 1000;
  std::vector<int> out;
  for (std::size_t i = 0; i + per_ms <= s.size(); i += per_ms) {
    int peak = 0;
    for (std::size_t j = i; j < i + per_ms; ++j) peak = std::max(peak, std::abs(static_cast<int>(s[j])));
    out.push_back(peak);
  }
  return out;
}

TEST(CueOutput, StartCueReachesTheSpeakerWithItsThreePulses) {
  const char* status = std::getenv("QUILLO_PULSE_STATUS");
  if (!status) GTEST_SKIP() << "no PulseAudio test server (scripts/test.sh starts one)";
  if (std::string(status) != "running") GTEST_SKIP() << "PulseAudio could not start: " << status;
  if (std::system("command -v parec >/dev/null 2>&1") != 0) GTEST_SKIP() << "parec is not installed";

  const SinkLock sink_lock;
  const fs::path file =
      fs::temp_directory_path() / ("quillo-cue-output-" + std::to_string(::getpid()) + ".raw");
  Recorder recorder("nullsink.monitor", file);
  ASSERT_TRUE(recorder.running());
  // The recording is under way (100 ms of it written) before the cue starts.
  constexpr std::uintmax_t bytes_per_ms = record_rate / 1000 * 2;
  ASSERT_TRUE(recorded_at_least(file, 100 * bytes_per_ms)) << "parec recorded nothing in a minute";

  auto host = platform::portaudio::make_portaudio_host();
  ASSERT_TRUE(host->default_output_device());
  const auto cue = parse_cue_wav(start_cue_image());
  ASSERT_TRUE(cue);
  const auto played = play_cue_pcm(*cue, *host);
  ASSERT_TRUE(played) << played.error();
  // Half a second more than the sink had taken when the cue ended, so its tail is in the file.
  std::error_code ec;
  const std::uintmax_t at_end = fs::file_size(file, ec);
  ASSERT_TRUE(recorded_at_least(file, at_end + 500 * bytes_per_ms)) << "the recording stalled";
  recorder.stop();

  const auto samples = read_samples(file);
  fs::remove(file);
  const std::vector<int> env = envelope(samples);
  ASSERT_GT(env.size(), 500u) << "too little was recorded";

  // Pulses: milliseconds whose peak rises above a quarter of the loudest after 3 quiet ones.
  const int loudest = *std::max_element(env.begin(), env.end());
  ASSERT_GT(loudest, 3000) << "the cue (peak 6008) did not reach the sink";
  std::vector<std::size_t> onsets;
  std::size_t quiet = 3;
  for (std::size_t ms = 0; ms < env.size(); ++ms) {
    if (env[ms] * 10 < loudest) {
      ++quiet;
    } else if (env[ms] * 4 >= loudest || !onsets.empty()) {
      if (quiet >= 3 && env[ms] * 10 >= loudest) onsets.push_back(ms);
      quiet = 0;
    }
  }
  ASSERT_EQ(onsets.size(), 3u);
  // At 100, 119 and 158 ms of the cue: 19 and 58 ms after the first.
  EXPECT_NEAR(static_cast<double>(onsets[1] - onsets[0]), 19.0, 5.0);
  EXPECT_NEAR(static_cast<double>(onsets[2] - onsets[0]), 58.0, 5.0);
  // Each weaker than the one before.
  const auto pulse_peak = [&](std::size_t from) {
    return *std::max_element(env.begin() + static_cast<std::ptrdiff_t>(from),
                             env.begin() + static_cast<std::ptrdiff_t>(from + 12));
  };
  EXPECT_GT(pulse_peak(onsets[0]), pulse_peak(onsets[1]));
  EXPECT_GT(pulse_peak(onsets[1]), pulse_peak(onsets[2]));
}

}  // namespace
}  // namespace quillo::audio
