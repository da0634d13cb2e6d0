/*
 * Feeds scripted buffers and errors to a stream's callbacks and records what an output callback
 * produces. The host builds each stream around a State and keeps its own reference to it, so a
 * test's ScriptedStream can still read results after the stream object is destroyed. start()
 * launches a thread whose run() loop takes work under State's mutex, releases it for the callback,
 * then updates the counters and signals `changed`. Call start() before wait_delivered() on an
 * input stream, because the device's own buffers enter the queue there.
 */
#include "platform/fake/scripted_audio.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <type_traits>
#include <utility>

namespace quillo::platform::fake {

// Shared by the stream, its callback thread, the host and the test's views. The mutex guards the
// queue, flags, counters and `written`; the ids, configuration and output settings are fixed
// before the stream is built, so they may be read without it.
struct ScriptedStream::State {
  std::uint64_t device_id = 0;
  StreamConfig config;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Buffers to deliver, or an error text for the error callback.
  std::deque<std::variant<ScriptedBuffer, std::string>> queue;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  bool busy = false;  // a callback is running
  std::size_t delivered = 0;

  // Output streams only.
  bool output = false;
  std::size_t frames_budget = 0;  // frames the device takes in all
  std::size_t frames_taken = 0;
  bool plays_all_before_stop = false;
  ScriptedBuffer written;

  // The caller holds the mutex. An item leaves the queue before its callback runs, so an empty
  // queue alone does not mean delivered; `busy` covers that gap. A stopped stream is settled even
  // with budget left, or waiters would sit out their whole limit.
  bool settled() const {
    return stopped || (queue.empty() && !busy && (!output || frames_taken >= frames_budget));
  }
};

namespace {

InputSamples as_samples(const ScriptedBuffer& buffer) {
  return std::visit([](const auto& v) -> InputSamples { return std::span(v.data(), v.size()); }, buffer);
}

// Both stream kinds stop the same way: ask the callback thread to end, join it (so no callback
// can still run once stop returns), then mark the stream stopped and drop what was queued.
void stop_stream(ScriptedStream::State& state, std::thread& thread) {
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.changed.notify_all();
  // The mutex is free here because run() must take it to see `stopping`. A stream not started, or
  // already stopped, has no joinable thread, so a second stop passes through. A callback must not
  // stop its own stream: a thread cannot join itself.
  if (thread.joinable()) thread.join();
  std::lock_guard lock(state.mutex);
  state.stopped = true;
  state.queue.clear();
  state.changed.notify_all();
}

class ScriptedInputStream final : public InputStream {
 public:
  ScriptedInputStream(std::shared_ptr<ScriptedStream::State> state, InputCallbacks callbacks,
                      std::optional<std::string> start_error, std::vector<ScriptedBuffer> initial,
                      std::chrono::milliseconds stop_time)
      : state_(std::move(state)),
        callbacks_(std::move(callbacks)),
        start_error_(std::move(start_error)),
        initial_(std::move(initial)),
        stop_time_(stop_time) {}

  // Joining here keeps the `this` captured by the thread valid for as long as run() uses it.
  ~ScriptedInputStream() override { stop(); }

  // A start error leaves `started` false and launches no thread. A repeated start, or one after
  // stop(), reports success without launching another.
  std::expected<void, std::string> start() override {
    if (start_error_) return std::unexpected(*start_error_);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->started || state_->stopping) return {};
      state_->started = true;
      // Pushing to the front in reverse keeps the device's order and puts its buffers ahead of
      // those pushed before the start: with A, B initial and X queued, the queue becomes B X, then
      // A B X.
      for (auto it = initial_.rbegin(); it != initial_.rend(); ++it)
        state_->queue.emplace_front(std::move(*it));
      initial_.clear();
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    // Sleeps without the mutex so that callbacks continue. The check spares a stream that was not
    // started, and spares the destructor a second delay after an explicit stop().
    if (stop_time_.count() > 0 && started_and_running()) std::this_thread::sleep_for(stop_time_);
    stop_stream(*state_, thread_);
  }

