#pragma once
// The program's folders and the atomic file replace that every settings, hotkeys, history and
// token write goes through.
//
// On this machine the folders follow the XDG conventions under the user's home folder:
//   app data  $XDG_DATA_HOME (or ~/.local/share) / <application identifier>
//   log       <app data>/logs
//   temporary $XDG_CACHE_HOME (or ~/.cache) / <application identifier> / tmp   (mode 0700, ours)
//   keys      $XDG_CONFIG_HOME (or ~/.config) / <application identifier>         (mode 0700, ours)
//   profile   $HOME
// Tests put every folder under one root with set_folder_root_for_testing().
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillo::platform {

// Created with its missing parents on first use. Errors: "Cannot find app data directory" when
// no home or data folder is known; "Failed to create app data dir: {}" when it cannot be made.
std::expected<std::filesystem::path, std::string> app_data_dir();
// The folder of "Quillo Voice.log"; created on use.
std::expected<std::filesystem::path, std::string> log_dir();
// The program's private temporary folder: created with mode 0700 and checked before use (a
// directory owned by this user that nobody else can enter; never a symbolic link).
std::expected<std::filesystem::path, std::string> temp_dir();
// The folder of the key that protects the refresh-token file, kept outside the app data folder so
// that a copy of app data alone does not carry it: mode 0700, checked like temp_dir().
std::expected<std::filesystem::path, std::string> key_dir();
// The per-user run-time folder of this program (single-instance lock and socket):
// $XDG_RUNTIME_DIR/<identifier> (mode 0700, checked like temp_dir()), else temp_dir().
std::expected<std::filesystem::path, std::string> runtime_dir();
// The bases of the desktop's own files: $XDG_DATA_HOME (or ~/.local/share) and $XDG_CONFIG_HOME
// (or ~/.config); under the test root, root/data and root/config.
std::expected<std::filesystem::path, std::string> data_home_dir();
std::expected<std::filesystem::path, std::string> config_home_dir();
// The user's home (profile) folder.
std::expected<std::filesystem::path, std::string> user_profile_dir();

// Puts every folder under `root` (root/data/<id>, root/data/<id>/logs, root/tmp, root/config/<id>,
// root/home);
// an empty path returns to the environment's folders.
void set_folder_root_for_testing(const std::filesystem::path& root);

// Writes `contents` to a temporary file beside `target`, flushes it to disk and renames it over
// `target`, so a crash leaves either the old or the new file, never half of one. The file gets
// `mode` (the user's alone unless said otherwise) before it takes the target's place.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view contents, unsigned mode = 0600);

// Opens a regular file for reading without blocking (a descriptor the caller closes); an error
// text, as read_file gives it, for anything else (a folder, a FIFO, a device).
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file; an error text when it is missing, unreadable, or something else
// (a folder, a FIFO, a device), which is never opened for reading in a way that could block.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// As read_file, for a file of the program's own that never comes near `max_bytes`: a larger one
// is refused before it is read, and one that grows past the bound while it is read is refused
// too ("cannot read {path}: larger than {max_bytes} bytes"), so it never fills memory.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::uintmax_t max_bytes);

// Keeps a copy of the regular file `from` as `to` (a damaged file set aside as ".bad"): read as
// read_file reads and written as write_file_atomic writes, so a link planted at `to` is replaced,
// never followed.
std::expected<void, std::string> keep_copy(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

enum class KeepAside { copy, move };
// Where keep_damaged_file kept a file, and the words a log line uses for how it got there.
struct KeptAside {
  std::filesystem::path path;
  std::string_view how;  // "kept a copy as" or "moved it aside as"
};
// Keeps `path`, a file the program cannot use, as "<path>.bad" before anything replaces it:
// copied byte for byte (keep_copy) or moved there whole (a rename, which replaces a link planted
// at that name and never follows it). Only a regular file is kept: a FIFO or a device could block
// or never end ("not a regular file"). The error says why nothing was kept.
std::expected<KeptAside, std::string> keep_damaged_file(const std::filesystem::path& path, KeepAside how);

}  // namespace quillo::platform
