/*
 * Starts child processes with posix_spawn, either to collect their output and exit code or to
 * leave them running. Both paths check the request, build the three standard descriptors and
 * spawn; then run feeds and drains the child in a poll loop, while spawn_detached leaves only the
 * reaping to a background thread. Descriptors belong to Fd objects, so an early error return
 * closes what was opened. The child's ends must be closed here before collecting, since an output
 * pipe reports end of file only when no writer is left.
 */
#include "platform/posix/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/own_environment.hpp"

namespace quillo::platform {
namespace posix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sole owner of a descriptor: a move leaves -1 behind, so one number is not closed twice. An empty
// Fd tests false, which the poll loop takes as "this stream is finished".
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// C strings end at the first NUL, so an argument with one inside would reach the child cut short.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::expected<void, std::string> check_request(const ProcessRequest& request) {
  if (request.program.empty()) return std::unexpected("no program given");
  if (has_nul(request.program)) return std::unexpected("program name holds a NUL character");
  for (const auto& arg : request.args) {
    if (has_nul(arg)) return std::unexpected("argument holds a NUL character");
  }
  for (const auto& [name, value] : request.environment) {
    // A '=' in the name would move the split: name "A=B" with value "c" gives "A=B=c", which a
    // child reads as A with the value "B=c".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return std::unexpected("invalid environment variable name: '" + name + "'");
    }
    if (has_nul(value)) return std::unexpected("environment variable " + name + " holds a NUL character");
  }
  return {};
}

// This program's environment (less its own variables) with the request's variables set on top.
std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::string> out;
  for (const std::string& inherited : inherited_environment()) {
    const std::string_view item(inherited);
    const std::string_view name = item.substr(0, item.find('='));
    // Inherited entries that the request sets again are dropped, as with two entries of one name
    // it would depend on the child which one counts.
    bool replaced = false;
    for (const auto& [set_name, value] : request.environment) {
      if (set_name == name) replaced = true;
    }
    if (!replaced) out.emplace_back(item);
  }
  for (const auto& [name, value] : request.environment) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into `items`, which must stay alive and unchanged while they are used. The
// null pointer at the end terminates an argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

struct ChildStdio {
  Fd stdin_child;  // the child's standard input (the null device or one end of a socket pair)
  Fd stdin_ours;   // our end of the input socket, when there is text to write
  Fd stdout_child, stdout_ours;
  Fd stderr_child, stderr_ours;
};

std::expected<Fd, std::string> open_null(int flags) {
  // Close-on-exec keeps this descriptor itself out of children; the copies that the dup2 actions
  // in spawn make at 0, 1 and 2 do not carry the flag.
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot open /dev/null", errno));
  return Fd(fd);
}

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot create pipe", errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Standard input text goes through a socket so that a child that closes its input early makes
// our write fail with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in this program.
std::expected<ChildStdio, std::string> make_stdio(const ProcessRequest& request, bool capture) {
  ChildStdio io;
  if (request.stdin_text) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return std::unexpected(errno_text("cannot create input socket", errno));
    }
    // Our end is non-blocking so that a child slow to read its input cannot hold up the loop that
    // also drains its outputs; otherwise both sides could wait for each other.
    io.stdin_ours = Fd(fds[0]);
    io.stdin_child = Fd(fds[1]);
    ::shutdown(io.stdin_child.get(), SHUT_WR);
    ::fcntl(io.stdin_ours.get(), F_SETFL, ::fcntl(io.stdin_ours.get(), F_GETFL) | O_NONBLOCK);
  } else {
    auto null = open_null(O_RDONLY);
    if (!null) return std::unexpected(null.error());
    io.stdin_child = std::move(*null);
  }
  // With capture, the read end of each pipe is ours and the write end the child's. Without it our
  // ends stay empty and the output is discarded.
  for (auto pair :
       {std::pair{&io.stdout_ours, &io.stdout_child}, std::pair{&io.stderr_ours, &io.stderr_child}}) {
    if (capture) {
      auto fds = make_pipe();
      if (!fds) return std::unexpected(fds.error());
      *pair.first = std::move(fds->first);
      *pair.second = std::move(fds->second);
    } else {
      auto null = open_null(O_WRONLY);
      if (!null) return std::unexpected(null.error());
      *pair.second = std::move(*null);
    }
  }
  return io;
}