 private:
  bool started_and_running() const {
    std::lock_guard lock(state_->mutex);
    return state_->started && !state_->stopping;
  }

  void run() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->changed.wait(lock, [&] { return state_->stopping || !state_->queue.empty(); });
      // Tested before the queue is read, so a stop drops what is still waiting instead of
      // delivering it.
      if (state_->stopping) return;
      auto item = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->busy = true;
      // The callback runs unlocked: it may call push() or read the stream's counters, and either
      // would deadlock on this non-recursive mutex.
      lock.unlock();
      if (auto* buffer = std::get_if<ScriptedBuffer>(&item)) {
        if (callbacks_.on_data) callbacks_.on_data(as_samples(*buffer));
      } else if (callbacks_.on_error) {
        callbacks_.on_error(std::get<std::string>(item));
      }
      lock.lock();
      state_->busy = false;
      // Errors are not counted; a buffer counts even when no on_data is set.
      if (std::holds_alternative<ScriptedBuffer>(item)) ++state_->delivered;
      state_->changed.notify_all();
    }
  }

  std::shared_ptr<ScriptedStream::State> state_;
  InputCallbacks callbacks_;
  std::optional<std::string> start_error_;
  std::vector<ScriptedBuffer> initial_;
  std::chrono::milliseconds stop_time_;
  std::thread thread_;
};

// A buffer of `samples` values of the stream's format, each holding the sentinel.
ScriptedBuffer sentinel_buffer(SampleFormat format, std::size_t samples) {
  switch (format) {
    case SampleFormat::u16:
      return std::vector<std::uint16_t>(samples, 0x7A7A);
    case SampleFormat::f32:
      return std::vector<float>(samples, 7.0f);
    // Just i16 gets here, since openable() turns other formats away before a stream is built.
    default:
      return std::vector<std::int16_t>(samples, 0x7A7A);
  }
}

OutputSamples as_output(ScriptedBuffer& buffer) {
  return std::visit([](auto& v) -> OutputSamples { return std::span(v.data(), v.size()); }, buffer);
}

void append(ScriptedBuffer& to, const ScriptedBuffer& from) {
  std::visit(
      [&](const auto& src) {
        using V = std::decay_t<decltype(src)>;
        if (!std::holds_alternative<V>(to)) to = V{};
        auto& dst = std::get<V>(to);
        dst.insert(dst.end(), src.begin(), src.end());
      },
      from);
}

class ScriptedOutputStream final : public OutputStream {
 public:
  // A buffer size of 0 becomes 1: zero-frame buffers would leave frames_taken unchanged, and run()
  // would loop without using up its budget.
  ScriptedOutputStream(std::shared_ptr<ScriptedStream::State> state, OutputCallbacks callbacks,
                       std::optional<std::string> start_error, std::size_t buffer_frames)
      : state_(std::move(state)),
        callbacks_(std::move(callbacks)),
        start_error_(std::move(start_error)),
        buffer_frames_(buffer_frames == 0 ? 1 : buffer_frames) {}

  ~ScriptedOutputStream() override { stop(); }

