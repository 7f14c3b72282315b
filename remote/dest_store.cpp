/*
 * Reads a platform list from JSON text under strict rules, writes it back in a full or a masked
 * form, and seals or opens the full text under a key derived from the session key. Parsing fills a
 * DestList slot by slot through a small cursor reader and empties it again on an error. The reader
 * refuses backslashes and control bytes inside strings, and the writer relies on this when it
 * joins the values without escaping. Sealing and opening must use the same session key and
 * counter.
 */
#include "remote/dest_store.h"

#include <vector>

#include "common/bytes/hex.h"
#include "link/ask.h"
#include "link/crypto.h"
#include "link/protocol_constants.h"
#include "remote/edit_play.h"

namespace qvremote {
namespace {

constexpr const char* txt_malformed = "the platform list is malformed";

bool ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A reader over the list text; every failure leaves its error text.
struct Reader {
    std::string_view t;
    std::size_t p = 0;
    std::string error;

    void skip() {
        while (p < t.size() && ws(t[p])) ++p;
    }
    // Looks without consuming: the caller moves p past the character itself.
    bool at(char c) {
        skip();
        return p < t.size() && t[p] == c;
    }
    // The first text wins, so a precise message from deeper down is not replaced by the general
    // one on the way out.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    // A string without escapes or control bytes; plain = false for any other
    // value shape (the caller picks the error).
    bool plain(std::string& out, bool& is_plain) {
        skip();
        is_plain = false;
        if (p >= t.size() || t[p] != '"') return false;
        std::size_t q = p + 1;
        while (q < t.size() && t[q] != '"') {
            const auto b = static_cast<unsigned char>(t[q]);
            // Without escapes there is nothing to decode, so the bytes are copied as they stand
            // and dest_list_json can write them back unescaped. p moves past the string only on
            // success.
            if (b < 0x20 || b == '\\') return false;
            ++q;
        }
        if (q >= t.size()) return false;
        out.assign(t.substr(p + 1, q - p - 1));
        p = q + 1;
        is_plain = true;
        return true;
    }
    // Does not look at what follows the word. In truex the x is left over and fails the next check
    // for a comma or a closing brace.
    bool literal(std::string_view word) {
        if (t.substr(p, word.size()) != word) return false;
        p += word.size();
        return true;
    }
    // JSON's number grammar; nonzero tells a digit 1-9 was in it.
    bool number(bool& nonzero) {
        const std::size_t start = p;
        nonzero = false;
        if (p < t.size() && t[p] == '-') ++p;
        auto digits = [&] {
            const std::size_t s = p;
            while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
                nonzero = nonzero || t[p] != '0';
                ++p;
            }
            return p > s;
        };
        if (p < t.size() && t[p] == '0') {
            ++p;
        } else if (!digits()) {
            p = start;
            return false;
        }
        if (p < t.size() && t[p] == '.') {
            ++p;
            if (!digits()) return false;
        }
        if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
            ++p;
            if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
            // Exponent digits must not count: 0e5 is still zero, while 0.5 is not.
            const bool saved = nonzero;
            if (!digits()) return false;
            nonzero = saved;
        }
        return true;
    }
    // The name of the next member of an object and its colon; a comma first
    // unless it is the first.
    bool member_name(bool& first, std::string& key) {
        if (!first) {
            if (!at(',')) return fail(txt_malformed);
            ++p;
        }
        first = false;
        bool is_plain = false;
        if (!plain(key, is_plain) || !at(':')) return fail(txt_malformed);
        ++p;
        return true;
    }
    // A plain string, true, false, null or a number.
    bool scalar() {
        skip();
        std::string ignored;
        bool is_plain = false, nz = false;
        if (p < t.size() && t[p] == '"') return plain(ignored, is_plain);
        return literal("true") || literal("false") || literal("null") || number(nz);
    }
};

