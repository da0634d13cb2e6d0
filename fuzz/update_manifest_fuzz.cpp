// The update manifest as the endpoint serves it. Parts (cut at 0x1F): the manifest, then the
// running version (1.0.31 when absent). An offered update is always newer than the running
// version, shown without a leading "v", and carries a package address and a signature.
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> keys = {"linux-x86_64-sh", "linux-x86_64"};
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  const auto current = update::parse_version(parts.size() > 1 ? parts[1] : "1.0.31");
  if (!current) return 0;
  const auto offered = update::read_manifest(parts[0], *current, keys);
  if (!offered) {
    fuzz::require(!offered.error().empty(), "a manifest is refused without a reason");
    return 0;
  }
  if (!*offered) return 0;
  const update::OfferedUpdate& update = **offered;
  fuzz::require(!update.version.starts_with('v') && !update.version.starts_with('V'),
                "the offered version keeps its leading v");
  const auto version = update::parse_version(update.version);
  fuzz::require(version.has_value(), "the offered version does not parse");
  fuzz::require(update::compare_versions(*version, *current) > 0,
                "an update not newer than the program is offered");
  return 0;
}
