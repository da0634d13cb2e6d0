/*
 * Checks the life of the sign-in tokens: the refresh token in its protected file, the JWT and the
 * speech token in memory, and the web call that trades the first for a new JWT. The file tests
 * damage the file, its key or the folders around it, and look at both the returned error and what
 * is left on disk. The state tests check which parts change together at sign-in and sign-out. The
 * refresh tests script the web service and check that a refresh touches the JWT alone. The fixture
 * supplies the state, the fake web service and the fake secret service they share.
 */
#include "account/tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include "account/account_fixture.hpp"
#include "account/pending_sign_in.hpp"
#include "account/token_file.hpp"
#include "app/forwarded_command.hpp"
#include "app/stt_prefetch.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "platform/paths.hpp"

namespace quillo::account {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Binary mode keeps the bytes exact for the before-and-after comparisons. A file that cannot be
// opened gives an empty string, not a failure.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the permission bits and drops the file type, so 0600 means that only the owner
// may read and write. The zeroed struct makes a failed stat return 0 after the expectation has
// reported it.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class TokenFileTest : public test::AccountTest {};

TEST_F(TokenFileTest, StoredTokenIsProtectedPrivateAndLoadsAgain) {
  ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
  const std::string bytes = file_bytes(auth_json());
  EXPECT_EQ(mode_of(auth_json()), 0600u);
  EXPECT_EQ(bytes.find("rt-sentinel"), std::string::npos);
  // The field name is searched for as well as the token, since the protected file must not show
  // even the JSON around it.
  EXPECT_EQ(bytes.find("refreshToken"), std::string::npos);
  EXPECT_TRUE(secret_service_->stored().has_value()) << "the key went to the secret service";
  EXPECT_EQ(load_refresh_token().value(), "rt-sentinel");

  // Without the secret service, a new key goes to the key file, outside app data.
  secret_service_->set_available(false);
  secret_service_->lose_key();
  ASSERT_TRUE(store_refresh_token("rt2-sentinel").has_value());
  const auto key_file = platform::key_dir().value() / "auth.key";
  EXPECT_TRUE(std::filesystem::exists(key_file));
  // A relative path that starts with ".." leads out of the data folder, so a copy of that folder
  // does not take the key along.
  EXPECT_TRUE(std::filesystem::relative(key_file, data_dir()).string().starts_with(".."));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(load_refresh_token().value(), "rt2-sentinel");
}

TEST_F(TokenFileTest, AKeyThatIsLostOrReplacedFailsTheLoad) {
  ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
  // The three key faults give two texts: a different key is found but fails authentication, while
  // a lost key and an unavailable service both count as "key not found".
  secret_service_->swap_key();
  EXPECT_EQ(load_refresh_token().error(), "Failed to parse token file: authentication failed");
  secret_service_->lose_key();
  EXPECT_EQ(load_refresh_token().error(), "Failed to parse token file: key not found in secret service");
  secret_service_->set_available(false);
  EXPECT_EQ(load_refresh_token().error(), "Failed to parse token file: key not found in secret service");

  // A file changed on disk fails the same way as a wrong key.
  secret_service_->set_available(true);
  // Storing again creates a key to replace the lost one and a file that matches it, so the flipped
  // bit is the only cause of the failure below.
  ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
  std::string bytes = file_bytes(auth_json());
  // Flipping the lowest bit of the middle byte keeps the length and the first bytes as they were.
  // One changed bit is enough to fail authentication.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(auth_json(), std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(load_refresh_token().error(), "Failed to parse token file: authentication failed");
}

// A damaged file that holds a secret is never quoted: not in the error a page or a later start
// (--invoke) is given, not on standard output, not in the log file.
TEST_F(TokenFileTest, DamagedSecretFilesAreNeverQuoted) {
  const std::string secret = "SECRET-sentinel-5e1a";
  // An empty result means success here, unlike the calls around it that return a value when they
  // succeed.
  ASSERT_FALSE(log::open_log_file(root_ / "logs").has_value());
  testing::internal::CaptureStdout();
  std::vector<std::string> errors;
  // Adds three errors to the list at each call: from the function itself, from the page's command
  // and from the forwarded command.
  const auto load_all_ways = [&] {
    errors.push_back(load_refresh_token().error());
    errors.push_back(invoke("load_refresh_token", "{}").error());
    std::vector<std::string> answers;
    // The callback may run on another thread while the test polls, so both sides take the mutex.
    // The wait comes before the return because the callback writes to locals of this lambda.
    std::mutex mutex;
    app::run_forwarded_command(shell_, {"quillovoice", "--invoke", "load_refresh_token"},
                               ipc::invoke_dispatcher, [&](std::string_view answer) {
                                 std::lock_guard lock(mutex);
                                 answers.emplace_back(answer);
                               });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !answers.empty();
    }));
    std::lock_guard lock(mutex);
    if (!answers.empty()) errors.push_back(answers[0]);
  };
  // Each form puts the secret where a parser might quote it: in a string cut off before its
  // closing quote, in a string with a raw line break, as a bare word, and as a key that occurs
  // twice.
  const std::string clear_forms[] = {
      R"({"refreshToken":")" + secret,
      R"({"refreshToken":")" + secret + "\n\"}",
      R"({"refreshToken":)" + secret + "}",
      "{\"" + secret + "\":1,\"" + secret + "\":2}",
  };
  for (const std::string& form : clear_forms) {
    write_data_file("auth.json", form);
    load_all_ways();
  }
  // The same text protected, and a key file that holds no key.
  std::ofstream(auth_json(), std::ios::binary | std::ios::trunc) << protect(clear_forms[0]).value();
  // This file decrypts properly and only the text inside is damaged, so the error comes from the
  // parse that follows decryption.
  load_all_ways();
  // With the service away and its key gone, the store has to put a new key in the key file.
  // Overwriting that file then leaves a sound token file whose key cannot be read.
  secret_service_->set_available(false);
  secret_service_->lose_key();
  ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
  std::ofstream(platform::key_dir().value() / "auth.key", std::ios::trunc) << secret << "\n";
  load_all_ways();
  // The pending sign-in record holds digests of states: damaged, it holds none.
  write_data_file("oauth_pending.json", R"([{"stateDigest":")" + secret);
  // A record that cannot be parsed counts as an empty one: the caller gets none_pending and no
  // error that could quote it.
  EXPECT_EQ(match_pending_sign_in("state-sentinel"), PendingMatch::none_pending);

  // The log is closed before its file is read further down, and the output capture ends before the
  // checks, so that their own failure messages are not swallowed.
  log::close_log_file();
  const std::string out = testing::internal::GetCapturedStdout();
  // Six damaged states, namely four clear forms, one protected form and one bad key file, times
  // three ways of loading make 18. A lower count means that a forwarded call never answered.
  ASSERT_EQ(errors.size(), 18u);
  for (const std::string& error : errors) {
    // A substring match is needed because the forwarded answers carry this text inside a JSON
    // object.
    EXPECT_THAT(error, HasSubstr("Failed to parse token file: "));
    EXPECT_THAT(error, Not(HasSubstr("SECRET")));
  }
  // The first form still yields a useful reason: the kind of damage is named without the text it
  // was found in.
  EXPECT_THAT(errors[0], HasSubstr("invalid string: missing closing quote"));
  EXPECT_THAT(out, HasSubstr("--invoke load_refresh_token failed: Failed to parse token file"));
  EXPECT_THAT(out, Not(HasSubstr("SECRET")));
  const std::string logged = file_bytes(root_ / "logs" / "Quillo Voice.log");
  EXPECT_THAT(logged, HasSubstr("--invoke load_refresh_token failed: Failed to parse token file"));
  EXPECT_THAT(logged, Not(HasSubstr("SECRET")));
}

