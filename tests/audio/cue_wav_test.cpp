// The cue image parser: the chunk walk and every refusal, on images of exact length (so that the
// AddressSanitizer build of this file, tests/audio_asan, catches any read past the end).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"

namespace quillo::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, low byte first, as RIFF stores its numbers: 48000 (0xBB80) becomes
// 80 BB. Higher bits are dropped.
void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// One chunk: its id, its body and, when given, a size field that differs from the body's size.
struct Chunk {
  // Must be four characters, as in "fmt " with its trailing space: wav() writes the text as it
  // stands, and another length would shift the size field behind it.
  std::string id;
  Bytes body;
  std::optional<std::uint32_t> declared_size;
  bool pad = true;  // write the pad byte after an odd-sized body
};

// The defaults describe a format the parser accepts, so a test names only the field it wants to
// change.
Chunk fmt_chunk(std::uint16_t tag = 1, std::uint16_t channels = 1, std::uint32_t rate = 48000,
                std::uint16_t bits = 16, std::size_t size = 16) {
  Bytes body;
  put_u16(body, tag);
  put_u16(body, channels);
  put_u32(body, rate);
  // Bytes per second, 48000 * 1 * 16 / 8 = 96000 with the defaults; the next field is the bytes
  // per frame, here 2.
  put_u32(body, rate * channels * bits / 8);
  put_u16(body, static_cast<std::uint16_t>(channels * bits / 8));
  put_u16(body, bits);
  // The fields above fill 16 bytes. A size of 14 cuts off the bit depth and 18 adds two zero
  // bytes; the chunk's size field follows, because wav() takes it from the body.
  body.resize(size, 0);
  return {"fmt ", body, std::nullopt, true};
}

Chunk data_chunk(Bytes samples) { return {"data", std::move(samples), std::nullopt, true}; }

// Lays the chunks out in the given order behind a 12-byte header and checks nothing, so broken
// images are built the same way as good ones.
Bytes wav(const std::vector<Chunk>& chunks) {
  Bytes out;
  put_text(out, "RIFF");
  put_u32(out, 0);  // the parser never reads the RIFF size
  put_text(out, "WAVE");
  for (const Chunk& c : chunks) {
    put_text(out, c.id);
    put_u32(out, c.declared_size.value_or(static_cast<std::uint32_t>(c.body.size())));
    out.insert(out.end(), c.body.begin(), c.body.end());
    // The pad byte depends on the real body length and is not counted in the size field: a 3-byte
    // body is declared as 3 but takes 4 bytes.
    if (c.pad && c.body.size() % 2 == 1) out.push_back(0);
  }
  return out;
}