bool platform_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Fills the slot at list.count and counts it only after the checks, so the caller must make sure
// that a slot is free. A refused entry leaves a half-filled slot behind for dest_list_parse to
// wipe. Members may come in any order, and a repeated one replaces the earlier value.
bool entry(Reader& r, DestList& list) {
    DestEntry& e = list.entries[static_cast<std::size_t>(list.count)];
    bool have_name = false, have_server = false;
    if (!r.at('{')) return r.fail(txt_malformed);
    ++r.p;
    bool first = true;
    while (!r.at('}')) {
        std::string key;
        if (!r.member_name(first, key)) return false;
        if (key == "name" || key == "platform" || key == "server" || key == "key") {
            std::string v;
            bool is_plain = false;
            if (!r.plain(v, is_plain)) return r.fail(key + ": text only, without \" or \\");
            if (key == "name") {
                if (v.empty() || v.size() > 48) return r.fail("a platform name must be 1 to 48 characters");
                e.name = std::move(v);
                have_name = true;
            } else if (key == "platform") {
                // Folded first because qv_dest_server_secret compares with lower-case names:
                // Twitch has to become twitch to be recognised there.
                for (char& c : v)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                bool ok = v.size() <= 16;
                for (char c : v) ok = ok && platform_char(c);
                if (!ok) return r.fail("unknown platform type");
                e.platform = std::move(v);
            } else if (key == "server") {
                e.server = std::move(v);
                have_server = true;
            } else {
                bool ok = v.size() <= 256;
                for (char c : v) ok = ok && static_cast<unsigned char>(c) <= 0x7E;
                if (!ok) {
                    qvedplay::wipe_text(v);
                    return r.fail((have_name ? e.name : std::string("a platform")) +
                                  ": the stream key must be up to 256 printable characters, without \" or \\");
                }
                // A repeated key member would otherwise replace the first value without zeroing
                // it.
                qvedplay::wipe_text(e.key);
                e.key = std::move(v);
            }
        } else if (key == "enabled") {
            r.skip();
            bool nz = false;
            if (r.literal("true"))
                e.enabled = 1;
            else if (r.literal("false") || r.literal("null"))
                e.enabled = 0;
            else if (r.number(nz))
                e.enabled = nz ? 1 : 0;
            else
                return r.fail(txt_malformed);
        } else if (!r.scalar()) {
            return r.fail(txt_malformed);
        }
    }
    ++r.p;
    if (!have_name) return r.fail("every platform needs a name");
    const std::string& s = e.server;
    bool printable = s.size() <= 256;
    for (char c : s) printable = printable && static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
    const std::size_t scheme = s.rfind("rtmp://", 0) == 0 ? 7 : s.rfind("rtmps://", 0) == 0 ? 8 : 0;
    if (!have_server || !printable || scheme == 0 || s.size() <= scheme)
        return r.fail(e.name + ": the server must start with rtmp:// or rtmps://");
    if (s.find('@') != std::string::npos) return r.fail(e.name + ": put the stream key in the key box, not in the server");
    // Compared byte for byte with the entries already counted, so Kick and kick may both stand.
    for (int i = 0; i < list.count; ++i)
        if (list.entries[static_cast<std::size_t>(i)].name == e.name) return r.fail("two platforms are named " + e.name);
    if (e.platform.empty()) e.platform = "custom";
    ++list.count;
    return true;
}

// The text must start with the brace itself, with no space before it. After the closing brace only
// space is allowed. Other members beside the list are skipped, provided they are scalars.
bool parse(Reader& r, DestList& list) {
    if (r.t.empty() || r.t[0] != '{') return r.fail("not a list");
    ++r.p;
    bool first = true, have_list = false;
    while (!r.at('}')) {
        std::string key;
        if (!r.member_name(first, key)) return false;
        if (key != "list") {
            if (!r.scalar()) return r.fail(txt_malformed);
            continue;
        }
        if (have_list || !r.at('[')) return r.fail(txt_malformed);
        have_list = true;
        ++r.p;
        // An empty list is valid and leaves count at 0, which dest_set_api turns into the question
        // about no platforms.
        if (!r.at(']')) {
            for (;;) {
                // Tested before entry runs, because entry writes to the slot at count and index 6
                // lies outside the array.
                if (list.count == dest_max_entries) return r.fail("too many platforms (at most 6)");
                if (!entry(r, list)) return false;
                if (r.at(']')) break;
                if (!r.at(',')) return r.fail(txt_malformed);
                ++r.p;
            }
        }
        ++r.p;
    }
    ++r.p;
    r.skip();
    if (!have_list || r.p != r.t.size()) return r.fail(txt_malformed);
    return true;
}

std::string masked_server(std::string_view s) {
    const std::size_t sep = s.find("://");
    const std::size_t host_end = s.find_first_of("/?", sep + 3);
    const std::string_view host = s.substr(sep + 3, host_end == std::string_view::npos ? s.npos : host_end - sep - 3);
    return std::string(s.substr(0, sep + 3)) + std::string(host) + "/[hidden]";
}

bool dest_key(const std::uint8_t session_key[32], std::uint8_t k[32]) {
    return qvlink::hmac_label(session_key, qvlink::proto::label_dest, k);
}

}  // namespace

void DestList::wipe() {
    // Covers the whole array and not just the first count slots, since entry fills a slot before
    // it is counted. enabled goes back to 1, the default that a reused slot must start with.
    for (DestEntry& e : entries) {
        qvedplay::wipe_text(e.name);
        qvedplay::wipe_text(e.platform);
        qvedplay::wipe_text(e.server);
        qvedplay::wipe_text(e.key);
        e.enabled = 1;
    }
    count = 0;
}

