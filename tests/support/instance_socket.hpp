#pragma once
// A plain connection to the running instance's socket in `folder`, as any program of the user can
// open one (and then send nothing). Test folders' paths are too long for a socket address: the
// socket is reached through a descriptor of the folder. -1 when it cannot connect.
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillo::test {

inline int connect_to_instance(const std::filesystem::path& folder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/instance.sock", dir);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::close(dir);
  if (connected == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace quillo::test