// n must not exceed the size of the input.
Bytes prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(CueWav, RefusesMalformedImagesWithTheFirstFailingCheck) {
  // 48 bytes: the 12-byte header, 8 + 16 for fmt and 8 + 4 for data. The prefixes below are cut
  // from it.
  const Bytes good = wav({fmt_chunk(), data_chunk({1, 0, 2, 0})});
  Bytes truncated_header = prefix(good, 16);  // the fmt chunk's header cut after its id
  Bytes longer_than_file = wav({fmt_chunk(), {"data", {1, 0}, 4000, true}});
  // The LIST body starts at offset 20, and 20 + 0xFFFFFFFF wraps to 19 in 32-bit arithmetic, so a
  // bounds check done that way would let this chunk through.
  Bytes huge_size = wav({{"LIST", {}, 0xFFFFFFFFu, true}, fmt_chunk(), data_chunk({0, 0})});
  // Offset 8 is the first letter of the form type, after "RIFF" and the 4-byte size, so the image
  // now says "AAVE".
  Bytes wrong_form = good;
  wrong_form[8] = 'A';

  struct Case {
    const char* name;
    Bytes image;
    std::string error;
  };
  // Several rows pin the order of the checks. The format tag is refused during the walk, before a
  // later fmt can replace it, and the channel count is reported ahead of the bit depth.
  const std::vector<Case> cases = {
      {"empty input", {}, "Cue is not a RIFF/WAVE file"},
      {"seven bytes", prefix(good, 7), "Cue is not a RIFF/WAVE file"},
      {"eleven bytes", prefix(good, 11), "Cue is not a RIFF/WAVE file"},
      {"not WAVE", wrong_form, "Cue is not a RIFF/WAVE file"},
      {"no chunk after the form type", prefix(good, 12), "Cue WAV chunk exceeds file length"},
      {"truncated first chunk header", truncated_header, "Cue WAV chunk exceeds file length"},
      {"chunk longer than the file", longer_than_file, "Cue WAV chunk exceeds file length"},
      {"chunk size at the 32-bit maximum", huge_size, "Cue WAV chunk exceeds file length"},
      {"fmt body of 14 bytes", wav({fmt_chunk(1, 1, 48000, 16, 14), data_chunk({0, 0})}),
       "Cue WAV fmt chunk is too short"},
      {"float format tag", wav({fmt_chunk(3), data_chunk({0, 0})}), "Cue WAV must be PCM"},
      {"PCM refusal comes before a later valid fmt", wav({fmt_chunk(2), fmt_chunk(), data_chunk({0, 0})}),
       "Cue WAV must be PCM"},
      {"no fmt chunk", wav({data_chunk({0, 0})}), "Cue WAV missing sample rate"},
      {"no data chunk", wav({fmt_chunk()}), "Cue WAV missing PCM data"},
      {"stereo", wav({fmt_chunk(1, 2), data_chunk({0, 0, 0, 0})}), "Cue WAV must be mono, got 2 channels"},
      {"8-bit, stereo is reported first", wav({fmt_chunk(1, 2, 48000, 8), data_chunk({0, 0})}),
       "Cue WAV must be mono, got 2 channels"},
      {"8-bit", wav({fmt_chunk(1, 1, 48000, 8), data_chunk({0, 0})}),
       "Cue WAV must be 16-bit PCM, got 8 bits"},
      {"odd data length", wav({fmt_chunk(), data_chunk({1, 2, 3})}),
       "Cue WAV PCM data must be 16-bit aligned"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_cue_wav(c.image);
    // Stops at the first image that is accepted, because error() may be read only after a refusal.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

TEST(CueWav, WalksChunksAndKeepsTheLastFmtAndData) {
  struct Case {
    const char* name;
    Bytes image;
    Bytes pcm;
    std::uint32_t rate;
  };
  // Five bytes, so wav() adds a pad byte. A walk that did not skip it would read the next chunk's
  // id one byte early, starting with the zero.
  const Bytes odd_list = {'I', 'N', 'F', 'O', 'x'};
  Bytes with_trailer = wav({fmt_chunk(), data_chunk({5, 0})});
  for (std::uint8_t b : {'j', 'u', 'n', 'k', '\1', '\0', '\0'})
    with_trailer.push_back(b);  // 7 bytes: not a header
  // The replaced fmt is stereo and 8-bit, which would be refused if it were the final one, so
  // those checks must wait until the walk has ended. The same holds for data: the last chunk wins
  // and nothing is joined.
  const std::vector<Case> cases = {
      {"plain", wav({fmt_chunk(), data_chunk({1, 0, 0xff, 0x7f})}), {1, 0, 0xff, 0x7f}, 48000},
      {"odd LIST chunk with its pad byte",
       wav({fmt_chunk(), {"LIST", odd_list}, data_chunk({7, 0})}),
       {7, 0},
       48000},
      {"unknown chunks are skipped",
       wav({{"junk", {1, 2, 3, 4}}, fmt_chunk(), {"fact", {0, 0, 0, 0}}, data_chunk({9, 0})}),
       {9, 0},
       48000},
      {"a later fmt replaces the first",
       wav({fmt_chunk(1, 2, 8000, 8), fmt_chunk(1, 1, 22050), data_chunk({3, 0})}),
       {3, 0},
       22050},
      {"a later data replaces the first",
       wav({fmt_chunk(), data_chunk({1, 0}), data_chunk({2, 0, 4, 0})}),
       {2, 0, 4, 0},
       48000},
      {"fewer than 8 trailing bytes end the walk", with_trailer, {5, 0}, 48000},
      {"a fmt body longer than 16 bytes",
       wav({fmt_chunk(1, 1, 16000, 16, 18), data_chunk({6, 0})}),
       {6, 0},
       16000},
      {"empty data", wav({fmt_chunk(), data_chunk({})}), {}, 48000},
      {"rate zero is read as it is", wav({fmt_chunk(1, 1, 0), data_chunk({1, 0})}), {1, 0}, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_cue_wav(c.image);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a parsed cue.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(*parsed->pcm, c.pcm) << c.name;
    EXPECT_EQ(parsed->sample_rate, c.rate) << c.name;
    EXPECT_EQ(parsed->volume, 1.0f) << c.name;
  }
}

TEST(CueWav, BuiltInImagesParse) {
  const auto start = parse_cue_wav(start_cue_image());
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->sample_rate, 48000u);
  // 22752 bytes are 11376 samples, or 237 ms at 48 kHz.
  EXPECT_EQ(start->pcm->size(), 22752u);
  const auto error = parse_cue_wav(error_cue_image());
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->sample_rate, 48000u);
  EXPECT_EQ(error->pcm->size(), 106442u);
}

}  // namespace
}  // namespace quillo::audio
