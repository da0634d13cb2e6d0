// A problem report's input: the page's report object, which goes to the service through the JSON
// writer as the form's "report" part, and the service's answer to it. The input is cut at 0x1F:
// the report text, then the answer (its first two bytes the status, the rest the body). A report
// the reader takes is sent as a text that reads back to the same value; every answer gives the
// service's JSON below 400 and "{status}:{reason}" from 400 on.
#include <string>

#include "account/problem_reports.hpp"
#include "fuzz_input.hpp"
#include "json/read_options.hpp"
#include "net/net.hpp"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::parts(fuzz::as_text(data, size));
  if (const auto report = json::parse_strict_ordered(parts[0], json::message_options)) {
    const std::string written = json::dump_compact(*report);
    const auto again = json::parse_strict_ordered(written);
    fuzz::require(again.has_value() && *again == *report, "a report does not read back from what is sent");
    net::Multipart form;
    form.text("report", written);
    fuzz::require(form.body().find(written) != std::string::npos, "the report part is not sent whole");
  }
  if (parts.size() > 1) {
    std::string_view answer = parts[1];
    std::uint16_t status = 0;
    if (answer.size() >= 2) {
      status = static_cast<std::uint16_t>(static_cast<unsigned char>(answer[0]) << 8 |
                                          static_cast<unsigned char>(answer[1]));
      answer.remove_prefix(2);
    }
    const auto read = account::read_report_answer(status, std::string(answer));
    if (status < 400) {
      fuzz::require(read.has_value(), "an answer below 400 refused");
    } else {
      fuzz::require(!read.has_value() && read.error().starts_with(std::to_string(status) + ":"),
                    "an answer from 400 on not told with its status");
    }
  }
  return 0;
}
