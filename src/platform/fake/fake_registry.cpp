/*
 * Decides whether a registry operation on a key should fail, from a map that holds one key prefix
 * and message per operation name.
 */
#include "platform/fake/fake_registry.hpp"

#include "text/text.hpp"

namespace quillo::platform::fake {

void FakeRegistry::fail(std::string operation, std::string key_prefix, std::string message) {
  std::lock_guard lock(mutex_);
  if (message.empty()) {
    failures_.erase(operation);
  } else {
    // A second failure for the same operation replaces the first, prefix included.
    failures_[std::move(operation)] = {std::move(key_prefix), std::move(message)};
  }
}

std::optional<RegistryError> FakeRegistry::injected_failure(std::string_view operation,
                                                            std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  const std::string& prefix = found->second.first;
  // The length test keeps the comparison to equal lengths. Matching is by plain text, so the
  // prefix "Soft" covers "software", and an empty prefix covers every key.
  if (key.size() < prefix.size() ||
      !text::equals_ascii_case_insensitive(key.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  return RegistryError{RegistryError::Kind::other, found->second.second};
}

}  // namespace quillo::platform::fake
