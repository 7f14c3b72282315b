/*
 * Decides whether a sender may start and when it must stop. The loop's check latches the named
 * event and the two stop files into state_.stop_requested, so a stop seen once stays in force. A
 * failed read of the request file counts as no request, while failed generation reads add up to a
 * stop. At start-up the event is created first, then the lease is taken, then the files are
 * polled, and the first refusal ends the sequence.
 */
#include "sender/loop/stop_signals.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/process/stop_gen_text.h"
#include "platform/system/clock.h"
#include "sender/start/exit_code.h"

namespace qvsend {
namespace {

std::string strip_trailing(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// One read of at most `max` bytes, sharing everything; empty when missing or
// unreadable.
std::string read_small(const std::filesystem::path& path, std::size_t max) {
    qvplat::File f;
    if (qvplat::open_file(path, {qvplat::file_access::read, qvplat::file_share::all,
                                 qvplat::Disposition::open_existing, qvplat::open_flag::none},
                          f) != qvplat::Err::ok)
        return {};
    std::string buf(max, '\0');
    std::size_t got = 0;
    if (f.read(buf.data(), buf.size(), got) != qvplat::Err::ok) return {};
    buf.resize(got);
    return buf;
}

}  // namespace

StopClock StopClock::real() {
    return {[] { return qvplat::tick_count_ms(); },
            [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

StopChannels::StopChannels(SenderState& state, std::filesystem::path folder, std::string status_inst,
                           std::int64_t start_gen, StopClock clock)
    : state_(state), folder_(std::move(folder)), inst_(std::move(status_inst)), start_gen_(start_gen),
      clock_(std::move(clock)) {}

bool StopChannels::stop_request_poll(bool force) {
    const std::uint64_t now = clock_.tick_ms();
    if (!force && now < next_poll_.load()) return false;
    // A forced poll moves the deadline too: one at tick 5000 keeps unforced polls away from the
    // files until 6000.
    next_poll_.store(now + 1000);
    const std::string text = strip_trailing(read_small(folder_ / stop_request_file, 79));
    // An empty instance is excluded because a missing or empty request file also yields an empty
    // text, which would otherwise match.
    if (!inst_.empty() && text == inst_) return true;
    return stop_gen_changed(force);
}

// Leaves an absent file to check_stop_gen, which gets the start generation to judge it by; other
// open errors, failed reads and overlong text come back as -1.
std::int64_t StopChannels::read_gen() {
    qvplat::File f;
    const qvplat::Err e = qvplat::open_file(folder_ / stop_gen_file,
                                            {qvplat::file_access::read, qvplat::file_share::all,
                                             qvplat::Disposition::open_existing, qvplat::open_flag::none},
                                            f);
    if (e == qvplat::Err::file_not_found || e == qvplat::Err::path_not_found)
        return qv::check_stop_gen(qv::stop_gen_absent, {}, start_gen_);
    if (e != qvplat::Err::ok) return -1;
    char buf[qv::stop_gen_read_max];
    std::size_t got = 0;
    if (f.read(buf, sizeof buf, got) != qvplat::Err::ok) return -1;
    if (got >= qv::stop_gen_overlong) return -1;
    return qv::check_stop_gen(qv::stop_gen_read, std::string_view(buf, got), start_gen_);
}

bool StopChannels::stop_gen_changed(bool retry) {
    // A negative start generation switches this channel off.
    if (start_gen_ < 0) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            if (!retry) return false;
            clock_.sleep_ms(150);
        }
        const std::int64_t d = read_gen();
        bool stop = false;
        bool bad = false;
        {
            // Guards bad_reads_ only; the file read and the 150 ms sleep stay outside the lock.
            std::lock_guard<std::mutex> lock(gen_mu_);
            if (d == -1) {
                bad = true;
                // Two bad reads in a row mean stop, counted across calls. Without retry the first
                // returns false and a bad read at the next poll stops; with retry both can fall
                // within one call. A good read in between sets the count back to 0.
                stop = bad_reads_ >= 1;
                ++bad_reads_;
            } else {
                bad_reads_ = 0;
                stop = d != start_gen_;
            }
        }
        if (stop) {
            if (bad) {
                std::fputs("sender-stop-gen.txt is unreadable, lost or rolled back: stopping\n", stderr);
                std::fflush(stderr);
            }
            return true;
        }
        if (!bad) return false;
    }
    return false;
}

bool StopChannels::stop_check(qvplat::KernelHandle* event) {
    if (event && event->valid() && event->wait(std::chrono::milliseconds(0)) == qvplat::WaitResult::signalled)
        state_.stop_requested.store(true);
    // Once the flag is set, later checks neither read the files nor print the line again.
    if (!state_.stop_requested.load() && stop_request_poll(false)) {
        state_.stop_requested.store(true);
        std::fputs("stop requested (file)\n", stdout);
        std::fflush(stdout);
    }
    if (state_.stop.load()) return true;
    return state_.stop_requested.load();
}

bool take_exit_lease(SenderState& state, const std::filesystem::path& folder, qvplat::File& out, std::string& line,
                     const std::function<void(int)>& sleep_ms) {
    const std::filesystem::path path = folder / lease_file;
    qvplat::Err last = qvplat::Err::ok;
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The first try does not wait, so a refusal comes after 19 waits, 950 ms plus the time of
        // the opens.
        if (attempt > 0) sleep_ms(50);
        // Opening without sharing is itself the lock: while one process holds the file, another's
        // open fails. open_always creates the file when it is missing.
        last = qvplat::open_file(path, {qvplat::file_access::read | qvplat::file_access::write, qvplat::file_share::none,
                                        qvplat::Disposition::open_always, qvplat::open_flag::none},
                                 out);
        if (last == qvplat::Err::ok) {
            state.lease_held.store(true);
            return true;
        }
    }
    char buf[200];
    std::snprintf(buf, sizeof buf, "exit lease: could not take sender.lock (%s, error %lu); not sending\n",
                  last == qvplat::Err::sharing_violation ? "another Quorvane Sender holds it" : "access failed",
                  static_cast<unsigned long>(last));
    line = buf;
    return false;
}

int claim_single_sender(SenderState& state, const std::filesystem::path& folder, bool to_rx, bool synthetic, StopChannels& stops,
                        qvplat::KernelHandle& event, qvplat::File& lease) {
    // A synthetic run into a file may run beside a real sender: its event has
    // no name, and it takes no lease.
    const bool named = !(synthetic && !to_rx);
    // Default security of the stand-in already limits the object to this user.
    const qvplat::Err e = qvplat::create_event(named ? stop_event_name : "", true, false, event);
    // An existing event refuses only a run with to_rx; a real run into a file goes on and has the
    // lease to stop it.
    if (to_rx && (!event.valid() || e == qvplat::Err::already_exists)) return exit_other_sender;
    if (!named) return -1;
    std::string line;
    if (!take_exit_lease(state, folder, lease, line, StopClock::real().sleep_ms)) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        return exit_no_lease;
    }
    // Force passes over the rate limit and gives a bad generation file its second read, so a stop
    // filed before the start takes effect before anything is sent.
    if (stops.stop_request_poll(true)) {
        state.stop_requested.store(true);
        std::fputs("stop requested (file) before sending\n", stdout);
        std::fflush(stdout);
        return exit_stop_early;
    }
    return -1;
}

}  // namespace qvsend
