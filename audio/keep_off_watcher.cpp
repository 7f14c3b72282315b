/*
 * Polls the keep-off record and, for each text read, ignores it, acknowledges it or re-arms the
 * capture. The thread body hands the raw bytes to round, which parses them in the form chosen by
 * whether a session id was set at construction. rearm publishes the new target in the shared
 * KeepOffState before it calls restart, because the restarted capture reads it from there. The
 * acknowledgement counters are shared with the running capture, so round moves them only by
 * compare-and-exchange.
 */
#include "audio/keep_off_watcher.h"

#include <chrono>
#include <memory>
#include <cstdio>

#include "capture/validators.h"
#include "common/files/data_folder.h"
#include "common/text/text_parse.h"
#include "platform/ascii.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/process/thread_start.h"

namespace qvaudio {
namespace {

// 1 to 10 decimal digits at the start of text, at most 4294967295.
bool read_u32(std::string_view text, std::size_t& used, std::uint32_t& value) {
    std::uint64_t v = 0;
    used = 0;
    while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
        // The cap of ten digits keeps v far inside 64 bits, so the range check below sees the true
        // value: 4294967296 has ten digits and is refused there.
        if (used == 10) return false;
        v = v * 10 + static_cast<unsigned>(text[used] - '0');
        ++used;
    }
    if (used == 0 || v > 4294967295ULL) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// A whole line of 1 to 10 digits.
bool digits_line(std::string_view line, std::uint32_t& value) {
    std::size_t used = 0;
    return line.size() >= 1 && line.size() <= 10 && read_u32(line, used, value) && used == line.size();
}

bool session_line(std::string_view line) {
    if (line.size() != 16) return false;
    for (char c : line)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool parse_exclude_entry(std::string_view text, std::uint32_t& target, std::string& name) {
    if (text.empty() || text.size() > 128) return false;
    std::size_t used = 0;
    std::uint32_t pid = 0;
    if (!read_u32(text, used, pid) || used >= text.size() || text[used] != '\n') return false;
    const std::size_t second = text.find('\n', used + 1);
    // The second newline must be the last byte. In "1234\ngame.exe\n" used is 4, the second
    // newline is at 13 and the size is 14, so it passes; a carriage return after the digits or any
    // trailing byte fails.
    if (second == std::string_view::npos || second != text.size() - 1) return false;
    const std::string_view program = text.substr(used + 1, second - used - 1);
    if (pid != 0) {
        // A real target needs a pid of 5 or more and an allowed program name. Pid 0 may come with
        // no name or with an .exe name.
        if (pid < 5 || !qv::is_exe_name(program) || qvcap::is_not_game_program(program)) return false;
    } else if (!program.empty() && !qv::is_exe_name(program)) {
        return false;
    }
    target = pid;
    name = std::string(program);
    return true;
}

bool parse_exclude_pid_text(std::string_view text, ExcludeRecord& out) {
    if (text.empty() || text.size() > 200) return false;
    const std::size_t first = text.find('\n');
    const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second == std::string_view::npos) return false;
    ExcludeRecord rec;
    // The slice keeps its second newline, since parse_exclude_entry refuses text that does not end
    // in one.
    if (!parse_exclude_entry(text.substr(0, second + 1), rec.target, rec.name)) return false;
    std::string_view rest = text.substr(second + 1);
    std::string_view lines[3];
    for (auto& line : lines) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return false;
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty() || !session_line(lines[0])) return false;
    // Generation 0 is refused because round takes an acknowledgement of 0 to mean that nothing has
    // been acknowledged.
    if (!digits_line(lines[1], rec.generation) || rec.generation == 0) return false;
    if (!digits_line(lines[2], rec.tag)) return false;
    rec.session = std::string(lines[0]);
    if (rec.target == 0) rec.tag = 0;
    out = std::move(rec);
    return true;
}

KeepOffWatcher::KeepOffWatcher(KeepOffState& ko, bool music_track, std::uint32_t own_pid,
                               std::function<void()> restart, std::function<void(const std::string&)> print)
    : ko_(ko), music_track_(music_track), own_pid_(own_pid), restart_(std::move(restart)), print_(std::move(print)) {
    // Starts from the target already in the shared state, so a first record that repeats it need
    // not restart the capture.
    target_ = ko_.exclude_pid.load();
    name_ = ko_.exclude_app_name();
    session_ = ko_.exclude_session_id();
    std::lock_guard<std::mutex> hold(ko_.keep_off_lock);
    last_generation_ = ko_.generation;
    tag_ = ko_.instance_tag;
}

void KeepOffWatcher::round(std::string_view text) {
    ExcludeRecord rec;
    if (!session_.empty()) {
        // The file is read again each round, so a generation that is not higher than the last one
        // handled is dropped here, as is a record from another session.
        if (!parse_exclude_pid_text(text, rec) || rec.session != session_ || rec.generation <= last_generation_) return;
    } else if (!parse_exclude_entry(text, rec.target, rec.name)) {
        return;
    }
    // The process never takes itself as the target. This return comes before last_generation_
    // moves, so the record does not use up its generation.
    if (rec.target == own_pid_) return;
    if (session_.empty()) {
        if (rec.target == target_ && (rec.target == 0 || qvplat::ascii_iequal(rec.name, name_))) return;
        rearm(rec);
        return;
    }
    last_generation_ = rec.generation;
    if (rec.target == 0 || rec.target != target_ || !qvplat::ascii_iequal(rec.name, name_)) {
        rearm(rec);
        return;
    }
    // The same pid and name with another tag counts as a different instance. A tag of 0 on either
    // side is treated as unknown and does not force a re-arm.
    if (rec.tag != 0 && tag_ != 0 && rec.tag != tag_) {
        rearm(rec);
        return;
    }
    if (ko_.active_pid.load() != rec.target) {
        rearm(rec);
        return;
    }
    std::uint32_t a = ko_.exclude_ack_gen.load();
    // Without a music track, 1 stands in so that the zero test passes; it is never swapped into
    // music_ack_gen.
    std::uint32_t m = music_track_ ? ko_.music_ack_gen.load() : 1;
    if (a == 0 || m == 0) {
        rearm(rec);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(ko_.keep_off_lock);
        ko_.generation = rec.generation;
        if (rec.tag != 0) ko_.instance_tag = rec.tag;
    }
    if (rec.tag != 0) tag_ = rec.tag;
    // A capture that ended or re-armed meanwhile makes a swap fail: then the
    // capture is re-armed rather than acknowledged for a generation it never saw.
    bool swapped = ko_.exclude_ack_gen.compare_exchange_strong(a, rec.generation);
    // Both swaps must succeed. Going from generation 7 to 8, if the first counter moves but the
    // music counter is no longer 7, the capture is re-armed although the first already says 8.
    if (swapped && music_track_) swapped = ko_.music_ack_gen.compare_exchange_strong(m, rec.generation);
    if (!swapped) rearm(rec);
}

void KeepOffWatcher::rearm(const ExcludeRecord& rec) {
    target_ = rec.target;
    name_ = rec.name;
    tag_ = rec.tag;
    ko_.failed_pid.store(0);
    {
        // Name, generation, tag and pid change under one lock, so a reader holding it never sees
        // the new pid with the old name.
        std::lock_guard<std::mutex> hold(ko_.keep_off_lock);
        ko_.app_name = rec.name;
        ko_.generation = rec.generation;
        ko_.instance_tag = rec.tag;
        ko_.exclude_pid.exchange(rec.target);
    }
    if (print_)
        print_(rec.target ? "keep off the stream: " + rec.name + " (re-armed)\n" : "keep off the stream: nothing right now\n");
    // Called after the lock is released: std::mutex is not recursive, so a callback that took
    // keep_off_lock would otherwise deadlock. It runs on the thread that called round.
    if (restart_) restart_();
}

void keep_off_watcher(KeepOffWatcher& w, const std::filesystem::path& file, const std::atomic<bool>& stop) {
    for (;;) {
        // Sleeping in five steps of 50 ms lets a stop be noticed within about one step instead of
        // a whole round.
        for (int i = 0; i < 5 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop.load()) return;
        qvplat::File f;
        qvplat::OpenOptions o;
        o.access = qvplat::file_access::read;
        o.share = qvplat::file_share::all;
        o.disposition = qvplat::Disposition::open_existing;
        if (qvplat::open_file(file, o, f) != qvplat::Err::ok) continue;
        // Larger than the 200 bytes a record may have, so an overlong file still fails the size
        // check instead of being cut to something that looks valid.
        char buf[256];
        std::size_t got = 0;
        // A failed read becomes empty text, which both parsers refuse, so the current target stays
        // in force.
        if (f.read(buf, sizeof buf, got) != qvplat::Err::ok) got = 0;
        f.close();
        w.round(std::string_view(buf, got));
    }
}

std::thread start_keep_off_watcher(KeepOffState& ko, bool music_track, std::function<void()> restart,
                                   const std::atomic<bool>& stop) {
    auto watcher = std::make_shared<KeepOffWatcher>(ko, music_track, qvplat::current_process_id(), std::move(restart),
                                                    [](const std::string& line) {
                                                        std::fwrite(line.data(), 1, line.size(), stdout);
                                                        std::fflush(stdout);
                                                    });
    const std::filesystem::path file = qv::data_folder() / "exclude-pid.txt";
    // The thread shares ownership of the watcher and copies the path, but holds stop and the
    // KeepOffState by reference; both must outlive it.
    return qvplat::start_thread("keep-off watch", [watcher, file, &stop] { keep_off_watcher(*watcher, file, stop); });
}

}  // namespace qvaudio
