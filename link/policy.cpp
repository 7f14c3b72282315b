/*
 * Turns the facts of a received hello, the registry switch and the marker files into a link
 * version or a refusal code, and later records the result on disk. The overload of
 * choose_link_version that takes a pairing id gathers the inputs and passes them to the struct
 * overload, which holds the rules and reads no file, registry or clock. Once a session has
 * authenticated, after_auth_markers makes the choice last: version 4 must leave a valid marker
 * behind, and a lower version must still find none. A marker that exists but reads badly counts as
 * set, so damage leads to a refusal and not to an older link.
 */
#include "link/policy.h"

#include <atomic>
#include <map>
#include <memory>

#include "common/files/file_names.h"
#include "common/files/data_folder.h"
#include "link/conn.h"
#include "platform/system/clock.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/system/registry.h"

namespace qvlink {

namespace {

constexpr std::string_view v4_bytes = "v4\r\n";
constexpr std::string_view v3_bytes = "v3\r\n";

// Tells apart two suffixes made in the same millisecond. Relaxed order is enough, because only the
// uniqueness of the number matters and no other data is published through it.
std::atomic<std::uint64_t> g_marker_seq{0};

std::filesystem::path marker_path(std::string_view prefix, std::string_view kid) {
    // The empty path is the signal for "no marker possible" that the callers test for. A
    // 16-character id such as 0123456789abcdef gives the leaf
    // "link-v4-sender-0123456789abcdef.ok".
    if (kid.size() != 16) return {};
    const std::filesystem::path folder = qv::data_folder();
    if (folder.empty()) return {};
    std::string leaf(prefix);
    leaf.append(kid).append(".ok");
    return folder / leaf;
}

// pid-tick-seq, unique within the machine for this process's lifetime.
std::string unique_suffix() {
    const std::uint64_t seq = g_marker_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    return std::to_string(qvplat::current_process_id()) + "-" + std::to_string(qvplat::tick_count_ms()) + "-" +
           std::to_string(seq);
}

// Creates a new file (no sharing) holding bytes, flushed. False on any error;
// a file it created is removed again.
bool create_new_with(const std::filesystem::path& path, std::string_view bytes, bool flush) {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::write;
    o.share = qvplat::file_share::none;
    // With create_new an existing file is an error, so its content is not touched; that failure
    // returns before the delete below, which therefore removes only a file made here.
    o.disposition = qvplat::Disposition::create_new;
    if (qvplat::open_file(path, o, f) != qvplat::Err::ok) return false;
    std::size_t written = 0;
    bool ok = f.write(bytes, written) == qvplat::Err::ok && written == bytes.size();
    if (ok && flush) ok = f.flush() == qvplat::Err::ok;
    // The file was opened without sharing, so it has to be closed before it can be deleted by
    // path.
    f.close();
    if (!ok) qvplat::delete_file(path);
    return ok;
}

// Up to max bytes of one read of a file opened with full sharing.
bool read_head(const std::filesystem::path& path, std::size_t max, std::string& out) {
    qvplat::File f;
    qvplat::OpenOptions o;
    o.access = qvplat::file_access::read;
    o.share = qvplat::file_share::all;
    o.disposition = qvplat::Disposition::open_existing;
    if (qvplat::open_file(path, o, f) != qvplat::Err::ok) return false;
    out.assign(max, '\0');
    std::size_t got = 0;
    if (f.read(out.data(), max, got) != qvplat::Err::ok) {
        out.clear();
        return false;
    }
    // Cuts the buffer to what was read: an empty file gives an empty string and still counts as a
    // success.
    out.resize(got);
    return true;
}

}  // namespace

bool link_v4_enabled() {
    std::uint32_t v = 1;
    const qvplat::Err e = qvplat::reg_read_dword(qvplat::RegRoot::current_user, "Software\\Quorvane", "LinkV4", v);
    // Both the status and the value are tested, so a failed read leaves version 4 on.
    return !(e == qvplat::Err::ok && v == 0);
}

std::filesystem::path v3_marker_path(std::string_view kid) { return marker_path("link-v3-sender-", kid); }
std::filesystem::path v4_marker_path(std::string_view kid) { return marker_path("link-v4-sender-", kid); }

int read_v4_marker(std::string_view kid) {
    const std::filesystem::path path = v4_marker_path(kid);
    // Without a data folder the marker reads as absent, but write_v4_marker then fails, so a
    // version 4 session is still stopped at its marker step.
    if (path.empty()) return 0;
    qvplat::FileInfo info;
    const qvplat::Err e = qvplat::get_attributes(path, info);
    // Only the two "not found" errors mean absent. After another error, such as denied access, the
    // marker may well exist, and answering 0 would let the pairing fall back.
    if (e != qvplat::Err::ok)
        return e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found ? 0 : -1;
    if (info.directory || info.reparse_point) return -1;
    std::string head;
    // Reads up to 8 bytes although a valid marker has 4, so that extra content shows: "v4\r\nab"
    // comes back as 6 bytes, compares unequal and gives -1.
    if (!read_head(path, 8, head)) return -1;
    return head == v4_bytes ? 1 : -1;
}

bool write_v4_marker(std::string_view kid) {
    const std::filesystem::path marker = v4_marker_path(kid);
    if (marker.empty()) return false;
    const int state = read_v4_marker(kid);
    if (state == 1) return true;

    const std::string suffix = unique_suffix();
    // The bytes are complete and flushed under another name before the move, so an interrupted
    // write can't leave half a marker under the real name.
    const std::filesystem::path tmp = qv::path_with_suffix(marker, "." + suffix + ".tmp");
    if (!create_new_with(tmp, v4_bytes, true)) return false;

    const unsigned through = qvplat::move_flag::write_through;
    if (state == 0) {
        // Moves without replace_existing, so a marker that appeared since the read above is not
        // overwritten but reported as an error.
        const qvplat::Err e = qvplat::move_file(tmp, marker, through);
        if (e != qvplat::Err::ok) {
            qvplat::delete_file(tmp);
            // A concurrent writer that got there first is as good as our own write.
            if (e == qvplat::Err::already_exists || e == qvplat::Err::file_exists) return read_v4_marker(kid) == 1;
            return false;
        }
        return read_v4_marker(kid) == 1;
    }

    // A bad marker: keep what it held, then replace it.
    const std::filesystem::path aside = qv::path_with_suffix(marker, ".bad-" + suffix);
    std::string old;
    // Keeps at most the first 4096 bytes. A failure here is ignored, since the copy must not hold
    // up the repair.
    if (read_head(marker, 4096, old)) create_new_with(aside, old, false);
    bool replaced = qvplat::move_file(tmp, marker, qvplat::move_flag::replace_existing | through) == qvplat::Err::ok;
    if (!replaced) {
        qvplat::FileInfo info;
        // A folder or link that could not be replaced is renamed to the aside name, which frees
        // the marker's name for a plain move.
        if (qvplat::get_attributes(marker, info) == qvplat::Err::ok && (info.reparse_point || info.directory)) {
            if (qvplat::move_file(marker, aside, through) == qvplat::Err::ok)
                replaced = qvplat::move_file(tmp, marker, through) == qvplat::Err::ok;
        }
    }
    if (!replaced) qvplat::delete_file(tmp);
    return read_v4_marker(kid) == 1;
}

// Existence alone counts; unlike the version-4 marker, the content is not read, and an error
// counts as absent.
bool has_v3_marker(std::string_view kid) {
    const std::filesystem::path path = v3_marker_path(kid);
    if (path.empty()) return false;
    qvplat::FileInfo info;
    return qvplat::get_attributes(path, info) == qvplat::Err::ok;
}

void write_v3_marker(std::string_view kid) {
    const std::filesystem::path path = v3_marker_path(kid);
    if (path.empty() || has_v3_marker(kid)) return;
    create_new_with(path, v3_bytes, false);
}

// Entries are not erased and each mutex sits in its own allocation, so the reference stays valid
// while the table grows. table_lock covers only the lookup and is released before the caller locks
// the result.
std::mutex& pin_mutex(std::string_view kid) {
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> table;
    std::lock_guard<std::mutex> lock(table_lock);
    auto it = table.find(kid);
    if (it == table.end()) it = table.emplace(std::string(kid), std::make_unique<std::mutex>()).first;
    return *it->second;
}

std::string link_outcome_text(int code) {
    switch (code) {
    case 3:
    case 2:
        // These sessions did connect, so this is advice. With LinkV4 off the older version is this
        // PC's own choice, and updating the other one would not change it.
        return link_v4_enabled() ? "Update Quorvane on your other PC. The link still works, with the older encryption"
                                 : "";
    case outcome::bad_v4_offer:
        return "Your other PC sent a link this PC can't check, so this PC refused it. Update Quorvane on both PCs";
    case outcome::upgrade_demanded:
        return "Your other PC refused this PC's older link. Update Quorvane on this PC, or pair again";
    case outcome::marker_failed:
        return "Quorvane could not save a security setting in its data folder on this PC "
               "(%LOCALAPPDATA%\\Quorvane), so it did not connect. Make sure that folder isn't read-only or full, "
               "restart Quorvane on this PC, then try again";
    case outcome::link_changed:
        return "Something on your network changed the link between your PCs, so Quorvane stopped it. It now uses "
               "only the newer link. Try again, and check your network if it keeps happening";
    case outcome::older_offer:
        return "This PC got an older link offer than this pairing uses and didn't connect. If you changed Quorvane "
               "on your other PC, update it there; otherwise pair again";
    case outcome::v4_switched_off:
        return "The newer link is turned off on this PC, but this pairing uses it, so this PC didn't connect. Turn "
               "it back on (LinkV4), or pair again";
    default:
        return "";
    }
}

int choose_link_version(const VersionInputs& in) {
    // An offer made while the switch is on is settled here: it gives 4 or -2 and can't slip down
    // to version 3 or 2.
    if (in.v4_enabled && in.v4_offered) return in.hello_v3 == 1 && in.v4_valid ? 4 : outcome::bad_v4_offer;
    // Nonzero includes -1, a bad marker. With no offer, that gives -6 when the switch is on and -7
    // when it is off.
    if (in.v4_marker != 0) return in.v4_enabled ? outcome::older_offer : outcome::v4_switched_off;
    // Only the number 1 means version 3; an absent member (-1) or another number counts as version
    // 2.
    const int version = in.hello_v3 == 1 ? 3 : 2;
    if (version == 2) {
        if (is_private_address(in.peer_addr) || in.unix_now >= v2_cutoff_unix || in.v3_marker) return outcome::failed;
    }
    return version;
}

int choose_link_version(std::string_view kid, std::int64_t hello_v3, bool v4_offered, bool v4_valid,
                        std::uint32_t peer_addr) {
    VersionInputs in;
    in.v4_enabled = link_v4_enabled();
    in.hello_v3 = hello_v3;
    in.v4_offered = v4_offered;
    in.v4_valid = v4_valid;
    in.peer_addr = peer_addr;
    // Reads the marker only when the rules will look at it; an offer with the switch on is decided
    // before that point. The version-3 marker below is skipped in the same way unless version 2 is
    // in question.
    if (!(in.v4_enabled && v4_offered)) in.v4_marker = read_v4_marker(kid);
    const std::int64_t now_ms = qvplat::unix_time_ms();
    in.unix_now = now_ms / 1000;
    if (hello_v3 != 1) in.v3_marker = has_v3_marker(kid);
    return choose_link_version(in);
}

int after_auth_markers(std::string_view kid, int version, std::int64_t hello_v3) {
    {
        // Held across the whole check and write, so two threads with the same pairing can't mix
        // their steps.
        std::lock_guard<std::mutex> lock(pin_mutex(kid));
        if (version == 4) {
            if (!write_v4_marker(kid)) return outcome::marker_failed;
        } else if (read_v4_marker(kid) != 0) {
            return outcome::older_offer;
        }
    }
    // Reached only by accepted sessions, version 4 included, because a refusal has already
    // returned. A failed write does not spoil the session.
    if (hello_v3 == 1 && kid.size() == 16 && !has_v3_marker(kid)) write_v3_marker(kid);
    return 0;
}

}  // namespace qvlink
