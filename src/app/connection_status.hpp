#pragma once
// Whether the web service answered the last reachability check (AppState::api_connected), with
// one owner: the reachability poll (app/reachability.cpp) is the writer; the connection-status
// command reads it. False until the first check answers.
#include <atomic>

namespace quillo::app {

class ConnectionStatus {
 public:
  ConnectionStatus() = default;
  ConnectionStatus(const ConnectionStatus&) = delete;
  ConnectionStatus& operator=(const ConnectionStatus&) = delete;

  bool connected() const { return connected_.load(); }
  // Keeps a check's answer and answers whether it differs from the one before.
  bool record(bool reachable) { return connected_.exchange(reachable) != reachable; }

 private:
  std::atomic<bool> connected_{false};
};

}  // namespace quillo::app
