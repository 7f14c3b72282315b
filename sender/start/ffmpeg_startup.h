#pragma once
// The start-up's FFmpeg load phase: find the folder, load it, print what was
// found, set the log level and start FFmpeg's network layer. On Linux builds
// the simulated GPU's overlay is put over the table after the load.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qvsender {

// Returns 0 with `folder` set, or 3 after printing the MISSING_FFMPEG listing.
// `dir_option` is --ffmpeg-dir ("" when not given): it can only confirm the
// default folder (compared without regard to letter case).
int ffmpeg_load_phase(const std::string& dir_option, std::filesystem::path& folder, std::FILE* out,
                      std::FILE* err);
// The same over a given folder list (tests).
int ffmpeg_load_phase_in(std::vector<std::filesystem::path> dirs, const std::string& dir_option,
                         std::filesystem::path& folder, std::FILE* out, std::FILE* err);

}  // namespace qvsender
