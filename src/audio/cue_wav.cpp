// The cue image parser. It reads outside input shapes (an image of any length), so every read
// is checked against the image's end; it depends on nothing but the standard library and fmt, so
// a sanitizer build can compile it on its own.
#include <fmt/core.h>

#include <cstring>
#include <limits>
#include <optional>

#include "audio/audio.hpp"
#include "audio/pcm16.hpp"

namespace quillo::audio {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool has_id(Bytes image, std::size_t offset, const char (&id)[5]) {
  return image.size() >= 4 && offset <= image.size() - 4 && std::memcmp(image.data() + offset, id, 4) == 0;
}

// Little-endian reads; the caller has checked that the bytes are inside the image.
std::uint16_t u16_at(Bytes image, std::size_t offset) { return pcm16::load(image.data() + offset); }
std::uint32_t u32_at(Bytes image, std::size_t offset) {
  return static_cast<std::uint32_t>(u16_at(image, offset)) |
         (static_cast<std::uint32_t>(u16_at(image, offset + 2)) << 16);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

constexpr std::size_t chunk_header = 8;

}  // namespace

std::expected<CuePcm, std::string> parse_cue_wav(Bytes image) {
  if (image.size() < 12 || !has_id(image, 0, "RIFF") || !has_id(image, 8, "WAVE")) {
    return std::unexpected(std::string("Cue is not a RIFF/WAVE file"));
  }

  std::optional<std::uint16_t> channels;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> bits_per_sample;
  std::optional<Bytes> data;

  // The first chunk header is always read; after each chunk the walk goes on only while a whole
  // header's worth of bytes remains.
  std::size_t offset = 12;
  do {
    if (image.size() - offset < chunk_header)
      return std::unexpected(std::string("Cue WAV chunk exceeds file length"));
    const std::uint32_t size = u32_at(image, offset + 4);
    const std::size_t body = offset + chunk_header;
    const std::size_t end = saturating_add(body, size);
    if (end > image.size()) return std::unexpected(std::string("Cue WAV chunk exceeds file length"));

    if (has_id(image, offset, "fmt ")) {
      if (size < 16) return std::unexpected(std::string("Cue WAV fmt chunk is too short"));
      if (u16_at(image, body) != 1) return std::unexpected(std::string("Cue WAV must be PCM"));
      channels = u16_at(image, body + 2);
      sample_rate = u32_at(image, body + 4);
      bits_per_sample = u16_at(image, body + 14);
    } else if (has_id(image, offset, "data")) {
      data = image.subspan(body, size);
    }

    offset = saturating_add(end, size & 1u);  // an odd-sized chunk is followed by a pad byte
  } while (offset <= image.size() && image.size() - offset >= chunk_header);

  if (!sample_rate) return std::unexpected(std::string("Cue WAV missing sample rate"));
  if (!channels) return std::unexpected(std::string("Cue WAV missing channel count"));
  if (!bits_per_sample) return std::unexpected(std::string("Cue WAV missing bit depth"));
  if (!data) return std::unexpected(std::string("Cue WAV missing PCM data"));
  if (*channels != 1) return std::unexpected(fmt::format("Cue WAV must be mono, got {} channels", *channels));
  if (*bits_per_sample != 16)
    return std::unexpected(fmt::format("Cue WAV must be 16-bit PCM, got {} bits", *bits_per_sample));
  if (data->size() % 2 != 0) return std::unexpected(std::string("Cue WAV PCM data must be 16-bit aligned"));

  return CuePcm{std::make_shared<const std::vector<std::uint8_t>>(data->begin(), data->end()), *sample_rate,
                1.0f};
}

}  // namespace quillo::audio
