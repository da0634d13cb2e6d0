/*
 * Connects the spoken-command code to one dictation's text, to the pages and to the keyboard. Each
 * call builds a short-lived `EngineTarget` around the caller's text and services, and the command
 * code works through it: `edit` changes the text, `added` shows a piece, `undo` presses the keys.
 * What must last from one turn to the next stays with the caller, in `FinalText` and
 * `FinalTextState`.
 */
#include "dictation/final_text.hpp"

#include <vector>

#include "app/app_state.hpp"
#include "dictation/log_target.hpp"
#include "dictation/user_data_passes.hpp"
#include "formatting/formatting.hpp"
#include "formatting/transcript.hpp"
#include "injection/injection.hpp"
#include "log/log.hpp"
#include "platform/event_names.hpp"
#include "platform/shell.hpp"

namespace quillo::dictation {
namespace {

using spoken_commands::FinalTextPiece;
using Piece = FinalTextPiece::Kind;

using detail::log_target;

// Builds the object form of the event: "?" as "punctuation" becomes
// {"text":"?","type":"punctuation"}. Ordinary and styled pieces go out as a bare JSON string
// instead, so the pages receive two shapes.
json::OrderedJson typed(std::string_view text, std::string_view type) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["text"] = std::string(text);
  payload["type"] = std::string(type);
  return payload;
}

// The dictation's text under its lock; each piece goes to the pages as `transcript-final`
// (ordinary text vocabulary-corrected for an English dictation), and "undo that" presses Ctrl+Z.
class EngineTarget final : public spoken_commands::FinalTextTarget {
 public:
  EngineTarget(const FinalTextServices& services, std::string_view language,
               const std::optional<std::string>& turn_language, FinalText& final_text)
      : services_(services), language_(language), turn_language_(turn_language), final_text_(final_text) {}

  // `change` runs with the text's lock held, so it must not reach for the same `FinalText` again.
  void edit(const std::function<void(std::string&)>& change) override { final_text_.with(change); }

  // The switch has no default: a new kind sends nothing until it gets its own case here.
  void added(const FinalTextPiece& piece) override {
    switch (piece.kind) {
      case Piece::segment:
        return emit(segment_payload(piece.text));
      case Piece::styled:
        // Styled text skips the vocabulary pass that ordinary segments go through.
        return emit(json::OrderedJson(std::string(piece.text)));
      case Piece::newline:
        return emit(typed(piece.text, "newline"));
      case Piece::punctuation:
        return emit(typed(piece.text, "punctuation"));
      case Piece::symbol:
        return emit(typed(piece.text, "symbol"));
      case Piece::list:
        return emit(typed(piece.text, "list"));
      case Piece::command:
        return emit(typed(piece.text, "command"));
    }
  }

  void undo(bool in_sentences) override {
    if (in_sentences) {
      log::info(log_target, "UndoThat detected in split, simulating Cmd+Z / Ctrl+Z");
    } else {
      log::info(log_target, "UndoThat detected, simulating Cmd+Z / Ctrl+Z");
    }
    // A missing simulator or a failed key press ends in the log only; the turn goes on and its
    // caller is not told.
    if (!services_.keys) {
      log::error(log_target, "Undo simulation failed: {}", "no key simulator");
      return;
    }
    if (auto undone = simulate_undo(*services_.keys); !undone) {
      log::error(log_target, "Undo simulation failed: {}", undone.error());
    }
  }

 private:
  void emit(const json::OrderedJson& payload) const {
    if (services_.emit_transcript_final) services_.emit_transcript_final(payload);
  }

  // Only the event's payload is corrected here; the segment in `FinalText` is not touched. Without
  // an account, or for a dictation not judged English, the segment goes out as it came.
  json::OrderedJson segment_payload(std::string_view segment) const {
    const bool english =
        formatting::is_english(language_, turn_language_, formatting::UnreportedLanguage::other);
    if (english && services_.account) {
      return json::OrderedJson(
          services_.account->read_vocabulary([&](const formatting::Vocabulary& vocabulary) {
            return vocabulary_pass(vocabulary, segment).first;
          }));
    }
    return json::OrderedJson(std::string(segment));
  }

  // References and a view, not copies: the target must not outlive the call that built it, which
  // holds because both users keep it as a local.
  const FinalTextServices& services_;
  std::string_view language_;
  const std::optional<std::string>& turn_language_;
  FinalText& final_text_;
};

}  // namespace

FinalTextServices final_text_services(const platform::AppHandle& app) {
  // The sender keeps its own copy of the handle, but `account` is a plain pointer into the shared
  // state, so these services must not outlive that state.
  return {
      .emit_transcript_final =
          [app](const json::OrderedJson& payload) {
            (void)app->emit_json(platform::events::transcript_final, payload);
          },
      .account = &app->state<app::AppState>().account,
      .keys = platform::key_simulator(),
  };
}

void handle_final_transcript(const platform::AppHandle& app, std::string_view text, std::string_view language,
                             const std::optional<std::string>& turn_language, FinalText& final_text,
                             FinalTextState& state) {
  // The services are gathered anew for each turn, and `now` takes its default, the time of this
  // call.
  handle_final_transcript(final_text_services(app), text, language, turn_language, final_text, state);
}

void handle_final_transcript(const FinalTextServices& services, std::string_view text,
                             std::string_view language, const std::optional<std::string>& turn_language,
                             FinalText& final_text, FinalTextState& state, runtime::TimePoint now) {
  EngineTarget target(services, language, turn_language, final_text);
  spoken_commands::apply_final_turn(text, state, target, now);
}

// Takes no `FinalTextState`, so nothing remembered from earlier turns affects the segment and
// nothing is remembered from it.
void append_final_segment(const FinalTextServices& services, std::string_view segment,
                          std::string_view language, const std::optional<std::string>& turn_language,
                          FinalText& final_text) {
  EngineTarget target(services, language, turn_language, final_text);
  spoken_commands::append_final_segment(segment, target);
}

std::expected<void, std::string> simulate_undo(platform::KeySimulator& keys) {
  auto session = keys.open_session();
  // Without a session no key has been touched, so there is nothing to restore or close.
  if (!session) return std::unexpected(keys.name() + " init failed: " + session.error());
  // Must come before Ctrl goes down: with Shift still held, the application would see
  // Ctrl+Shift+Z, which is often redo. The keys let go are kept for the step after the shortcut.
  const std::vector<platform::VirtualKey> released = injection::release_held_modifiers(keys, **session);
  std::expected<void, std::string> result;
  // Each step runs only if the one before it succeeded, so the error names the first step that
  // failed.
  if (auto r = (*session)->key_down(platform::vk::control); !r) {
    result = std::unexpected("Key press failed: " + r.error());
  } else if (auto c = (*session)->click_char(U'z'); !c) {
    result = std::unexpected("Key click failed: " + c.error());
  } else if (auto u = (*session)->key_up(platform::vk::control); !u) {
    result = std::unexpected("Key release failed: " + u.error());
  }
  // Reached after a failed step too, which is why the error waits in `result` instead of being
  // returned at once: the user's modifiers still have to be dealt with and the session closed.
  injection::send_key_events(**session, released);
  (*session)->close();
  return result;
}

}  // namespace quillo::dictation
