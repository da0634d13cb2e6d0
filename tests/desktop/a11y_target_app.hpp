/*
 * Starts a helper program with pipes on its standard input and output, blocks in the constructor
 * until it has printed one line, and ends it in the destructor. Callers check ready() first,
 * because a failed pipe or spawn throws nothing and only leaves it false. Closing the input asks
 * the child to exit, and a kill follows if it stays.
 */
#pragma once
// One a11y_target process for the accessibility tests and the context capture benchmark: it runs
// until its standard input closes (when this object goes), and its first line says it is ready.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

extern char** environ;

namespace quillo::test {

class A11yTargetApp {
 public:
  A11yTargetApp(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must drop its copy of the write end; while it held one, closing ours would never
    // give it the end of its input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
      // Zero marks that there is no child, so the destructor neither signals nor waits.
      pid_ = 0;
      return;
    }
    std::string line;
    char c = 0;
    while (read(output_, &c, 1) == 1 && c != '\n') line += c;
    ready_ = line.rfind("ready", 0) == 0;
  }
  // A child left stopped cannot notice that its input has closed, so it is continued before the
  // wait.
  ~A11yTargetApp() {
    ::close(input_);
    ::close(output_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    int status = 0;
    // waitpid gives 0 only while the child still runs; its pid or an error both end the wait.
    const auto ended = [&] { return waitpid(pid_, &status, WNOHANG) != 0; };
    if (!quillo::test::eventually(ended, std::chrono::seconds(5), std::chrono::milliseconds(100))) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  A11yTargetApp(const A11yTargetApp&) = delete;
  A11yTargetApp& operator=(const A11yTargetApp&) = delete;

  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The process stops answering anyone (and goes on again).
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  bool ready_ = false;
};

}  // namespace quillo::test
