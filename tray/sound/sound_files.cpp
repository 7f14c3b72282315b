/*
 * Reads the start of a small file in one call and leaves the output empty whenever it returns
 * false.
 */
#include "tray/sound/sound_files.h"

#include "platform/files/files.h"

namespace qv {

bool read_file_prefix(const std::filesystem::path& path, std::size_t max, std::string& out) {
    out.clear();
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    if (qvplat::open_file(path, o, f) != qvplat::Err::ok) return false;
    // The buffer is sized for the read, then cut to the bytes that arrived.
    out.resize(max);
    std::size_t got = 0;
    if (f.read(out.data(), out.size(), got) != qvplat::Err::ok) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

}  // namespace qv
