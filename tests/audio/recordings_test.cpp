// Session recordings: the 16 kHz conversion, the WAV header, the file in the temporary folder
// (read back by sox), the held list with its eviction, and the start-up clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "audio/audio.hpp"
#include "log/log.hpp"
#include "platform/temp_folder.hpp"

namespace quillo::audio {
namespace {

namespace fs = std::filesystem;

// Checks session recordings from the bytes of a WAV image up to the files kept on disk. bytes_of()
// turns samples into the little-endian bytes that session_wav_image and save_session_wav take, and
// u32_at() and samples_after_header() decode an image again by shifts, whatever the byte order of
// the machine. The image test works in memory; the RecordingsTest cases share a fixture with a
// temporary folder and a log capture, and save, hold, evict and clean up real files there.
std::vector<std::uint8_t> bytes_of(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xff));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// Builds the value from the highest byte down, as WAV fields are little-endian: 80 3E 00 00 gives
// 0x3E80 = 16000. The cast to uint8_t keeps a char of 0x80 or more from being sign-extended into
// the upper bits. `offset` + 3 must lie inside the image.
std::uint32_t u32_at(const std::string& image, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(image[offset + static_cast<std::size_t>(i)]);
  return v;
}

// Skips the 44-byte header and pairs low byte with high byte. A single byte left at the end is
// dropped, so odd-length data has to be compared as bytes.
std::vector<std::int16_t> samples_after_header(const std::string& image) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < image.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(image[i]) |
                                            (static_cast<std::uint8_t>(image[i + 1]) << 8)));
  }
  return out;
}

TEST(SessionWavImage, WritesTheHeaderAndConvertsAbove16kHz) {
  // The values climb by one from -30000 to 17999 and none repeats, so an output taken from the
  // wrong input position cannot match by chance.
  std::vector<std::int16_t> minute(48000);
  for (std::size_t i = 0; i < minute.size(); ++i)
    minute[i] = static_cast<std::int16_t>(static_cast<int>(i % 60000) - 30000);

  struct Case {
    const char* name;
    std::vector<std::int16_t> input;
    std::uint32_t rate;
    std::uint32_t written_rate;
    std::vector<std::int16_t> expected;  // empty: derived below
  };
  // 48000 / 16000 = 3, so each output falls exactly on an input and nothing is interpolated.
  std::vector<std::int16_t> every_third;
  for (std::size_t k = 0; k < 16000; ++k) every_third.push_back(minute[3 * k]);
  // Output k sits at input position k * rate / 16000, and the length is rounded up: 10 samples at
  // 44.1 kHz give 3.63, so 4; 5 samples at 48 kHz give 1.67, so 2, taken from positions 0 and 3.
  // In the negative row position 8.26875 gives -100 - 0.26875 * 100 = -126.875, written as -126,
  // where rounding down would give -127.
  const std::vector<Case> cases = {
      {"48 kHz: output k is input 3k", minute, 48000, 16000, every_third},
      {"44.1 kHz, 10 samples: 4 outputs, the last between inputs 8 and 9",
       {0, 10, 20, 30, 40, 50, 60, 70, 100, 200},
       44100,
       16000,
       {0, 27, 55, 126}},  // 2.75625 -> 27.56; 5.5125 -> 55.1; 8.26875 -> 126.875, each truncated
      {"interpolation truncates toward zero for negative values",
       {0, 0, 0, 0, 0, 0, 0, 0, -100, -200},
       44100,
       16000,
       {0, 0, 0, -126}},
      {"the last output past the end repeats the last input", {10, 20, 30, 40}, 32000, 16000, {10, 30}},
      {"a count that does not divide takes the rounded-up length",
       {10, 20, 30, 40, 50},
       48000,
       16000,
       {10, 40}},
      {"16 kHz is written unchanged", {1, -2, 3, -4}, 16000, 16000, {1, -2, 3, -4}},
      {"8 kHz is written unchanged", {5, 6, 7}, 8000, 8000, {5, 6, 7}},
  };
  for (const Case& c : cases) {
    const std::string image = session_wav_image(bytes_of(c.input), c.rate);
    const std::uint32_t data = static_cast<std::uint32_t>(c.expected.size() * 2);
    // ASSERT, because the checks below read at fixed offsets and need the whole header to be
    // there.
    ASSERT_EQ(image.size(), 44u + data) << c.name;
    EXPECT_EQ(image.substr(0, 4), "RIFF") << c.name;
    // The RIFF size leaves out the first 8 bytes of the file: 44 + data - 8.
    EXPECT_EQ(u32_at(image, 4), data + 36) << c.name;
    EXPECT_EQ(image.substr(8, 8), "WAVEfmt ") << c.name;
    EXPECT_EQ(u32_at(image, 16), 16u) << c.name;
    // The length is passed because the literal contains zero bytes, at which the string would
    // otherwise end.
    EXPECT_EQ(image.substr(20, 4), std::string("\x01\x00\x01\x00", 4)) << c.name << ": PCM, mono";
    EXPECT_EQ(u32_at(image, 24), c.written_rate) << c.name;
    // Bytes per second: one channel of 2-byte samples.
    EXPECT_EQ(u32_at(image, 28), c.written_rate * 2) << c.name;
    EXPECT_EQ(image.substr(32, 4), std::string("\x02\x00\x10\x00", 4))
        << c.name << ": block align 2, 16 bits";
    EXPECT_EQ(image.substr(36, 4), "data") << c.name;
    EXPECT_EQ(u32_at(image, 40), data) << c.name;
    EXPECT_EQ(samples_after_header(image), c.expected) << c.name;
  }

  // At or below 16 kHz the bytes go through exactly, an odd trailing byte included.
  const std::vector<std::uint8_t> odd = {1, 2, 3};
  const std::string image = session_wav_image(odd, 16000);
  EXPECT_EQ(image.substr(44), std::string("\x01\x02\x03", 3));
}

