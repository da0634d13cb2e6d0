#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/core.h>

#include "net/detail.hpp"
#include "net/net.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/test_ca.hpp"
#include "support/web_double.hpp"

namespace quillo::net {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::WebDouble;
using ::testing::HasSubstr;
using ::testing::Not;

ClientSettings limited(std::chrono::milliseconds timeout) {
  ClientSettings settings;
  settings.timeout = timeout;
  return settings;
}

ClientSettings trusting(const std::string& root_pem) {
  ClientSettings settings;
  settings.tls.extra_root_pem = {root_pem};
  return settings;
}

std::expected<Response, HttpError> send(runtime::Runtime& rt, Request request, ClientSettings settings = {}) {
  auto client = HttpClient::build(std::move(settings));
  EXPECT_TRUE(client.has_value());
  return rt.block_on(client->send(std::move(request)));
}

TEST(StatusText, UsesTheStandardPhraseOrTheUnknownMarker) {
  struct Case {
    std::uint16_t code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Content"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

TEST(HttpErrorText, NamesTheKindAndTheUrlWithoutItsQuery) {
  auto error = [](HttpErrorKind kind, std::optional<std::string> url,
                  std::optional<std::uint16_t> status = {}) {
    HttpError e;
    e.kind = kind;
    e.url = std::move(url);
    e.status = status;
    return e.to_string();
  };
  EXPECT_EQ(error(HttpErrorKind::builder, std::nullopt), "builder error");
  EXPECT_EQ(error(HttpErrorKind::request, "http://h/x"), "error sending request for url (http://h/x)");
  EXPECT_EQ(error(HttpErrorKind::body, "http://h/x"), "request or response body error for url (http://h/x)");
  EXPECT_EQ(error(HttpErrorKind::decode, "http://h/x"), "error decoding response body for url (http://h/x)");
  EXPECT_EQ(error(HttpErrorKind::redirect, "http://h/x"), "error following redirect for url (http://h/x)");
  EXPECT_EQ(error(HttpErrorKind::status, "http://h/x", 401),
            "HTTP status client error (401 Unauthorized) for url (http://h/x)");
  EXPECT_EQ(error(HttpErrorKind::status, "http://h/x", 599),
            "HTTP status server error (599 <unknown status code>) for url (http://h/x)");
}

TEST(FormUrlencode, FollowsTheFormRules) {
  EXPECT_EQ(form_urlencode({{"state", "a b+c/d?e=f&g"}, {"x", "*-._~"}}),
            "state=a+b%2Bc%2Fd%3Fe%3Df%26g&x=*-._%7E");
  EXPECT_EQ(form_urlencode({{"w", "caf\xC3\xA9"}}), "w=caf%C3%A9");
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"http://h/p", "http://h/p?k=v+1"},
      {"http://h/p?", "http://h/p?k=v+1"},
      {"http://h/p?a=1", "http://h/p?a=1&k=v+1"},
      {"http://h/p#top", "http://h/p?k=v+1#top"},
  };
  for (const Case& c : cases) EXPECT_EQ(append_query(c.url, {{"k", "v 1"}}), c.expected) << c.url;
}

TEST(Multipart, WritesNamedPartsWithFileNamesAndTypes) {
  Multipart form;
  form.text("comment", "too \"fast\"").part("audio", std::string("\x00\x01", 2), "take 1.wav", "audio/wav");
  const std::string& b = form.boundary();
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(form.body(), "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\ntoo \"fast\"\r\n"
                             "--" +
                             b +
                             "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"take 1.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n" +
                             std::string("\x00\x01", 2) + "\r\n--" + b + "--\r\n");
  // A name cannot break out of its header.
  Multipart tricky;
  tricky.text("a\"\r\nX: y", "v");
  EXPECT_THAT(tricky.body(), HasSubstr("name=\"a%22%0D%0AX: y\""));
}

// The authority is a host and an optional port, ending at "/", "?", "#" or the end; anything
// else is refused with its reason rather than read as some other server.
TEST(HttpDestination, RefusesMalformedAuthoritiesAndReadsWellFormedOnesTable) {
  struct Row {
    const char* name;
    const char* url;
    const char* read;  // "scheme host port", or the reason it is refused
  };
  const Row rows[] = {
      {"an address followed by more labels", "http://127.0.0.1.nip.example:4000/latest.json",
       "unexpected text after the host"},
      {"an address followed by a label, no port", "http://1.2.3.4.evil/", "unexpected text after the host"},
      {"a bracketed address before @", "http://[::1]@evil.example/", "user information is not allowed"},
      {"a user name", "http://user@example.org/", "user information is not allowed"},
      {"a user name and password", "https://user:secret@example.org/", "user information is not allowed"},
      {"an empty user name", "http://@example.org/", "user information is not allowed"},
      {"a host and port as user name", "http://localhost:80@evil.example/",
       "user information is not allowed"},
      {"text after the brackets", "http://[::1]x/", "unexpected text after the host"},
      {"a bracket inside a name", "http://a]b/", "invalid URL"},
      {"a port followed by a label", "https://127.0.0.1:443.evil.example/", "invalid port"},
      {"letters in the port", "http://example.org:8x/", "invalid port"},
      {"two ports", "http://example.org:80:90/", "invalid port"},
      {"a signed port", "http://example.org:-1/", "invalid port"},
      {"a port past 65535", "http://example.org:65536/", "invalid port"},
      {"a port of eleven digits", "http://example.org:99999999999/", "invalid port"},
      {"text after a bracketed address's port", "http://[::1]:80x/", "invalid port"},
      {"an address without brackets", "http://::1/", "invalid port"},
      {"no host", "http:///latest.json", "empty host"},
      {"a port without host", "http://:80/", "empty host"},
      {"no authority", "http:example.org/", "empty host"},
      {"an unclosed bracket", "http://[::1/", "invalid URL"},
      {"an IPv4 address in brackets", "http://[1.2.3.4]/", "invalid URL"},
      {"a future address form", "http://[v1.x]/", "unsupported host"},
      {"a space in the host", "http://exa mple.org/", "invalid URL"},
      {"another scheme", "ftp://example.org/", "URL scheme is not allowed"},
      {"a path alone", "/latest.json", "relative URL without a base"},
      {"the loopback address and its port", "http://127.0.0.1:4000/latest.json", "http 127.0.0.1 4000"},
      {"a name in capitals, query and fragment", "HTTPS://Example.ORG/a?b=1#c", "https example.org 443"},
      {"a bracketed address and port", "http://[::1]:8080", "http ::1 8080"},
      {"an empty port", "http://example.org:/x", "http example.org 80"},
      {"leading zeros in the port", "http://example.org:0080/", "http example.org 80"},
      {"a query right after the host", "http://example.org?x=1", "http example.org 80"},
      {"a fragment right after the host", "http://example.org#top", "http example.org 80"},
      {"an @ in the path", "http://example.org/a@b", "http example.org 80"},
      {"a name that starts with digits", "http://127.example.org:81/", "http 127.example.org 81"},
  };
  for (const Row& row : rows) {
    const auto destination = http_destination(row.url);
    const std::string read =
        destination ? fmt::format("{} {} {}", destination->scheme, destination->host, destination->port)
                    : destination.error();
    EXPECT_EQ(read, row.read) << row.name << ": " << row.url;
    EXPECT_EQ(is_http_url(row.url), destination.has_value()) << row.url;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  runtime::Runtime rt;
  WebDouble web;
};

TEST_F(HttpClientTest, SendsMethodHeadersQueryAndCompactJsonBody) {
  web.script("DELETE", "/vocabulary", Answer::json(200, R"({"words":[]})"));
  auto body = json::OrderedJson::parse(R"({"word": "Quillo", "n": [1, 2]})");
  auto response = send(rt, Request::del(web.base_url() + "/vocabulary")
                               .query({{"state", "a b"}})
                               .bearer("tok")
                               .header("X-Extra", "1")
                               .json(body));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.value(), R"({"words":[]})");
  EXPECT_EQ(response->header("content-type"), "application/json");

  auto seen = web.requests("DELETE", "/vocabulary");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "state=a+b");
  EXPECT_EQ(seen[0].body, R"({"word":"Quillo","n":[1,2]})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("X-Extra"), "1");
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(web.port()));
}

