#pragma once
// A simulated Fn-key layer for tests: it keeps the bindings and the pre-warm action, and the test
// fires a binding's press or release, or the pre-warm, by action name.
#include <mutex>
#include <string_view>

#include "platform/fn_keys.hpp"

namespace quillo::platform::fake {

class FakeFnKeys final : public FnKeyLayer {
 public:
  void set_bindings(std::vector<FnBinding> bindings, std::function<void()> prewarm) override;

  std::vector<FnBinding> bindings() const;
  // False when no binding has that action.
  bool press(std::string_view action);
  bool release(std::string_view action);
  void prewarm();

 private:
  std::function<void()> find(std::string_view action, bool press) const;
  mutable std::mutex mutex_;
  std::vector<FnBinding> bindings_;
  std::function<void()> prewarm_;
};

}  // namespace quillo::platform::fake
