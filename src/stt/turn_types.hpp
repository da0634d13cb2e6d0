#pragma once
// Plain records of the speech service's turn messages and of what the turn receiver passes to a
// session. The formatting rules read TurnMeta. Header-only, no dependencies beyond the standard
// library.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillo::stt {

// One word of a turn as the speech service sent it.
struct AaiWord {
  std::uint64_t start = 0;  // milliseconds from the start of the session's audio
  std::uint64_t end = 0;    // milliseconds
  std::string text;
  double confidence = 0.0;

  bool operator==(const AaiWord&) const = default;
};

// One inbound text message of the speech service ("Turn", "Termination", "Begin", ...).
struct AssemblyAiTurn {
  std::string type;
  std::string transcript;
  bool end_of_turn = false;
  bool turn_is_formatted = false;
  std::optional<std::string> language_code;
  std::string utterance;
  std::optional<std::uint32_t> turn_order;
  std::optional<double> end_of_turn_confidence;
  std::optional<std::vector<AaiWord>> words;
  std::optional<double> audio_duration_seconds;
  std::optional<double> session_duration_seconds;

  bool operator==(const AssemblyAiTurn&) const = default;
};

// The figures of one ended turn.
struct TurnMeta {
  std::optional<double> end_of_turn_confidence;
  std::optional<std::uint64_t> max_word_gap_ms;  // largest pause between consecutive words
  std::optional<double> avg_word_confidence;
  std::vector<AaiWord> words;
  std::optional<std::uint32_t> turn_order;
  std::uint32_t word_count = 0;

  bool operator==(const TurnMeta&) const = default;
};

// What the turn receiver passes to a session, one of six kinds:
//   if (auto* final = event.get_if<SttEvent::Final>()) use(final->text);
struct SttEvent {
  // Live text of a turn that has not ended yet.
  struct Partial {
    std::string text;
    bool operator==(const Partial&) const = default;
  };
  // An ended turn in the service's formatted form.
  struct Final {
    std::string text;
    std::optional<std::string> language_code;
    TurnMeta meta;
    bool operator==(const Final&) const = default;
  };
  // An ended turn that the service has not formatted.
  struct UnformattedFinal {
    std::string text;
    std::optional<std::string> language_code;
    TurnMeta meta;
    bool operator==(const UnformattedFinal&) const = default;
  };
  // A failure, or an unexpected message or close.
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // The service's closing figures.
  struct SessionMeta {
    std::optional<std::uint64_t> audio_duration_ms;
    std::optional<std::uint64_t> session_duration_ms;
    bool operator==(const SessionMeta&) const = default;
  };
  // The service ended the session.
  struct SessionEnd {
    bool operator==(const SessionEnd&) const = default;
  };

  using Value = std::variant<Partial, Final, UnformattedFinal, Error, SessionMeta, SessionEnd>;
  Value value;

  SttEvent() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, SttEvent>)SttEvent(T&& kind)
      : value(std::forward<T>(kind)) {}  // NOLINT: implicit, so `SttEvent e = Final{...}` reads

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  bool operator==(const SttEvent&) const = default;
};

}  // namespace quillo::stt
