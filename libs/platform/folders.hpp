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
// creating it (0700) with any missing parent. None when no base folder can
// be named or the folder cannot be created (the cause is dropped).
std::optional<Path> app_data_dir();

// "bridges.txt" inside the data folder. Creates nothing; none when no base
// folder can be named.
std::optional<Path> bridges_path();

// The data folder's path ("vellmoran" inside APPDATA's stand-in), without
// creating or checking anything; none when no base folder can be named.
std::optional<Path> data_dir_path();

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