// Ties the init and destroy calls to a scope, so that each return path releases both objects; a
// copy would destroy them twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts the child in a new process group with default signal handling.
std::expected<pid_t, std::string> spawn(const ProcessRequest& request, const ChildStdio& io) {
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions_, io.stdin_child.get(), 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, io.stdout_child.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, io.stderr_child.get(), 2);
  // The change happens in the child, so this program's own directory stays as it is.
  if (request.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, request.working_dir->c_str());
  }
  // Ignored signals and the blocked mask survive an exec, so without both resets the child would
  // start with this program's settings, for example with SIGPIPE ignored.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setflags(&setup.attr_,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arg_items;
  arg_items.push_back(request.program);
  arg_items.insert(arg_items.end(), request.args.begin(), request.args.end());
  auto argv = pointers(arg_items);
  auto env_items = child_environment(request);
  auto envp = pointers(env_items);

  pid_t pid = 0;
  // A bare name such as "ls" is searched for in PATH; "./tool" is used as a path.
  const bool search = request.program.find('/') == std::string::npos;
  const int error = search ? ::posix_spawnp(&pid, request.program.c_str(), &setup.actions_, &setup.attr_,
                                            argv.data(), envp.data())
                           : ::posix_spawn(&pid, request.program.c_str(), &setup.actions_, &setup.attr_,
                                           argv.data(), envp.data());
  // The spawn functions return the error number and do not report it through errno.
  if (error != 0) return std::unexpected(errno_text("cannot start " + request.program, error));
  return pid;
}

// A child that exits with 3 gives 3; one ended by a signal gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The negative number addresses the whole group, whose id is the child's pid because spawn sets
// the group to 0.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A descriptor that polls readable when the child ends; invalid where the kernel lacks it.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  // An empty Fd makes collect fall back to waitpid between short polls.
  return Fd();
}

class PosixProcesses final : public Processes {
 public:
  std::expected<ProcessResult, std::string> run(const ProcessRequest& request) override {
    if (auto ok = check_request(request); !ok) return std::unexpected(ok.error());
    auto io = make_stdio(request, true);
    if (!io) return std::unexpected(io.error());
    auto pid = spawn(request, *io);
    if (!pid) return std::unexpected(pid.error());
    // For the input this matters too: send fails with EPIPE only once no copy of the child's end
    // is open.
    io->stdin_child.reset();
    io->stdout_child.reset();
    io->stderr_child.reset();
    return collect(*pid, std::move(*io), request);
  }

  std::expected<void, std::string> spawn_detached(const ProcessRequest& request) override {
    if (auto ok = check_request(request); !ok) return std::unexpected(ok.error());
    // Nothing stays behind to feed a detached child, so the input text is dropped and make_stdio
    // picks the null device.
    ProcessRequest plain = request;
    plain.stdin_text.reset();
    auto io = make_stdio(plain, false);
    if (!io) return std::unexpected(io.error());
    auto pid = spawn(plain, *io);
    if (!pid) return std::unexpected(pid.error());
    // Reaped in the background so that no zombie stays behind.
    std::thread([child = *pid] { wait_for(child); }).detach();
    return {};
  }

