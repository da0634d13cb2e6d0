#pragma once
// The settings share of the shared state (AppState::settings), with one owner: the three settings
// settings.json saves (context awareness, the language, installing updates at launch), the speech
// provider and model overrides (in memory only), the chosen input device, and the lock the
// settings file is written under. The fields are private: the settings commands (app/settings.cpp)
// and the audio device command (app/audio_commands.cpp) are the writers; everyone else reads copies.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillo::app {

// The saved settings as they stand in memory, the values a save writes.
struct SavedSettings {
  bool context_awareness = true;
  std::string language = "en";
  bool auto_update_on_launch = true;
  bool operator==(const SavedSettings&) const = default;
};

class SettingsState {
 public:
  explicit SettingsState(SavedSettings initial) : saved_(std::move(initial)) {}
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  SavedSettings saved() const { return copy(saved_); }
  bool context_awareness() const { return copy(saved_.context_awareness); }
  std::string language() const { return copy(saved_.language); }
  bool auto_update_on_launch() const { return copy(saved_.auto_update_on_launch); }
  std::optional<std::string> stt_provider() const { return copy(stt_provider_); }
  std::optional<std::string> speech_model() const { return copy(speech_model_); }
  std::optional<std::string> input_device() const { return copy(input_device_); }

  // Each changes one saved setting and answers all three as they stand after the change, read in
  // the same step, for the save that follows (under lock_file).
  SavedSettings set_context_awareness(bool enabled) {
    return change([&](SavedSettings& saved) { saved.context_awareness = enabled; });
  }
  SavedSettings set_language(std::string language) {
    return change([&](SavedSettings& saved) { saved.language = std::move(language); });
  }
  SavedSettings set_auto_update_on_launch(bool enabled) {
    return change([&](SavedSettings& saved) { saved.auto_update_on_launch = enabled; });
  }

  void set_stt_provider(std::optional<std::string> provider) { replace(stt_provider_, std::move(provider)); }
  void set_speech_model(std::optional<std::string> model) { replace(speech_model_, std::move(model)); }
  void set_input_device(std::optional<std::string> device) { replace(input_device_, std::move(device)); }

  // Held for the whole of a change of a saved setting and the write of settings.json.
  [[nodiscard]] std::unique_lock<std::mutex> lock_file() { return std::unique_lock(file_mutex_); }

 private:
  template <class T>
  T copy(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class F>
  SavedSettings change(F&& f) {
    std::lock_guard lock(mutex_);
    std::forward<F>(f)(saved_);
    return saved_;
  }
  void replace(std::optional<std::string>& field, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    field.swap(value);
  }

  mutable std::mutex mutex_;
  SavedSettings saved_;
  std::optional<std::string> stt_provider_;
  std::optional<std::string> speech_model_;
  std::optional<std::string> input_device_;
  std::mutex file_mutex_;
};

}  // namespace quillo::app