// A token file or a pending sign-in record far larger than any the program writes is refused
// before it is read, as a damaged one is: the token load fails with the reason, and the record
// holds no pending sign-in, also when its text would hold one.
TEST_F(TokenFileTest, FilesFarLargerThanTheProgramWritesAreRefusedUnread) {
  ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
  // Trailing spaces leave the JSON valid, so size is the only ground for refusal. The object takes
  // 30 bytes and the padding 65536, which makes 65566, just over the limit.
  const std::string padded = R"({"refreshToken":"rt-sentinel"})" + std::string(64 * 1024, ' ');
  write_data_file("auth.json", padded);
  const auto loaded = load_refresh_token();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            "Failed to read token: cannot read " + auth_json().string() + ": larger than 65536 bytes");
  // Loading a clear token file normally rewrites it protected; a refused one must not be touched.
  EXPECT_EQ(file_bytes(auth_json()), padded) << "left as it is";

  ASSERT_TRUE(add_pending_sign_in("state-sentinel").has_value());
  const std::string record = file_bytes(data_dir() / "oauth_pending.json");
  EXPECT_EQ(match_pending_sign_in("state-sentinel"), PendingMatch::matches);
  write_data_file("oauth_pending.json", record + std::string(64 * 1024, ' '));
  EXPECT_EQ(match_pending_sign_in("state-sentinel"), PendingMatch::none_pending);
  // Adding to the oversized record starts from an empty list, so the padding is not carried over
  // and the new sign-in can be matched.
  ASSERT_TRUE(add_pending_sign_in("next-sentinel").has_value());
  EXPECT_LT(std::filesystem::file_size(data_dir() / "oauth_pending.json"), 1024u) << "a fresh record";
  EXPECT_EQ(match_pending_sign_in("next-sentinel"), PendingMatch::matches);
  clear_pending_sign_ins();
}