  std::expected<void, std::string> start() override {
    if (start_error_) return std::unexpected(*start_error_);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->started || state_->stopping) return {};
      state_->started = true;
    }
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    // Waits until the budget is used and queued errors are out. `!started` lets a stream that has
    // no thread stop at once instead of waiting forever, and `stopping` does the same for a
    // repeated stop. The lock ends with this block because stop_stream() takes the same mutex.
    if (state_->plays_all_before_stop) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] {
        return !state_->started || state_->stopping ||
               (state_->queue.empty() && !state_->busy && state_->frames_taken >= state_->frames_budget);
      });
    }
    stop_stream(*state_, thread_);
  }

 private:
  void run() {
    const std::size_t channels = state_->config.channels == 0 ? 1 : state_->config.channels;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->changed.wait(lock, [&] {
        return state_->stopping || !state_->queue.empty() || state_->frames_taken < state_->frames_budget;
      });
      if (state_->stopping) return;
      state_->busy = true;
      // Queued errors go out before more audio is pulled. A buffer pushed to an output stream is
      // taken off and dropped, without counting as delivered.
      if (!state_->queue.empty()) {
        auto item = std::move(state_->queue.front());
        state_->queue.pop_front();
        lock.unlock();
        if (auto* error = std::get_if<std::string>(&item); error && callbacks_.on_error)
          callbacks_.on_error(*error);
        lock.lock();
      } else {
        // The last buffer may be short: a budget of 96000 with 512-frame buffers gives 187 full
        // ones (95744 frames) and one of 256. The subtraction cannot wrap, as an empty queue here
        // means budget is left.
        const std::size_t frames = std::min(buffer_frames_, state_->frames_budget - state_->frames_taken);
        lock.unlock();
        ScriptedBuffer buffer = sentinel_buffer(state_->config.format, frames * channels);
        if (callbacks_.on_data) callbacks_.on_data(as_output(buffer));
        lock.lock();
        // The samples and both counters change under one lock, so a reader woken by `changed` sees
        // them agree. Without on_data the sentinels are recorded and the budget still runs down.
        append(state_->written, buffer);
        state_->frames_taken += frames;
        ++state_->delivered;
      }
      state_->busy = false;
      state_->changed.notify_all();
    }
  }

  std::shared_ptr<ScriptedStream::State> state_;
  OutputCallbacks callbacks_;
  std::optional<std::string> start_error_;
  std::size_t buffer_frames_;
  std::thread thread_;
};

// The buffers a device generates for a stream of `config`.
std::vector<ScriptedBuffer> generated(const ScriptedDevice& d, const StreamConfig& config) {
  const std::size_t samples = d.generated_frames * (config.channels == 0 ? 1 : config.channels);
  ScriptedBuffer buffer;
  switch (config.format) {
    case SampleFormat::u16:
      buffer = std::vector<std::uint16_t>(samples, 32768 + 8192);
      break;
    case SampleFormat::f32:
      buffer = std::vector<float>(samples, 0.25f);
      break;
    default:
      buffer = std::vector<std::int16_t>(samples, 8192);
      break;
  }
  return std::vector<ScriptedBuffer>(d.generated_buffers, buffer);
}

bool openable(SampleFormat format) {
  return format == SampleFormat::i16 || format == SampleFormat::u16 || format == SampleFormat::f32;
}

}  // namespace

std::uint64_t ScriptedStream::device_id() const { return state_->device_id; }
StreamConfig ScriptedStream::config() const { return state_->config; }

bool ScriptedStream::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool ScriptedStream::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

void ScriptedStream::push(ScriptedBuffer buffer) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.emplace_back(std::move(buffer));
  }
  state_->changed.notify_all();
}

void ScriptedStream::report_error(std::string error) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.emplace_back(std::move(error));
  }
  state_->changed.notify_all();
}

bool ScriptedStream::wait_delivered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->settled(); });
}

std::size_t ScriptedStream::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

ScriptedBuffer ScriptedStream::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

ScriptedAudioHost::ScriptedAudioHost() = default;
ScriptedAudioHost::~ScriptedAudioHost() = default;

// Ids are indexes into devices_, starting at 0; no device is removed, so an id stays valid for the
// host's life.
std::uint64_t ScriptedAudioHost::add_device(ScriptedDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  return devices_.size() - 1;
}

void ScriptedAudioHost::set_default_input(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  default_input_ = id;
}

void ScriptedAudioHost::set_default_output(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  default_output_ = id;
}

void ScriptedAudioHost::fail_device_list(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(error);
}

std::vector<ScriptedStream> ScriptedAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<ScriptedStream> out;
  for (const auto& s : streams_) out.emplace_back(s);
  return out;
}

std::vector<ScriptedStream> ScriptedAudioHost::output_streams() const {
  std::lock_guard lock(mutex_);
  std::vector<ScriptedStream> out;
  for (const auto& s : output_streams_) out.emplace_back(s);
  return out;
}

