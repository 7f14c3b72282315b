/*
 * Turns a signed envelope into a FeedRecord, stopping at the first test that fails.
 * read_signed_feed picks the pinned key by the envelope's kid, verifies the signature over the
 * decoded payload bytes, and only then hands them to read_feed_payload, which checks the members
 * and fills in the chosen package. The record travels by value through these steps, and a failed
 * one may hold fields read before the failure, so callers must test ok first. The small validators
 * for versions, numbers and hashes keep no state.
 */
#include "update/feed.h"

#include <algorithm>
#include <cstring>

#include "common/bytes/base64.h"
#include "common/build_settings.h"
#include "common/caught.h"
#include "common/json/json_fields.h"
#include "common/bytes/sha256.h"
#include "update/ed25519.h"

namespace qvupdate {
namespace {

// Up to this bound a double holds every whole number exactly, and the value also fits a signed
// 64-bit integer, so the casts in read_feed_payload can't overflow.
constexpr std::uint64_t kMaxSafe = 9007199254740992ULL;  // 2^53
constexpr std::size_t kNotesMax = 240;
constexpr std::size_t kUrlMax = 399;

// Takes either case, unlike lower_hex64; v is left alone when c isn't a hex digit.
bool hex_value(char c, int& v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    return true;
}

// Two digits make one byte, high half first: "a3" gives 10 * 16 + 3 = 163. On false, out may be
// partly written.
bool key_bytes(const std::string& text, std::uint8_t out[32]) {
    if (text.size() != 64) return false;
    for (int i = 0; i < 32; ++i) {
        int hi = 0, lo = 0;
        if (!hex_value(text[2 * i], hi) || !hex_value(text[2 * i + 1], lo)) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Accepts only a plain .exe name directly under the prefix. With no slash, percent sign or
// question mark allowed in the rest, the URL can't step into another folder or carry a query.
bool url_in_download_folder(const std::string& url) {
    const std::string prefix = download_prefix();
    // The prefix test must come before substr, which throws when the URL is shorter than the
    // prefix.
    if (url.size() > kUrlMax || url.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    // Five characters leave at least one before ".exe": "a.exe" passes, ".exe" alone doesn't.
    if (rest.size() < 5) return false;
    for (char c : rest) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return rest.size() >= 4 && rest.substr(rest.size() - 4) == ".exe";
}

bool lower_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

FeedRecord fail(FeedRecord r, const char* why) {
    r.ok = false;
    r.error = why;
    return r;
}

}  // namespace

// Works from the outside in: the JSON's shape, which feed it is, its numbers and expiry, then the
// package. ok becomes true only after the last test.
FeedRecord read_feed_payload(FeedRecord r, const std::string& payload, int kind, std::int64_t now) {
    qv::JsonParser parser(payload);
    qv::JsonValue v = parser.value();
    // The parser stops after one value, so anything but white space behind it is refused, such as
    // a second object.
    for (std::size_t i = parser.pos(); i < payload.size(); ++i) {
        const char c = payload[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return fail(r, "malformed feed");
    }
    // notes is the one optional member; an unknown name fails the whole feed.
    if (!json_keys_allowed(v, {"product", "channel", "version", "seq", "build_unix", "expires_unix", "notes", "packages"},
                           {"product", "channel", "version", "seq", "build_unix", "expires_unix", "packages"})) {
        return fail(r, "malformed feed");
    }
    if (v.get("product").str() != "varnel") return fail(r, "not a Quorvane Varnel feed");
    if (v.get("channel").str() != "beta") return fail(r, "another channel");
    const qv::JsonValue& notes = v.get("notes");
    if (v.has("notes") && (!notes.is_string() || notes.text.size() > kNotesMax)) return fail(r, "malformed feed");
    const qv::JsonValue& version = v.get("version");
    if (!version.is_string()) return fail(r, "malformed feed");
    r.version = version.text;
    r.notes = notes.str();

    std::uint64_t seq = 0, build = 0, expires = 0;
    if (!json_safe_uint(v.get("seq"), seq) || !json_safe_uint(v.get("build_unix"), build) ||
        !json_safe_uint(v.get("expires_unix"), expires)) {
        return fail(r, "malformed feed");
    }
    r.seq = static_cast<std::int64_t>(seq);
    r.build_unix = static_cast<std::int64_t>(build);
    r.expires_unix = static_cast<std::int64_t>(expires);
    // A seq of 0 is refused because the saved record uses 0 for no feed seen yet.
    if (!is_plain_version(r.version) || seq == 0 || build == 0) return fail(r, "malformed feed");
    // The expiry second itself already counts as expired. Even with now at 0, an expires_unix of 0
    // fails, since 0 >= 0.
    if (now >= r.expires_unix) return fail(r, "expired feed");

    const qv::JsonValue& packages = v.get("packages");
    // Both packages must be present, but only the one for this kind is looked into.
    if (!json_keys_allowed(packages, {"play", "live"}, {"play", "live"})) return fail(r, "malformed feed");
    const qv::JsonValue& entry = packages.get(kind == 0 ? "play" : "live");
    std::uint64_t size = 0;
    if (!json_keys_allowed(entry, {"url", "sha256", "size"}, {"url", "sha256", "size"}) ||
        !entry.get("url").is_string() || !entry.get("sha256").is_string() ||
        !json_safe_uint(entry.get("size"), size)) {
        return fail(r, "no package for this PC");
    }
    r.size = size;
    r.url = entry.get("url").text;
    r.sha256 = entry.get("sha256").text;
    if (!url_in_download_folder(r.url)) return fail(r, "the package isn't in Quorvane's download folder");
    if (!lower_hex64(r.sha256)) return fail(r, "malformed package hash");
    if (r.size == 0 || r.size > kInstallerMaxBytes) return fail(r, "malformed package size");
    r.ok = true;
    r.error.clear();
    return r;
}

std::string download_prefix() { return std::string("https://") + qv::build::update_host + "/quorvane/download/"; }

std::vector<std::pair<std::int32_t, std::string>> trusted_feed_keys() {
    const std::pair<std::int32_t, const char*> table[] = {{1, qv::build::feed_key_1}, {2, qv::build::feed_key_2}};
    std::vector<std::pair<std::int32_t, std::string>> keys;
    for (const auto& [id, key] : table) {
        if (std::strlen(key) == 0) continue;  // not configured in this build
        for (const auto& k : keys) {
            // read_signed_feed looks keys up by id, so a shared id would leave it unclear which
            // key applies; the whole list is dropped.
            if (k.first == id) return {};
        }
        keys.emplace_back(id, key);
    }
    return keys;
}

// The object test comes first, so callers can pass a value of another type and get false.
bool json_keys_allowed(const qv::JsonValue& value, const std::vector<std::string_view>& allowed,
                       const std::vector<std::string_view>& required) {
    if (!value.is_object()) return false;
    for (const auto& k : value.keys) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(k)) == allowed.end()) return false;
    }
    for (const auto& name : required) {
        if (!value.has(name)) return false;
    }
    return true;
}

// out is written only on success. "0" passes, "07" doesn't, and 2^53 itself is still accepted.
bool json_safe_uint(const qv::JsonValue& value, std::uint64_t& out) {
    std::uint64_t n = 0;
    if (!value.is_number() || !value.to_uint(n) || n > kMaxSafe) return false;
    if (value.text.size() >= 2 && value.text[0] == '0') return false;
    out = n;
    return true;
}

// Counts digits since the last dot. "1.12.3" ends with two dots and one digit and passes; "1..3"
// fails at the second dot, "1.2." ends with no digits, and "1.2" has one dot too few. Leading
// zeros are allowed.
bool is_plain_version(std::string_view text) {
    if (text.empty() || text.size() > 14) return false;
    int parts = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && parts == 2;
}

FeedRecord read_signed_feed(std::string_view document, int kind, std::int64_t now) {
    FeedRecord r;
    try {
        if (document.size() > kFeedMaxBytes) return fail(r, "feed too big");
        if (qv::json_field_quoted_from(document, "format") != "qv-signed-feed-1") return fail(r, "not a signed feed");
        const auto keys = trusted_feed_keys();
        if (keys.empty()) return fail(r, "no_pins");
        // kid lies outside the signed payload, but it can only choose among the pinned keys; a
        // changed one leads to an unknown key or a failed signature.
        const std::int64_t kid = qv::json_field_int(document, "kid");
        const std::string* key_text = nullptr;
        for (const auto& [id, text] : keys) {
            if (id == kid) key_text = &text;
        }
        if (key_text == nullptr) return fail(r, "signed with an unknown key");
        std::uint8_t key[32];
        if (!key_bytes(*key_text, key)) return fail(r, "malformed feed");

        std::string payload, sig;
        // The length test matters because ed25519_verify gets a bare pointer and reads 64 bytes
        // from it.
        if (!qv::base64_decode_lenient(qv::json_field_quoted_from(document, "payload"), payload) ||
            !qv::base64_decode_lenient(qv::json_field_quoted_from(document, "sig"), sig) || sig.size() != 64) {
            return fail(r, "malformed feed");
        }
        if (!ed25519_verify(key, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                            reinterpret_cast<const std::uint8_t*>(sig.data()))) {
            return fail(r, "bad signature");
        }
        // Hashes the payload, not the envelope, so the same payload in a differently written
        // envelope keeps its digest and passes the same-seq test in Updater::check.
        r.digest = qv::sha256_hex(payload);
        return read_feed_payload(std::move(r), payload, kind, now);
    } catch (...) {
        // Starts from an empty record because r may already have been moved from when the parser
        // raised.
        qv::log_caught("update feed");
        return fail(FeedRecord{}, "malformed feed");
    }
}

}  // namespace qvupdate
