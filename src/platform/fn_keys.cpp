/*
 * Accepts Fn bindings and drops them, so no press, release or pre-warm action is called through
 * this layer.
 */
#include "platform/fn_keys.hpp"

namespace quillo::platform {
namespace {

class DroppingFnKeys final : public FnKeyLayer {
 public:
  void set_bindings(std::vector<FnBinding>, std::function<void()>) override {}
};

}  // namespace

std::shared_ptr<FnKeyLayer> system_fn_keys() {
  static const auto layer = std::make_shared<DroppingFnKeys>();
  return layer;
}

}  // namespace quillo::platform