// A secret service that refuses the key (its keyring prompt dismissed, a locked collection)
// hands over to the key file, and the next start reads the token from there; only when every
// store refuses does the store fail, keeping the old file.
TEST_F(TokenFileTest, ARefusingSecretServiceHandsTheKeyToTheKeyFile) {
  const auto key_file = platform::key_dir().value() / "auth.key";
  // A non-empty text makes the fake service refuse each write with that reason; the empty text
  // further down lifts the refusal.
  secret_service_->refuse_writes("Prompt dismissed");
  {
    log::Capture capture;
    ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
    EXPECT_EQ(capture.count_containing(
                  "Token key store: cannot keep the key in the secret service: Prompt dismissed"),
              1u);
    EXPECT_TRUE(capture.contains(log::Level::info,
                                 "Token key store: the key is in the key file " + key_file.string()));
  }
  EXPECT_FALSE(secret_service_->stored().has_value());
  EXPECT_TRUE(std::filesystem::exists(key_file));
  {  // the next start: the secret service answers again, the file names the key file
    secret_service_->refuse_writes("");
    log::Capture capture;
    // The service works again but was never given this key. The load succeeds because the token
    // file itself says which store holds its key.
    EXPECT_EQ(load_refresh_token().value(), "rt-sentinel");
    EXPECT_TRUE(capture.contains(log::Level::info,
                                 "Token key store: the key is in the key file " + key_file.string()));
  }
  {  // a secret service that answers success but keeps nothing is passed over the same way
    // A reported success is not enough for the store: it has to notice that the key was not kept
    // and move on to the key file.
    secret_service_->drop_writes(true);
    log::Capture capture;
    ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
    EXPECT_EQ(capture.count_containing("cannot keep the key in the secret service: it did not keep the key"),
              1u);
    EXPECT_EQ(load_refresh_token().value(), "rt-sentinel");
    secret_service_->drop_writes(false);
  }
  // A key the secret service still holds is read from there, beside the key file's.
  ASSERT_TRUE(store_refresh_token("rt2-sentinel").has_value());
  // With writes working, the secret service is preferred again and receives a key, although the
  // key file from the earlier stores is still there.
  EXPECT_TRUE(secret_service_->stored().has_value());
  EXPECT_EQ(load_refresh_token().value(), "rt2-sentinel");

  // Both refuse: the store fails with the last refusal and the old file stays.
  const std::string before = file_bytes(auth_json());
  // Three steps close every way out: no key is left in the service to reuse, the service accepts
  // no new one, and a folder stands in place of the key file. The old file has to go first, since
  // a folder cannot be created over it.
  secret_service_->lose_key();
  secret_service_->refuse_writes("collection is locked");
  std::filesystem::remove(key_file);
  std::filesystem::create_directory(key_file);  // a folder where the key file should be
  auto stored = store_refresh_token("rt3-sentinel");
  ASSERT_FALSE(stored.has_value());
  EXPECT_THAT(stored.error(), StartsWith("Failed to store token: cannot read the key from the key file: "));
  // The key is settled before the token file is written, so a failed store leaves the earlier
  // token file byte for byte.
  EXPECT_EQ(file_bytes(auth_json()), before);
}

