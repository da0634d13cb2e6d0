// The pages' server's path rule: whatever a request target says, the file it names is a regular
// file inside the pages' folder, reached through no link that points out of it.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fuzz_folder.hpp"
#include "fuzz_input.hpp"
#include "platform/headless/page_server.hpp"

using namespace quillo;
namespace fs = std::filesystem;

namespace {

// The pages' folder: a page, a sub-folder, a link inside and a link out; a secret beside it.
const fs::path& pages() {
  static const fs::path root = [] {
    const fs::path base = fuzz::folder_root("page_path");
    const fs::path dir = base / "pages";
    fs::create_directories(dir / "views");
    std::ofstream(dir / "index.html") << "<p>main</p>";
    std::ofstream(dir / "views" / "auth.js") << "export {};";
    std::ofstream(base / "secret.txt") << "secret";
    std::error_code ignored;
    fs::create_symlink(dir / "index.html", dir / "inside.html", ignored);
    fs::create_symlink(base / "secret.txt", dir / "out.txt", ignored);
    fs::create_directory_symlink(base, dir / "up", ignored);
    return fs::canonical(dir);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz::as_text(data, size);
  const auto file = platform::headless::resolve_page_path(pages(), target);
  if (!file) return 0;
  std::error_code ec;
  const fs::path real = fs::canonical(*file, ec);
  fuzz::require(!ec, "a resolved page does not exist");
  fuzz::require(fs::is_regular_file(real), "a resolved page is no regular file");
  const auto inside = std::mismatch(pages().begin(), pages().end(), real.begin(), real.end());
  fuzz::require(inside.first == pages().end(), "a resolved page lies outside the pages' folder");
  return 0;
}
