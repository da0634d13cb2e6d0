#pragma once
// The URL-scheme handler of a freedesktop.org desktop: a desktop entry in
// <data home>/applications/ that starts the program with the link (Exec=<program> %u), made the
// default handler of x-scheme-handler/<scheme> in <config home>/mimeapps.list.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillo::platform::posix {

// The program path as an Exec key's first word, as written in the file: unchanged unless it
// holds a character that the desktop entry rules reserve (or a carriage return), then
// double-quoted with ", `, $ and \ escaped (xdg-open's generic mode does not unquote, so quoting
// is kept to the paths that need it); then backslashes, line feeds, tabs and carriage returns
// written as the string escapes \\, \n, \t and \r. A path that is not UTF-8 (or holds a zero
// byte) is refused: a desktop entry cannot hold it.
std::expected<std::string, std::string> desktop_exec_word(std::string_view program);

// Writes <identifier>.desktop and the default in mimeapps.list (other lines kept); refuses a
// program path that desktop_exec_word refuses, writing nothing.
std::expected<void, std::string> register_url_scheme_handler(std::string_view scheme,
                                                             const std::filesystem::path& program,
                                                             std::string_view name,
                                                             std::string_view identifier);

}  // namespace quillo::platform::posix