TEST_F(TokenFileTest, ClearFileOfAnEarlierVersionIsReadAndProtectedAtOnce) {
  write_data_file("auth.json", R"({"refreshToken":"r1","x":1})");
  log::Capture capture;
  EXPECT_EQ(load_refresh_token().value(), "r1");
  EXPECT_TRUE(capture.contains(log::Level::info, "load_refresh_token: found=true"));
  const std::string bytes = file_bytes(auth_json());
  EXPECT_TRUE(is_protected(bytes));
  EXPECT_EQ(bytes.find("r1"), std::string::npos);
  EXPECT_EQ(mode_of(auth_json()), 0600u);
  // The second load reads the protected form that the first one wrote, which shows that the
  // rewrite kept the token.
  EXPECT_EQ(load_refresh_token().value(), "r1");

  // When it cannot be protected, the token is still given and only a warning is logged.
  secret_service_->set_available(false);
  // Making the service unavailable would only send the key to the key file. A list that holds the
  // service alone removes that fallback, so protecting the file has to fail.
  platform::set_key_stores_for_testing(std::make_shared<const platform::KeyStores>(
      std::vector<std::shared_ptr<platform::KeyStore>>{secret_service_}));
  write_data_file("auth.json", R"({"refreshToken":"r1-sentinel"})");
  capture.clear();
  EXPECT_EQ(load_refresh_token().value(), "r1-sentinel");
  EXPECT_EQ(capture.count_containing("load_refresh_token: could not protect the token file: "), 1u);
  // The failed rewrite leaves the clear file intact, so the token can be loaded again at the next
  // start.
  EXPECT_EQ(file_bytes(auth_json()), R"({"refreshToken":"r1-sentinel"})");
}

TEST_F(TokenFileTest, LoadResultsTable) {
  struct Case {
    const char* name;
    std::string contents;
    std::optional<std::string> token;  // when the load succeeds
    // An empty prefix marks a case whose load must succeed; the loop branches on it.
    std::string error_prefix;          // else
  };
  // Valid JSON without a string token means "no token", even when the field is a number or the
  // document is an array. Only contents that cannot be read as a token file at all are errors. The
  // explicit length of the random bytes keeps what follows the embedded zero, where a plain C
  // string would end.
  const Case cases[] = {
      {"null token", R"({"refreshToken":null})", std::nullopt, ""},
      {"array", "[]", std::nullopt, ""},
      {"empty object", "{}", std::nullopt, ""},
      {"number token", R"({"refreshToken":5})", std::nullopt, ""},
      {"random bytes", std::string("\x01\xfe\x17garbage\x00\x02", 13), std::nullopt,
       "Failed to parse token file: "},
      {"magic then nothing", "\x89QVA", std::nullopt, "Failed to parse token file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_data_file("auth.json", c.contents);
    log::Capture capture;
    auto loaded = load_refresh_token();
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(*loaded, c.token);
      EXPECT_TRUE(capture.contains(log::Level::info, "load_refresh_token: found=false"));
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_THAT(loaded.error(), StartsWith(c.error_prefix));
    }
  }
}

