/*
 * Answers the requests about which Streaming PC is used, saves the upload result, and relays two
 * questions to the Streaming PC. Both ask routes send one JSON message through ask_streaming_pc
 * and hand the answer or the error text to a reply function, which checks the "t" member before it
 * uses the rest. The cloud choice takes the main lock twice and runs the sound check's cancel
 * between the two holds.
 */
#include "tray/api/link_routes.h"

#include "common/files/data_folder.h"
#include "common/files/atomic_write.h"
#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/time.h"
#include "common/process/tray_shared.h"
#include "link/ask.h"
#include "link/conn.h"
#include "link/pair_file.h"
#include "tray/supervise/liveness.h"
#include "tray/lock_rank.h"
#include "tray/supervise/sender_control.h"
#include "web/api_slots.h"

namespace qv {
namespace {

RouteReply link_error(int status, std::string_view text) {
    return {status, "{\"error\":\"" + json_escape_drop_ctl(text) + "\"}"};
}

RouteReply unreadable_list() { return {502, "{\"error\":\"Your streaming PC sent an unreadable platform list\"}"}; }

// The platform list of a dest answer: the text from the first "list":[ to the
// answer's last ']' when that is one JSON array (normal answers, passed on
// byte for byte); else the answer's own "list" member when it is an array.
bool dest_list(std::string_view answer, std::string& list) {
    if (answer.size() < 8) return false;
    const std::size_t open = answer.find("\"list\":[");
    const std::size_t close = answer.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos) return false;
    // The marker is 8 characters long and ends in the '[', so adding 7 keeps that bracket. In
    // {"t":"dest","list":[1]} open is 12, from is 19 and close is 21, which cuts out the 3
    // characters [1].
    const std::size_t from = open + 7;
    if (close <= from) return false;
    const std::string_view cut = answer.substr(from, close - from + 1);
    // The last ']' may belong to a later member, as in "list":[1],"x":[2]. The cut is then not one
    // array, and the whole answer is parsed instead.
    if (json_parse_or_null(cut).is_array()) {
        list.assign(cut);
        return true;
    }
    const JsonValue doc = json_parse_or_null(answer);
    const JsonValue& member = doc.get("list");
    if (!member.is_array()) return false;
    list.clear();
    member.write(list);
    return true;
}

}  // namespace

RouteReply route_cloud_select(std::string_view body) {
    const std::int64_t on = json_field_int(body, "on");
    {
        MainLock lock;
        // Tested under the same hold of the main lock as the switch below, so no code that takes
        // this lock can come between the test and the change.
        if (sender_liveness() != Liveness::gone)
            return {409, "{\"error\":\"Stop the feed before switching Streaming PCs\"}"};
        if (on == 0) {
            // An empty id selects the home PC; route_pair refuses to pair while the selected id is
            // not empty.
            select_cloud_pair({});
            qvlink::accepted_cloud_ip.store(0);
        } else if (on == 1) {
            qvlink::Pairing cloud = qvlink::load_cloud_pairing("");
            const bool valid = cloud.valid();
            if (valid) select_cloud_pair(cloud.kid);
            // Only the kid is needed here, so the loaded secret is wiped before either outcome is
            // acted on, the early return included.
            cloud.wipe_secret();
            if (!valid) return {409, "{\"error\":\"No current cloud link. Load a new link first.\"}"};
        } else {
            return {400, "{\"error\":\"Choose the home or cloud PC\"}"};
        }
    }
    // Reached only after a switch, since each refusal above returns. The main lock is released by
    // now, so a cancel that takes it would not trip the check against one thread taking it twice.
    if (const auto& cancel = qvweb::api_slots().soundcheck_cancel) cancel();
    {
        MainLock lock;
        sender_control().ledger.forget_restart();
    }
    return {200, "{\"ok\":1}"};
}

RouteReply route_cloud_upload_result(std::string_view body) {
    const std::int64_t kbps = json_field_int(body, "kbps");
    // Zero is accepted and the upper bound is inclusive: 100000000 is saved, 100000001 answers
    // 400.
    if (kbps < 0 || kbps > 100000000) return {400, "{\"error\":\"Invalid upload result\"}"};
    MainLock lock;
    const std::int64_t t = unix_now();
    // The file holds the Unix time and the speed on one line: time 1000 and 25000 kbps give "1000
    // 25000". A clock reading below 1 is answered like a failed write.
    if (t < 1 || !atomic_write(data_folder() / "cloud-upload.txt",
                               std::to_string(t) + " " + std::to_string(kbps) + "\n"))
        return {500, "{\"error\":\"Could not save the upload result\"}"};
    return {200, "{\"ok\":1}"};
}

RouteReply preview_reply(bool ok, std::string_view text) {
    if (!ok) return link_error(502, text);
    if (json_field_str(text, "t") != "preview")
        return {502, "{\"error\":\"Your streaming PC needs the new Quorvane Receiver for the preview\"}"};
    return {200, std::string(text)};
}

RouteReply dest_reply(bool ok, std::string_view text) {
    if (!ok) return link_error(502, text);
    if (json_field_str(text, "t") != "dest")
        return {502, "{\"error\":\"Update Quorvane Receiver on your streaming PC\"}"};
    // Tested before the list, so that an inactive PC gets this explanation and not the
    // unreadable-list error.
    if (json_field_int(text, "inactive") == 1)
        return {409,
                "{\"error\":\"This PC isn't the active gaming PC on your streaming PC. Switch to it there first.\"}"};
    std::string list;
    if (!dest_list(text, list)) return unreadable_list();
    // The list is JSON already and goes in unescaped; "unreadable" becomes 1 only for the value 1,
    // else 0.
    return {200, "{\"list\":" + list + ",\"unreadable\":" + (json_field_int(text, "unreadable") == 1 ? "1" : "0") +
                     "}"};
}

RouteReply route_preview_remote() {
    std::string reply, error;
    const bool ok = qvlink::ask_streaming_pc("{\"t\":\"preview.get\"}", reply, &error);
    return preview_reply(ok, ok ? reply : error);
}

RouteReply route_dest_get() {
    std::string reply, error;
    const bool ok = qvlink::ask_streaming_pc("{\"t\":\"dest.get\"}", reply, &error);
    return dest_reply(ok, ok ? reply : error);
}

}  // namespace qv