TEST_F(HttpClientTest, ReportsStatusOnlyThroughTheClientCheck) {
  web.script("GET", "/teapot", Answer::text(418, "short and stout"));
  web.script("GET", "/odd", Answer::text(599, ""));
  web.script("GET", "/empty", Answer::text(204, ""));
  auto teapot = send(rt, Request::get(web.base_url() + "/teapot"));
  ASSERT_TRUE(teapot.has_value());
  EXPECT_EQ(teapot->body.value(), "short and stout");
  EXPECT_EQ(teapot->error_for_status().error().to_string(),
            "HTTP status client error (418 I'm a teapot) for url (" + web.base_url() + "/teapot)");
  auto odd = send(rt, Request::get(web.base_url() + "/odd"));
  EXPECT_EQ(odd->error_for_status().error().to_string(),
            "HTTP status server error (599 <unknown status code>) for url (" + web.base_url() + "/odd)");
  auto empty = send(rt, Request::get(web.base_url() + "/empty"));
  EXPECT_TRUE(empty->error_for_status().has_value());
  EXPECT_EQ(empty->json().error().to_string(),
            "error decoding response body for url (" + web.base_url() + "/empty)");
}

TEST_F(HttpClientTest, FailuresBeforeTheAnswer) {
  // Nothing listens on the port of a double that is gone.
  std::string gone_url;
  {
    WebDouble gone;
    gone_url = gone.base_url() + "/me";
  }
  auto refused = send(rt, Request::get(gone_url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::request);
  EXPECT_EQ(refused.error().to_string(), "error sending request for url (" + gone_url + ")");
  EXPECT_FALSE(refused.error().timed_out);

  EXPECT_EQ(send(rt, Request::get("not a url")).error().to_string(), "builder error");
  EXPECT_EQ(send(rt, Request::get("ftp://127.0.0.1/x")).error().to_string(),
            "builder error for url (ftp://127.0.0.1/x)");

  // A header value that would break its line is refused before anything is sent.
  auto smuggled = send(rt, Request::get(web.base_url() + "/me").bearer("tok\r\nX-Admin: 1"));
  ASSERT_FALSE(smuggled.has_value());
  EXPECT_EQ(smuggled.error().to_string(), "builder error for url (" + web.base_url() + "/me)");

  // Beast cannot hold a start line or a field of 64 KiB: the request is not built, nothing throws.
  const std::string long_host = "http://" + std::string(100000, 'a') + ".com/health";
  const std::pair<std::string, Request> too_long[] = {
      {long_host, Request::get(long_host)},
      {web.base_url() + "/me",
       Request::get(web.base_url() + "/me").header("X-Long", std::string(65536, 'v'))},
  };
  for (const auto& [url, request] : too_long) {
    auto failed = send(rt, request);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, HttpErrorKind::builder);
    EXPECT_EQ(failed.error().to_string(), "builder error for url (" + url + ")");
  }
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(HttpClientTest, TimeOutBoundsTheWholeExchange) {
  web.script("GET", "/auth/desktop/result", Answer::never());
  web.script("GET", "/stall", Answer::head_then_stall(100));
  ClientSettings settings = limited(200ms);

  auto start = std::chrono::steady_clock::now();
  auto silent =
      send(rt, Request::get(web.base_url() + "/auth/desktop/result").query({{"state", "s3cret"}}), settings);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().timed_out);
  EXPECT_EQ(silent.error().to_string(),
            "error sending request for url (" + web.base_url() + "/auth/desktop/result)");
  EXPECT_THAT(silent.error().to_string(), Not(HasSubstr("s3cret")));
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 2s);

  auto stalled = send(rt, Request::get(web.base_url() + "/stall"), settings);
  ASSERT_TRUE(stalled.has_value()) << "the head arrived";
  EXPECT_EQ(stalled->status, 200);
  ASSERT_FALSE(stalled->body.has_value());
  EXPECT_TRUE(stalled->body.error().timed_out);
  EXPECT_EQ(stalled->text().error().to_string(),
            "request or response body error for url (" + web.base_url() + "/stall)");
}