struct RecordingsTest : test::TempFolderTest {
  log::Capture logs;

  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so does not compile in a
  // function that returns one.
  fs::path temp() const {
    const auto dir = platform::temp_dir();
    EXPECT_TRUE(dir);
    return *dir;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Returns what the command prints to standard output, its final newline included, which is why the
// sox results are compared with "16000\n". The exit status is ignored; a command that prints
// nothing gives an empty string, and the search for sox relies on that.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

TEST_F(RecordingsTest, SavesTheFileThatSoxReadsAs16kHzMono16Bit) {
  // 4800 samples at 48 kHz last 0.1 s and become 1600 at 16 kHz: 3200 bytes of data and 44 of
  // header, 3244 in all, logged as 3.2 KB.
  const std::vector<std::uint8_t> audio = bytes_of(std::vector<std::int16_t>(4800, 1000));
  const auto saved = save_session_wav("3f2a9c1e-session", audio, 48000);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session_id, "3f2a9c1e-session");
  EXPECT_EQ(saved->path, temp() / "quillo-audio-3f2a9c1e-session.wav");
  EXPECT_EQ(read(saved->path), session_wav_image(audio, 48000));
  EXPECT_TRUE(
      logs.contains(log::Level::info, "Session audio saved: quillo-audio-3f2a9c1e-session.wav (3.2 KB)"));
  // Written through a temporary name: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp()), fs::directory_iterator()), 1);

  // Comes after the checks that need no sox, so those still run where it is missing.
  if (run("command -v sox").empty()) GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
  const std::string file = saved->path.string();
  EXPECT_EQ(run("sox --i -r '" + file + "'"), "16000\n");
  EXPECT_EQ(run("sox --i -c '" + file + "'"), "1\n");
  EXPECT_EQ(run("sox --i -b '" + file + "'"), "16\n");
  EXPECT_EQ(run("sox --i -s '" + file + "'"), "1600\n");
}

TEST_F(RecordingsTest, WritesNothingForEmptyAudioUnsafeIdsOrAFailedWrite) {
  const std::vector<std::uint8_t> audio = {1, 0, 2, 0};
  EXPECT_FALSE(save_session_wav("empty", {}, 16000));
  EXPECT_TRUE(logs.records().empty()) << "empty audio is not logged";

  // Separators of both kinds are refused, and ".." anywhere in the id, even in "x..y", which names
  // no parent folder.
  for (const char* id : {"../escape", "a/b", "a\\b", "..", "x..y"}) {
    // Cleared for each id, so that the count of 1 belongs to this one.
    logs.clear();
    EXPECT_FALSE(save_session_wav(id, audio, 16000)) << id;
    EXPECT_EQ(logs.count_containing("Session audio not saved: the session id"), 1u) << id;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.wav"));
  EXPECT_FALSE(fs::exists(root_ / "quillo-audio-..wav"));

  fs::create_directories(temp() / "quillo-audio-blocked.wav");  // a folder where the file should go
  logs.clear();
  EXPECT_FALSE(save_session_wav("blocked", audio, 16000));
  EXPECT_EQ(logs.count_containing("Failed to write session audio WAV: "), 1u);
  // The one entry left is the blocking folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp()), fs::directory_iterator()), 1)
      << "no temporary file left";
}

TEST_F(RecordingsTest, HoldsTheLastThreeAndDeletesTheEvictedFile) {
  const std::vector<std::uint8_t> audio = {1, 0};
  SessionAudioFiles held;
  for (const char* id : {"one", "two", "three"}) held.hold(*save_session_wav(id, audio, 16000));
  // Copied before the eviction, since afterwards the list no longer holds this path.
  const fs::path first = held.list()[0].path;
  ASSERT_TRUE(held.find("one"));
  EXPECT_EQ(*held.find("one"), first.string());

  // A fourth recording pushes out the oldest, "one", and its file; the others keep their order.
  held.hold(*save_session_wav("four", audio, 16000));
  const std::vector<SessionAudio> files = held.list();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].session_id, "two");
  EXPECT_EQ(files[2].session_id, "four");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(held.find("one"), std::nullopt);

