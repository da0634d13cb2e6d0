#include "platform/posix/single_instance.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include "json/json.hpp"
#include "json/read_options.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"

namespace quillo::platform::posix {
namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// The address of the socket in `folder`. A socket path has room for 107 bytes; a longer one is
// reached through the folder's descriptor (/proc/self/fd/N/...), which `folder_fd` then holds
// until the caller has bound or connected.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& folder, int& folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = (folder / "instance.sock").string();
  if (text.size() >= sizeof(address.sun_path)) {
    folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
      return std::unexpected(fmt::format("cannot open {}: {}", folder.string(), errno_text()));
    text = fmt::format("/proc/self/fd/{}/instance.sock", folder_fd);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

struct FolderFd {
  int fd = -1;
  ~FolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool read_exact(int fd, char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr char ack_byte = 0x06;

std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string framed{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  framed.append(payload);
  return framed;
}

// The open connection of a start the running instance took: one answer, then closed.
class AnswerConnection {
 public:
  explicit AnswerConnection(int fd) : fd_(fd) {}
  ~AnswerConnection() { close(); }
  AnswerConnection(const AnswerConnection&) = delete;
  AnswerConnection& operator=(const AnswerConnection&) = delete;

  void send(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    (void)write_all(fd_, frame(text.substr(0, max_start_message)));
    close();
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::mutex mutex_;
  int fd_;
};

// Reads one framed text of at most max_start_message bytes.
std::optional<std::string> read_framed(int fd, std::chrono::steady_clock::time_point deadline) {
  unsigned char header[4];
  if (!read_exact(fd, reinterpret_cast<char*>(header), sizeof(header), deadline)) return std::nullopt;
  const std::size_t size = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                           std::size_t{header[2]} << 8 | std::size_t{header[3]};
  if (size > max_start_message) return std::nullopt;
  std::string payload(size, '\0');
  if (!read_exact(fd, payload.data(), size, deadline)) return std::nullopt;
  return payload;
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  json::OrderedJson message = json::OrderedJson::object();
  message["args"] = start.args;
  message["cwd"] = start.cwd.string();
  return json::dump_compact(message);
}

std::expected<SecondStart, std::string> decode_second_start(std::string_view payload) {
  auto value = json::parse_strict(payload, json::message_options);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("not an object"));
  auto args = value->find("args");
  auto cwd = value->find("cwd");
  if (args == value->end() || !args->is_array()) return std::unexpected(std::string("no args list"));
  if (cwd == value->end() || !cwd->is_string()) return std::unexpected(std::string("no cwd"));
  SecondStart start;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::unexpected(std::string("an argument is not a string"));
    start.args.push_back(arg.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  return start;
}

std::expected<fs::path, std::string> single_instance_dir() { return runtime_dir(); }

struct SingleInstance::State {
  // How long the accept loop rests after it could not accept (no descriptor left, no memory).
  static constexpr int accept_pause_ms = 100;
  // Connections read at once, each on a thread of its own with its own deadline: a start that is
  // slow to send (or a program that connects and sends nothing) never holds the others. Past the
  // cap the next ones wait in the socket's queue until one of these ends.
  static constexpr std::size_t max_connections = 16;

  int lock_fd = -1;
  int listen_fd = -1;
  int spare_fd = -1;  // given up to accept and close one start when no descriptor is left
  int wake[2] = {-1, -1};
  fs::path socket_path;
  Handler handler;
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable slot_freed;
  std::set<int> reading;    // the connections being read; shut down when the instance ends
  std::size_t serving = 0;  // places taken: the connections being read and the one being accepted
  bool stopping = false;
  std::weak_ptr<State> self;  // kept by the threads that read connections

  // Takes one start from `client`; true when the connection was handed to the start's answer,
  // which then owns (and closes) it.
  bool serve(int client) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      log::warn(log::target::lib, "Single instance: message from another user dropped");
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + forward_ack_timeout;
    unsigned char header[4];
    if (!read_exact(client, reinterpret_cast<char*>(header), sizeof(header), deadline)) {
      log::warn(log::target::lib, "Single instance: malformed message dropped: cut short");
      return false;
    }
    const std::size_t size = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                             std::size_t{header[2]} << 8 | std::size_t{header[3]};
    if (size > max_start_message) {
      log::warn(log::target::lib, "Single instance: malformed message dropped: {} bytes", size);
      return false;
    }
    std::string payload(size, '\0');
    if (!read_exact(client, payload.data(), size, deadline)) {
      log::warn(log::target::lib, "Single instance: malformed message dropped: cut short");
      return false;
    }
    auto start = decode_second_start(payload);
    if (!start) {
      log::warn(log::target::lib, "Single instance: malformed message dropped: {}", start.error());
      return false;
    }
    {
      // Out of the set before the answer owns it: its number may be reused once it is closed.
      std::lock_guard lock(mutex);
      reading.erase(client);
    }
    (void)write_all(client, std::string_view(&ack_byte, 1));
    auto connection = std::make_shared<AnswerConnection>(client);
    start->answer = [connection](std::string_view text) { connection->send(text); };
    handler(std::move(*start));
    return true;
  }

  // Reads `client` on a thread of its own, which gives its place back when done; false when no
  // thread can be had.
  bool serve_apart(int client) {
    {
      std::lock_guard lock(mutex);
      reading.insert(client);
      if (stopping) ::shutdown(client, SHUT_RDWR);  // stop() has woken the others already
    }
    try {
      std::thread([kept = self.lock(), client] {
        if (!kept->serve(client)) {
          std::lock_guard lock(kept->mutex);
          kept->reading.erase(client);
          ::close(client);
        }
        kept->give_back_slot();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex);
      reading.erase(client);
      return false;
    }
  }

  // Waits until fewer than max_connections are being served and takes a place; false once the
  // instance ends.
  bool take_slot() {
    std::unique_lock lock(mutex);
    slot_freed.wait(lock, [&] { return stopping || serving < max_connections; });
    if (stopping) return false;
    ++serving;
    return true;
  }

  void give_back_slot() {
    std::lock_guard lock(mutex);
    --serving;
    slot_freed.notify_all();
  }

  static constexpr int ended = -1;
  static constexpr int none_taken = -2;

  void accept_loop() {
    while (take_slot()) {
      const int client = accept_next();
      if (client >= 0 && serve_apart(client)) continue;
      if (client >= 0) ::close(client);
      give_back_slot();
      if (client == ended) return;
    }
  }

  // The next connection; `ended` once the instance ends, `none_taken` when none could be taken.
  int accept_next() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return ended;
      }
      if (fds[1].revents != 0) return ended;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) return client;
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors the start stays queued and poll wakes at once: shed it with the
      // spare descriptor, then rest instead of spinning.
      if (err == EMFILE || err == ENFILE) shed_one();
      pollfd wake_only{wake[0], POLLIN, 0};
      return ::poll(&wake_only, 1, accept_pause_ms) > 0 ? ended : none_taken;
    }
  }

  // Ends the accept loop, wakes every connection still being read and waits until their threads
  // are done with this state.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (int fd : reading) ::shutdown(fd, SHUT_RDWR);
    }
    slot_freed.notify_all();
    if (wake[1] >= 0) (void)::write(wake[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    std::unique_lock lock(mutex);
    slot_freed.wait(lock, [&] { return serving == 0; });
  }

  void shed_one() {
    if (spare_fd < 0) return;
    ::close(spare_fd);
    const int taken = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (taken >= 0) ::close(taken);
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
};

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const fs::path& folder,
                                                                                  Handler on_second_start) {
  auto state = std::make_shared<State>();
  state->self = state;
  state->handler = std::move(on_second_start);
  state->socket_path = folder / "instance.sock";
  FolderFd folder_fd;
  auto address = socket_address(folder, folder_fd.fd);
  if (!address) return std::unexpected(address.error());

  const fs::path lock_path = folder / "instance.lock";
  state->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->lock_fd < 0)
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
  if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(state->lock_fd);
    state->lock_fd = -1;
    if (err == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)));
  }
  // The lock is ours, so a socket left there belongs to an instance that died.
  ::unlink(state->socket_path.c_str());
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0 ||
      ::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(state->listen_fd, 8) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0) {
    const std::string reason = errno_text();
    if (state->listen_fd >= 0) ::close(state->listen_fd);
    ::close(state->lock_fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", state->socket_path.string(), reason));
  }
  state->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

SingleInstance::~SingleInstance() {
  if (!state_) return;
  state_->stop();
  ::unlink(state_->socket_path.c_str());
  for (int fd : {state_->listen_fd, state_->wake[0], state_->wake[1], state_->lock_fd, state_->spare_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

// Connects, sends `start` and waits for the acknowledgement; the open connection on success.
// `not_running` tells a socket nobody listens on (no instance runs) from other failures.
std::expected<int, std::string> hand_over(const fs::path& folder, const SecondStart& start,
                                          std::chrono::steady_clock::time_point deadline, bool& not_running) {
  FolderFd folder_fd;
  auto address = socket_address(folder, folder_fd.fd);
  if (!address) return std::unexpected(address.error());
  const std::string payload = encode_second_start(start);
  if (payload.size() > max_start_message) return std::unexpected(std::string("the arguments are too long"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text());
  std::expected<int, std::string> result = fd;
  char ack = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    not_running = errno == ENOENT || errno == ECONNREFUSED;
    result = std::unexpected(fmt::format("cannot reach the running instance: {}", errno_text()));
  } else if (!write_all(fd, frame(payload))) {
    result = std::unexpected(fmt::format("cannot send to the running instance: {}", errno_text()));
  } else if (!read_exact(fd, &ack, 1, deadline) || ack != ack_byte) {
    result = std::unexpected(std::string("the running instance did not answer"));
  }
  if (!result) ::close(fd);
  return result;
}

}  // namespace

std::expected<void, std::string> forward_to_running_instance(const fs::path& folder, const SecondStart& start,
                                                             std::chrono::milliseconds timeout) {
  bool not_running = false;
  auto fd = hand_over(folder, start, std::chrono::steady_clock::now() + timeout, not_running);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

std::expected<std::string, std::string> forward_and_wait_for_answer(
    const fs::path& folder, const SecondStart& start, std::chrono::milliseconds answer_timeout) {
  bool not_running = false;
  auto fd = hand_over(folder, start, std::chrono::steady_clock::now() + forward_ack_timeout, not_running);
  if (!fd) return std::unexpected(not_running ? std::string(not_running_error) : fd.error());
  auto answer = read_framed(*fd, std::chrono::steady_clock::now() + answer_timeout);
  ::close(*fd);
  if (!answer) return std::unexpected(std::string("the running instance gave no answer"));
  return *answer;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

}  // namespace quillo::platform::posix
