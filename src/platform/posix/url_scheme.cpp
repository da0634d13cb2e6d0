/*
 * Makes a program the desktop's handler for links of one scheme by writing two text files. The
 * program path is turned into an Exec word first, so a path that cannot be written down fails
 * before the disk is touched. The desktop entry is written next, and last the defaults list is
 * read, edited in memory and replaced, so the list is not pointed at the entry until that entry
 * exists. An error ends the work at that step and leaves what was already written in place.
 */
#include "platform/posix/url_scheme.hpp"

#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "platform/paths.hpp"
#include "text/text.hpp"

namespace quillo::platform::posix {
namespace fs = std::filesystem;

std::expected<std::string, std::string> desktop_exec_word(std::string_view program) {
  // A desktop entry is UTF-8 and has no escape for other bytes: such a path cannot be named.
  if (!text::is_valid_utf8(program) || program.find('\0') != std::string_view::npos) {
    return std::unexpected(
        fmt::format("the program's path {} is not UTF-8 text, which a desktop entry must hold",
                    text::sanitize_utf8(program)));
  }
  // The Exec rules' reserved characters, and a carriage return, which some readers split at.
  constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
  // A literal percent sign is written twice: a single one starts a field code (%u, %f, ...).
  std::string word;
  // A percent sign alone does not lead to quoting: /opt/a%b becomes /opt/a%%b.
  for (char c : program) {
    if (c == '%') word.push_back('%');
    word.push_back(c);
  }
  if (program.find_first_of(reserved) != std::string_view::npos) {
    std::string quoted = "\"";
    for (char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    word = std::move(quoted);
  }
  // The value itself is a desktop-entry string: backslashes and the control characters that
  // would end or blur its line are written as that type's escapes.
  std::string escaped;
  // This pass must follow the quoting, because a reader undoes the string escapes first and the
  // quotes second. Backslashes added above are therefore doubled here: a $ in the path ends as \\$
  // in the file, and a single backslash ends as four.
  for (char c : word) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

namespace {

// mimeapps.list with `key=value` set in [Default Applications], every other line kept.
std::string with_default(std::string_view existing, const std::string& key, const std::string& value) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(existing)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string entry = key + "=" + value;
  bool in_defaults = false;
  bool section_seen = false;
  bool written = false;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!line.empty() && line.front() == '[') {
      // The section ends without the key, so the entry goes in just before the next header.
      if (in_defaults && !written) {
        out.push_back(entry);
        written = true;
      }
      in_defaults = line == "[Default Applications]";
      section_seen = section_seen || in_defaults;
      out.push_back(line);
      continue;
    }
    // The "=" in the prefix keeps a longer key that starts the same from matching. The first match
    // is replaced where it stands; later duplicates are dropped, so one default remains.
    if (in_defaults && line.starts_with(key + "=")) {
      if (!written) out.push_back(entry);
      written = true;
      continue;
    }
    out.push_back(line);
  }
  // Reached when the section is missing, or is the last one and lacks the key. Empty input gives
  // just the header and the entry.
  if (!written) {
    if (!section_seen) {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back("[Default Applications]");
    }
    out.push_back(entry);
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

}  // namespace

std::expected<void, std::string> register_url_scheme_handler(std::string_view scheme, const fs::path& program,
                                                             std::string_view name,
                                                             std::string_view identifier) {
  const auto exec = desktop_exec_word(program.string());
  if (!exec) return std::unexpected(exec.error());
  auto data = data_home_dir();
  if (!data) return std::unexpected(data.error());
  auto config = config_home_dir();
  if (!config) return std::unexpected(config.error());
  const fs::path applications = *data / "applications";
  std::error_code ec;
  fs::create_directories(applications, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", applications.string(), ec.message()));
  const std::string desktop_id = fmt::format("{}.desktop", identifier);
  // The %u is added after the path was escaped, so it stays a field code that the desktop replaces
  // with the link.
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      name, *exec, scheme);
  if (auto written = write_file_atomic(applications / desktop_id, entry); !written) return written;

  fs::create_directories(*config, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", config->string(), ec.message()));
  const fs::path mimeapps = *config / "mimeapps.list";
  std::string existing;
  if (fs::exists(mimeapps, ec)) {
    auto text = read_file(mimeapps);
    // Going on with an empty text here would replace the list and lose the user's other defaults.
    if (!text) return std::unexpected(text.error());
    existing = std::move(*text);
  }
  return write_file_atomic(mimeapps,
                           with_default(existing, fmt::format("x-scheme-handler/{}", scheme), desktop_id));
}

}  // namespace quillo::platform::posix
