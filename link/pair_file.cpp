#include "link/pair_file.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_cache.h"
#include "common/files/file_names.h"
#include "common/files/file_read.h"
#include "common/bytes/hex.h"
#include "common/text/text.h"
#include "common/process/tray_shared.h"
#include "link/crypto.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/keys/protect.h"

namespace qvlink {
namespace fs = std::filesystem;
using qvplat::Err;

namespace {

constexpr std::string_view record_tag = "qv-pair 2";
constexpr std::uint64_t cloud_file_max = 1024;

// Like atoi: leading blanks, an optional sign, then the leading digits
// (saturating); 0 when there is no digit.
int leading_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > INT_MAX) {
            v = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    if (neg) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The lock word of a failed lock open: "busy", "denied" or "path".
std::string lock_word(const qv::LockFile& lock) {
    if (lock.busy()) return "busy";
    if (lock.denied()) return "denied";
    return "path";
}

qv::LockFile open_pair_write_lock() {
    return qv::open_lock_file(qv::data_folder(), pair_write_lock_name, pair_write_lock_wait_ms);
}

// The file is as `file` saw it: same status and, for a read file, the same bytes.
bool pair_file_unchanged(const PairFile& file) {
    std::string now;
    int status = qv::read_file_retry(pair_file_path(), now, pair_file_max_bytes);
    if (status != file.status) return false;
    return status != 1 || now == file.raw;
}

fs::path data_file(std::string_view name) {
    fs::path folder = qv::data_folder();
    if (folder.empty()) return {};
    return folder / name;
}

}  // namespace

void PairFile::wipe() {
    pairing.wipe_secret();
    qvlink::wipe(raw.data(), raw.size());
}

fs::path pair_file_path() { return data_file(pair_file_name); }

bool pairing_file_missing() {
    qvplat::FileInfo info;
    const Err e = qvplat::get_attributes(pair_file_path(), info, qvplat::Missing::as_one);
    return e == Err::file_not_found || e == Err::path_not_found;
}

bool has_legacy_pair_file() {
    qvplat::FileInfo info;
    return qvplat::get_attributes(data_file(legacy_pair_file_name), info) == Err::ok;
}

namespace {

// The protected bytes of a file of 1 to `max` bytes; false when it cannot be
// read whole.
bool read_blob(const fs::path& path, std::uint64_t max, std::string& blob) {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    // Delete sharing too: a reader that takes no lock must not make a
    // concurrent save fail to replace the file.
    o.share = qvplat::file_share::read | qvplat::file_share::remove;
    o.disposition = qvplat::Disposition::open_existing;
    if (qvplat::open_file(path, o, f) != Err::ok) return false;
    std::uint64_t size = 0;
    if (f.size(size) != Err::ok || size < 1 || size > max) return false;
    blob.assign(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < blob.size()) {
        std::size_t n = 0;
        if (f.read(blob.data() + got, blob.size() - got, n) != Err::ok || n == 0) return false;
        got += n;
    }
    return true;
}

}  // namespace

bool read_protected_file(const fs::path& path, std::string& text, std::uint64_t max) {
    wipe(text.data(), text.size());
    text.clear();
    if (path.empty()) return false;
    // The state poll reads the pairing every time: the protected bytes are
    // kept while the file stays the same (they open only for this user on
    // this PC); what they open to is never kept.
    std::string blob;
    if (!qv::small_file_cache().read(path, [&](std::string& out) { return read_blob(path, max, out); }, blob))
        return false;
    return qvplat::unprotect_data(blob, text);
}

bool parse_pair_record(std::string& text, Pairing& out) {
    out = Pairing{};
    // Lines are views into the text, so wiping the text wipes every line.
    std::vector<std::string_view> lines;
    std::string_view all(text);
    std::size_t pos = 0;
    while (pos < all.size() && lines.size() < 9) {
        std::size_t lf = all.find('\n', pos);
        if (lf == std::string_view::npos) {
            lines.push_back(all.substr(pos));
            pos = all.size();
        } else {
            lines.push_back(all.substr(pos, lf - pos));
            pos = lf + 1;
        }
    }
    bool ok = lines.size() >= 9 && lines[0] == record_tag && lines[1] == "S" &&
              hex_decode(lines[6], out.secret.data(), out.secret.size());
    if (ok) {
        std::string kid = kid_of_secret(out.secret.data());
        ok = !kid.empty() && lines[7] == kid;
    }
    if (ok) {
        // A name stored cut inside a character (by an earlier version) is
        // cut back to a whole one.
        out.name = qv::utf8_prefix(lines[2], lines[2].size());
        out.host = std::string(lines[3]);
        out.control_port = leading_int(lines[4]);
        out.media_port = leading_int(lines[5]);
        out.label = out.name;
        out.kid = std::string(lines[7]);
        out.paired = !out.host.empty();
    } else {
        out = Pairing{};
    }
    wipe(text.data(), text.size());
    text.clear();
    return ok;
}

Pairing parse_pair_record(std::string& text) {
    Pairing p;
    parse_pair_record(text, p);
    return p;
}

std::string pair_record_text(std::string_view role, std::string_view name, std::string_view host, int port,
                             int media_port, const std::uint8_t secret[32]) {
    const qvplat::SystemTime t = qvplat::utc_time();
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    const std::string ports = std::to_string(port) + "\n" + std::to_string(media_port) + "\n";
    const std::string kid = kid_of_secret(secret);
    // Sized up front: the secret's digits are written once, with no reallocation copies.
    std::string text;
    text.reserve(record_tag.size() + role.size() + name.size() + host.size() + ports.size() + 64 + kid.size() +
                 std::char_traits<char>::length(stamp) + 16);
    text.append(record_tag).append("\n");
    text.append(role).append("\n");
    text.append(name).append("\n");
    text.append(host).append("\n");
    text.append(ports);
    char hex[65];
    qv::hex_lower_to(secret, 32, hex);
    text.append(hex, 64).append("\n");
    wipe(hex, sizeof(hex));
    text.append(kid).append("\n");
    text.append(stamp).append("\n");
    return text;
}

bool write_protected_file(const fs::path& path, std::string_view bytes) {
    if (path.empty()) return false;
    std::string blob;
    if (!qvplat::protect_data(bytes, pair_file_description, blob)) return false;
    return qv::atomic_write_unique_bytes(path, blob);
}

Pairing load_pairing() {
    Pairing p;
    std::string text;
    if (read_protected_file(pair_file_path(), text, pair_file_max_bytes)) parse_pair_record(text, p);
    wipe(text.data(), text.size());
    return p;
}

Pairing load_cloud_pairing(std::string_view /*expected_id*/) {
    // The record check of this build accepts no cloud record: whatever the
    // file holds is read only to be wiped.
    std::string text;
    read_protected_file(data_file(cloud_pair_file_name), text, cloud_file_max);
    wipe(text.data(), text.size());
    return Pairing{};
}

Pairing current_pairing(bool* cloud_selected) {
    std::string id;
    // Every state poll asks; while no cloud link is selected the answer
    // needs no lock (the flag changes with the id, under the lock).
    if (qv::cloud_pair_maybe_selected()) {
        std::lock_guard lock(qv::tray_main_lock());
        id = qv::selected_cloud_pair_id();
    }
    if (cloud_selected) *cloud_selected = !id.empty();
    // The file is read without the tray's main lock, which every state poll
    // and the Sender's supervision wait on: a save replaces the file whole
    // (pair-write.lock orders the writers), so a reader sees the old
    // pairing or the new one, never a mix, with or without the lock.
    if (id.empty()) return load_pairing();
    return load_cloud_pairing(id);
}

std::string read_pair_file(PairFile& out) {
    out.wipe();
    out.status = 0;
    out.raw.clear();
    out.readable = false;
    out.paired = false;
    out.pairing = Pairing{};

    qv::LockFile lock = open_pair_write_lock();
    if (!lock.held()) return "Quorvane's pairing file is busy (" + lock_word(lock) + "). Try again in a moment.";

    int status = qv::read_file_retry(pair_file_path(), out.raw, pair_file_max_bytes);
    if (status < 0) {
        out.raw.clear();
        return "Quorvane can't open this PC's pairing file right now (another program may have it open). Try again.";
    }
    out.status = status;
    if (status == 1 && !out.raw.empty()) {
        std::string text;
        if (qvplat::unprotect_data(out.raw, text)) out.readable = parse_pair_record(text, out.pairing);
        wipe(text.data(), text.size());
        out.paired = out.pairing.paired;
    }
    return {};
}

std::string check_pair_start(const qv::LockFile& pair_op_lock, const PairFile& file) {
    if (!pair_op_lock.held()) return "Cannot start pairing (" + lock_word(pair_op_lock) + "). Try again in a moment.";
    qv::LockFile lock = open_pair_write_lock();
    if (!lock.held()) return "Quorvane's pairing file is busy. Try again in a moment.";
    if (!pair_file_unchanged(file)) return "Your pairing changed before connecting. Pair again.";
    return {};
}

std::string save_pairing(const Pairing& pairing, const PairFile& file) {
    if (pairing.host.empty() || pairing.expiry != 0) return "Pairing failed";
    qv::LockFile lock = open_pair_write_lock();
    if (!lock.held()) return "Paired, but Quorvane's pairing file was busy, so nothing was saved: pair again";
    if (!pair_file_unchanged(file)) return "Your pairing changed while this was open, so nothing was saved: pair again";

    const fs::path path = pair_file_path();
    std::string text = pair_record_text("S", pairing.name, pairing.host, pairing.control_port, pairing.media_port,
                                        pairing.secret.data());
    bool ok;
    if (file.status == 1 && !file.paired) {
        // Keep what could not be read: move it aside first, and back when the write fails.
        fs::path aside;
        ok = qv::rename_aside(path, "unreadable", aside);
        if (ok && !write_protected_file(path, text)) {
            qvplat::move_file(aside, path, qvplat::move_flag::write_through);
            ok = false;
        }
    } else {
        ok = write_protected_file(path, text);
    }
    wipe(text.data(), text.size());
    if (!ok) return "Paired, but the key could not be saved: pair again";

    if (has_legacy_pair_file()) {
        fs::path aside;
        qv::rename_aside(data_file(legacy_pair_file_name), "superseded", aside);
    }
    return {};
}

}  // namespace qvlink
