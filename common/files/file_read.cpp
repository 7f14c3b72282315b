/*
 * Opens existing files for reading and returns either their first bytes or their whole content as
 * a string. The readers share one helper for the open options and pass a local file object to
 * read_once, directly for a head or through read_whole, which also insists on getting the full
 * measured size. Nothing is kept between calls. A failure shows as an empty string, false or a
 * code, never as part of the content.
 */
#include "common/files/file_read.h"

#include <chrono>
#include <limits>
#include <thread>

#include "common/files/data_folder.h"
#include "platform/files/files.h"

namespace qv {
namespace fs = std::filesystem;
using qvplat::Err;

namespace {

qvplat::OpenOptions reading(unsigned share, unsigned flags = qvplat::open_flag::none) {
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = share;
    o.disposition = qvplat::Disposition::open_existing;
    o.flags = flags;
    return o;
}

// One read of up to `limit` bytes.
bool read_once(qvplat::File& file, std::size_t limit, std::string& out) {
    out.assign(limit, '\0');
    std::size_t got = 0;
    if (file.read(out.data(), limit, got) != Err::ok) {
        out.clear();
        return false;
    }
    // The read may deliver fewer bytes than asked, so the zero filling beyond `got` is cut off: 12
    // bytes read with a limit of 79 leave a text of 12.
    out.resize(got);
    return true;
}

// The whole file of `size` bytes in one read.
bool read_whole(qvplat::File& file, std::uint64_t size, std::string& out) {
    if (!read_once(file, static_cast<std::size_t>(size), out)) return false;
    // The size was measured before the read, so a file cut short in between shows up here and is
    // refused instead of passed on in part.
    if (out.size() != size) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

std::string read_data_file_small(std::string_view name) {
    fs::path folder = data_folder();
    if (folder.empty() || name.empty()) return {};
    qvplat::File file;
    if (qvplat::open_file(folder / name, reading(qvplat::file_share::all), file) != Err::ok) return {};
    std::string out;
    read_once(file, 79, out);
    return out;
}

int read_file_retry(const fs::path& path, std::string& out, std::uint64_t max) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        qvplat::File file;
        Err e = qvplat::open_file(path, reading(qvplat::file_share::read), file);
        if (e == Err::file_not_found || e == Err::path_not_found) {
            out.clear();
            return 0;
        }
        std::uint64_t size = 0;
        // A file larger than `max` goes the same way as a failed open or a short read: wait, try
        // once more, then -1.
        if (e == Err::ok && file.size(size) == Err::ok && size <= max && read_whole(file, size, out)) return 1;
    }
    out.clear();
    return -1;
}

bool read_file_max(const fs::path& path, std::uint64_t max, std::string& out) {
    out.clear();
    qvplat::File file;
    if (qvplat::open_file(path, reading(qvplat::file_share::all), file) != Err::ok) return false;
    std::uint64_t size = 0;
    // An empty file counts as a failure here, while read_file_retry accepts one.
    if (file.size(size) != Err::ok || size == 0 || size > max) return false;
    return read_whole(file, size, out);
}

std::string read_file_noreparse(const fs::path& path, std::uint64_t max) {
    qvplat::File file;
    if (qvplat::open_file(path, reading(qvplat::file_share::all, qvplat::open_flag::open_reparse_point), file) != Err::ok)
        return {};
    qvplat::FileInfo info;
    // These facts come from the open handle, so they describe the very file that is read below,
    // even if the path is replaced meanwhile.
    if (file.info(info) != Err::ok || info.reparse_point || info.directory) return {};
    if (info.size > std::numeric_limits<std::uint32_t>::max() || info.size > max) return {};
    std::string out;
    // The result can be ignored because read_whole empties `out` when it fails.
    read_whole(file, info.size, out);
    return out;
}

std::string read_file_head(const fs::path& path) {
    qvplat::File file;
    if (qvplat::open_file(path, reading(qvplat::file_share::read), file) != Err::ok) return {};
    std::string out;
    read_once(file, 256, out);
    return out;
}

}  // namespace qv
