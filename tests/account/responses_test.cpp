/*
 * Checks the step from a service body to a typed record, and the texts shown when that step or the
 * service fails. Each reader takes the raw body and returns a record or an error message; a
 * process or format record then goes through accepted_result, which turns a rejected one into an
 * error. The parse-failure functions put a prefix before a reader's message, and
 * command_failure_text works from a status and an optional body. The tests share no state and need
 * no fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "account/responses.hpp"

namespace quillo::account {
namespace {

// Each row: a body and whether each reader accepts it. Readers that accept are checked further
// in the value tests below.
TEST(ResponseRecords, ReadStrictlyAndSkipUnknownMembers) {
  struct Case {
    const char* name;
    std::string body;
    // There is no column for the format reader, since it must agree with the process reader on
    // each body and is checked against the same flag.
    bool refresh, process, command, usage;
  } cases[] = {
      {"empty body", "", false, false, false, false},
      {"white space only", "  \n", false, false, false, false},
      {"not an object", R"(["result"])", false, false, false, false},
      {"null body", "null", false, false, false, false},
      {"empty object", "{}", true, false, false, true},
      {"result alone", R"({"result":"x"})", true, true, true, true},
      {"trailing white space", "{\"result\":\"x\"} \r\n\t", true, true, true, true},
      {"trailing text", R"({"result":"x"} x)", false, false, false, false},
      {"text after a NUL byte", std::string("{\"result\":\"ok\"}\0<html>", 22), false, false, false, false},
      {"second value", R"({"result":"x"}{})", false, false, false, false},
      {"repeated result", R"({"result":"x","result":"y"})", false, false, false, false},
      {"unknown members of any type", R"({"result":"x","extra":[1,{"a":null}],"n":1.5})", true, true, true,
       true},
      {"null result", R"({"result":null})", true, false, false, true},
      {"number result", R"({"result":1})", true, false, false, true},
      {"null rejected", R"({"result":"x","rejected":null})", true, false, true, true},
      {"string rejected", R"({"result":"x","rejected":"true"})", true, false, true, true},
      {"member names are case-sensitive", R"({"Result":"x"})", true, false, false, true},
      {"null accessToken", R"({"accessToken":null,"refreshToken":null})", true, false, false, true},
      {"number in accessToken", R"({"accessToken":12})", false, false, false, true},
      {"number in refreshToken", R"({"refreshToken":12})", false, false, false, true},
      {"words 0", R"({"words_this_week":0})", true, false, false, true},
      {"words max", R"({"words_this_week":4294967295})", true, false, false, true},
      {"words null", R"({"words_this_week":null})", true, false, false, true},
      {"words -1", R"({"words_this_week":-1})", true, false, false, false},
      {"words 12.5", R"({"words_this_week":12.5})", true, false, false, false},
      {"words 1.0", R"({"words_this_week":1.0})", true, false, false, false},
      {"words 1e3", R"({"words_this_week":1e3})", true, false, false, false},
      {"words 4294967296", R"({"words_this_week":4294967296})", true, false, false, false},
      {"words as text", R"({"words_this_week":"12"})", true, false, false, false},
  };
  // A reader checks the types only of members it uses: a numeric result passes the refresh and
  // usage readers, and a null rejected passes the command reader but not the process one. Refresh
  // and usage accept {}, the others need a string result. words_this_week must be written as an
  // integer from 0 to 4294967295, so 1.0 and 1e3 fail though their values are whole. In the NUL
  // row, 22 is 15 bytes of JSON, the NUL and 6 bytes of text, which proves that reading goes on
  // past the NUL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_refresh_response(c.body).has_value(), c.refresh);
    EXPECT_EQ(read_process_response(c.body).has_value(), c.process);
    EXPECT_EQ(read_format_response(c.body).has_value(), c.process);
    EXPECT_EQ(read_command_response(c.body).has_value(), c.command);
    EXPECT_EQ(read_usage_response(c.body).has_value(), c.usage);
    // A reading error is a message of its own, never empty.
    if (auto r = read_process_response(c.body); !r) {
      // The message is put after a prefix such as "Process response parse failed: ", which would
      // say nothing with an empty one.
      EXPECT_FALSE(r.error().empty());
    }
  }
}

// Checks what the accepted bodies are read as, above all how absent and null members appear.
TEST(ResponseRecords, Values) {
  auto refresh = read_refresh_response(R"({"accessToken":"a1","refreshToken":"r1"})");
  EXPECT_EQ(refresh->access_token, "a1");
  EXPECT_EQ(refresh->refresh_token, "r1");
  // A null token reads as no token, not as an empty string and not as an error.
  EXPECT_EQ(read_refresh_response(R"({"accessToken":null})")->access_token, std::nullopt);

  auto plain = read_process_response(R"({"result":"Hello."})");
  EXPECT_EQ(plain->result, "Hello.");
  // A missing rejected member reads as false, so the result is accepted.
  EXPECT_FALSE(plain->rejected);
  EXPECT_EQ(accepted_result(*plain), "Hello.");

  // The result is present but must be dropped. The same body gives two different texts below,
  // because accepted_result words the refusal by the record's type: verification for process, word
  // changes for format.
  auto process = read_process_response(R"({"rejected":true,"result":"ignored"})");
  EXPECT_EQ(accepted_result(*process).error(), "LLM output rejected (verification failed)");
  auto format = read_format_response(R"({"rejected":true,"result":"ignored"})");
  EXPECT_EQ(accepted_result(*format).error(), "LLM output rejected (too many word changes)");

  EXPECT_EQ(read_command_response(R"({"result":"new text"})")->result, "new text");
  EXPECT_EQ(read_usage_response(R"({"words_this_week":1234})")->words_this_week, 1234u);
  // 4294967295 is 2^32 - 1, the largest count accepted; it must arrive without wrapping.
  EXPECT_EQ(read_usage_response(R"({"words_this_week":4294967295})")->words_this_week, 4294967295u);
  // A missing count stays distinct from a count of 0.
  EXPECT_EQ(read_usage_response("{}")->words_this_week, std::nullopt);
}

TEST(ResponseRecords, FailureTexts) {
  // Uses the message of a real failed read once, to show that it is carried over unchanged; the
  // other prefixes are checked with a stand-alone "e".
  auto error = read_refresh_response("").error();
  EXPECT_EQ(refresh_parse_failed(error), "Refresh parse failed: " + error);
  EXPECT_EQ(process_parse_failed("e"), "Process response parse failed: e");
  EXPECT_EQ(format_parse_failed("e"), "Format response parse failed: e");
  EXPECT_EQ(command_parse_failed("e"), "Command response parse failed: e");
}

// The error member is used when the body is a JSON object and the member is a string, even an
// empty one, which gives an empty text. Otherwise the status line is used, also when there is no
// body at all.
TEST(CommandFailureText, UsesAStringErrorMemberElseTheStatus) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    const char* expected;
  } cases[] = {
      {400, R"({"error":"Selection too long"})", "Selection too long"},
      {400, R"({"error":""})", ""},
      {500, "<html>oops</html>", "HTTP 500 Internal Server Error"},
      {400, R"({"error":42})", "HTTP 400 Bad Request"},
      {400, R"(["error"])", "HTTP 400 Bad Request"},
      {404, R"({"message":"x"})", "HTTP 404 Not Found"},
      {503, std::nullopt, "HTTP 503 Service Unavailable"},
      {599, "", "HTTP 599 <unknown status code>"},
  };
  // The expected text is printed as the label of a failing row, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(command_failure_text(c.status, c.body), c.expected) << c.expected;
}

}  // namespace
}  // namespace quillo::account
