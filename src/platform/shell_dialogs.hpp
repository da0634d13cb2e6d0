#pragma once
// The shell's dialogs: file dialogs with their options and answers, message dialogs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogOptions {
  std::string title;  // empty: the dialog service's own
  std::optional<FileFilter> filter;
  std::optional<std::string> file_name;         // proposed name (save dialogs)
  std::optional<std::filesystem::path> folder;  // starting folder
  bool operator==(const FileDialogOptions&) const = default;
};

enum class FileDialogKind { open, save };
std::string_view file_dialog_kind_name(FileDialogKind kind);  // "open", "save"

// What a file dialog answers: the user closed it without choosing, chose a local file-system
// path, or chose a place the system's chooser names by an address that is no local path (a
// remote or virtual location).
struct FileDialogAnswer {
  enum class Kind { cancelled, path, address };
  Kind kind = Kind::cancelled;
  std::filesystem::path path;  // Kind::path
  std::string address;         // Kind::address, e.g. "sftp://host/words.txt"

  static FileDialogAnswer cancelled() { return {}; }
  static FileDialogAnswer local(std::filesystem::path chosen) { return {Kind::path, std::move(chosen), {}}; }
  static FileDialogAnswer other(std::string chosen) { return {Kind::address, {}, std::move(chosen)}; }
  bool operator==(const FileDialogAnswer&) const = default;
};

enum class MessageKind { info, warning, error };

}  // namespace quillo::platform
