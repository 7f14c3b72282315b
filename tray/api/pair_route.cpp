/*
 * Turns a typed address and code into a saved pairing. route_pair goes through its refusals first:
 * a selected cloud PC, a malformed request, a pairing under way, a live feed to another PC, and
 * the user's No. Only then does it talk to the Streaming PC and save the result. The pairing file
 * read near the start is passed on to the start check and to the save, so both work from that same
 * reading. The new secret is wiped on each way out after the exchange.
 */
#include "tray/api/pair_route.h"

#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/files/lock_file.h"
#include "common/process/tray_shared.h"
#include "link/pair_client.h"
#include "platform/gui/dialogs.h"
#include "tray/api/link_change.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "web/api_slots.h"
#include "web/ui_api.h"

namespace qv {
namespace {

RouteReply error_reply(int status, std::string_view text) {
    return {status, "{\"error\":\"" + json_escape_drop_ctl(text) + "\"}"};
}

// The topmost box over every window; any answer but Yes keeps the pairing.
bool ask_replace(const std::string& text) {
    return qvplat::gui::topmost_message_box(text, "Quorvane", pair_box_flags) == qvplat::gui::id::yes;
}

}  // namespace

// The outputs are written before the checks are done, so they may be used only when the answer is
// true.
bool parse_pair_request(std::string_view body, std::string& host, int& port, std::string& code) {
    host = json_field_str(body, "host");
    code.clear();
    for (char c : json_field_str(body, "code"))
        if (c >= '0' && c <= '9') code.push_back(c);
    port = qvlink::default_control_port;
    if (host.empty() || code.size() != 6) return false;
    // The last colon splits the text: "pc:5000" gives host "pc" and port 5000. In "pc:80x" the
    // digits stop at the x and give 80, while "pc:" leaves the value at 0 and is refused.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        // The leading digits; a port outside 1-65535 is refused rather than wrapped.
        long value = 0;
        for (std::size_t i = colon + 1; i < host.size() && host[i] >= '0' && host[i] <= '9'; ++i) {
            value = value * 10 + (host[i] - '0');
            // Stopping here bounds the number: it is at most 65535 before a multiplication and so
            // at most 655359 after it, however many digits were typed.
            if (value > 65535) break;
        }
        host.resize(colon);
        if (value < 1 || value > 65535) return false;
        port = static_cast<int>(value);
    }
    return true;
}

// Decides in route_pair whether a Sender that is not gone blocks the pairing: it does so only when
// this answers false. The saved host must match exactly, while the saved name may differ in case.
bool same_streaming_pc(const qvlink::PairFile& file, std::string_view host) {
    if (file.status == 0) return true;
    if (!file.paired) return false;
    if (host == file.pairing.host) return true;
    return !file.pairing.name.empty() && qvweb::lower_ascii(host) == qvweb::lower_ascii(file.pairing.name);
}

std::string pair_replace_text(const qvlink::PairFile& file, std::string_view host) {
    const std::string tail =
        "?\n\nYour game would then be sent there. Only say Yes if you just typed this code yourself.";
    // The saved name is quoted only from a file that could be read; otherwise the question says
    // that the old link is unreadable.
    if (file.readable)
        return "This PC is linked to your streaming PC \"" + file.pairing.name +
               "\". Replace that link with the streaming PC at " + std::string(host) + tail;
    return "Quorvane could not read the link this PC already has. Replace it with the streaming PC at " +
           std::string(host) + tail;
}

// The mutex is built on the first call, which C++ guards against racing threads, and later calls
// return the same one.
std::mutex& pair_route_lock() {
    static std::mutex m;
    return m;
}

RouteReply route_pair(std::string_view body) {
    {
        // Held for this test alone: the later steps wait for a message box and the network, and
        // the claim below takes the main lock itself, which one thread must not do twice.
        MainLock lock;
        if (!selected_cloud_pair_id().empty())
            return {409, "{\"error\":\"Switch to your home streaming PC before pairing it.\"}"};
    }
    std::string host, code;
    int port = 0;
    if (!parse_pair_request(body, host, port, code))
        return {400, "{\"error\":\"Type the streaming PC's address and all 6 digits\"}"};

    // A second request is answered at once instead of queueing behind an open question box. The
    // lock is kept until the route returns.
    std::unique_lock route(pair_route_lock(), std::try_to_lock);
    if (!route.owns_lock()) return {409, "{\"error\":\"A pairing is already in progress.\"}"};

    qvlink::PairFile file;  // wiped when it goes
    std::string msg = qvlink::read_pair_file(file);
    if (!msg.empty()) return error_reply(409, msg);
    if (!same_streaming_pc(file, host) && sender_liveness() != Liveness::gone)
        return {409, "{\"error\":\"Stop the feed before pairing again.\"}"};

    // The pairing goes on whether or not the slot was free; it is given back on every way out.
    LinkChangeClaim claim(false, false);

    // Asked even for the same Streaming PC: a typed code is the only guard
    // against a re-pair nobody asked for.
    if (file.status != 0 && !ask_replace(pair_replace_text(file, host)))
        return {403, "{\"error\":\"Kept your current pairing\"}"};

    // Opened only after the question is answered, so an open box doesn't keep it; the object then
    // lives through the exchange and the save.
    LockFile op = open_pair_op_lock();
    msg = qvlink::check_pair_start(op, file);
    if (!msg.empty()) return error_reply(409, msg);

    qvlink::Pairing fresh;
    std::string kind;
    msg = qvlink::pair_with_code(host, port, code, fresh, &kind);
    if (!msg.empty()) {
        fresh.wipe_secret();
        return {400, "{\"error\":\"" + json_escape_drop_ctl(msg) + "\",\"kind\":\"" + json_escape_drop_ctl(kind) +
                         "\"}"};
    }
    msg = qvlink::save_pairing(fresh, file);
    if (!msg.empty()) {
        fresh.wipe_secret();
        return error_reply(409, msg);
    }
    // Called only once the new pairing is saved, so a failed attempt leaves the sound check alone.
    if (const auto& cancel = qvweb::api_slots().soundcheck_cancel) cancel();
    fresh.wipe_secret();
    return {200, "{\"ok\":1,\"live_pc\":\"" + json_escape_drop_ctl(fresh.name) + "\"}"};
}

}  // namespace qv
