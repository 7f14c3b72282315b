#pragma once
// The user's known folders.
//
//   local_app_data      $LOCALAPPDATA when set (it must then be absolute), else
//                       $XDG_DATA_HOME, else ~/.local/share
//   roaming_app_data    $APPDATA, else $XDG_CONFIG_HOME, else ~/.config
//   user_program_files  <local_app_data>/Programs
//   desktop, downloads, documents
//                       $XDG_DESKTOP_DIR, $XDG_DOWNLOAD_DIR, $XDG_DOCUMENTS_DIR,
//                       else ~/Desktop, ~/Downloads, ~/Documents
//   profile             $HOME, else the account's home folder
//   temp                $TMPDIR, else /tmp
//
// Nothing is created. XDG variables that are not absolute are ignored, as the
// XDG rules say. Fault point "known_folder.unavailable:<name>" (the names
// below, or "*") makes a folder unavailable.
#include <filesystem>
#include <string_view>

namespace qvplat {

enum class KnownFolder {
    local_app_data,
    roaming_app_data,
    user_program_files,
    desktop,
    downloads,
    documents,
    profile,
    temp,
};

// "local_app_data", "roaming_app_data", ... (the enumerator's name).
std::string_view known_folder_name(KnownFolder id);

// The folder's absolute path; empty when it cannot be had.
std::filesystem::path known_folder_path(KnownFolder id);

}  // namespace qvplat
