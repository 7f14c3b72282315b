#pragma once
// File logs: a size-rotated append log, the tray's action log and the
// one-step ".prev.log" rotation. Ordinary log lines go to standard output and
// standard error; these are the few logs written to files directly.
//
// Logging never fails loudly: open, rotate and write errors drop the data and
// leave the other files as they were.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qv {

// Appends the bytes to <folder>/<base>.log, keeping <base>.1.log and
// <base>.2.log as the two previous files. When the current file is not empty
// and the bytes would take it past `limit`, the files move down one step
// first (the oldest is lost). Nothing happens for an empty folder, base or
// byte string. No lock is taken.
void append_rotating_log(const std::filesystem::path& folder, std::string_view base, std::string_view bytes,
                         std::uint64_t limit);

// The name rotate_to_prev moves a log to: the file name cut at its last '.'
// followed by ".prev.log" ("sender.log" -> "sender.prev.log"), or the whole
// path followed by ".prev.log" when the file name has no '.'. Dots in folder
// names are never used.
std::filesystem::path prev_log_path(const std::filesystem::path& path);

// Moves a log file to prev_log_path(path), replacing an older one. Failures
// are ignored.
void rotate_to_prev(const std::filesystem::path& path);

// Appends one line "YYYY-MM-DD hh:mm:ss <text>\n" (local time; at most the
// first 400 bytes of the text, which also ends at a zero byte) to
// tray-start.log in the data folder. A file over 65536 bytes is first moved
// to tray-start.prev.log. Serialised within the process.
void tray_start_log(std::string_view text);

}  // namespace qv