 private:
  // Reads both outputs, writes the input text and waits for the child's end, until the deadline.
  static ProcessResult collect(pid_t pid, ChildStdio io, const ProcessRequest& request) {
    ProcessResult result;
    std::optional<SteadyClock::time_point> deadline;
    if (request.timeout) deadline = SteadyClock::now() + *request.timeout;
    const std::string input = request.stdin_text.value_or("");
    std::size_t written = 0;
    // With empty text there is nothing to send, and closing at once gives the child its end of
    // file.
    if (io.stdin_ours && input.empty()) io.stdin_ours.reset();
    Fd pidfd = open_pidfd(pid);
    bool exited = false;
    int status = 0;

    // Ends only when both outputs are closed and the child is reaped, in whichever order, so
    // output still in a pipe after the exit is read. A descendant that holds a pipe open keeps the
    // loop going until the deadline, if there is one.
    while (io.stdout_ours || io.stderr_ours || !exited) {
      if (!exited && !pidfd) {
        // Without a process descriptor the child's end is checked between short polls.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) exited = true;
      }
      // Rebuilt in each round because the streams close one by one; slots[i] tells what fds[i]
      // belongs to.
      std::vector<pollfd> fds;
      enum Slot { out, err, in, child };
      std::vector<Slot> slots;
      if (io.stdout_ours) fds.push_back({io.stdout_ours.get(), POLLIN, 0}), slots.push_back(out);
      if (io.stderr_ours) fds.push_back({io.stderr_ours.get(), POLLIN, 0}), slots.push_back(err);
      if (io.stdin_ours) fds.push_back({io.stdin_ours.get(), POLLOUT, 0}), slots.push_back(in);
      if (!exited && pidfd) fds.push_back({pidfd.get(), POLLIN, 0}), slots.push_back(child);
      // Happens when the waitpid above has just reaped the child and the streams are closed; poll
      // would have nothing to wake it.
      if (fds.empty() && exited) break;

      int wait_ms = -1;
      if (deadline) {
        // Rounded up, so 0.4 ms left becomes a wait of 1 ms and not a time-out or a busy loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) {
          kill_group(pid);
          // The killed child still has to be reaped, unless that was done earlier. Output read so
          // far stays in the result.
          if (!exited) wait_for(pid);
          result.timed_out = true;
          result.exit_code = -1;
          return result;
        }
        // The cap of 2^30 ms, about 12 days, keeps the value within int; a longer time is waited
        // out in several rounds.
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
      // Here the child's end does not wake poll, so the wait is at most 10 ms: -1 and 500 become
      // 10, 4 stays 4.
      if (!exited && !pidfd) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
      const int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;

      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event counts, not just the requested one: poll also reports a hang-up or an error,
        // and the read or send below then finds out which.
        if (fds[i].revents == 0) continue;
        switch (slots[i]) {
          case out:
          case err: {
            Fd& fd = slots[i] == out ? io.stdout_ours : io.stderr_ours;
            std::string& text = slots[i] == out ? result.stdout_text : result.stderr_text;
            char buffer[16384];
            // One read takes at most 16384 bytes; poll reports the rest again in the next round.
            // Zero bytes mean end of file.
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
              text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
              fd.reset();
            }
            break;
          }
          case in: {
            const ssize_t n = ::send(io.stdin_ours.get(), input.data() + written, input.size() - written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            // A send may take only part: if 60000 of 100000 bytes fit, the next one starts at
            // 60000.
            if (n > 0) written += static_cast<std::size_t>(n);
            // Closing our end tells the child that the input is complete. If the child closed its
            // input early, the rest is dropped and its output is still collected.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written >= input.size())
              io.stdin_ours.reset();
            break;
          }
          case child:
            // The descriptor polls readable only after the child ended, so this wait does not
            // block the loop.
            status = wait_for(pid);
            exited = true;
            break;
        }
      }
    }
    // The child is unreaped here only if poll itself failed.
    if (!exited) status = wait_for(pid);
    result.exit_code = exit_code_of(status);
    return result;
  }
};

}  // namespace

std::shared_ptr<Processes> make_process_runner() { return std::make_shared<PosixProcesses>(); }

}  // namespace posix

std::shared_ptr<Processes> make_system_processes() { return posix::make_process_runner(); }

}  // namespace quillo::platform
