/*
 * Checks which redirects the updater follows, for the manifest and for the package alike. Three
 * servers offer the same signed release: plain http on this machine, https with a certificate from
 * a test authority, and plain http on another address. Each row builds an updater pointed at a
 * redirecting path of one server and expects either a full installation from the target or a
 * refusal before the target is contacted. The servers and the process counter are shared by the
 * rows, so requests are cleared and the counter is compared with its value at the start of each
 * row.
 */
#include <gtest/gtest.h>

#include "support/test_ca.hpp"
#include "update/updater.hpp"
#include "update_fixture.hpp"

namespace quillo::update::test {
namespace {

using quillo::test::WebDouble;

// Every hop of a redirect keeps the rule of the first address: https anywhere, plain http only to
// this machine. Each server offers the same signed release, manifest and package; the updater is
// pointed at one and redirected to another.
TEST_F(UpdateTest, RedirectsKeepTheHttpsOrThisMachineRuleAtEveryHopTable) {
  // The certificate is issued for "localhost" by an authority that no system knows, so each
  // updater below has to be given its root.
  quillo::test::TestCa ca;
  WebDouble secure({.tls = ca.issue({"localhost"})});
  WebDouble elsewhere({.address = "127.0.0.2"});  // plain http on an address that is not this machine's
  const std::string bytes = package();
  // An offered update carries the whole signature file in base64, as the manifest does.
  const std::string signature = update::encode_base64(sign(bytes));
  // Each server has the release at its plain paths and three prefixes that redirect to the same
  // path elsewhere: "/to-web/packages/update.sh" leads to "/packages/update.sh" on web_.
  for (WebDouble* server : {&web_, &secure, &elsewhere}) {
    server->script("GET", "/releases/latest.json", Answer::json(200, manifest("1.0.32", sign(bytes))));
    server->script("GET", "/packages/update.sh", Answer::text(200, bytes));
    for (const char* path : {"/releases/latest.json", "/packages/update.sh"}) {
      server->script("GET", std::string("/to-web") + path, Answer::redirect(302, web_.base_url() + path));
      server->script("GET", std::string("/to-secure") + path,
                     Answer::redirect(302, secure.base_url() + path));
      server->script("GET", std::string("/to-elsewhere") + path,
                     Answer::redirect(302, elsewhere.base_url() + path));
    }
  }
  const auto must_use_https = [](std::string_view what, const WebDouble& to, std::string_view path) {
    return fmt::format("The {} redirected to an address that must use https: {}{}", what, to.base_url(),
                       path);
  };
  struct Row {
    const char* name;
    WebDouble* from;
    std::string redirect;  // the path prefix that redirects
    WebDouble* to;
    std::string check_error;    // "" when followed
    std::string install_error;  // "" when followed
  };
  // A start on https may not fall back to plain http even on this machine, although that address
  // would be accepted as a first one. That refusal reads as a failed redirect instead of the
  // updater's own message.
  const Row rows[] = {
      {"this machine's http to another address's http", &web_, "/to-elsewhere", &elsewhere,
       must_use_https("update endpoint", elsewhere, "/releases/latest.json"),
       must_use_https("update package address", elsewhere, "/packages/update.sh")},
      {"https to another address's http", &secure, "/to-elsewhere", &elsewhere,
       must_use_https("update endpoint", elsewhere, "/releases/latest.json"),
       must_use_https("update package address", elsewhere, "/packages/update.sh")},
      {"https to this machine's http", &secure, "/to-web", &web_,
       "error following redirect for url (" + web_.base_url() + "/releases/latest.json)",
       "error following redirect for url (" + web_.base_url() + "/packages/update.sh)"},
      {"this machine's http to https", &web_, "/to-secure", &secure, "", ""},
      {"this machine's http to this machine's http", &web_, "/to-web", &web_, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counts below are per row, so earlier requests must go.
    for (WebDouble* server : {&web_, &secure, &elsewhere}) server->clear_requests();
    UpdaterConfig config = updater_config(shell_->context());
    config.endpoints = {row.from->base_url() + row.redirect + "/releases/latest.json"};
    config.extra_root_pem = {ca.root_pem()};
    auto updater = Updater::build(config);
    ASSERT_TRUE(updater.has_value()) << updater.error();

    const auto checked = runtime_->block_on(updater->check());
    // Written by hand instead of taken from the check, so the package's redirect is tried even in
    // rows where the check is refused.
    const OfferedUpdate offered{.version = "1.0.32",
                                .url = row.from->base_url() + row.redirect + "/packages/update.sh",
                                .signature = signature};
    const std::size_t started = processes_->detached_starts();
    const auto installed = runtime_->block_on(updater->download_and_install(offered, {}, {}));
    if (row.check_error.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      ASSERT_TRUE(checked->has_value());
      EXPECT_EQ((*checked)->version, "1.0.32");
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_TRUE(wait_for_marker());
      // A marker left here would satisfy the next followed row before its installer had run.
      std::filesystem::remove(marker());
      // Counts the plain path only. In the row where one server is both start and target, the
      // redirecting request has another path and is not counted.
      EXPECT_EQ(row.to->requests("GET", "/packages/update.sh").size(), 1u);
      EXPECT_EQ(processes_->detached_starts(), started + 1);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), row.check_error);
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error(), row.install_error);
      EXPECT_TRUE(row.to->requests().empty()) << "the refused hop is never asked";
      EXPECT_EQ(installer_files(), 0u);
      EXPECT_EQ(processes_->detached_starts(), started) << "no refused package ran";
    }
  }
}

}  // namespace
}  // namespace quillo::update::test
