/*
 * Holds the rules for the three resume files and the disk access beneath them. The rules work
 * through the Disk interface and lean towards not resuming: a stop file, a stopped or unreadable
 * mode file, or a display file that is not armed each prevent it. Stopping writes the stop file
 * before touching the display file, and arming removes it last, so an interrupted change leaves
 * the stop in force. The functions take no lock themselves.
 */
#include "tray/resume/resume_disk.h"

#include <chrono>
#include <thread>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "platform/files/files.h"
#include "tray/resume/resume_text.h"

namespace qvresume {

namespace {

// An absent file has present false, and one that exists but cannot be opened has present true with
// ok false. The rules treat the second as a stop.
struct Read {
    std::string text;
    bool present = false;
    bool ok = false;
};

Read read_of(Disk& disk, int index) {
    Read r;
    disk.read(index, r.text, r.present, r.ok);
    return r;
}

}  // namespace

// Tries to delete first and otherwise overwrites the file with a tombstone. Success is judged by
// reading the file back, so a failed or partial overwrite is noticed.
bool disarm(Disk& disk) {
    const Read old = read_of(disk, display_file);
    if (!old.present) return true;
    if (disk.remove(display_file)) return true;
    (void)disk.overwrite(display_file, resume_tombstone_text(old.text));
    const Read now = read_of(disk, display_file);
    if (!now.present) return true;
    return now.ok && resume_is_tombstone(now.text);
}

// Returns 0 when the file is armed with gen and is left alone, 1 when it is disarmed or absent,
// and -1 when disarming failed. With gen 8, a file from 8 stays and one from 7 is disarmed; a
// negative gen protects nothing.
int disarm_if_gen(Disk& disk, std::int64_t gen) {
    const Read r = read_of(disk, display_file);
    if (!r.present) return 1;
    if (r.ok && gen >= 0 && resume_display_armed(r.text) && resume_gen(r.text) == gen) return 0;
    return disarm(disk) ? 1 : -1;
}

MarkStopped mark_stopped(Disk& disk) {
    MarkStopped m;
    // Written first, so that if the disarm fails this file still blocks resuming.
    m.stop_marked = disk.replace(stop_file, "stopped\n");
    if (!m.stop_marked) m.stop_marked = read_of(disk, stop_file).present;
    m.display_disarmed = disarm(disk);
    return m;
}

bool settle_stop(Disk& disk) {
    bool stop_present = read_of(disk, stop_file).present;
    const Read mode = read_of(disk, mode_file);
    const bool mode_stopped = (mode.present && mode.ok && resume_is_tombstone(mode.text)) ||
                              (mode.present && !mode.ok);
    // A stop recorded only in the mode file is copied to the stop file. If that write fails,
    // mode_stopped still causes the disarm below.
    if (mode_stopped && !stop_present) stop_present = disk.replace(stop_file, "stopped\n");
    const Read display = read_of(disk, display_file);
    if (!display.present) return true;
    if (!display.ok) return disarm(disk);
    if (!resume_display_armed(display.text) || mode_stopped || stop_present) return disarm(disk);
    return true;
}

bool no_stop_pending(Disk& disk) {
    if (read_of(disk, stop_file).present) return false;
    const Read mode = read_of(disk, mode_file);
    // A missing mode file is no obstacle; an unreadable one is.
    if (mode.present && (!mode.ok || resume_is_tombstone(mode.text))) return false;
    const Read display = read_of(disk, display_file);
    return display.present && display.ok && resume_display_armed(display.text);
}

bool should_resume(Disk& disk, std::int64_t gen) {
    if (gen < 0 || !no_stop_pending(disk)) return false;
    const Read display = read_of(disk, display_file);
    // The generations must match, so a file armed at 7 is ignored once a Stop has written 8, even
    // if that Stop could not mark the files.
    return display.present && display.ok && resume_display_armed(display.text) && resume_gen(display.text) == gen;
}

ArmResult arm_resume_files(Disk& disk, bool card, bool force, std::int64_t gen) {
    ArmResult result;
    const bool stop_present = read_of(disk, stop_file).present;
    if (stop_present && !force) return result;  // an automatic Start never clears a Stop

    (void)disk.replace(mode_file, resume_mode_text(card ? "card" : "display-v2"));
    const Read mode = read_of(disk, mode_file);
    // Judged by what the file says now, not by the write result: it must not be unreadable or
    // still say stopped.
    const bool mode_good = !(mode.present && !mode.ok) && !resume_is_tombstone(mode.text);

    result.display_written = disk.replace(display_file, resume_display_text(card, gen));
    const Read display = read_of(disk, display_file);
    const bool display_good = result.display_written && display.ok && display.present &&
                              resume_display_armed(display.text);

    // The stop file goes only after both other files have been read back as good; otherwise the
    // old Stop remains in force.
    if (stop_present && mode_good && display_good) result.stop_cleared = disk.remove(stop_file);
    // Uses the same test as the login decision; without a generation, only the stop marks and the
    // armed state are checked.
    result.verified = gen < 0 ? no_stop_pending(disk) : should_resume(disk, gen);
    return result;
}

// An armed display file decides first, then the mode file, and last the kind in a display file
// that is not armed.
std::string resume_pick_kind(std::string_view display_text, std::string_view mode_text) {
    if (resume_display_armed(display_text)) return std::string(resume_kind(display_text));
    if (!resume_kind(mode_text).empty()) return std::string(resume_kind(mode_text));
    return std::string(resume_kind(display_text));
}

}  // namespace qvresume

