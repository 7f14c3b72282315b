#pragma once
// Internal to the platform layer: folders only this user may use (kernel
// objects, the protection key).
#include <filesystem>

#include "platform/error.h"

namespace qvplat {

// Makes the folder and any missing parents (new ones 0700). Err::ok when the
// path is a folder at the end, not a link to one; Err::path_not_found when it
// or a parent is something else.
Err ensure_folder_chain(const std::filesystem::path& p);
// Makes one folder 0700, or accepts an existing one that is a real folder of
// this user (Err::access_denied otherwise) and sets it to 0700.
Err ensure_private_folder(const std::filesystem::path& p);

}  // namespace qvplat
