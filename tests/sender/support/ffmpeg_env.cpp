/*
 * Runs the sender's FFmpeg load phase on the build's own folder, with one temporary file taking
 * both output streams, and reads such output files back as text.
 */
#include "tests/sender/support/ffmpeg_env.h"

#include <filesystem>

#include "sender/start/ffmpeg_startup.h"

namespace qvtest {

bool load_built_ffmpeg() {
    std::filesystem::path folder;
    std::FILE* sink = std::tmpfile();
    if (!sink) return false;
    const int code =
        qvsender::ffmpeg_load_phase_in({std::filesystem::path(QV_BIN_DIR) / "ffmpeg"}, "", folder, sink, sink);
    std::fclose(sink);
    return code == 0;
}

std::string file_text(std::FILE* f) {
    std::string s;
    // Going from writing to reading on one stream needs a reposition, which rewind provides.
    std::rewind(f);
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

}  // namespace qvtest
