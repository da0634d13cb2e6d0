#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "json/json.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "stt/stt.hpp"
#include "text/text.hpp"

namespace quillo::stt {
namespace {

using Terms = std::vector<std::string>;

// The prompt's pieces as the form encoding writes them: line feeds as %0A, blanks as "+".
const std::string rules =
    "Transcribe+verbatim.+Rules%3A%0AAlways+include+punctuation+in+output.%0AUse+period%2Fquestion+mark+ONLY+"
    "for+"
    "complete+sentences.%0AUse+comma+for+mid-sentence+pauses.%0AUse+no+punctuation+for+incomplete+trailing+"
    "speech.%0A";
const std::string english_dictation_rule =
    "Remove+false+starts%2C+self-corrections%2C+and+repeated+words.+When+the+speaker+corrects+themselves%2C+"
    "output+"
    "only+the+corrected+version.+Remove+filler+words+like+um%2C+uh.+Focus+on+the+primary+speaker+closest+to+"
    "the+"
    "microphone.";
const std::string other_dictation_rule =
    "Remove+false+starts%2C+self-corrections%2C+and+repeated+words.+When+the+speaker+corrects+themselves%2C+"
    "output+"
    "only+the+corrected+version.+Focus+on+the+primary+speaker+closest+to+the+microphone.";
const std::string command_rule =
    "Include+spoken+filler+words%2C+hesitations%2C+repetitions+and+false+starts+when+clearly+spoken.";

// The two steps as the connection runs them.
std::string streaming_url(std::string_view ws_url, const Terms& keyterms, const Terms& context_terms,
                          std::string_view language, std::string_view mode,
                          const std::optional<std::string>& app_name = std::nullopt) {
  return add_transcription_prompt(merge_keyterms_into_ws_url(ws_url, keyterms, context_terms), language, mode,
                                  app_name);
}

// The URL-encoded JSON array of `terms` (plain ASCII terms only).
std::string encoded_array(const Terms& terms) {
  std::string out = "%5B";
  for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? "%2C%22" : "%22") + terms[i] + "%22";
  return out + "%5D";
}

Terms numbered(const char* prefix, int count) {
  Terms out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(KeytermMerge, BaseListAndContextTerms) {
  const Terms k120 = numbered("k", 120);
  const Terms k100(k120.begin(), k120.begin() + 100);
  const Terms u150 = numbered("u", 150);
  const std::string long_term(60, 'a');
  const std::string cut_two_byte = std::string(49, 'b') + "\xC3\xA9" + "zz";  // bytes 50-51 are one character

  struct Case {
    const char* name;
    std::string ws_url;
    Terms keyterms;
    Terms context_terms;
    std::string expected;
  };
  const Case cases[] = {
      {"no context terms: unchanged, key terms unused", "wss://h?x=1", k120, {}, "wss://h?x=1"},
      {"a base entry in another case skips the context term; repeats stay",
       "wss://h/v3/ws?keyterms_prompt=%5B%22Foo%22%5D",
       {"Key"},
       {"foo", "Bar", "bar"},
       "wss://h/v3/ws?keyterms_prompt=%5B%22Foo%22%2C%22Bar%22%2C%22bar%22%5D"},
      {"120 key terms: the first 100, no room for context",
       "wss://h/",
       k120,
       {"ctx"},
       "wss://h/?keyterms_prompt=" + encoded_array(k100)},
      {"150 terms in the URL stay whole",
       "wss://h/?keyterms_prompt=" + encoded_array(u150),
       {},
       {"ctx"},
       "wss://h/?keyterms_prompt=" + encoded_array(u150)},
      {"an empty array counts as absent",
       "wss://h/?keyterms_prompt=%5B%5D",
       {"K"},
       {"c"},
       "wss://h/?keyterms_prompt=" + encoded_array({"K", "c"})},
      {"plain text counts as absent",
       "wss://h/?keyterms_prompt=hello",
       {"K"},
       {"c"},
       "wss://h/?keyterms_prompt=" + encoded_array({"K", "c"})},
      {"an array with a non-text counts as absent",
       "wss://h/?keyterms_prompt=%5B1%5D",
       {},
       {"c"},
       "wss://h/?keyterms_prompt=" + encoded_array({"c"})},
      {"terms cut to 50 bytes on a character boundary",
       "wss://h/",
       {long_term},
       {cut_two_byte},
       "wss://h/?keyterms_prompt=" + encoded_array({std::string(50, 'a'), std::string(49, 'b')})},
      {"other pairs first, re-encoded, in their order",
       "wss://h/v3/ws?a=1&keyterms_prompt=x&b=%7e+y",
       {"k1"},
       {"q\"\\\n\x01\xC3\xA9"},
       "wss://h/v3/ws?a=1&b=%7E+y&keyterms_prompt=%5B%22k1%22%2C%22q%5C%22%5C%5C%5Cn%5Cu0001%C3%A9%22%5D"},
      {"every keyterms_prompt pair becomes one at the end",
       "wss://h/?keyterms_prompt=%5B%22A%22%5D&x=2&keyterms_prompt=%5B%22B%22%5D",
       {},
       {"c"},
       "wss://h/?x=2&keyterms_prompt=" + encoded_array({"A", "c"})},
      {"lower-casing applies the final-sigma rule",
       "wss://h/?keyterms_prompt=%5B%22%CE%9F%CE%94%CE%9F%CE%A3%22%5D",
       {},
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
       "wss://h/?keyterms_prompt=%5B%22%CE%9F%CE%94%CE%9F%CE%A3%22%5D"},
      {"the URL is re-serialised",
       "WSS://H:443?x=1#f",
       {},
       {"c"},
       "wss://h/?x=1&keyterms_prompt=" + encoded_array({"c"}) + "#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    EXPECT_EQ(merge_keyterms_into_ws_url(c.ws_url, c.keyterms, c.context_terms), c.expected);
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(KeytermMerge, UnparseableUrlGoesOnUnchanged) {
  for (const char* url :
       {"not a url", "wss://", "wss://h:99999/", "wss://a b/", "wss://[::1/", "foo://h/x"}) {
    SCOPED_TRACE(url);
    log::Capture capture;
    EXPECT_EQ(merge_keyterms_into_ws_url(url, {}, Terms{"c"}), url);
    EXPECT_TRUE(
        capture.contains(log::Level::warn, "Failed to parse WS URL for keyterms merge, using original"));
    EXPECT_EQ(add_transcription_prompt(url, "de", "dictation", "App"), url);
    EXPECT_EQ(capture.records().size(), 1u);  // the prompt step logs nothing for it
  }
  log::Capture capture;
  EXPECT_EQ(merge_keyterms_into_ws_url("not a url", Terms{"k"}, {}), "not a url");
  EXPECT_TRUE(capture.records().empty());
}

TEST(TranscriptionPrompt, LanguageModeAndApplication) {
  const std::string sixty_with_tab = std::string(20, 'x') + "\t" + std::string(39, 'y');
  struct Case {
    const char* name;
    std::string language;
    std::string mode;
    std::optional<std::string> app_name;
    std::string expected;  // the whole URL for "wss://h/v3/ws?a=1"
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"en, command, no application: no prompt", "en", "command", std::nullopt, "wss://h/v3/ws?a=1", {}},
      {"en, command, an application",
       "en",
       "command",
       "Slack",
       "wss://h/v3/ws?a=1&prompt=" + rules + command_rule + "%0AUser+is+dictating+in+Slack.",
       {"STT: prompt set for app context: Slack"}},
      {"en, dictation: the rule that removes fillers",
       "en",
       "dictation",
       std::nullopt,
       "wss://h/v3/ws?a=1&prompt=" + rules + english_dictation_rule,
       {}},
      {"ja, dictation: no hint, the language line",
       "ja",
       "dictation",
       std::nullopt,
       "wss://h/v3/ws?a=1&prompt=" + rules + other_dictation_rule,
       {"STT: prompt includes language hint for 'ja'"}},
      {"de, dictation",
       "de",
       "dictation",
       std::nullopt,
       "wss://h/v3/ws?a=1&prompt=Transcribe+German.+" + rules + other_dictation_rule,
       {"STT: prompt includes language hint for 'de'"}},
      {"auto, command",
       "auto",
       "command",
       std::nullopt,
       "wss://h/v3/ws?a=1&prompt=Transcribe+multilingual+conversation.+" + rules + command_rule,
       {"STT: prompt includes language hint for 'auto'"}},
      {"a long name with a tab: 50 characters, no tab; logged as stored",
       "es",
       "dictation",
       sixty_with_tab,
       "wss://h/v3/ws?a=1&prompt=Transcribe+Spanish.+" + rules + other_dictation_rule +
           "%0AUser+is+dictating+in+" + std::string(20, 'x') + std::string(30, 'y') + ".",
       // The log writes the name's tab escaped, as it writes every control character.
       {"STT: prompt set for app context: " + std::string(20, 'x') + "\\t" + std::string(39, 'y'),
        "STT: prompt includes language hint for 'es'"}},
      {"an empty name still gets the sentence",
       "en",
       "command",
       "",
       "wss://h/v3/ws?a=1&prompt=" + rules + command_rule + "%0AUser+is+dictating+in+.",
       {"STT: prompt set for app context: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    EXPECT_EQ(add_transcription_prompt("wss://h/v3/ws?a=1", c.language, c.mode, c.app_name), c.expected);
    std::vector<std::string> logs;
    for (const auto& r : capture.records()) logs.push_back(r.message);
    EXPECT_EQ(logs, c.logs);
  }
}

TEST(TranscriptionPrompt, ExistingPairsStayAsWrittenAndThePromptComesLast) {
  // The existing query is not re-encoded, and an existing prompt pair is not removed.
  EXPECT_EQ(add_transcription_prompt("wss://h/?prompt=old&b=%7e", "en", "command", "A"),
            "wss://h/?prompt=old&b=%7e&prompt=" + rules + command_rule + "%0AUser+is+dictating+in+A.");
  EXPECT_EQ(add_transcription_prompt("wss://h?", "en", "dictation", std::nullopt),
            "wss://h/?prompt=" + rules + english_dictation_rule);
  EXPECT_EQ(add_transcription_prompt("wss://h#f", "en", "dictation", std::nullopt),
            "wss://h/?prompt=" + rules + english_dictation_rule + "#f");
}

TEST(StreamingUrl, BothStepsInOrder) {
  EXPECT_EQ(streaming_url("wss://h?a=1&keyterms_prompt=%5B%22K%22%5D&b=2", {}, {"Vezov"}, "en", "dictation"),
            "wss://h/?a=1&b=2&keyterms_prompt=%5B%22K%22%2C%22Vezov%22%5D&prompt=" + rules +
                english_dictation_rule);
}

TEST(StreamingUrl, ParsesAndSerialisesTheWayTheUrlStandardDoes) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Each gets the context term "x", so the key-term pair shows the URL was parsed.
  const Case cases[] = {
      {"wss://h?x=1", "wss://h/?x=1&keyterms_prompt=%5B%22x%22%5D"},
      {"ws://Example.COM:80/a/./b/../c", "ws://example.com/a/c?keyterms_prompt=%5B%22x%22%5D"},
      {"wss:\\\\h\\v3\\ws", "wss://h/v3/ws?keyterms_prompt=%5B%22x%22%5D"},
      {"  wss://h/a b\t\n?c ", "wss://h/a%20b?c=&keyterms_prompt=%5B%22x%22%5D"},
      {"wss://u:p@a@h:0443/", "wss://u:p%40a@h/?keyterms_prompt=%5B%22x%22%5D"},
      {"wss://0x7f.1:8443/", "wss://127.0.0.1:8443/?keyterms_prompt=%5B%22x%22%5D"},
      {"wss://[0:0::1]/", "wss://[::1]/?keyterms_prompt=%5B%22x%22%5D"},
      {"wss://B\xC3\xBC"
       "cher.example/",
       "wss://xn--bcher-kva.example/?keyterms_prompt=%5B%22x%22%5D"},
      {"wss://h/\xC3\xA4{}#\xC3\xA4`", "wss://h/%C3%A4%7B%7D?keyterms_prompt=%5B%22x%22%5D#%C3%A4%60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(merge_keyterms_into_ws_url(c.input, {}, Terms{"x"}), c.expected);
  }
}

TEST(StreamingUrl, LoggableFormShowsSchemeHostAndPathOnly) {
  EXPECT_EQ(loggable_ws_url("wss://user:secret@Speech.example:8443/v3/ws?token=abc&prompt=x#f"),
            "wss://speech.example/v3/ws");
  // A URL this client cannot read shows a known scheme alone: where its user information ends
  // cannot be told.
  const std::pair<const char*, const char*> unreadable[] = {
      {"wss:/user:secret@bad host/v3/ws?token=t", "wss: (unparsable URL)"},
      {"wss:user:secret@[::1/x", "wss: (unparsable URL)"},
      {"WSS://user:secret@[::1/x", "wss: (unparsable URL)"},
      {"nonsense://user:pw@host/p?token=abc", "(unparsable URL)"},
      {"user:secret@bad host", "(unparsable URL)"},
      {"", "(unparsable URL)"},
  };
  for (const auto& [url, shown] : unreadable) EXPECT_EQ(loggable_ws_url(url), shown) << url;
  const std::string long_path = "wss://h/" + std::string(70, 'p') + "/more";
  EXPECT_EQ(loggable_ws_url(long_path), long_path.substr(0, 80));
  // A character beyond ASCII is shown percent-encoded, so the cut never splits one.
  const std::string wide = "ws://h/" + std::string(72, 'p');
  EXPECT_EQ(loggable_ws_url(wide + "\xC3\xA9" + "tail"), (wide + "%C3%A9tail").substr(0, 80));
}

// ---- differential checks against Node's URL and URLSearchParams ----------------------------

bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Runs `script` with node on a JSON array of inputs; gives node's JSON array of outputs.
json::Json run_node(const std::string& script, const json::Json& inputs) {
  const auto dir = std::filesystem::temp_directory_path() / ("quillo-stt-node-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "script.js") << script;
  std::ofstream(dir / "inputs.json", std::ios::binary) << json::dump_compact(inputs);
  const std::string command = "node " + (dir / "script.js").string() + " " + (dir / "inputs.json").string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  auto parsed = json::parse_strict(output);
  EXPECT_TRUE(parsed.has_value()) << output;
  return parsed.value_or(json::Json::array());
}

// Random texts over ASCII (controls included) and characters of every UTF-8 length.
std::vector<std::string> generated_texts(std::size_t count) {
  static constexpr char32_t extra[] = {0x80,   0xA0,   0xE9,   0x7FF,   0x800,   0x2028,
                                       0xFEFF, 0xFFFD, 0x4E2D, 0x10000, 0x1F600, 0x10FFFF};
  std::mt19937 random(20240611);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    const auto length = random() % 13;
    for (std::size_t j = 0; j < length; ++j) {
      const auto pick = random() % 4;
      text::append_utf8(
          s, pick == 0 ? extra[random() % std::size(extra)] : static_cast<char32_t>(random() % 0x80));
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(FormSerializerDifferential, AgreesWithNodesUrlSearchParams) {
  if (!node_available()) GTEST_SKIP() << "node is not on PATH";
  const auto texts = generated_texts(400);
  const json::Json expected = run_node(
      "const fs = require('fs');\n"
      "const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));\n"
      "console.log(JSON.stringify(inputs.map(s => new URLSearchParams([[s, s]]).toString())));\n",
      json::Json(texts));
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(net::form_urlencode({{texts[i], texts[i]}}), expected[i].get<std::string>())
        << json::dump_compact(json::Json(texts[i]));
  }
}

TEST(UrlDifferential, KeytermMergeAgreesWithNodesUrl) {
  if (!node_available()) GTEST_SKIP() << "node is not on PATH";
  const std::vector<std::string> urls = {
      "wss://h",
      "wss://h?x=1",
      "WS://H:80",
      "wss://h:443/p",
      "wss://h:0443/p",
      "wss://h:/p",
      "wss://h:8443",
      "wss://h:65536",
      "wss:h/p",
      "wss:///h",
      "wss:\\\\h\\a",
      "wss://u@h",
      "wss://u:@h",
      "wss://:p@h",
      "wss://a@b@h",
      "wss://u%3A:p@h",
      "wss://@h",
      "wss://u@",
      "wss://h/a/../../b",
      "wss://h/%2e%2E/x/./%2e",
      "wss://h/a/..",
      "wss://h/a/.",
      "wss://h/a^|\\b",
      "wss://h/\"<>`{}?\"<>'`{}#\"<>'`{}",
      "wss://h/%zz?%zz=%41",
      "wss://h?a&&b=&=c&",
      "wss://h?a+b=c+d&e=%2B",
      "wss://h/#",
      "wss://h/?#",
      "wss://h/?",
      "wss://1.2.3.4",
      "wss://0x7F.1",
      "wss://012.1",
      "wss://4294967295",
      "wss://4294967296",
      "wss://1.2.3.4.5",
      "wss://1.2.3.",
      "wss://1.256.3",
      "wss://09.1",
      "wss://a.0x",
      "wss://h%2Eexample",
      "wss://h%00x",
      "wss://h|x",
      "wss://h^x",
      "wss://h%x",
      "wss://[::1]:9000",
      "wss://[1:2:3:4:5:6:7:8]",
      "wss://[0:0:1:0:0:0:0:1]",
      "wss://[::ffff:1.2.3.4]",
      "wss://[1::2::3]",
      "wss://[::1",
      "wss://Bücher.example",
      "wss://xn--bcher-kva.example",
      "wss://xn--a",
      "wss://EXAMPLE.com./x",
      "wss://h/ä?ä=ö#ü",
      " \t wss://h/x \n",
      "wss://h/a\tb\nc",
      "wss://h/ x",
      "wss://",
      "wss://h:x",
      "ws://127.0.0.1:1234/v3/ws?sample_rate=16000&token=a.b-c_d~e",
  };
  const json::Json expected = run_node(
      "const fs = require('fs');\n"
      "const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));\n"
      "console.log(JSON.stringify(inputs.map(s => {\n"
      "  try {\n"
      "    const u = new URL(s);\n"
      "    u.searchParams.delete('keyterms_prompt');\n"
      "    u.searchParams.append('keyterms_prompt', '[\"x\"]');\n"
      "    return u.href;\n"
      "  } catch (e) { return null; }\n"
      "})));\n",
      json::Json(urls));
  ASSERT_EQ(expected.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    // Where Node refuses the URL, ours goes on unchanged.
    const std::string want = expected[i].is_null() ? urls[i] : expected[i].get<std::string>();
    EXPECT_EQ(merge_keyterms_into_ws_url(urls[i], {}, Terms{"x"}), want);
  }
}

}  // namespace
}  // namespace quillo::stt