TEST_F(HttpClientTest, AbortingTheCallerEndsTheRequestAtOnce) {
  web.script("GET", "/never", Answer::never());
  auto client = HttpClient();
  auto handle = rt.spawn(client.send(Request::get(web.base_url() + "/never")));
  ASSERT_TRUE(quillo::test::eventually([&] { return !web.requests().empty(); }));
  handle.abort();
  auto result = handle.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, runtime::TaskError::aborted);
}

TEST(HttpClientVirtualTime, LoopbackAnswersArriveBeforeVirtualTimeOuts) {
  runtime::Runtime::Options options;
  options.virtual_time = true;
  runtime::Runtime rt(options);
  WebDouble web;
  web.script("GET", "/me", Answer::json(200, "{}").after(50ms));
  web.script("GET", "/never", Answer::never());
  auto slow = send(rt, Request::get(web.base_url() + "/me"), limited(5s));
  ASSERT_TRUE(slow.has_value()) << slow.error().to_string();
  EXPECT_EQ(slow->status, 200);
  auto never = send(rt, Request::get(web.base_url() + "/never"), limited(5s));
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().timed_out);
}

}  // namespace

namespace detail {
extern const std::size_t tls_root_count;  // the bundle built into the program
}

namespace {

TEST(HttpClientTls, BuiltInRootsComeFromTheSystemBundle) { EXPECT_GT(detail::tls_root_count, 100u); }

TEST(HttpClientTls, VerifiesTheChainAndTheHostName) {
  runtime::Runtime rt;
  test::TestCa ca;
  WebDouble good({.tls = ca.issue({"localhost"})});
  WebDouble wrong_name({.tls = ca.issue({"elsewhere.example"})});
  good.script("GET", "/me", Answer::json(200, "{}"));
  wrong_name.script("GET", "/me", Answer::json(200, "{}"));

  auto accepted = send(rt, Request::get(good.base_url() + "/me"), trusting(ca.root_pem()));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string() << ": " << accepted.error().cause;
  EXPECT_EQ(accepted->status, 200);

  auto unknown_ca = send(rt, Request::get(good.base_url() + "/me"));
  ASSERT_FALSE(unknown_ca.has_value());
  EXPECT_EQ(unknown_ca.error().to_string(), "error sending request for url (" + good.base_url() + "/me)");
  EXPECT_THAT(unknown_ca.error().cause, HasSubstr("certificate verify failed"));

  auto other_host = send(rt, Request::get(wrong_name.base_url() + "/me"), trusting(ca.root_pem()));
  ASSERT_FALSE(other_host.has_value());
  EXPECT_EQ(other_host.error().kind, HttpErrorKind::request);
  EXPECT_TRUE(good.requests().size() == 1 && wrong_name.requests().empty());

  EXPECT_FALSE(HttpClient::build(trusting("not a certificate")).has_value());
}

// Clients share one TLS context per set of extra roots, built once; each client still trusts its
// own roots and no others, also with all of them connecting at once on the run time's threads.
TEST(HttpClientTls, ClientsShareOneContextPerRootSetAndTrustOnlyTheirRoots) {
  runtime::Runtime rt;
  test::TestCa first_ca("First Test CA");
  test::TestCa second_ca("Second Test CA");
  WebDouble first({.tls = first_ca.issue({"localhost"})});
  WebDouble second({.tls = second_ca.issue({"localhost"})});
  first.script("GET", "/me", Answer::json(200, "{}"));
  second.script("GET", "/me", Answer::json(200, "{}"));
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    bool first_trusted;
    bool second_trusted;
  };
  const Case cases[] = {
      {"built-in roots only", {}, false, false},
      {"the first CA", {first_ca.root_pem()}, true, false},
      {"the second CA", {second_ca.root_pem()}, false, true},
      {"both CAs", {first_ca.root_pem(), second_ca.root_pem()}, true, true},
  };
  const auto reaches = [](HttpClient client, std::string url) -> runtime::Task<bool> {
    co_return (co_await client.send(Request::get(std::move(url)))).has_value();
  };
  for (int round = 0; round < 2; ++round) {  // the second round builds anew what the first let go
    std::vector<runtime::TaskHandle<bool>> to_first;
    std::vector<runtime::TaskHandle<bool>> to_second;
    for (const Case& c : cases) {
      for (int copy = 0; copy < 3; ++copy) {
        auto client = HttpClient::build(ClientSettings{.timeout = std::nullopt, .tls = {c.roots}});
        ASSERT_TRUE(client.has_value()) << c.name;
        to_first.push_back(rt.spawn(reaches(*client, first.base_url() + "/me")));
        to_second.push_back(rt.spawn(reaches(*client, second.base_url() + "/me")));
      }
    }
    for (std::size_t i = 0; i < to_first.size(); ++i) {
      const Case& c = cases[i / 3];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(to_first[i].wait().value(), c.first_trusted);
      EXPECT_EQ(to_second[i].wait().value(), c.second_trusted);
    }
  }