  // `held` is not told of this, so find() has to notice that the file is gone.
  fs::remove(files[1].path);  // the user deleted it
  EXPECT_EQ(held.find("three"), std::nullopt);
  EXPECT_EQ(held.find("Four"), std::nullopt) << "ids compare exactly";
  EXPECT_TRUE(held.find("four"));
}

TEST_F(RecordingsTest, CleanupRemovesOnlyLeftoverRecordings) {
  const fs::path dir = temp();
  // Both the prefix and the ".wav" ending must match; nothing is needed between them, so
  // "quillo-audio-.wav" goes too. The name with the byte 0xFF, which is not valid UTF-8, is left
  // alone.
  for (const char* name : {"quillo-audio-a.wav", "quillo-audio-.wav", "quillo-audio-b.txt", "other.wav",
                           "quillo-audio-c.wav.bak", "xquillo-audio-d.wav", "quillo-audio-\xff.wav"}) {
    std::ofstream(dir / name) << "x";
  }
  cleanup_orphaned_audio();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  // Compared without order, because a directory iterator promises none.
  EXPECT_THAT(left,
              ::testing::UnorderedElementsAre("quillo-audio-b.txt", "other.wav", "quillo-audio-c.wav.bak",
                                              "xquillo-audio-d.wav", "quillo-audio-\xff.wav"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Cleaned up orphaned audio file: quillo-audio-a.wav"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Cleaned up orphaned audio file: quillo-audio-.wav"));
  EXPECT_EQ(logs.count_containing("Cleaned up orphaned audio file"), 2u);
}

TEST_F(RecordingsTest, CleanupSaysWhyTheTemporaryFolderIsRefused) {
  // The path is taken while the folder is still good, as temp() expects the lookup to succeed;
  // then a regular file takes the folder's place.
  const fs::path dir = temp();
  fs::remove_all(dir);
  std::ofstream(dir) << "x";
  cleanup_orphaned_audio();
  EXPECT_TRUE(logs.contains(log::Level::warn, "Temporary dir " + dir.string() +
                                                  " is a regular file, not a private folder of this user; "
                                                  "session recordings are neither kept nor cleaned up"));
  // The refusal is reported once, with no further message about a failed listing.
  EXPECT_EQ(logs.records().size(), 1u);
}

}  // namespace
}  // namespace quillo::audio