TEST_F(TokenFileTest, FolderFailures) {
  log::Capture capture;
  EXPECT_EQ(load_refresh_token().value(), std::nullopt);
  EXPECT_TRUE(
      capture.contains(log::Level::info, "load_refresh_token: no token file at " + auth_json().string()));

  // A folder named auth.json with something inside can be neither read as a file nor replaced by
  // one, so both directions fail.
  std::filesystem::create_directories(auth_json() / "inner");
  EXPECT_THAT(load_refresh_token().error(), StartsWith("Failed to read token: "));
  EXPECT_THAT(store_refresh_token("rt-sentinel").error(), StartsWith("Failed to store token: "));

  // The app data folder cannot be made: a regular file lies where its parent should be.
  std::filesystem::remove_all(root_ / "data");
  std::ofstream(root_ / "data") << "x";
  // Load, store, clear and the path lookup all need the data folder first, so they fail with the
  // same prefix before they reach the token file.
  for (auto error : {load_refresh_token().error(), store_refresh_token("rt-sentinel").error(),
                     clear_refresh_token(state()).error(), auth_json_path().error()}) {
    EXPECT_THAT(error, StartsWith("Failed to create app data dir: "));
  }
}

class SignInStateTest : public test::AccountTest {};

TEST_F(SignInStateTest, ClearSignsOutEvenWithoutAFileAndKeepsEverythingWhenTheDeleteFails) {
  state().account.replace_jwt("at-sentinel", app::SpeechTokenCache::keep);
  cache_speech_token();
  // No token file exists yet, and its absence counts as success: the JWT and the cached speech
  // token are still dropped.
  ASSERT_TRUE(clear_refresh_token(state()).has_value());
  EXPECT_EQ(state().account.jwt(), std::nullopt);
  EXPECT_FALSE(state().account.cached_stt_token().has_value());

  ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
  ASSERT_TRUE(clear_refresh_token(state()).has_value());
  EXPECT_FALSE(std::filesystem::exists(auth_json()));

  // A folder that is not empty cannot be deleted as a file is, which forces the failure.
  std::filesystem::create_directories(auth_json() / "inner");
  state().account.replace_jwt("at-sentinel", app::SpeechTokenCache::keep);
  cache_speech_token();
  auto cleared = clear_refresh_token(state());
  ASSERT_FALSE(cleared.has_value());
  EXPECT_THAT(cleared.error(), StartsWith("Failed to clear token: "));
  // The file is deleted before the state is changed. A failed delete thus leaves the user signed
  // in as before, instead of signed out in memory with a token still on disk.
  EXPECT_EQ(state().account.jwt(), "at-sentinel");
  EXPECT_TRUE(state().account.cached_stt_token().has_value());
}

// The token is spliced in unescaped, so it must hold no quotes or backslashes.
std::string speech_token_answer(const std::string& token) {
  return R"({"token":")" + token +
         R"(","provider":"assemblyai","ws_url":"wss://speech.example/v3/ws","expires_in":600})";
}

TEST_F(SignInStateTest, SetJwtSignsInAndPrefetchesWithTheNewToken) {
  web_.script("POST", "/stt/token", Answer::json(200, speech_token_answer("speech-new-sentinel")));
  // Both hotkeys are marked as held because signing in must release them; otherwise a key held
  // across the sign-in would still count as pressed.
  state().hotkeys.mark_pressed(hotkeys::HeldAction::dictation);
  state().hotkeys.mark_pressed(hotkeys::HeldAction::command);
  cache_speech_token();
  log::Capture capture;
  set_jwt(shell_, "tok-5");
  // The log gives the length of the token, 5 for "tok-5", and not the token.
  EXPECT_TRUE(capture.contains(log::Level::info, "set_jwt called (token len=5)"));
  EXPECT_FALSE(state().hotkeys.is_pressed(hotkeys::HeldAction::dictation));
  EXPECT_FALSE(state().hotkeys.is_pressed(hotkeys::HeldAction::command));
  EXPECT_EQ(state().account.jwt(), "tok-5");

  // set_jwt returns before its pre-fetch has finished, so the request and the cache can be checked
  // only after this log line.
  ASSERT_TRUE(eventually([&] { return capture.contains(log::Level::info, "Prefetched STT token (login)"); }));
  const auto seen = web_.requests("POST", "/stt/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-5");
  EXPECT_EQ(state().account.cached_stt_token()->first.token, "speech-new-sentinel");

  // An empty token is stored like any other.
  set_jwt(shell_, "");
  EXPECT_EQ(state().account.jwt(), "");
}