  const TlsSettings first_only{{first_ca.root_pem()}};
  const auto a = detail::shared_tls_context(first_only);
  const auto b = detail::shared_tls_context(first_only);
  const auto other = detail::shared_tls_context(TlsSettings{{second_ca.root_pem()}});
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  EXPECT_EQ(*detail::shared_tls_context({}), *detail::shared_tls_context({}));
  EXPECT_FALSE(detail::shared_tls_context(TlsSettings{{"not a certificate"}}).has_value());
}

TEST(HttpClientRedirect, FollowsAndDropsAuthorizationAcrossOrigins) {
  runtime::Runtime rt;
  WebDouble first;
  WebDouble other;
  first.script("POST", "/a", Answer::redirect(307, "/b"));
  first.script("POST", "/b", Answer::redirect(307, other.base_url() + "/c"));
  other.script("POST", "/c", Answer::json(200, R"({"ok":true})"));

  auto response = send(rt, Request::post(first.base_url() + "/a").bearer("tok").json(json::Json{{"k", 1}}));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->url, other.base_url() + "/c");

  auto same_origin = first.requests("POST", "/b");
  ASSERT_EQ(same_origin.size(), 1u);
  EXPECT_EQ(same_origin[0].header("Authorization"), "Bearer tok");
  auto arrived = other.requests("POST", "/c");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(arrived[0].body, R"({"k":1})") << "307 keeps the method and the body";
}

