// Any local program can open connections to the pages' server. Idle ones, by the hundred and with
// the descriptors running out, leave a window's bridge and a later start's --invoke answering,
// and the listeners resting rather than spinning.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include "platform/headless/page_server.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/temp_folder.hpp"
#include "support/eventually.hpp"

namespace quillo::platform::headless {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A child process that opens `count` connections to `port`, says so on `ready`, sends nothing and
// holds them until it is killed. Only system calls after the fork: the parent has threads.
pid_t flood(std::uint16_t port, int count, int ready, int hold) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  (void)!::write(ready, "r", 1);
  char byte;
  (void)!::read(hold, &byte, 1);
  ::_exit(0);
}

class PageServerFlood : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    std::filesystem::create_directories(root_ / "pages");
    std::ofstream(root_ / "pages" / "index.html") << "<p>main</p>";
    BridgeHandler handler;
    handler.window_for_page = [](std::string_view) { return std::string("main"); };
    handler.invoke = [](std::string, std::string command, json::OrderedJson,
                        std::function<void(InvokeResult)> respond) {
      respond(json::OrderedJson(command + " answered"));
    };
    handler.window_operation = [](std::string, std::string, std::function<void(InvokeResult)> respond) {
      respond(json::OrderedJson(nullptr));
    };
    auto server = PageServer::start(PageServerConfig{root_ / "pages", "", "1.0", false}, std::move(handler));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);

    auto folder = posix::single_instance_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    folder_ = *folder;
    auto instance = posix::SingleInstance::claim(folder_, [](posix::SecondStart start) {
      if (start.answer) start.answer("taken");
    });
    ASSERT_TRUE(instance.has_value() && *instance) << (instance ? "held" : instance.error());
    instance_ = std::move(*instance);
    ::getrlimit(RLIMIT_NOFILE, &saved_limit_);
  }

  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &saved_limit_);
    instance_.reset();
    server_.reset();
    TempFolderTest::TearDown();
  }

  // A window's bridge, opened as its page opens it: this run's token and the served origin.
  void open_bridge() {
    const std::string address = server_->page_address("index.html");
    const std::string token = address.substr(address.find("#quillo-token=") + 14);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->port());
    bridge_.next_layer().connect(endpoint);
    const timeval wait{20, 0};  // a generous bound on every read
    ::setsockopt(bridge_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string origin = server_->origin();
    bridge_.set_option(
        beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& request) {
          request.set(beast::http::field::origin, origin);
        }));
    bridge_.handshake("127.0.0.1:" + std::to_string(server_->port()),
                      "/__quillo/bridge?page=index.html&token=" + token);
  }

  // A command call over the bridge; its answer, or the failure's text.
  std::string call_over_bridge(int id) {
    beast::error_code ec;
    bridge_.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"kind":"invoke","command":"ping"})"),
                  ec);
    if (ec) return "write: " + ec.message();
    beast::flat_buffer answer;
    bridge_.read(answer, ec);
    if (ec) return "read: " + ec.message();
    return beast::buffers_to_string(answer.data());
  }

  // A later start handed to this instance, as --invoke hands it; its answer or the failure's text.
  std::string forward_start() {
    posix::SecondStart start;
    start.args = {"quillovoice", "--invoke", "ping"};
    start.cwd = "/";
    auto answer = posix::forward_and_wait_for_answer(folder_, start, 20s);
    return answer ? *answer : answer.error();
  }

  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> bridge_{io_};
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<posix::SingleInstance> instance_;
  std::filesystem::path folder_;
  rlimit saved_limit_{};
};

TEST_F(PageServerFlood, IdleConnectionsLeaveTheBridgeAndInvokeAnswering) {
  struct Case {
    const char* name;
    int headroom;        // descriptors the program may open beyond those it has
    int idle;            // connections the other program holds open
    bool invoke_during;  // a later start is taken while they are held
  };
  const Case cases[] = {
      {"many idle connections", 256, 500, true},
      {"no descriptor left", 6, 200, false},
  };
  open_bridge();
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = static_cast<rlim_t>(open_descriptors() + c.headroom);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const pid_t child = flood(server_->port(), c.idle, ready[1], hold[0]);
    ASSERT_GT(child, 0);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    // The listeners rest while the connections wait: the process's own time over a second,
    // against the second a listener retrying at once would take.
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double spent = cpu_seconds() - before;
    std::printf("[ flood    ] %s: %.3f s of CPU in 1 s\n", c.name, spent);
    EXPECT_LT(spent, 0.3);

    ++id;
    EXPECT_EQ(call_over_bridge(id),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":"ping answered"})");
    if (c.invoke_during) {
      EXPECT_EQ(forward_start(), "taken");
    }

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_limit_);
    // Once they are gone, everything answers again.
    EXPECT_TRUE(test::eventually([&] { return forward_start() == "taken"; }, 60s));
    ++id;
    EXPECT_EQ(call_over_bridge(id),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":"ping answered"})");
  }
}

// A connection that sends no complete request is closed after a few seconds.
TEST_F(PageServerFlood, AConnectionThatSaysNothingIsClosed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::write(fd, "GET / HTTP/1.1\r\n", 16), 16);  // and never the rest
  pollfd closed{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 60'000), 1) << "still open after a minute";
  char buffer[64];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);
  ::close(fd);
}

}  // namespace
}  // namespace quillo::platform::headless
