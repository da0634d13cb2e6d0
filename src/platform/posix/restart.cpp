#include "platform/posix/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "platform/posix/own_environment.hpp"
#include "platform/posix/single_instance.hpp"

namespace quillo::platform::posix {

std::filesystem::path own_program_path() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  // The link names a file that was replaced or removed with this suffix.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::string exec_own_program(const std::function<void()>& before_exec) {
  const std::filesystem::path program = own_program_path();
  if (program.empty()) return "the program's own file cannot be found";
  struct stat file {};
  if (::stat(program.c_str(), &file) != 0)
    return fmt::format("{} cannot be read: {}", program.string(), std::strerror(errno));
  if (!S_ISREG(file.st_mode) || (file.st_mode & 0111) == 0)
    return fmt::format("{} is not a program file", program.string());

  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment the program was given: the variables it set for itself it sets anew.
  std::vector<std::string> environment = inherited_environment();
  std::vector<char*> envp;
  for (std::string& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);

  if (before_exec) before_exec();
  std::fflush(stdout);
  std::fflush(stderr);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: mark the open ones one by one.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      const std::string name = entry.path().filename().string();
      (void)std::from_chars(name.data(), name.data() + name.size(), fd);
      if (fd < 3) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // The new start blocks its quit signals itself; it begins with none blocked, as any start does.
  sigset_t none, kept;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &kept);
  ::execve(program.c_str(), argv.data(), envp.data());
  const int failed = errno;
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return fmt::format("{} cannot be started: {}", program.string(), std::strerror(failed));
}

}  // namespace quillo::platform::posix
