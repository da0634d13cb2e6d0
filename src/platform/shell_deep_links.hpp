#pragma once
// How links and later starts reach the running program: the deep-link service's handler of the
// URLs the system hands over, and the single-instance service's handler of a second start.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"

namespace quillo::platform {

// Called with the URLs of one hand-over together, in their order, on the thread that received them.
using DeepLinkHandler = std::function<void(const std::vector<std::string>& urls)>;

// Answers a second start once with a text that start waits for (a forwarded command's outcome);
// a start left unanswered is closed when the last copy of its answer goes.
using SecondStartAnswer = std::function<void(std::string_view)>;
using SecondInstanceHandler = std::function<void(const AppHandle&, std::vector<std::string> args,
                                                 std::filesystem::path cwd, SecondStartAnswer answer)>;

}  // namespace quillo::platform
