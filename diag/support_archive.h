#pragma once
// The support archive: a ZIP in Downloads with a short explanation, the
// diagnostics text, the tray's state, a few log and settings files and the
// data folder's file list, all redacted, made in one step.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvdiag {

// Makes the archive; on success the status is left alone and the reply is
// {"ok":1,"file":...,"path":...}. With `show` the folder is shown with the
// file selected.
std::string support_logs(int& status, bool show);

// The user's Downloads folder; empty when there is none.
std::filesystem::path downloads_folder();

// README.txt of the archive (its date is the build's).
std::string support_readme();

// Quorvane-support-YYYYMMDD-HHMMSS.zip for a local time.
std::string support_file_name(int year, int month, int day, int hour, int minute, int second);

}  // namespace qvdiag
