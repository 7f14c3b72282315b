#include "remote/picture/picture_cache.h"

#include "common/atomic_write.h"
#include "common/base64.h"
#include "common/file_read.h"
#include "common/hex.h"
#include "common/json_fields.h"
#include "common/sha256.h"
#include "platform/files.h"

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
    if (!qv::json_field_str_strict(text, "name", m.name, 80) || !qv::json_field_str_strict(text, "hash", m.hash, 64) ||
        !qv::is_hex64(m.hash) || !qv::json_field_uint_strict(text, "w", w) ||
        !qv::json_field_uint_strict(text, "h", h) || !qv::json_field_uint_strict(text, "bytes", bytes))
        return false;
    if (!qv::json_field_str_strict(text, "rx", m.rx, 64) || (!m.rx.empty() && !qv::is_hex64(m.rx))) m.rx.clear();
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
    if (!qv::atomic_write_tmp(folder / brb_cache_file, as_text(pic.jpeg)) ||
        !qv::atomic_write_tmp(folder / brb_thumb_file, as_text(pic.thumbnail)) ||
        !qv::atomic_write_tmp(folder / brb_meta_file, brb_meta_json(m)))
        return false;
    out = std::move(m);
    return true;
}

bool brb_cache_read(const std::filesystem::path& folder, BrbPicMeta& out, std::string* jpeg) {
    out = BrbPicMeta{};
    if (jpeg) jpeg->clear();
    std::string text, bytes;
    BrbPicMeta m;
    if (!qv::read_file_max(folder / brb_meta_file, brb_meta_max, text) || !brb_meta_parse(text, m)) return false;
    if (!qv::read_file_max(folder / brb_cache_file, brb_jpeg_max, bytes) || bytes.size() != m.bytes ||
        qv::sha256_hex(bytes) != m.hash)
        return false;
    if (jpeg) *jpeg = std::move(bytes);
    out = std::move(m);
    return true;
}

void brb_cache_delete(const std::filesystem::path& folder) {
    for (const char* f : {brb_cache_file, brb_thumb_file, brb_meta_file}) (void)qvplat::delete_file(folder / f);
}

std::string brb_thumb_data_url(const std::filesystem::path& folder) {
    std::string bytes;
    if (!qv::read_file_max(folder / brb_thumb_file, brb_thumb_max, bytes)) return {};
    return "data:image/jpeg;base64," + qv::base64_encode(bytes);
}

}  // namespace qvremote