// The old account's answer is held on real time while the new sign-in happens.
class HeldPrefetchTest : public test::AccountTest {
 protected:
  HeldPrefetchTest() : AccountTest(false) {}
};

TEST_F(HeldPrefetchTest, APrefetchForThePreviousAccountCachesNothing) {
  auto gate = std::make_shared<test::Gate>();
  // The answers are handed out in order: the first request gets the held one, the second is
  // answered at once.
  web_.script("POST", "/stt/token",
              {Answer::json(200, speech_token_answer("speech-old-sentinel")).until(gate),
               Answer::json(200, speech_token_answer("speech-new-sentinel"))});
  state().account.replace_jwt("old-sentinel", app::SpeechTokenCache::keep);
  auto old = runtime_->spawn(app::prefetch_stt_token(state_, "dictation-session-end"));
  // The old request must have reached the service before the new sign-in starts, or the new
  // account could take the held answer.
  ASSERT_TRUE(eventually([&] { return web_.requests().size() == 1; }));

  log::Capture capture;
  set_jwt(shell_, "new-sentinel");
  // The new token is cached before the gate opens, so the old answer arrives last and would
  // overwrite it if it were not discarded.
  ASSERT_TRUE(eventually([&] { return capture.contains(log::Level::info, "Prefetched STT token (login)"); }));
  gate->release();
  // Waiting for the old task to end gives it every chance to cache its token; checking earlier
  // would prove nothing.
  ASSERT_TRUE(old.wait().has_value());
  EXPECT_EQ(state().account.cached_stt_token()->first.token, "speech-new-sentinel");
  EXPECT_EQ(capture.count("Prefetched STT token (dictation-session-end)"), 0u);
  EXPECT_EQ(web_.requests()[1].header("Authorization"), "Bearer new-sentinel");
}

// Runs the refresh on the virtual clock and notes how long it took there.
struct Timed {
  // There are three outcomes: an error, a success without a token, and a success with the new JWT.
  std::expected<std::optional<std::string>, std::string> result;
  runtime::Duration took{};
};

class RefreshTest : public test::AccountTest {
 protected:
  Timed refresh(std::string token = "r") {
    // The token is a parameter and not a capture, so the coroutine's own frame holds it while the
    // call is suspended.
    return run([](app::AppState& s, std::string t) -> runtime::Task<Timed> {
      const auto start = runtime::now();
      auto result = co_await refresh_access_token(s, std::move(t));
      co_return Timed{std::move(result), runtime::now() - start};
    }(state(), std::move(token)));
  }
};

TEST_F(RefreshTest, SendsThePlatformHeaderAndTheRefreshTokenOnly) {
  web_.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"a2"})"));
  ASSERT_EQ(refresh().result.value(), "a2");
  const auto seen = web_.requests("POST", "/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Quillo-Platform"), net::platform_string());
  // The refresh token travels in the body alone; this request carries no bearer header.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"refreshToken":"r"})");
}

