/*
 * Gives sample formats their text names and keeps one audio host slot that the getter and setter
 * share.
 */
#include "platform/audio_host.hpp"

#include "platform/installed.hpp"

namespace quillo::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
      return "I8";
    case SampleFormat::i16:
      return "I16";
    case SampleFormat::i32:
      return "I32";
    case SampleFormat::i64:
      return "I64";
    case SampleFormat::u8:
      return "U8";
    case SampleFormat::u16:
      return "U16";
    case SampleFormat::u32:
      return "U32";
    case SampleFormat::u64:
      return "U64";
    case SampleFormat::f32:
      return "F32";
    case SampleFormat::f64:
      return "F64";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "?";
}

namespace {
// constinit rules out dynamic initialization, so other files' static initializers can already use
// the slot.
constinit Installed<AudioHost> installed_host{make_system_audio_host};
}  // namespace

std::shared_ptr<AudioHost> audio_host() { return installed_host.get(); }

// Callers still holding the earlier shared_ptr keep that host alive.
void set_audio_host(std::shared_ptr<AudioHost> host) { installed_host.set(std::move(host)); }

}  // namespace quillo::platform
