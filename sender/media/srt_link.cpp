/*
 * Opens the media connection and replaces it after a loss. dial_output runs the first dial on the
 * caller's thread and leaves the connection in the caller's slot; reconnect_output runs on a
 * thread of its own and passes the connection on through an atomic pointer. Both dial through
 * dial_once, which repeats the target check for each attempt, and both learn of a stop through
 * look_for_stop. Whoever takes the connection out of the slot or the pointer owns it and has to
 * close it.
 */
#include "sender/media/srt_link.h"

#include <arpa/inet.h>

#include <algorithm>

#include "link/conn.h"

namespace qvsender {

namespace {

int real_attempt(AVIOContext** slot, const std::string& url, const std::string& passphrase) {
    auto& f = ffmpeg();
    AVDictionary* opts = nullptr;
    if (!passphrase.empty()) f.av_dict_set(&opts, "passphrase", passphrase.c_str(), 0);
    const int r = f.avio_open2(slot, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    // avio_open2 leaves the options it did not use in the dictionary, so it is freed after success
    // and failure alike.
    f.av_dict_free(&opts);
    return r;
}

// The stop file is consulted only while no stop has been requested, so its line is printed once.
// The result is also true when another part of the sender has set stop.
bool look_for_stop(LinkFlags& flags, const LinkHooks& hooks, const Lines& lines) {
    if (hooks.stop_event && hooks.stop_event()) {
        flags.stop_requested = true;
    } else if (!flags.stop_requested && hooks.stop_file && hooks.stop_file(false)) {
        flags.stop_requested = true;
        std::fprintf(lines.out, "stop requested (file)\n");
    }
    return flags.stop || flags.stop_requested;
}

void call(const std::function<void()>& f) {
    if (f) f();
}

}  // namespace

DialParams::~DialParams() {
    std::fill(passphrase.begin(), passphrase.end(), '\0');
}

bool target_allowed(const qvlink::Pairing& p) {
    if (!p.valid()) return false;
    in_addr a{};
    // Only dotted IPv4 text gives 1; a host name is refused here without being looked up.
    if (::inet_pton(AF_INET, p.host.c_str(), &a) != 1) return false;
    return qvlink::is_link_address(ntohl(a.s_addr));
}

int dial_once(const DialParams& params, AVIOContext** slot) {
    if (params.paired_target && !target_allowed(params.pairing)) return AVERROR(ETIMEDOUT);
    return params.attempt ? params.attempt(slot, params.url, params.passphrase)
                          : real_attempt(slot, params.url, params.passphrase);
}

// Without a "?" find returns npos, and substr then keeps the whole URL.
std::string url_for_lines(const std::string& url) { return url.substr(0, url.find('?')); }

int dial_output(const DialParams& params, AVIOContext** slot, LinkFlags& flags, const LinkHooks& hooks,
                const Lines& lines) {
    const double start = hooks.now ? hooks.now() : 0.0;
    bool ticker = false;
    bool first_failure = true;
    int last = 0;
    // For a stop seen during the wait between attempts. The ticker ends first and the status is
    // written last, so the file shows the final flags.
    auto end_stopped = [&]() {
        if (ticker) call(hooks.stop_dial_ticker);
        flags.retry = false;
        flags.stop = true;
        call(hooks.join_status_thread);
        call(hooks.write_status);
        return flags.stop_requested ? 12 : 0;
    };
    for (;;) {
        last = dial_once(params, slot);
        if (last >= 0) {
            if (ticker) call(hooks.stop_dial_ticker);
            flags.retry = false;
            // The connect may have blocked for a while, so the stop signals are read once more,
            // with the file check forced past its rate limit. If a stop came in, the new
            // connection is closed and not handed out.
            if (hooks.stop_event && hooks.stop_event()) {
                flags.stop_requested = true;   // set while the connect was under way
            } else if (!flags.stop_requested && hooks.stop_file && hooks.stop_file(true)) {
                flags.stop_requested = true;
                std::fprintf(lines.out, "stop requested (file) during the dial\n");
            }
            if (!flags.stop && !flags.stop_requested) return 1;
            flags.stop = true;
            call(hooks.join_status_thread);
            ffmpeg().avio_closep(slot);
            call(hooks.write_status);
            return flags.stop_requested ? 12 : 0;
        }
        if (!params.retry) break;
        const bool stop_now = look_for_stop(flags, hooks, lines);
        const double now = hooks.now ? hooks.now() : 0.0;
        // The limit is tested only after a failed attempt. With run_length 10, a failure at 9 s
        // still waits and dials again, while one at 10.5 s gives up.
        if (stop_now || (params.run_length > 0 && now - start > params.run_length)) break;
        if (first_failure) {
            first_failure = false;
            std::fprintf(lines.out, "Can't reach %s (is the Quorvane Receiver running there?). Trying again every 2 s.\n",
                         params.display_name.c_str());
        }
        if (hooks.set_sending) hooks.set_sending(true);
        flags.retry = true;
        if (!ticker) {
            ticker = true;
            call(hooks.start_dial_ticker);
        }
        // 20 slices of 100 ms make the 2 s pause, and a stop is noticed within about one slice.
        for (int i = 0; i < 20; ++i) {
            if (look_for_stop(flags, hooks, lines)) break;
            if (hooks.sleep_ms) hooks.sleep_ms(100);
        }
        if (look_for_stop(flags, hooks, lines)) return end_stopped();
    }
    // Give up.
    if (ticker) call(hooks.stop_dial_ticker);
    flags.retry = false;
    std::fprintf(lines.err, "cannot open %s: %s\n", url_for_lines(params.url).c_str(), av_error_text(last).c_str());
    flags.stop = true;
    call(hooks.join_status_thread);
    // stop was set just above in either case, so only stop_requested tells giving up (6) from a
    // requested stop (12).
    if (!flags.stop_requested) return 6;
    call(hooks.write_status);
    return 12;
}

void reconnect_output(DialParams params, AVIOContext* saved, std::atomic<AVIOContext*>& fresh, LinkFlags& flags,
                      const LinkHooks& hooks, const Lines& lines) {
    std::fprintf(lines.out, "link to %s lost: reconnecting (viewers see Be Right Back on the streaming PC)\n",
                 params.display_name.c_str());
    std::fflush(lines.out);
    flags.cue = 0;   // the test deadline goes with the reconnecting flag
    // The lost connection is closed before the first new attempt.
    if (saved) ffmpeg().avio_closep(&saved);
    bool first = true;
    while (!flags.stop) {
        // The first attempt follows after 300 ms, later ones after 1 s each.
        if (hooks.sleep_ms) hooks.sleep_ms(first ? 300 : 1000);
        first = false;
        if (look_for_stop(flags, hooks, lines)) return;
        AVIOContext* conn = nullptr;
        // An attempt that reports success but leaves no connection counts as a failure and is
        // repeated.
        if (dial_once(params, &conn) >= 0 && conn) {
            // A connection still waiting in `fresh` was never picked up, so it is closed here
            // instead of leaking.
            AVIOContext* old = fresh.exchange(conn);
            if (old) ffmpeg().avio_closep(&old);
            return;
        }
    }
}

}  // namespace qvsender
