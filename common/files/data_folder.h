#pragma once
// The per-user data folder and checks on folder paths.
//
// Every state, marker, lock and log file of the program lives in the data
// folder: <local application data>/Quorvane (platform/files/known_folders.h says
// where that is). The folder is created 0700.
#include <filesystem>

#include "platform/files/known_folders.h"

namespace qv {

// The data folder, created when missing (one level; errors ignored). Empty when
// the local application data folder is unavailable; callers treat an empty
// path as "no data folder".
std::filesystem::path data_folder();

// The same path without creating anything.
std::filesystem::path data_folder_path();

// The path of a known folder; empty on failure.
std::filesystem::path known_folder(qvplat::KnownFolder id);

// 0: the path exists and is not a reparse point (symbolic link);
// 1: it does not exist (file or path not found);
// -1: it is a reparse point, or its attributes cannot be read.
int path_state(const std::filesystem::path& path);

// True only for a plain local folder path: absolute, longer than the root,
// no backslash, no doubled separator and no "/.." anywhere, and every folder
// from the path itself up to (not including) the root exists, is a folder and
// is not a symbolic link. Trailing separators are ignored.
bool is_safe_dir_path(const std::filesystem::path& path);

}  // namespace qv
