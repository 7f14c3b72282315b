// The media upload operations of the edit API: checked and forwarded; the
// tray keeps no upload state.
#include <array>
#include <string>

#include "common/bytes/base64.h"
#include "common/bytes/hex.h"
#include "common/json/json.h"
#include "common/json/json_quote.h"
#include "remote/edit_play.h"

namespace qvedplay {
namespace {

constexpr std::uint64_t media_max_size = 8388608;
// 46080 bytes become 61440 base64 characters, which leaves 4096 bytes of the 65536-byte chunk body
// limit for the other members.
constexpr std::size_t chunk_max_bytes = 46080;

// Order is free, but an extra member fails the count and an unknown one fails the search.
bool has_exactly(const qv::JsonValue& v, std::initializer_list<std::string_view> names) {
    if (v.keys.size() != names.size()) return false;
    for (const std::string& k : v.keys) {
        bool found = false;
        for (std::string_view n : names) found = found || k == n;
        if (!found) return false;
    }
    return true;
}

bool hex16(const qv::JsonValue& v) { return v.is_string() && qv::is_hex_of_len(v.text, 16); }

}  // namespace

std::string Play::media_upload(const std::string& op, const std::string& body, int& status) {
    bool is_object = false;
    const qv::JsonValue v = qv::json_try_parse(body, &is_object);
    if (!is_object) return edit_bad_field(status);
    const bool begin = op == "media-begin", chunk = op == "media-chunk";
    const bool names_ok = begin   ? has_exactly(v, {"sid", "size", "sha256"})
                          : chunk ? has_exactly(v, {"sid", "up", "at", "data"})
                                  : has_exactly(v, {"sid", "up"});
    // The sid is checked for shape before it is compared, so a malformed one is a 400, while a
    // well-formed sid of another session gets a "session" refusal with the status left alone.
    if (!names_ok || !hex16(v.get("sid"))) return edit_bad_field(status);
    if (!session_is(v.get("sid").text)) return edit_refused("session");

    // An op that is none of begin, chunk and end is sent as media.cancel, so the caller must pass
    // only the four media names.
    std::string message = "{\"t\":\"edit." + std::string(begin ? "media.begin" : chunk ? "media.chunk"
                                                           : op == "media-end" ? "media.end"
                                                                               : "media.cancel") +
                          "\",\"v\":1,\"sid\":" + qv::json_quote(sid);
    if (begin) {
        std::uint64_t size = 0;
        const qv::JsonValue& hash = v.get("sha256");
        // A size of 1 to 8388608 bytes is accepted; an empty file is refused.
        if (!v.get("size").to_uint(size) || size < 1 || size > media_max_size || !hash.is_string() ||
            !qv::is_hex64(hash.text))
            return edit_bad_field(status);
        message += ",\"size\":" + std::to_string(size) + ",\"sha256\":" + qv::json_quote(hash.text) + "}";
    } else {
        if (!hex16(v.get("up"))) return edit_bad_field(status);
        message += ",\"up\":" + qv::json_quote(v.get("up").text);
        if (chunk) {
            std::uint64_t at = 0;
            const qv::JsonValue& data = v.get("data");
            if (!v.get("at").to_uint(at) || at >= media_max_size || !data.is_string()) return edit_bad_field(status);
            // Decoded only to prove the data whole and within the chunk size.
            std::string bytes;
            const bool valid = qv::base64_decode_max(data.text, bytes, chunk_max_bytes) && !bytes.empty();
            wipe_text(bytes);
            if (!valid) return edit_bad_field(status);
            // The data goes in without json_quote because it has just been decoded, and the base64
            // alphabet holds nothing that JSON escapes.
            message += ",\"at\":" + std::to_string(at) + ",\"data\":\"" + data.text + "\"";
        }
        message += "}";
    }
    // Uploads carry no sequence number and are not kept for a resend. A lost answer reaches the
    // page as a "timeout" refusal.
    std::string out;
    request(out, message, true);
    return out;
}

}  // namespace qvedplay
