#include "remote/picture/picture_cache.h"

#include "common/files/atomic_write.h"
#include "common/bytes/base64.h"
#include "common/files/file_read.h"
#include "common/bytes/hex.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"
#include "platform/files/files.h"

namespace qvremote {
namespace {

std::string_view as_text(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::string brb_meta_members(const BrbPicMeta& m) {
    return "\"name\":\"" + m.name + "\",\"w\":" + std::to_string(m.w) + ",\"h\":" + std::to_string(m.h) +
           ",\"bytes\":" + std::to_string(m.bytes) + ",\"hash\":\"" + m.hash + "\",\"rx\":\"" + m.rx + "\"";
}

std::string brb_meta_json(const BrbPicMeta& m) { return "{" + brb_meta_members(m) + "}"; }

bool brb_meta_parse(std::string_view text, BrbPicMeta& out) {
    out = BrbPicMeta{};
    BrbPicMeta m;
    std::uint64_t w = 0, h = 0, bytes = 0;
    // The name comes first, as the record is written. It is a file name, so it
    // may read like one of the other keys ("w", "hash"); the other members are
    // looked for only after it, where every value is a number or hex.
    constexpr std::string_view head = "{\"name\":\"";
    if (!text.starts_with(head)) return false;
    const std::size_t close = text.find('"', head.size());
    if (close == std::string_view::npos || close - head.size() > 80) return false;
    m.name.assign(text.substr(head.size(), close - head.size()));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(',')) return false;
    if (rest.find("\"name\"") != std::string_view::npos || !qv::json_field_str_strict(rest, "hash", m.hash, 64) ||
        !qv::is_hex64(m.hash) || !qv::json_field_uint_strict(rest, "w", w) ||
        !qv::json_field_uint_strict(rest, "h", h) || !qv::json_field_uint_strict(rest, "bytes", bytes))
        return false;
    if (!qv::json_field_str_strict(rest, "rx", m.rx, 64) || (!m.rx.empty() && !qv::is_hex64(m.rx))) m.rx.clear();
    if (w < 1 || w > 1920 || h < 1 || h > 1080 || bytes < 4 || bytes > brb_jpeg_max) return false;
    for (const char c : m.name)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
    m.w = static_cast<std::uint32_t>(w);
    m.h = static_cast<std::uint32_t>(h);
    m.bytes = bytes;
    m.have = true;
    out = std::move(m);
    return true;
}

namespace {

namespace fs = std::filesystem;
using qvplat::Err;

// A pick stages the new JPEG and thumbnail beside the kept ones and commits by
// replacing the record; only then are the staged files moved over the kept
// ones. Until they are, the record's picture is the staged JPEG.
constexpr const char* staged_suffix = ".new";

fs::path staged(const fs::path& folder, const char* file) { return folder / (std::string(file) + staged_suffix); }

bool matches(const BrbPicMeta& m, const std::string& bytes) {
    return bytes.size() == m.bytes && qv::sha256_hex(bytes) == m.hash;
}

bool read_meta(const fs::path& folder, BrbPicMeta& m) {
    std::string text;
    return qv::read_file_max(folder / brb_meta_file, brb_meta_max, text) && brb_meta_parse(text, m);
}

// True when the record's picture is the staged JPEG (a commit not yet finished).
bool record_is_staged(const fs::path& folder, const BrbPicMeta& m, std::string* jpeg) {
    std::string bytes;
    if (!qv::read_file_max(staged(folder, brb_cache_file), brb_jpeg_max, bytes) || !matches(m, bytes)) return false;
    if (jpeg) *jpeg = std::move(bytes);
    return true;
}

bool move_over(const fs::path& from, const fs::path& to) {
    return qvplat::move_file(from, to, qvplat::move_flag::replace_existing | qvplat::move_flag::write_through) == Err::ok;
}

void delete_staged(const fs::path& folder) {
    for (const char* f : {brb_cache_file, brb_thumb_file}) (void)qvplat::delete_file(staged(folder, f));
}

bool missing(const fs::path& p) {
    qvplat::FileInfo info;
    const Err e = qvplat::get_attributes(p, info);
    return e == Err::file_not_found || e == Err::path_not_found;
}

// Finishes a committed pick (thumbnail first, so the JPEG's move ends it) or
// drops the staged files of one that never committed. True when nothing is
// left staged.
bool settle(const fs::path& folder) {
    BrbPicMeta m;
    if (read_meta(folder, m) && record_is_staged(folder, m, nullptr)) {
        const fs::path thumb = staged(folder, brb_thumb_file);
        if (!missing(thumb) && !move_over(thumb, folder / brb_thumb_file)) return false;
        return move_over(staged(folder, brb_cache_file), folder / brb_cache_file);
    }
    delete_staged(folder);
    return missing(staged(folder, brb_cache_file)) && missing(staged(folder, brb_thumb_file));
}

}  // namespace

bool brb_cache_write(const std::filesystem::path& folder, const PreparedPicture& pic, const std::string& name,
                     BrbPicMeta& out) {
    out = BrbPicMeta{};
    BrbPicMeta m;
    m.name = name;
    m.w = static_cast<std::uint32_t>(pic.width);
    m.h = static_cast<std::uint32_t>(pic.height);
    m.bytes = pic.jpeg.size();
    m.hash = qv::sha256_hex(pic.jpeg.data(), pic.jpeg.size());
    m.have = true;
    // The kept picture stays whole until the record names the new one.
    if (!settle(folder)) return false;
    if (!qv::atomic_write_tmp(staged(folder, brb_cache_file), as_text(pic.jpeg)) ||
        !qv::atomic_write_tmp(staged(folder, brb_thumb_file), as_text(pic.thumbnail)) ||
        !qv::atomic_write_tmp(folder / brb_meta_file, brb_meta_json(m))) {
        delete_staged(folder);
        return false;
    }
    // Committed: a failure from here on leaves the new picture staged, which
    // reads whole and is finished by the next change.
    (void)settle(folder);
    out = std::move(m);
    return true;
}

bool brb_cache_read(const std::filesystem::path& folder, BrbPicMeta& out, std::string* jpeg) {
    out = BrbPicMeta{};
    if (jpeg) jpeg->clear();
    std::string bytes;
    BrbPicMeta m;
    if (!read_meta(folder, m)) return false;
    const auto kept = [&] { return qv::read_file_max(folder / brb_cache_file, brb_jpeg_max, bytes) && matches(m, bytes); };
    // The kept JPEG, else the staged one; a finish that moved the staged one
    // over between those two looks is seen by a second look at the kept one.
    if (!kept() && !record_is_staged(folder, m, &bytes) && !kept()) return false;
    if (jpeg) *jpeg = std::move(bytes);
    out = std::move(m);
    return true;
}

void brb_cache_delete(const std::filesystem::path& folder) {
    // The staged JPEG first: it may be the record's picture.
    for (const fs::path& f : {staged(folder, brb_cache_file), folder / brb_cache_file, staged(folder, brb_thumb_file),
                              folder / brb_thumb_file, folder / brb_meta_file})
        (void)qvplat::delete_file(f);
}

std::string brb_thumb_data_url(const std::filesystem::path& folder) {
    std::string bytes;
    // While a committed pick is not finished, its thumbnail may still be staged.
    BrbPicMeta m;
    const fs::path thumb = staged(folder, brb_thumb_file);
    const bool staged_thumb = !missing(thumb) && read_meta(folder, m) && record_is_staged(folder, m, nullptr);
    if (!qv::read_file_max(staged_thumb ? thumb : folder / brb_thumb_file, brb_thumb_max, bytes)) return {};
    return "data:image/jpeg;base64," + qv::base64_encode(bytes);
}

}  // namespace qvremote