// Takes no lock, so callers must hold mutex_ already and drop the pointer before releasing it:
// add_device() may reallocate devices_ and leave it dangling.
const ScriptedDevice* ScriptedAudioHost::find(std::uint64_t id) const {
  return id < devices_.size() ? &devices_[id] : nullptr;
}

std::optional<AudioDevice> ScriptedAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_input_ || !find(*default_input_)) return std::nullopt;
  return AudioDevice{*default_input_, devices_[*default_input_].name};
}

std::expected<std::vector<AudioDevice>, std::string> ScriptedAudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  if (list_error_) return std::unexpected(*list_error_);
  std::vector<AudioDevice> out;
  for (std::uint64_t id = 0; id < devices_.size(); ++id) {
    // The id stays the position in the whole device list, so a skipped device leaves a gap: of
    // three devices with the second output-only, ids 0 and 2 are listed.
    if (!devices_[id].output_only) out.push_back(AudioDevice{id, devices_[id].name});
  }
  return out;
}

std::expected<std::vector<InputConfigRange>, std::string> ScriptedAudioHost::supported_input_configs(
    const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  const ScriptedDevice* d = find(device.id);
  if (!d) return std::unexpected(std::string("device is gone"));
  if (d->configs_error) return std::unexpected(*d->configs_error);
  return d->configs;
}

std::expected<StreamConfig, std::string> ScriptedAudioHost::default_input_config(const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  const ScriptedDevice* d = find(device.id);
  if (!d) return std::unexpected(std::string("device is gone"));
  return d->default_config;
}

std::expected<std::unique_ptr<InputStream>, std::string> ScriptedAudioHost::build_input_stream(
    const AudioDevice& device, const StreamConfig& config, InputCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  const ScriptedDevice* d = find(device.id);
  if (!d) return std::unexpected(std::string("device is gone"));
  if (d->build_error) return std::unexpected(*d->build_error);
  if (!openable(config.format))
    return std::unexpected(std::string("sample format not supported by the stream"));
  auto state = std::make_shared<ScriptedStream::State>();
  state->device_id = device.id;
  state->config = config;
  // Registered after the checks, so a refused build leaves no entry in streams(), while a stream
  // whose start() later fails does appear.
  streams_.push_back(state);
  std::vector<ScriptedBuffer> buffers = d->buffers;
  for (auto& b : generated(*d, config)) buffers.push_back(std::move(b));
  return std::make_unique<ScriptedInputStream>(std::move(state), std::move(callbacks), d->start_error,
                                               std::move(buffers), d->input_stop_time);
}

std::optional<AudioDevice> ScriptedAudioHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_ || !find(*default_output_)) return std::nullopt;
  return AudioDevice{*default_output_, devices_[*default_output_].name};
}

std::expected<StreamConfig, std::string> ScriptedAudioHost::default_output_config(const AudioDevice& device) {
  std::lock_guard lock(mutex_);
  const ScriptedDevice* d = find(device.id);
  if (!d) return std::unexpected(std::string("device is gone"));
  return d->default_output_config;
}

std::expected<std::unique_ptr<OutputStream>, std::string> ScriptedAudioHost::build_output_stream(
    const AudioDevice& device, const StreamConfig& config, OutputCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  const ScriptedDevice* d = find(device.id);
  if (!d) return std::unexpected(std::string("device is gone"));
  if (d->output_build_error) return std::unexpected(*d->output_build_error);
  if (!openable(config.format))
    return std::unexpected(std::string("sample format not supported by the stream"));
  auto state = std::make_shared<ScriptedStream::State>();
  state->device_id = device.id;
  state->config = config;
  state->output = true;
  state->frames_budget = d->output_frames;
  state->plays_all_before_stop = d->output_plays_all_before_stop;
  // Gives written() the stream's element type from the outset; a default ScriptedBuffer would hold
  // an i16 vector until the first callback.
  state->written = sentinel_buffer(config.format, 0);
  output_streams_.push_back(state);
  return std::make_unique<ScriptedOutputStream>(std::move(state), std::move(callbacks), d->output_start_error,
                                                d->output_buffer_frames);
}

}  // namespace quillo::platform::fake
