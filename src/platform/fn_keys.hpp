#pragma once
// The Fn-key layer: chords with the Fn key, which only some platforms report. It takes the list of
// Fn bindings and the pre-warm action; a platform that reports Fn chords calls a binding's press
// and release actions, and the pre-warm action ahead of a likely dictation. Key codes and
// modifier masks are those of macOS, the platform whose Fn layer reports them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillo::platform {

struct FnBinding {
  enum class Kind { fn_only, fn_with_key, fn_with_modifiers };
  Kind kind = Kind::fn_only;
  std::uint16_t key_code = 0;       // fn_with_key
  std::uint32_t modifier_mask = 0;  // fn_with_modifiers
  std::uint16_t left_modifier = 0;  // fn_with_modifiers: the left and right modifier key codes
  std::uint16_t right_modifier = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool cmd = false;
  std::string action;
  std::function<void()> on_fn_press;
  std::function<void()> on_fn_release;
};

class FnKeyLayer {
 public:
  virtual ~FnKeyLayer() = default;
  // Replaces the bindings and the pre-warm action.
  virtual void set_bindings(std::vector<FnBinding> bindings, std::function<void()> prewarm) = 0;
};

// This machine's layer: no Fn key is reported here, so it keeps nothing.
std::shared_ptr<FnKeyLayer> system_fn_keys();

}  // namespace quillo::platform
