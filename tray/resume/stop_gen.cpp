/*
 * Reads, writes and repairs the stop generation file and remembers the highest number met in this
 * process. That memory turns a file that went backwards or vanished into an error instead of an
 * older valid number. A Start goes through for_start, which either confirms the number it was
 * given or, when allowed, replaces an unreadable one and reads it back. The mutex covers the
 * remembered number but not the file steps, so callers order those among themselves.
 */
#include "tray/resume/stop_gen.h"

#include <algorithm>
#include <string>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/process/stop_gen_text.h"
#include "common/time.h"
#include "platform/files/files.h"
#include "tray/tray_print.h"

namespace qv {

namespace fs = std::filesystem;
using qvplat::Err;

namespace {
constexpr std::string_view file_name = "sender-stop-gen.txt";
}  // namespace

StopGen::StopGen(fs::path folder, Writer writer, Clock clock)
    : folder_(std::move(folder)), writer_(std::move(writer)), clock_(std::move(clock)) {
    if (!writer_) writer_ = [](const fs::path& p, std::string_view text) { return atomic_write(p, text); };
    if (!clock_) clock_ = [] { return static_cast<std::int64_t>(filetime_ms()); };
}

fs::path StopGen::file() const { return folder_ / file_name; }

std::int64_t StopGen::now_ms() const { return clock_(); }

std::int64_t StopGen::clamped_now() const { return std::min(clock_(), stop_gen_top); }

std::int64_t StopGen::read() {
    enum { absent, error, text } state = error;
    std::string bytes;
    qvplat::File f;
    const Err e = qvplat::open_file(file(), {qvplat::file_access::read, qvplat::file_share::all,
                                             qvplat::Disposition::open_existing, qvplat::open_flag::missing_as_one},
                                    f);
    if (e == Err::file_not_found || e == Err::path_not_found) {
        state = absent;
    } else if (e == Err::ok) {
        char buffer[stop_gen_read_max];
        std::size_t got = 0;
        if (f.read(buffer, sizeof buffer, got) == Err::ok) {
            state = text;
            // Text that reaches the limit is swapped for a word without digits, so the cut-off
            // front part of a long file cannot pass as a number.
            bytes = got >= stop_gen_overlong ? std::string("overlong") : std::string(buffer, got);
        }
        f.close();
    }
    std::lock_guard lock(mutex_);
    std::int64_t result = -1;
    if (state == absent) {
        // A missing file means "none yet" until this process has seen a number; after that it
        // counts as unreadable.
        result = highest_ > 0 ? -1 : 0;
    } else if (state == text) {
        result = parse_stop_gen(bytes);
        // With highest_ at 500, a file holding 400 gives -1, while 500 is accepted again.
        if (result >= 0 && result < highest_) result = -1;  // rolled back
    }
    if (result > highest_) highest_ = result;
    return result;
}

std::int64_t StopGen::write(std::int64_t g) {
    const std::string text = std::to_string(g) + "\n";
    if (!writer_(file(), text)) return -1;
    std::lock_guard lock(mutex_);
    // Set even when g is smaller; otherwise the next read would refuse our own number as rolled
    // back.
    highest_ = g;
    return g;
}

std::int64_t StopGen::last() {
    std::lock_guard lock(mutex_);
    return highest_;
}

std::int64_t next_stop_gen(std::int64_t base, std::int64_t now_ms) {
    if (base < 0) base = 0;
    // Base 500 gives 501 when the clock says 400, and 900 when it says 900, so the step is larger
    // than base even if the clock went back.
    if (base <= stop_gen_top - 1) return std::max(base + 1, std::min(now_ms, stop_gen_top));
    if (now_ms <= 0) return 1;
    if (now_ms < 1'000'000'000'000'000LL) return now_ms;
    return stop_gen_top - 1;
}

// A requested number must equal the file's. Without one, a repair runs just when read() gives -1;
// a missing file that reads as 0 is not repaired here. The read-back after the write catches a
// file that does not hold the new number.
std::int64_t StopGen::for_start(std::int64_t requested, bool repair, std::int64_t now_ms) {
    if (requested >= 0) return read() == requested ? requested : -1;
    if (!repair || read() >= 0) return -1;
    const std::int64_t value = next_stop_gen(last(), now_ms);
    if (write(value) < 0 || read() != value) return -2;
    return value;
}

bool StopGen::set_aside_stuck() {
    qvplat::FileInfo info;
    if (qvplat::get_attributes(file(), info) != Err::ok) return false;
    fs::path aside = file();
    // The time in the name keeps files set aside at different moments apart.
    aside += ".stuck-" + std::to_string(now_ms());
    const bool moved = qvplat::move_file(file(), aside, qvplat::move_flag::none) == Err::ok;
    tray_print(std::string("Start: sender-stop-gen.txt could not be written: ") +
               (moved ? "renamed aside, writing a fresh number" : "it could not be renamed aside either") + "\n");
    return moved;
}

StopGen& stop_gen_store() {
    static StopGen store(data_folder());
    return store;
}

}  // namespace qv
