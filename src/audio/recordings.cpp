// Session recordings: the last few dictations' audio as small WAV files in the program's private
// temporary folder, for problem reports.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "audio/audio.hpp"
#include "audio/pcm16.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"

namespace quillo::audio {
namespace fs = std::filesystem;

namespace {

// Saving builds file names from this prefix and suffix and the clean-up recognises them by the
// same pair, so files written under an earlier pair would no longer be removed.
constexpr std::string_view recording_prefix = "quillo-audio-";
constexpr std::string_view recording_suffix = ".wav";
constexpr std::uint32_t recording_rate = 16000;

using pcm16::sample;

// Low half first, and each half low byte first, which gives the little-endian order WAV headers
// need: 36 becomes 24 00 00 00 in hex.
void put_u32(std::string& out, std::uint32_t v) {
  pcm16::append(out, static_cast<std::uint16_t>(v & 0xffff));
  pcm16::append(out, static_cast<std::uint16_t>(v >> 16));
}

// Linear interpolation down to 16 kHz, written as little-endian bytes onto `out`.
void append_resampled(std::string& out, std::span<const std::uint8_t> audio, std::uint32_t sample_rate) {
  const std::size_t n = audio.size() / 2;
  if (n == 0) return;
  const double ratio = static_cast<double>(sample_rate) / static_cast<double>(recording_rate);
  // Rounds up so that the tail of the input still gets an output sample: 10 samples at 48000 Hz
  // have ratio 3 and give 4 outputs, at positions 0, 3, 6 and 9.
  const auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(n) / ratio));
  for (std::size_t k = 0; k < count; ++k) {
    const double pos = static_cast<double>(k) * ratio;
    const auto i = static_cast<std::size_t>(pos);
    // The last sample stands in where there is no right neighbour to mix with, as at position 9 of
    // 10 samples.
    std::int16_t value = sample(audio, n - 1);
    if (i + 1 < n) {
      const double a = sample(audio, i);
      const double b = sample(audio, i + 1);
      // The fraction of the position weighs the two neighbours: at 44100 Hz output 1 lies at
      // 2.75625, so it is sample 2 plus 0.75625 of the step to sample 3.
      const double mixed = std::clamp(a + (b - a) * (pos - static_cast<double>(i)), -32768.0, 32767.0);
      value = static_cast<std::int16_t>(mixed);  // truncates toward zero
    }
    pcm16::append(out, static_cast<std::uint16_t>(value));
  }
}

// A session id is used as part of a file name: it must not reach outside the folder.
bool safe_session_id(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

}  // namespace

// Only rates above 16 kHz are resampled; lower ones keep their bytes and their own rate in the
// header. The samples are built first because the header states their size.
std::string session_wav_image(std::span<const std::uint8_t> audio, std::uint32_t sample_rate) {
  std::string samples;
  std::uint32_t rate = sample_rate;
  if (sample_rate > recording_rate) {
    // The whole-number quotient is never above the true ratio, so the reserved space is enough:
    // 44100 / 16000 counts as 2, not 2.75625.
    samples.reserve(audio.size() / (sample_rate / recording_rate) + 2);
    append_resampled(samples, audio, sample_rate);
    rate = recording_rate;
  } else {
    samples.assign(reinterpret_cast<const char*>(audio.data()), audio.size());
  }

  std::string image;
  image.reserve(44 + samples.size());
  const auto data_size = static_cast<std::uint32_t>(samples.size());
  image += "RIFF";
  // The RIFF size leaves out its own 8-byte opening: 44 header bytes less 8 is 36, plus the
  // samples.
  put_u32(image, data_size + 36);
  image += "WAVEfmt ";
  put_u32(image, 16);
  pcm16::append(image, 1);  // PCM
  pcm16::append(image, 1);  // mono
  put_u32(image, rate);
  // Bytes per second: one channel of two-byte samples.
  put_u32(image, rate * 2);
  pcm16::append(image, 2);   // block align
  pcm16::append(image, 16);  // bits per sample
  image += "data";
  put_u32(image, data_size);
  image += samples;
  return image;
}

std::optional<SessionAudio> save_session_wav(std::string_view session_id, std::span<const std::uint8_t> audio,
                                             std::uint32_t sample_rate) {
  if (audio.empty()) return std::nullopt;
  // Checked before the id goes into a path, since a separator or ".." could lead the write out of
  // the folder.
  if (!safe_session_id(session_id)) {
    log::warn(log::target::audio, "Session audio not saved: the session id {} is not a plain file name part",
              log::quoted(session_id));
    return std::nullopt;
  }
  const auto folder = platform::temp_dir();
  if (!folder) {
    log::error(log::target::audio, "Failed to write session audio WAV: {}", folder.error());
    return std::nullopt;
  }
  const std::string name = fmt::format("{}{}{}", recording_prefix, session_id, recording_suffix);
  const fs::path path = *folder / name;
  const std::string image = session_wav_image(audio, sample_rate);
  if (auto written = platform::write_file_atomic(path, image); !written) {
    log::error(log::target::audio, "Failed to write session audio WAV: {}", written.error());
    return std::nullopt;
  }
  log::info(log::target::audio, "Session audio saved: {} ({:.1f} KB)", name,
            static_cast<double>(image.size()) / 1024.0);
  return SessionAudio{std::string(session_id), path};
}

// Newest recordings go to the back, so the front is the oldest; past the limit its file and its
// entry go together, all under the lock.
void SessionAudioFiles::hold(SessionAudio recording) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(recording));
  while (files_.size() > max_session_audio_files) {
    std::error_code ignored;  // a file that stays is removed by the next start-up clean-up
    fs::remove(files_.front().path, ignored);
    files_.erase(files_.begin());
  }
}

std::optional<std::string> SessionAudioFiles::find(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  for (const SessionAudio& recording : files_) {
    if (recording.session_id != session_id) continue;
    std::error_code ec;
    // The entry can outlive its file, so the disk is asked each time; a failed check counts as
    // absent.
    if (!fs::exists(recording.path, ec)) return std::nullopt;
    std::string path = recording.path.native();
    if (!text::is_valid_utf8(path)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

// Hands out a copy made under the lock, so the caller can walk it while other threads add
// recordings.
std::vector<SessionAudio> SessionAudioFiles::list() const {
  std::lock_guard lock(mutex_);
  return files_;
}

// Goes by file name alone and does not consult the held recordings, so running it after a session
// has been saved would delete that file too.
void cleanup_orphaned_audio() {
  const auto folder = platform::temp_dir();
  if (!folder) {
    log::warn(log::target::audio, "{}; session recordings are neither kept nor cleaned up", folder.error());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || !name.starts_with(recording_prefix) ||
        !name.ends_with(recording_suffix))
      continue;
    std::error_code ignored;  // a file that stays is removed by a later clean-up
    fs::remove(it->path(), ignored);
    log::info(log::target::audio, "Cleaned up orphaned audio file: {}", name);
  }
}

}  // namespace quillo::audio
