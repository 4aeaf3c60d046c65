#pragma once
// Where the program keeps its files.
//
// On Windows these are the folders under APPDATA and LOCALAPPDATA. Here the
// same variables are used when they are set (tests set them); otherwise the
// XDG base folders of the user stand in: $XDG_DATA_HOME (default
// ~/.local/share) for APPDATA and $XDG_STATE_HOME (default ~/.local/state)
// for LOCALAPPDATA. Each call reads the environment afresh.

#include <optional>
#include <string_view>

#include "platform/files.hpp"

namespace qv::platform {

// What the user is told when no data folder can be named or made: on Linux
// it lives under $XDG_DATA_HOME, or ~/.local/share below $HOME.
inline constexpr std::string_view kNoDataFolderText =
    "veri klasörü yok (XDG_DATA_HOME ya da HOME gerekir)";

// The program's data folder, "vellmoran" inside APPDATA's stand-in, after
// creating it (0700) with any missing parent and checking it as every
// write into it needs (check_own_dir: the user's own, group and others
// shut out, narrowed to 0700 when it was wider). Errors: kNoDataFolderText
// when no base folder can be named or the folder cannot be created,
// check_own_dir's text ("... başka bir kullanıcıya ait") when it is not the
// user's own, kWipeBegunText while a wipe runs (platform/wipe_gate.hpp).
std::expected<Path, std::string> ensure_data_dir();

// ensure_data_dir with the cause dropped: none on any failure.
std::optional<Path> app_data_dir();

// Checks the data folder as ensure_data_dir does when it exists, creating
// nothing: success when it is the user's own (narrowed as needed) or when
// nothing is there yet (or no base folder can be named); otherwise
// check_own_dir's text. Readers run it before they trust what the folder
// holds.
std::expected<void, std::string> check_data_dir_if_present();

// "bridges.txt" inside the data folder. Creates nothing; none when no base
// folder can be named.
std::optional<Path> bridges_path();

// The data folder's path ("vellmoran" inside APPDATA's stand-in), without
// creating or checking anything; none when no base folder can be named.
std::optional<Path> data_dir_path();

// The lock file that keeps a second instance off the data folder:
// "vellmoran.lock" beside the data folder, in APPDATA's stand-in, so that
// the wipe of the folder leaves it (platform/instance_lock.hpp). Creates
// nothing; none when no base folder can be named.
std::optional<Path> instance_lock_path();

// The web view's data folder: "app.vellmoran.desktop" inside LOCALAPPDATA's
// stand-in. Creates nothing; none when no base folder can be named.
std::optional<Path> webview_data_dir();

// Tor's data folder: "tor" inside "qv-gui" inside LOCALAPPDATA's stand-in.
// Creates nothing. It never lies in a shared temporary folder: when even the
// user's home folder cannot be found the result is empty, and the launch
// refuses an empty path.
Path tor_data_dir();

// The folder that holds the running program, or none when the program's own
// path cannot be read.
std::optional<Path> program_dir();

}  // namespace qv::platform
