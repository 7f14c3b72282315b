/*
 * Works on files through an open handle or a folder listing and gives their times as signed
 * numbers. An identity read by file_identity can later be handed to touch_file_if_same, which
 * opens the name anew and compares before it changes the time. list_files filters and sorts what
 * the folder holds, and rename_aside tries numbered names until one is free.
 */
#include "common/files/file_names.h"

#include <algorithm>
#include <cstdio>

#include "common/text/text.h"
#include "platform/system/clock.h"

namespace qv {

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path p = path;
    p += std::string(suffix);
    return p;
}
namespace fs = std::filesystem;
using qvplat::Err;

namespace {
// Without the top bit a time is never negative as a signed number, so -1 stays free to mean
// failure.
constexpr std::uint64_t time_mask = 0x7fffffffffffffffULL;
}

FileIdentity file_identity(const qvplat::File& file) {
    FileIdentity id;
    qvplat::FileInfo info;
    if (file.info(info) == Err::ok) {
        id.volume = info.id.volume;
        id.index = info.id.index;
        id.generation = info.id.generation;
        id.valid = true;
    }
    return id;
}

std::int64_t file_write_time(const qvplat::File& file) {
    qvplat::FileInfo info;
    if (file.info(info) != Err::ok) return -1;
    return static_cast<std::int64_t>(info.write_time & time_mask);
}

bool touch_file_if_same(const fs::path& path, std::int64_t& time, const FileIdentity& identity) {
    if (!identity.valid) return false;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::attributes;
    o.share = qvplat::file_share::all;
    o.disposition = qvplat::Disposition::open_existing;
    qvplat::File file;
    if (qvplat::open_file(path, o, file) != Err::ok) return false;
    qvplat::FileInfo info;
    // Checked on the open handle, not by name, so the time is set on the very file that was
    // compared, even if the name moves to another file meanwhile.
    if (file.info(info) != Err::ok || info.id.volume != identity.volume || info.id.index != identity.index ||
        info.id.generation != identity.generation)
        return false;
    std::int64_t now = static_cast<std::int64_t>(qvplat::file_time_now() & time_mask);
    // With time at 100, a clock at 150 gives 150, while a clock at 100 or 90 gives 101.
    std::int64_t next = now > time ? now : time + 1;
    if (file.set_write_time(static_cast<std::uint64_t>(next)) != Err::ok) return false;
    time = next;
    return true;
}

std::vector<FileListEntry> list_files(const fs::path& folder, std::string_view pattern) {
    std::vector<FileListEntry> out;
    if (folder.empty()) return out;
    std::vector<qvplat::DirEntry> entries;
    if (qvplat::list_directory(folder, pattern, entries) != Err::ok) return out;
    struct Keyed {
        FileListEntry entry;
        std::u16string key;
    };
    std::vector<Keyed> keyed;
    for (auto& e : entries) {
        if (e.info.directory || e.info.reparse_point) continue;
        // Made before the name is moved out below. UTF-8 byte order would differ: U+10000 sorts
        // before U+FF5E in UTF-16 code units but after it in UTF-8.
        std::u16string key = to_utf16(e.name);
        keyed.push_back({FileListEntry{std::move(e.name), static_cast<std::int64_t>(e.info.write_time & time_mask),
                                       e.info.size},
                         std::move(key)});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.write_time != b.entry.write_time) return a.entry.write_time > b.entry.write_time;
        return a.key < b.key;
    });
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.entry));
    return out;
}

bool rename_aside(const fs::path& path, std::string_view tag, fs::path& new_name) {
    if (path.empty()) return false;
    const qvplat::SystemTime t = qvplat::utc_time();
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "-%d%02d%02dT%02d%02d%02dZ-", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    for (int n = 0; n < 8; ++n) {
        fs::path target = path;
        target += "." + std::string(tag) + stamp + std::to_string(n);
        // Without the replace flag a name already taken comes back as an error, and the next
        // number is tried; other errors end the attempts.
        Err e = qvplat::move_file(path, target, qvplat::move_flag::write_through);
        if (e == Err::ok) {
            new_name = target;
            return true;
        }
        if (e != Err::already_exists && e != Err::file_exists) return false;
    }
    return false;
}

}  // namespace qv
