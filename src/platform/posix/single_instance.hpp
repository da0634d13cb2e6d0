#pragma once
// One running instance per user: the first start holds a lock file and listens on a Unix socket
// in a private per-user folder; a later start hands its arguments and working folder to it as one
// length-framed JSON message and ends.
//
// Message: a 4-byte big-endian length, then {"args":[...],"cwd":"..."} (at most 64 KiB); the
// running instance answers one byte once it has taken the message. It accepts messages only from
// a peer of the same user. The connection stays open after that byte: the running instance may
// answer the start once more, with a framed text (how a forwarded command tells its outcome).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::platform::posix {

inline constexpr std::size_t max_start_message = 64 * 1024;
inline constexpr std::chrono::milliseconds forward_ack_timeout{2000};

// Answers a later start once, with a text it waits for; dropping every copy without answering
// closes the connection, which the later start reads as "no answer".
using SecondStartAnswer = std::function<void(std::string_view)>;

struct SecondStart {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  // Set by the running instance for the start it received; not part of the message.
  SecondStartAnswer answer;
};

std::string encode_second_start(const SecondStart& start);
std::expected<SecondStart, std::string> decode_second_start(std::string_view payload);

// The folder of the lock and the socket: $XDG_RUNTIME_DIR/<identifier>/ (mode 0700), else the
// program's private temporary folder.
std::expected<std::filesystem::path, std::string> single_instance_dir();

class SingleInstance {
 public:
  using Handler = std::function<void(SecondStart)>;

  // Whether this start got the lock. When another instance holds it, claim() answers nullptr.
  // Otherwise the socket is (re)made (a dead instance's socket is replaced) and a thread accepts
  // later starts, calling `on_second_start` for each well-formed message of the same user. Each
  // connection is read on a thread of its own within forward_ack_timeout of its acceptance, up to
  // 16 at once (further ones wait to be accepted), so one that is slow or sends nothing never
  // holds the others up. `on_second_start` is called on those threads, one call per start.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
      const std::filesystem::path& folder, Handler on_second_start);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct State;

 private:
  explicit SingleInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Sends `start` to the instance that holds the lock in `folder` and waits up to `timeout` for its
// acknowledgement.
std::expected<void, std::string> forward_to_running_instance(
    const std::filesystem::path& folder, const SecondStart& start,
    std::chrono::milliseconds timeout = forward_ack_timeout);

// As forward_to_running_instance, then waits up to `answer_timeout` for the running instance's
// answer to this start. An error names why there is none: no instance runs ("not running"), it did
// not take the start, or it gave no answer in time.
inline constexpr std::string_view not_running_error = "not running";
std::expected<std::string, std::string> forward_and_wait_for_answer(const std::filesystem::path& folder,
                                                                    const SecondStart& start,
                                                                    std::chrono::milliseconds answer_timeout);

// This process's own arguments (program path first), from /proc/self/cmdline.
std::vector<std::string> own_arguments();

}  // namespace quillo::platform::posix
