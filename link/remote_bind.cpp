/*
 * Loads the protected file of bound pairings, drops expired pending records and answers whether a
 * pairing id is bound. pairing_bound_by_invite drives this: refresh parses the file, works out
 * deadlines and prunes under one lock, then has_bind looks up the id. The public methods that use
 * the content take mu_ and hand over to the _locked ones, which expect it held and must not take
 * it again, as std::mutex is not recursive. Parsing fills a fresh object that replaces the content
 * only when the whole text matched.
 */
#include "link/remote_bind.h"

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/bytes/hex.h"
#include "platform/system/clock.h"
#include "platform/keys/crypto.h"
#include "platform/files/files.h"
#include "platform/keys/protect.h"

#include <charconv>
#include <vector>

namespace qvlink {
namespace {

constexpr std::size_t file_max = 65535;

bool is_id(std::string_view s) { return qv::is_hex_of_len(s, 16); }

// Splits a line at single spaces; empty fields (doubled spaces) make it fail.
bool split_fields(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    while (true) {
        std::size_t sp = line.find(' ', start);
        std::string_view f = line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
        // Besides doubled spaces this refuses a leading or trailing space and an empty line, so
        // callers can rely on every field holding text.
        if (f.empty()) return false;
        out.push_back(f);
        if (sp == std::string_view::npos) return true;
        start = sp + 1;
    }
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits; a larger number of that
    // length fails in from_chars. The end pointer check below refuses trailing characters, as in
    // "12x".
    if (s.empty() || s.size() > 20) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parse_kind(std::string_view s, std::int32_t& out) {
    // Eleven characters are just enough for "-2147483648".
    if (s.empty() || s.size() > 11) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parse_header(std::string_view line, RemoteBindContent& c) {
    std::vector<std::string_view> f;
    if (!split_fields(line, f) || f.size() != 5 || f[0] != "QVRS5") return false;
    if (f[1] == "-") {
        c.id.clear();
    } else if (is_id(f[1])) {
        c.id = std::string(f[1]);
    } else {
        return false;
    }
    return parse_u64(f[2], c.a) && parse_u64(f[3], c.b) && parse_u64(f[4], c.c);
}

bool parse_record(std::string_view line, RemoteBindRecord& r) {
    std::vector<std::string_view> f;
    if (!split_fields(line, f) || f.size() != 10 || f[0] != "rec") return false;
    // A kind above 2 fails the record and with it the whole file, because parse_text stops at the
    // first bad line.
    if (!parse_kind(f[1], r.kind) || r.kind > 2) return false;
    if (!is_id(f[2])) return false;
    r.id = std::string(f[2]);
    // The five values fill fields 3 to 7, which is why the time and the last number are fields 8
    // and 9.
    for (std::size_t i = 0; i < 5; ++i) {
        if (!qv::hex_to_bytes(f[3 + i], r.values[i].data(), r.values[i].size())) return false;
    }
    return parse_u64(f[8], r.time) && parse_u64(f[9], r.n);
}

}  // namespace

// Runs for every copy and temporary, so an erased record or a replaced content zeroes its values
// before the memory is freed.
RemoteBindRecord::~RemoteBindRecord() { qvplat::secure_zero(values.data(), sizeof(values)); }

bool RemoteBindStore::parse_text(std::string_view text, RemoteBindContent& out) {
    // Emptied first and filled only at the end, so a caller does not see records from a text that
    // failed halfway.
    out = RemoteBindContent{};
    RemoteBindContent c;
    bool header = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) return false;  // every line ends with a line feed
        std::string_view line = text.substr(pos, lf - pos);
        pos = lf + 1;
        if (!header) {
            if (!parse_header(line, c)) return false;
            header = true;
            continue;
        }
        RemoteBindRecord r;
        if (!parse_record(line, r)) return false;
        std::string key = r.id;
        c.records[key] = r;  // a later record with the same id wins
    }
    // An empty text skips the loop and fails here, since the header line is required even with no
    // records.
    if (!header) return false;
    out = std::move(c);
    return true;
}

std::string RemoteBindStore::serialize(const RemoteBindContent& content) {
    // Reserved up front so that no reallocation leaves a copy of the values behind.
    std::string s;
    // Upper bounds: the header needs at most 6 + 16 + 3 * 21 + 1 = 86 characters, and a record at
    // most 4 + 11 + 17 + 5 * 65 + 2 * 21 + 1 = 400. A longer line format needs larger numbers
    // here.
    s.reserve(96 + content.records.size() * 420);
    s += "QVRS5 ";
    s += content.id.empty() ? std::string_view("-") : std::string_view(content.id);
    s += ' ' + std::to_string(content.a) + ' ' + std::to_string(content.b) + ' ' + std::to_string(content.c) + '\n';
    char hex[65];
    // The map yields ids in ascending order, so the same content always gives the same text.
    for (const auto& [id, r] : content.records) {
        s += "rec " + std::to_string(r.kind) + ' ' + id;
        for (const auto& v : r.values) {
            qv::hex_lower_to(v.data(), static_cast<std::ptrdiff_t>(v.size()), hex);
            s += ' ';
            s.append(hex, 64);
        }
        s += ' ' + std::to_string(r.time) + ' ' + std::to_string(r.n) + '\n';
    }
    qvplat::secure_zero(hex, sizeof(hex));
    return s;
}

bool RemoteBindStore::parse_locked(const std::filesystem::path& path) {
    // Cleared before the file is opened, so each failure below leaves the store empty. Only a
    // missing file counts as success with empty content.
    content_ = RemoteBindContent{};
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::read;
    o.disposition = qvplat::Disposition::open_existing;
    qvplat::Err e = qvplat::open_file(path, o, f);
    if (e != qvplat::Err::ok) return e == qvplat::Err::file_not_found;

    // The one extra byte makes an oversized file visible: a read of 65536 bytes is above file_max
    // and is refused, not cut short.
    std::string buf(file_max + 1, '\0');
    std::size_t got = 0;
    e = f.read(buf.data(), buf.size(), got);
    f.close();
    if (e != qvplat::Err::ok || got < 1 || got > file_max) return false;
    buf.resize(got);

    std::string plain;
    bool ok = qvplat::unprotect_data(buf, plain);
    if (ok) {
        RemoteBindContent c;
        ok = parse_text(plain, c);
        if (ok) content_ = std::move(c);
    }
    // Reached whether or not the text parsed, so the decrypted text is zeroed in both cases.
    qvplat::secure_zero(plain.data(), plain.size());
    return ok;
}

bool RemoteBindStore::save_locked(const RemoteBindContent& content) {
    if (path_.empty()) return false;
    std::string text = serialize(content);
    std::string blob;
    bool ok = qvplat::protect_data(text, remote_bind_description, blob);
    // Zeroed before the result is tested, so the early return can't skip it.
    qvplat::secure_zero(text.data(), text.size());
    if (!ok) return false;

    ok = qv::atomic_write_tmp(path_, blob);
    if (!ok) return false;
    // Taken over only after the file was written; a failed save leaves the content in memory as it
    // was.
    content_ = content;
    return true;
}

void RemoteBindStore::prune_locked(std::uint64_t now_tick) {
    // Works on a copy because save_locked expects the complete new content and adopts it only on
    // success.
    RemoteBindContent copy = content_;
    bool removed = false;
    for (auto it = copy.records.begin(); it != copy.records.end();) {
        if (it->second.kind == 0 && it->second.deadline <= now_tick) {
            it = copy.records.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (!removed) return;
    save_locked(copy);
    // Keeps the pruned content even when saving failed. The file then still holds the expired
    // records, and the next refresh drops them again.
    content_ = std::move(copy);
}

void RemoteBindStore::refresh(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    path_ = path;
    const std::uint64_t now_tick = qvplat::tick_count_ms();
    const std::int64_t now_ms = qvplat::unix_time_ms();
    const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
    // The result is not needed: after a failure there are no records, so nothing is pruned and the
    // file is not rewritten.
    if (!path_.empty()) parse_locked(path_);
    for (auto& [id, r] : content_.records) {
        if (r.kind != 0) continue;
        // A record dated in the future counts as expired, which also keeps the unsigned
        // subtraction from wrapping. Otherwise the remaining life is moved to the tick clock: at
        // tick 500000, a record 30 seconds old gets 500000 + 120000 - 30000 = 590000.
        if (now < r.time || now - r.time >= pending_life_ms / 1000) {
            // The test in prune_locked includes equality, so this deadline drops the record in the
            // call below.
            r.deadline = now_tick;
        } else {
            // The tick at which the record turns two minutes old.
            r.deadline = now_tick + pending_life_ms - (now - r.time) * 1000;
        }
    }
    prune_locked(now_tick);
}

bool RemoteBindStore::has_bind(std::string_view kid) const {
    std::lock_guard lock(mu_);
    // The kind is not looked at, so a pending record that survived pruning counts as bound too.
    return !kid.empty() && kid == content_.id && content_.records.count(std::string(kid)) != 0;
}

bool RemoteBindStore::parse(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    // Sets neither the path nor the deadlines. Pending records keep deadline 0 and would go at the
    // next prune; refresh is the call that computes them.
    return parse_locked(path);
}

void RemoteBindStore::prune(std::uint64_t now_tick) {
    std::lock_guard lock(mu_);
    prune_locked(now_tick);
}

bool RemoteBindStore::save(const RemoteBindContent& content) {
    std::lock_guard lock(mu_);
    // The path comes from refresh, so a save before the first refresh fails.
    return save_locked(content);
}

RemoteBindContent RemoteBindStore::content() const {
    std::lock_guard lock(mu_);
    return content_;
}

std::filesystem::path RemoteBindStore::path() const {
    std::lock_guard lock(mu_);
    return path_;
}

std::filesystem::path remote_bind_path() {
    std::filesystem::path folder = qv::data_folder();
    if (folder.empty()) return {};
    return folder / "remote-bind-play.bin";
}

bool pairing_bound_by_invite(std::string_view kid) {
    RemoteBindStore& store = remote_bind_store();
    // Reads the file again on every call, so the answer reflects its present state and not an
    // earlier load.
    store.refresh(remote_bind_path());
    return store.has_bind(kid);
}

RemoteBindStore& remote_bind_store() {
    // Built on first use; the language makes that first call safe when several threads arrive
    // together.
    static RemoteBindStore store;
    return store;
}

}  // namespace qvlink