TEST(HttpClientRedirect, SeeOtherTurnsIntoGetWithoutBody) {
  runtime::Runtime rt;
  WebDouble web;
  web.script("POST", "/form", Answer::redirect(303, "/done"));
  web.script("GET", "/done", Answer::json(200, "{}"));
  auto response = send(rt, Request::post(web.base_url() + "/form").json(json::Json{{"k", 1}}));
  ASSERT_TRUE(response.has_value());
  auto done = web.requests("GET", "/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].body, "");
  EXPECT_EQ(done[0].header("Content-Type"), std::nullopt);
}

// A client held to https or this machine keeps the rule at every hop, and says where it stopped.
TEST(HttpClientRedirect, PlainHttpOnlyToLoopbackHoldsAtEveryHop) {
  runtime::Runtime rt;
  WebDouble web;
  WebDouble elsewhere({.address = "127.0.0.2"});
  web.script("GET", "/away", Answer::redirect(302, elsewhere.base_url() + "/landing?code=1"));
  web.script("GET", "/home", Answer::redirect(302, web.base_url("localhost") + "/landing"));
  web.script("GET", "/landing", Answer::text(200, "here"));
  elsewhere.script("GET", "/landing", Answer::text(200, "there"));
  ClientSettings held;
  held.plain_http_only_to_loopback = true;

  auto away = send(rt, Request::get(web.base_url() + "/away"), held);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().kind, HttpErrorKind::redirect);
  EXPECT_EQ(away.error().url, elsewhere.base_url() + "/landing");
  EXPECT_EQ(away.error().cause, "redirect to plain http outside this machine");
  auto direct = send(rt, Request::get(elsewhere.base_url() + "/landing"), held);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, HttpErrorKind::builder);
  EXPECT_EQ(direct.error().cause, "plain http only to this machine");
  EXPECT_TRUE(elsewhere.requests().empty());

  auto home = send(rt, Request::get(web.base_url() + "/home"), held);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->text().value_or(""), "here");
  // Without the rule the same redirect is followed.
  auto unheld = send(rt, Request::get(web.base_url() + "/away"));
  ASSERT_TRUE(unheld.has_value());
  EXPECT_EQ(unheld->text().value_or(""), "there");
}

TEST(HttpClientRedirect, RefusesDowngradesAndEndlessLoops) {
  runtime::Runtime rt;
  test::TestCa ca;
  WebDouble secure({.tls = ca.issue({"localhost"})});
  WebDouble plain;
  secure.script("GET", "/go", Answer::redirect(302, plain.base_url() + "/landing"));
  plain.script("GET", "/loop", Answer::redirect(302, "/loop"));
  plain.script("GET", "/no-location", Answer::text(302, "moved somewhere"));

  auto downgrade = send(rt, Request::get(secure.base_url() + "/go"), trusting(ca.root_pem()));
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_EQ(downgrade.error().to_string(),
            "error following redirect for url (" + plain.base_url() + "/landing)");
  EXPECT_TRUE(plain.requests().empty());

  auto loop = send(rt, Request::get(plain.base_url() + "/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind, HttpErrorKind::redirect);
  EXPECT_EQ(plain.requests("GET", "/loop").size(), 11u) << "the first request and 10 redirects";

  // A redirect status without a Location is an answer like any other.
  auto unfollowed = send(rt, Request::get(plain.base_url() + "/no-location"));
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_TRUE(unfollowed->error_for_status().has_value());
}

}  // namespace
}  // namespace quillo::net
