/*
 * Carries one check request and its reply at a time over a sealed session. link_connect fills the
 * LinkState that link_send_and_wait then uses and link_close clears; make_link_hooks binds all
 * three to one shared state. Runners go through ask_raw, which sets the wait before it sends.
 * Request ids come from a counter shared by the whole process.
 */
#include "checks/check_link.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "checks/check_msgs.h"
#include "common/time.h"
#include "link/handshake.h"
#include "link/pair_file.h"

namespace qvchecks {

bool link_connect(LinkState& st, std::string& text, std::string_view not_paired_text, const PairingSource& pairing) {
    text.clear();
    st.pairing = pairing ? pairing() : qvlink::current_pairing();
    st.outcome = 0;
    // Kept apart from outcome, which stays 0 when unpaired; link_failure_key needs both to tell
    // that case from an unreachable PC.
    st.was_paired = st.pairing.paired;
    st.reply_wait_ms = first_reply_wait_ms;
    if (!st.pairing.paired) {
        st.pairing.wipe_secret();
        text = std::string(not_paired_text);
        return false;
    }
    int outcome = 0;
    bool ok = qvlink::open_session(st.pairing, st.conn, st.sess, &outcome);
    st.outcome = outcome;
    // The session holds its own keys now; the paired flag and expiry stay.
    st.pairing.wipe_secret();
    return ok;
}

bool link_send_and_wait(LinkState& st, const std::string& request, std::string& reply, const UnixClock& unix_now) {
    reply.clear();
    std::string line = qvlink::seal(st.sess, request);
    if (line.empty()) return false;
    if (!st.pairing.paired) return false;
    // An expiry of 0 skips the clock. Otherwise 1000 allows sending at 999 and refuses at 1000,
    // and a clock reading of 0 or less is refused too.
    if (st.pairing.expiry != 0) {
        std::int64_t now = unix_now ? unix_now() : qv::unix_now();
        if (now <= 0 || now >= st.pairing.expiry) return false;
    }
    if (!st.conn.send_line(line)) return false;
    std::string in;
    if (!st.conn.recv_line(in, st.reply_wait_ms)) return false;
    return qvlink::frame_opened(qvlink::open_frame(st.sess, in, reply), "check link");
}

void link_close(LinkState& st) {
    qvlink::close_socket(st.conn.sock);
    st.conn.rbuf.clear();
    st.sess.wipe();
}

// The hooks hold st by shared pointer, so the state lives as long as one of them does.
LinkHooks make_link_hooks(std::shared_ptr<LinkState> st, std::string not_paired_text, PairingSource pairing,
                          UnixClock unix_now) {
    LinkHooks h;
    h.connect = [st, text = std::move(not_paired_text), pairing](std::string& out) {
        return link_connect(*st, out, text, pairing);
    };
    h.failure_key = [st] { return link_failure_key(st->outcome, st->was_paired); };
    h.set_reply_wait = [st](int ms) { st->reply_wait_ms = ms; };
    h.send_and_wait = [st, unix_now](const std::string& request, std::string& reply) {
        return link_send_and_wait(*st, request, reply, unix_now);
    };
    h.close = [st] { link_close(*st); };
    h.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.next_request_id = [unix_now] { return next_request_id(unix_now); };
    return h;
}

// A request can shorten the wait but not lengthen it: 5000 gives 5000 on a later request and 3000
// on the first.
int ask_wait_ms(bool first_request, int requested_ms) {
    int wait = first_request ? first_reply_wait_ms : reply_wait_ms;
    if (requested_ms > 0 && requested_ms < wait) wait = requested_ms;
    return wait;
}

bool ask_raw(const LinkHooks& hooks, bool& first_request, const std::string& request, std::string& reply,
             int requested_ms) {
    if (hooks.set_reply_wait) hooks.set_reply_wait(ask_wait_ms(first_request, requested_ms));
    // Cleared before sending, so a failed first request still uses up the short wait.
    first_request = false;
    reply.clear();
    return hooks.send_and_wait && hooks.send_and_wait(request, reply);
}

// With last at 100, a clock at 105 gives 105, and one at 100 or behind gives 101.
std::uint32_t next_id_after(std::uint32_t last, std::int64_t unix_now) {
    std::uint32_t now = static_cast<std::uint32_t>(unix_now);
    return now > last ? now : last + 1;
}

std::uint32_t next_request_id(const UnixClock& unix_now) {
    static std::atomic<std::uint32_t> last{0};
    std::int64_t now = unix_now ? unix_now() : qv::unix_now();
    std::uint32_t prev = last.load();
    std::uint32_t next = 0;
    // A failed exchange reloads prev, so next is worked out again and two runners asking in the
    // same second get different ids.
    do {
        next = next_id_after(prev, now);
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

}  // namespace qvchecks
