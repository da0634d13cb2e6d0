// cue-gen: synthesises the program's cue sounds and writes them, as complete WAV images, into a
// C++ source that defines quillo::audio::start_cue_image() and error_cue_image().
//
//   cue-gen OUTPUT.cpp
//
// Both images are 48 kHz mono 16-bit PCM with a fmt chunk, a 26-byte LIST chunk and the data
// chunk. The start cue is 11,376 samples: 100 ms of silence, three short 650 Hz pulses at 100,
// 119 and 158 ms that die away within 12 ms, each weaker than the one before, peaking at 6,008,
// then silence. The error cue is 53,221 samples: two 525 Hz notes at 10 and 130 ms, the second
// fading over about 180 ms, peaking at 14,171, then a tail that fades to silence.
// (The stop cue is the start cue played backwards; it has no image of its own.)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double rate = 48000.0;

double ms(double milliseconds) { return milliseconds * rate / 1000.0; }

// A raised-cosine ramp from 0 to 1 over `length` samples.
double ramp(double n, double length) {
  return n >= length ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * n / length);
}

// Adds one decaying tone to `out` from sample `onset`: a short attack, then an exponential decay
// with time constant `tau_ms`, faded to exactly zero over the last millisecond of `length_ms`.
void add_tone(std::vector<double>& out, double onset, double amplitude, double frequency,
              const std::vector<double>& harmonics, double attack_ms, double tau_ms, double length_ms) {
  const double length = ms(length_ms);
  const double attack = ms(attack_ms);
  const double fade = ms(1.0);
  for (double n = 0; n < length; ++n) {
    const auto index = static_cast<std::size_t>(onset + n);
    if (index >= out.size()) break;
    const double t = n / rate;
    double tone = 0.0;
    for (std::size_t h = 0; h < harmonics.size(); ++h) {
      tone += harmonics[h] * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(h + 1) * t);
    }
    double envelope = ramp(n, attack) * std::exp(-std::max(0.0, n - attack) / ms(tau_ms));
    if (n > length - fade) envelope *= (length - n) / fade;
    out[index] += amplitude * envelope * tone;
  }
}

// Scales the sound so its largest magnitude becomes exactly `peak`, as a positive sample.
std::vector<std::int16_t> to_pcm(std::vector<double> sound, std::int16_t peak) {
  std::size_t loudest = 0;
  for (std::size_t i = 0; i < sound.size(); ++i) {
    if (std::abs(sound[i]) > std::abs(sound[loudest])) loudest = i;
  }
  const double scale = peak / sound[loudest];  // negative when the loudest sample is: flips the sound
  std::vector<std::int16_t> pcm(sound.size());
  for (std::size_t i = 0; i < sound.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::lround(sound[i] * scale));
  pcm[loudest] = peak;
  return pcm;
}

std::vector<std::int16_t> start_cue() {
  std::vector<double> sound(11376, 0.0);
  const double amplitudes[] = {1.0, 0.62, 0.38};
  const double onsets_ms[] = {100.0, 119.0, 158.0};
  for (int i = 0; i < 3; ++i) add_tone(sound, ms(onsets_ms[i]), amplitudes[i], 650.0, {1.0}, 0.6, 2.4, 12.0);
  return to_pcm(std::move(sound), 6008);
}

std::vector<std::int16_t> error_cue() {
  std::vector<double> sound(53221, 0.0);
  const std::vector<double> harmonics = {1.0, 0.3, 0.1};
  add_tone(sound, ms(10.0), 1.0, 525.0, harmonics, 4.0, 22.0, 120.0);
  add_tone(sound, ms(130.0), 0.9, 525.0, harmonics, 4.0, 36.0, 600.0);
  return to_pcm(std::move(sound), 14171);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}
void put_id(std::vector<std::uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// RIFF/WAVE: fmt (16 bytes), LIST/INFO with the software name (26 bytes), data.
std::vector<std::uint8_t> wav_image(const std::vector<std::int16_t>& pcm) {
  static constexpr char software[] = "quillo-cuegen";  // 13 characters and the NUL: 14 bytes
  std::vector<std::uint8_t> out;
  const auto data_size = static_cast<std::uint32_t>(pcm.size() * 2);
  const std::uint32_t list_size = 4 + 8 + sizeof software;
  put_id(out, "RIFF");
  put_u32(out, 4 + (8 + 16) + (8 + list_size) + (8 + data_size));
  put_id(out, "WAVE");
  put_id(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // mono
  put_u32(out, 48000);  // Hz
  put_u32(out, 96000);  // bytes per second
  put_u16(out, 2);      // block align
  put_u16(out, 16);     // bits per sample
  put_id(out, "LIST");
  put_u32(out, list_size);
  put_id(out, "INFO");
  put_id(out, "ISFT");
  put_u32(out, sizeof software);
  out.insert(out.end(), software, software + sizeof software);
  put_id(out, "data");
  put_u32(out, data_size);
  for (std::int16_t s : pcm) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

void write_array(std::ofstream& out, const char* name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(2) constexpr std::uint8_t " << name << "[" << bytes.size() << "] = {";
  char hex[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[i]);
    out << hex;
  }
  out << "\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cue-gen OUTPUT.cpp\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated by tools/cue-gen; do not edit.\n"
         "#include <cstdint>\n#include <span>\n\n#include \"audio/audio.hpp\"\n\n"
         "namespace quillo::audio {\nnamespace {\n\n";
  write_array(out, "start_cue", wav_image(start_cue()));
  write_array(out, "error_cue", wav_image(error_cue()));
  out << "}  // namespace\n\n"
         "std::span<const std::uint8_t> start_cue_image() { return start_cue; }\n"
         "std::span<const std::uint8_t> error_cue_image() { return error_cue; }\n\n"
         "}  // namespace quillo::audio\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "cue-gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
