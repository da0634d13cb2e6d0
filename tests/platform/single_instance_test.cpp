/*
 * Checks that one program instance holds a lock in a folder and that later starts hand their
 * arguments to it over a socket there. claim() gives a pointer to the first caller and null to the
 * next; forwarding functions then send a SecondStart, with or without waiting for an answer. The
 * fixture collects received starts under a mutex and lets the test wait for them. Other tests
 * write raw bytes to the socket or leave connections idle, to show that the running instance goes
 * on serving.
 */
#include "platform/posix/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "platform/temp_folder.hpp"
#include "support/instance_socket.hpp"

namespace quillo::platform::posix {
namespace {

using namespace std::chrono_literals;

// The handler captures the fixture, so an instance must be gone before the fixture is. Each test
// keeps its instance in a local variable, which is destroyed when the test body ends.
class SingleInstanceTest : public test::TempFolderTest {
 protected:
  SingleInstance::Handler record() {
    return [this](SecondStart start) {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::move(start));
      changed_.notify_all();
    };
  }
  // Returns false if fewer than count starts have arrived after ten seconds. The predicate is
  // checked under the lock, so a start recorded before the wait began is counted too.
  bool wait_for_starts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return starts_.size() >= count; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondStart> starts_;
};

TEST_F(SingleInstanceTest, TheFirstHoldsTheLockAndLaterStartsReachIt) {
  const auto folder = single_instance_dir().value();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder must be open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto first = SingleInstance::claim(folder, record());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_NE(*first, nullptr);
  // A held lock is not an error: the call succeeds with a null pointer, which tells the caller to
  // forward its start instead.
  auto second = SingleInstance::claim(folder, record());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr) << "the lock is held";

  const SecondStart start{{"/usr/bin/quillovoice", "quillovoice://auth/callback?code=c&state=s", "é \"x\""},
                          "/tmp/w"};
  ASSERT_TRUE(forward_to_running_instance(folder, start).has_value());
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_EQ(starts_[0].args, start.args);
  EXPECT_EQ(starts_[0].cwd, start.cwd);

  // Once it has gone, the next start is the first again.
  first->reset();
  EXPECT_FALSE(forward_to_running_instance(folder, start, 200ms).has_value());
  auto third = SingleInstance::claim(folder, record());
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, nullptr);
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndMalformedMessagesAreDropped) {
  const auto folder = single_instance_dir().value();
  { std::ofstream(folder / "instance.sock") << "left by a dead instance"; }
  // An ordinary file now lies at the socket's path. Binding a Unix socket to a path that exists
  // fails, so the claim has to remove the leftover first.
  auto first = SingleInstance::claim(folder, record());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_NE(*first, nullptr);

  log::Capture capture;
  const auto send_raw = [&](const std::string& bytes) {
    const int fd = test::connect_to_instance(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    char ack = 0;
    // A result of 0 means the connection was closed, and -1 a read error; either way no
    // acknowledgement byte came.
    EXPECT_LE(::read(fd, &ack, 1), 0) << "no acknowledgement for a malformed message";
    ::close(fd);
  };
  // A message is a four-byte length, highest byte first, followed by JSON. Here 5 bytes are
  // announced and sent, but they form an array where an object is wanted. The explicit size 4
  // keeps the zero bytes, at which a plain C string would end.
  send_raw(std::string("\0\0\0\x05", 4) + "[1,2]");
  // Announces 0x7f000000 bytes, about two thousand million, and sends none of them: the length
  // alone must get the message dropped.
  send_raw(std::string("\x7f\0\0\0", 4));
  // Well-formed JSON of the announced length, yet with neither "args" nor "cwd".
  send_raw(std::string("\0\0\0\x02", 4) + "{}");
  EXPECT_EQ(capture.count_containing("Single instance: malformed message dropped"), 3u);
  EXPECT_TRUE(starts_.empty());

  ASSERT_TRUE(forward_to_running_instance(folder, {{"p"}, "/"}).has_value());
  EXPECT_TRUE(wait_for_starts(1));
}

TEST_F(SingleInstanceTest, ALaterStartWaitsForTheAnswerOfTheRunningInstance) {
  const auto folder = single_instance_dir().value();
  const SecondStart start{{"p", "--invoke", "x"}, "/"};
  EXPECT_EQ(forward_and_wait_for_answer(folder, start, 1s).error(), not_running_error);

  // The first start has three arguments and is answered; the one with a single argument returns
  // early, and its caller must be told that no answer came rather than wait forever. The answer is
  // captured by value because the received start is gone once the handler returns.
  auto first = SingleInstance::claim(folder, [](SecondStart received) {
    // An answer given later, from another thread, as a command's responder gives it; a start
    // without "--invoke" is dropped unanswered.
    if (received.args.size() < 2) return;
    std::thread([answer = received.answer] { answer("{\"done\":true}"); }).detach();
  });
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  EXPECT_EQ(forward_and_wait_for_answer(folder, start, 5s).value(), R"({"done":true})");
  const auto unanswered = forward_and_wait_for_answer(folder, {{"p"}, "/"}, 5s);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error(), "the running instance gave no answer");
  // A start that only hands over is acknowledged as before.
  EXPECT_TRUE(forward_to_running_instance(folder, {{"p"}, "/"}).has_value());
}

// Connections that send nothing (any program of the user may open them) hold up no later start:
// each is read on its own, so the start is acknowledged and answered within its usual bound.
TEST_F(SingleInstanceTest, IdleConnectionsHoldUpNoLaterStart) {
  const auto folder = single_instance_dir().value();
  auto first = SingleInstance::claim(folder, [](SecondStart received) {
    // A start that only hands over may carry no way to answer, so this is tested before the call.
    if (received.answer) received.answer("{\"done\":true}");
  });
  ASSERT_TRUE(first.has_value() && *first != nullptr);
  const int idle[] = {test::connect_to_instance(folder), test::connect_to_instance(folder)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);
  const auto answer = forward_and_wait_for_answer(folder, {{"p", "--invoke", "x"}, "/"}, 5s);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, R"({"done":true})");
  const auto handed = forward_to_running_instance(folder, {{"p", "quillovoice://auth/callback?code=c"}, "/"});
  EXPECT_TRUE(handed.has_value()) << handed.error();
  // The idle connections are still open at this point, so shutting the instance down must not wait
  // for their other ends to close.
  first->reset();
  for (int fd : idle) ::close(fd);
}

TEST(SecondStartMessage, RoundTripsAndRefusesOtherShapes) {
  const SecondStart start{{"a", "b c"}, "/w"};
  EXPECT_EQ(encode_second_start(start), R"({"args":["a","b c"],"cwd":"/w"})");
  auto back = decode_second_start(encode_second_start(start)).value();
  EXPECT_EQ(back.args, start.args);
  // Refused are empty text, a bare array, an argument that is not a string, and messages that lack
  // "cwd" or "args".
  for (const char* bad : {"", "[]", R"({"args":[1],"cwd":"/"})", R"({"args":[]})", R"({"cwd":"/"})"}) {
    EXPECT_FALSE(decode_second_start(bad).has_value()) << bad;
  }
}

TEST(OwnArguments, StartWithTheProgram) {
  const auto args = own_arguments();
  ASSERT_FALSE(args.empty());
  // Ties the test to the name of its own executable, which must contain "test_platform".
  EXPECT_NE(args[0].find("test_platform"), std::string::npos);
}

}  // namespace
}  // namespace quillo::platform::posix