bool dest_list_parse(std::string_view text, DestList& out, std::string& error) {
    out.wipe();
    Reader r{text, 0, {}};
    if (parse(r, out)) return true;
    out.wipe();
    error = r.error.empty() ? txt_malformed : r.error;
    return false;
}

bool qv_dest_server_secret(std::string_view server, std::string_view platform) {
    const std::size_t sep = server.find("://");
    if (sep == std::string_view::npos) return false;
    const std::size_t q = server.find('?', sep + 3);
    if (q != std::string_view::npos && !(platform == "youtube" && server.substr(q + 1) == "backup=1")) return true;
    if (server.find("[hidden]") != std::string_view::npos) return true;
    const std::size_t slash = server.find('/', sep + 3);
    int pieces = 0;
    if (slash != std::string_view::npos && (q == std::string_view::npos || slash < q)) {
        std::string_view path = server.substr(slash, q == std::string_view::npos ? server.npos : q - slash);
        while (!path.empty()) {
            const std::size_t next = path.find('/');
            const std::string_view piece = path.substr(0, next);
            if (piece.size() >= 24) return true;
            // The path starts with a slash, so its first piece is empty. Empty pieces are not
            // counted, which makes /app/ one piece.
            if (!piece.empty()) ++pieces;
            if (next == std::string_view::npos) break;
            path.remove_prefix(next + 1);
        }
    }
    const bool known = platform == "twitch" || platform == "youtube" || platform == "kick" || platform == "tiktok";
    return known && pieces >= 2;
}

// Unescaped values are correct only for lists that dest_list_parse filled. Such a list fits the
// default limit in full form: six entries of up to 576 value bytes and 58 bytes around them, 5
// commas and 11 bytes of frame make 3820.
std::string dest_list_json(const DestList& list, bool full, std::size_t limit) {
    std::string out = "{\"list\":[";
    for (int i = 0; i < list.count; ++i) {
        const DestEntry& e = list.entries[static_cast<std::size_t>(i)];
        if (i > 0) out += ",";
        out += "{\"name\":\"" + e.name + "\",\"platform\":\"" + e.platform + "\",\"server\":\"";
        if (full) {
            out += e.server + "\",\"key\":\"" + e.key + "\"";
        } else {
            out += (qv_dest_server_secret(e.server, e.platform) ? masked_server(e.server) : e.server) +
                   "\",\"has_key\":" + (e.key.empty() ? "0" : "1");
        }
        out += ",\"enabled\":" + std::to_string(e.enabled) + "}";
    }
    out += "]}";
    if (out.size() > limit) {
        qvedplay::wipe_text(out);
        return {};
    }
    return out;
}

std::string dest_blob(const std::uint8_t session_key[32], std::uint64_t c, std::string_view list) {
    if (c == 0 || list.empty() || list.size() > dest_max_text) return {};
    std::uint8_t k[32];
    // Leaves room for the 16-byte tag behind the text: a list of 100 bytes gives 116 bytes and so
    // 232 hex digits.
    std::vector<std::uint8_t> sealed(list.size() + 16);
    std::uint8_t tag[16];
    std::string out;
    if (dest_key(session_key, k) &&
        qvlink::media_crypt(k, qvlink::proto::role_sender, c, reinterpret_cast<const std::uint8_t*>(list.data()),
                            list.size(), sealed.data(), tag, false)) {
        std::copy(tag, tag + 16, sealed.begin() + static_cast<std::ptrdiff_t>(list.size()));
        out = qv::hex_lower(sealed.data(), static_cast<std::ptrdiff_t>(sealed.size()));
    }
    qvlink::wipe(k, sizeof k);
    qvlink::wipe(tag, sizeof tag);
    qvlink::wipe(sealed.data(), sealed.size());
    return out;
}

bool dest_blob_open(const std::uint8_t session_key[32], std::uint64_t c, std::string_view hex, std::string& list) {
    list.clear();
    // 34 digits are 17 bytes: the 16 of the tag and at least one of text, as dest_blob never seals
    // an empty list.
    if (hex.size() < 34 || hex.size() % 2 != 0) return false;
    std::vector<std::uint8_t> sealed(hex.size() / 2);
    if (!qv::hex_to_bytes(hex, sealed.data(), sealed.size())) return false;
    const std::size_t n = sealed.size() - 16;
    std::uint8_t k[32];
    list.assign(n, '\0');
    const bool ok = dest_key(session_key, k) &&
                    qvlink::media_crypt(k, qvlink::proto::role_sender, c, sealed.data(), n,
                                        reinterpret_cast<std::uint8_t*>(list.data()), sealed.data() + n, true);
    qvlink::wipe(k, sizeof k);
    qvlink::wipe(sealed.data(), sealed.size());
    // media_crypt is given list as its output buffer, so whatever a failed opening left there must
    // not reach the caller.
    if (!ok) qvedplay::wipe_text(list);
    return ok;
}

}  // namespace qvremote