TEST_F(RefreshTest, AnswersTable) {
  const std::string url = web_.base_url() + "/auth/refresh";
  struct Case {
    const char* name;
    Answer answer;
    // An error given here is only the prefix that the real one must start with.
    std::expected<std::optional<std::string>, std::string> result;
    std::optional<std::string> jwt_after;  // "old-sentinel" when left alone
    const char* logged;                    // an info line, or nullptr for none of the refresh's own
  };
  // A 401 is a success without a token, which lets the caller tell a revoked sign-in from a
  // service in trouble, such as the 500. A missing or null access token is treated the same way,
  // but one of the wrong type is a parse error. The "new pair" case also brings "r2", which must
  // not reach the token file.
  const Case cases[] = {
      {"401", Answer::json(401, "{}"), std::nullopt, "old-sentinel",
       "refresh_access_token: 401, token revoked/expired"},
      {"no access token", Answer::json(200, "{}"), std::nullopt, "old-sentinel", nullptr},
      {"null access token", Answer::json(200, R"({"accessToken":null})"), std::nullopt, "old-sentinel",
       nullptr},
      {"mistyped", Answer::json(200, R"({"accessToken":5})"),
       std::unexpected(std::string("Refresh parse failed: ")), "old-sentinel", nullptr},
      {"new pair", Answer::json(200, R"({"accessToken":"a2","refreshToken":"r2"})"),
       std::optional<std::string>("a2"), "a2", "refresh_access_token: success, setting JWT (len=2)"},
      {"head then stall", Answer::head_then_stall(), std::unexpected(std::string("Refresh parse failed: ")),
       "old-sentinel", nullptr},
      {"500", Answer::text(500, "boom"),
       std::unexpected(std::string("Refresh failed (500 Internal Server Error): boom")), "old-sentinel",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web_.script("POST", "/auth/refresh", c.answer);
    ASSERT_TRUE(store_refresh_token("rt-sentinel").has_value());
    const std::string file_before = file_bytes(auth_json());
    state().account.replace_jwt("old-sentinel", app::SpeechTokenCache::keep);
    cache_speech_token();
    // The capture starts after the store and the sign-in above, so the exact record counts below
    // cover the refresh alone.
    log::Capture capture;
    auto got = refresh().result;
    if (c.result.has_value()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.result);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error(), StartsWith(c.result.error()));
    }
    EXPECT_EQ(state().account.jwt(), c.jwt_after);
    EXPECT_EQ(file_bytes(auth_json()), file_before) << "auth.json is never rewritten";
    EXPECT_TRUE(state().account.cached_stt_token().has_value()) << "the speech-token cache stays";
    if (c.logged != nullptr) {
      EXPECT_TRUE(capture.contains(log::Level::info, c.logged));
      EXPECT_EQ(capture.records().size(), 1u);
    } else {
      EXPECT_EQ(capture.records().size(), 0u);
    }
  }
  EXPECT_EQ(web_.requests("POST", "/stt/token").size(), 0u) << "a refresh starts no pre-fetch";
}

TEST_F(RefreshTest, ASilentServiceFailsAtTenSecondsOfVirtualTime) {
  web_.script("POST", "/auth/refresh", Answer::never());
  const Timed timed = refresh();
  ASSERT_FALSE(timed.result.has_value());
  EXPECT_EQ(timed.result.error(),
            "Refresh request failed: error sending request for url (" + web_.base_url() + "/auth/refresh)");
  // The ten seconds pass on the virtual clock, so the test does not really wait. The margin of 100
  // ms shows that the limit itself ended the call.
  EXPECT_GE(timed.took, 10s);
  EXPECT_LT(timed.took, 10s + 100ms);

  web_.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"a3"})").after(50ms));
  EXPECT_EQ(refresh().result.value(), "a3") << "a real answer is not cut short";
}

TEST_F(RefreshTest, AConnectionClosedWithoutAnswerFailsOnlyThatCall) {
  web_.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"a4"})"));
  // The fault is used up by one request and goes before the scripted answer. The first call would
  // return "a4" if the refresh retried by itself.
  web_.fault("POST", "/auth/refresh", Answer::close_without_answer());
  EXPECT_EQ(refresh().result.error(),
            "Refresh request failed: error sending request for url (" + web_.base_url() + "/auth/refresh)");
  EXPECT_EQ(refresh().result.value(), "a4");
}

TEST_F(RefreshTest, AClosedPortIsATransportFailure) {
  // This needs a state of its own, because the fixture's state points at the fake service. Nothing
  // is expected to listen on port 9, so the connection is refused.
  app::StartupConfig config{"http://127.0.0.1:9", app::Settings{},
                            hotkeys::split_hotkey_config(hotkeys::default_hotkeys())};
  // The receiver is not read, but keeping it in scope holds the other end of the state's channel
  // open.
  auto [sender, receiver] = runtime::channel<dictation::InjectionRequest>(1);
  auto closed = app::build_app_state(config, std::move(sender));
  auto result = run(refresh_access_token(*closed, "r"));
  // A refused connection, a dropped one and a timeout all give this same text, with only the
  // address differing.
  EXPECT_EQ(result.error(),
            "Refresh request failed: error sending request for url (http://127.0.0.1:9/auth/refresh)");
}

}  // namespace
}  // namespace quillo::account