namespace qv {

namespace fs = std::filesystem;
using qvplat::Err;

ResumeDisk::ResumeDisk() : folder_(data_folder()) {}

fs::path ResumeDisk::path(int index) const {
    // The order must match the file index constants, and the index is not range checked.
    static constexpr const char* names[] = {"resume-display.txt", "resume-mode.txt", "resume-stop.txt"};
    return folder_ / names[index];
}

fs::path resume_file_path(int index) { return ResumeDisk().path(index); }

void ResumeDisk::read(int index, std::string& text, bool& present, bool& ok) {
    text.clear();
    qvplat::File f;
    const Err e = qvplat::open_file(path(index), {qvplat::file_access::read, qvplat::file_share::all,
                                                  qvplat::Disposition::open_existing, 0},
                                    f);
    if (e == Err::ok) {
        char buffer[qvresume::read_max];
        std::size_t got = 0;
        if (f.read(buffer, sizeof buffer, got) == Err::ok) text.assign(buffer, got);
        present = ok = true;
        return;
    }
    qvplat::FileInfo info;
    // A failed open may mean missing or merely locked, and the attributes tell which. Only a
    // missing file counts as absent.
    const Err a = qvplat::get_attributes(path(index), info);
    if (a == Err::file_not_found || a == Err::path_not_found) {
        present = false;
        ok = true;
    } else {
        present = true;
        ok = false;
    }
}

bool ResumeDisk::replace(int index, std::string_view text) { return atomic_write(path(index), text); }

bool ResumeDisk::remove(int index) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        qvplat::FileInfo info;
        if (qvplat::get_attributes(path(index), info) == Err::file_not_found) return true;
        (void)qvplat::delete_file(path(index));
        // The attributes decide, not the delete result, since on Windows a deleted file can linger
        // while another handle is open. Three attempts with 20 ms pauses wait at most 40 ms.
        if (qvplat::get_attributes(path(index), info) == Err::file_not_found) return true;
        if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Writes in place and never creates the file, which can still work when deleting is refused.
bool ResumeDisk::overwrite(int index, std::string_view text) {
    qvplat::File f;
    if (qvplat::open_file(path(index), {qvplat::file_access::write, qvplat::file_share::all,
                                        qvplat::Disposition::open_existing, 0},
                          f) != Err::ok)
        return false;
    std::size_t written = 0;
    if (f.write(text, written) != Err::ok || written != text.size()) return false;
    // Cuts off the rest of a longer old text: 20 bytes written over 50 would otherwise leave 30
    // old ones behind.
    if (f.set_size(text.size()) != Err::ok) return false;
    return f.flush() == Err::ok;
}

}  // namespace qv
