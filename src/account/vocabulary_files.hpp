#pragma once
// The vocabulary as plain text files: export to a file the user chooses, import a file the user
// chooses, and the snapshot "quillo/dictionary.txt" in the program's temporary folder that the
// user edits and imports back. None of these reads or changes the kept vocabulary.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state_fwd.hpp"
#include "platform/app_handle.hpp"
#include "runtime/runtime.hpp"

namespace quillo::account {

// Imports read files of at most this many bytes, and keep at most this many non-empty lines.
inline constexpr std::size_t max_vocab_file_bytes = 1'048'576;
inline constexpr std::size_t max_vocab_import_words = 10'000;

// "quillo" in the program's private temporary folder, and the snapshot file in it.
std::expected<std::filesystem::path, std::string> vocabulary_snapshot_folder();
std::expected<std::filesystem::path, std::string> vocabulary_snapshot_path();

// The words joined by line feeds, with a final one ("\n" for no words).
std::string vocabulary_file_text(const std::vector<std::string>& words);
// The words of a file's content: lines at LF (one CR before it dropped), each trimmed of
// White_Space, empty ones skipped. Fails on invalid UTF-8 and on more than 10,000 words.
std::expected<std::vector<std::string>, std::string> vocabulary_from_text(std::string_view content);

// Command export_vocab_dialog: asks for a file in the save dialog and writes the words there.
runtime::Task<std::expected<std::string, std::string>> export_vocab_dialog(platform::AppHandle app,
                                                                           std::vector<std::string> words);
// Command import_vocab_file: the words of a file chosen in the open dialog.
runtime::Task<std::expected<std::vector<std::string>, std::string>> import_vocab_file(
    platform::AppHandle app);

// Command export_vocab_file: writes the snapshot and answers its path.
std::expected<std::string, std::string> export_vocab_file(app::AppState& state,
                                                          const std::vector<std::string>& words);
// Command export_vocab_file_if_missing: writes the snapshot (zero bytes for no words) unless the
// file there holds something other than what the program last wrote (this run, or an earlier one
// by the digest it kept), which is the user's edit and is kept; answers the path either way.
std::expected<std::string, std::string> export_vocab_file_if_missing(app::AppState& state,
                                                                     const std::vector<std::string>& words);
// Command reveal_dictionary_folder: opens the snapshot's folder in the file manager.
std::expected<void, std::string> reveal_dictionary_folder();

}  // namespace quillo::account
