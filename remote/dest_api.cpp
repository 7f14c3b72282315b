/*
 * Turns the page's platform list requests into exchanges with the Streaming PC and the answers
 * into a status and a JSON body. Reading is one request whose reply is cut down to its list.
 * Writing keeps a fixed order: check the list, build the question, take the link-change slot, ask
 * the user, then send the keys in a blob sealed for the session that carries it. The text with the
 * keys is wiped as soon as the asking returns.
 */
#include "remote/dest_api.h"

#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "link/session.h"
#include "remote/dest_store.h"
#include "remote/edit_play.h"

namespace qvremote {
namespace {

// Sets the status and returns the body, so a caller can leave with a single return. The text is
// escaped because it can hold platform names or words sent by the other PC.
std::string error_body(int& status, int code, std::string_view text) {
    status = code;
    return "{\"error\":\"" + qv::json_escape_drop_ctl(text) + "\"}";
}

// Releases a claimed link-change slot whatever way the save ends.
struct SlotRelease {
    const DestHooks& hooks;
    bool claimed = false;
    ~SlotRelease() {
        if (claimed && hooks.release) hooks.release();
    }
};

}  // namespace

bool dest_ask(const std::string& request, std::string& reply, std::string& error,
              const qvlink::RequestBuilder& builder, const qvlink::Pairing* expected) {
    return qvlink::ask_streaming_pc(request, reply, &error, builder, expected);
}

std::string dest_get_api(int& status, const DestAsk& ask) {
    status = 200;
    std::string reply, error;
    if (!ask("{\"t\":\"dest.get\"}", reply, error, {}, nullptr)) return error_body(status, 502, error);
    if (qv::json_field_str(reply, "t") != "dest")
        return error_body(status, 502, "Update Quorvane Receiver on your streaming PC");
    if (qv::json_field_int(reply, "inactive") == 1)
        return error_body(status, 409, "This PC isn't the active gaming PC on your streaming PC. Switch to it there first.");
    const std::size_t open = reply.find("\"list\":[");
    const std::size_t close = reply.rfind(']');
    // open + 7 is the '[' itself, as the searched text is 8 characters long. In
    // {"t":"dest","list":[]} open is 12 and close is 20, so the cut takes 20 - 12 - 6 = 2
    // characters, the empty brackets.
    if (open != std::string::npos && close != std::string::npos && close > open + 7) {
        std::string body = "{\"list\":" + reply.substr(open + 7, close - open - 6) +
                           ",\"unreadable\":" + (qv::json_field_int(reply, "unreadable") == 1 ? "1" : "0") + "}";
        // The cut to the last ']' can leave text that is no JSON at all.
        bool is_object = false;
        (void)qv::json_try_parse(body, &is_object);
        if (is_object) return body;
    }
    return error_body(status, 502, "Your streaming PC sent an unreadable platform list");
}

std::string dest_set_api(const std::string& body, int& status, const DestHooks& hooks) {
    status = 200;
    if (body.size() > dest_max_text) return error_body(status, 400, "the platform list is malformed");
    DestList list;
    std::string error;
    if (!dest_list_parse(body, list, error)) return error_body(status, 400, error);
    for (int i = 0; i < list.count; ++i) {
        const DestEntry& e = list.entries[static_cast<std::size_t>(i)];
        // The summary form shows a key-like address as the host plus /[hidden]. A page that posts
        // this back would save the mask as the address, so that case is refused with its own
        // wording.
        if (!qv_dest_server_secret(e.server, e.platform)) continue;
        return error_body(status, 400,
                          e.server.find("[hidden]") != std::string::npos
                              ? e.name + ": paste the server address again (only the server, the key goes in the key box)"
                              : e.name + ": that server address seems to contain your stream key. Paste only the "
                                         "server, and the key in the key box");
    }

    std::string names;
    for (int i = 0; i < list.count; ++i) {
        const DestEntry& e = list.entries[static_cast<std::size_t>(i)];
        if (!e.enabled) continue;
        if (!names.empty()) names += ", ";
        names += e.name;
    }
    std::string question = names.empty() ? "Save with NO platforms turned on?\n\nGo Live would then use OBS's own "
                                           "stream settings on your streaming PC."
                                         : "Save these platforms on your streaming PC?\n\n" + names +
                                               "\n\nGo Live will stream to all of them.";

    // The secret is not needed here and is wiped at once. The same copy names the PC in the
    // question and goes to ask as the expected pairing, which ties the save to the PC the user
    // agreed to.
    qvlink::Pairing pairing = hooks.pairing ? hooks.pairing() : qvlink::Pairing();
    pairing.wipe_secret();
    if (!pairing.paired) return error_body(status, 409, "Link your PCs first");
    question += "\n\nStreaming PC: " + (pairing.name.empty() ? pairing.host : pairing.name);

    // Stands before the claim so that each return below, a No from the user included, gives back a
    // claimed slot. The slot is already held while the question is open.
    SlotRelease slot{hooks};
    if (!hooks.claim || !hooks.claim(slot.claimed))
        return error_body(status, 409, "Wait for the Sender to stop, then choose Save again.");
    if (!hooks.confirm || !hooks.confirm(question, "Quorvane: Link Stream")) {
        status = 403;
        return "{\"error\":\"Not saved\"}";
    }

    std::string full = dest_list_json(list, true, dest_max_text);
    list.wipe();
    if (full.empty()) return error_body(status, 400, "the platform list is too long");
    // Runs once the session exists, because the blob needs its key. c is read before seal is
    // called and goes both into the blob and beside it, as the blob opens only with the same
    // number. full is captured by reference, so it may be wiped only after ask returns.
    const qvlink::RequestBuilder builder = [&full](qvlink::Sess& s) -> std::string {
        const std::uint64_t c = s.send_counter + 1;
        std::string blob = dest_blob(s.key, c, full);
        if (blob.empty()) return {};
        std::string message = "{\"t\":\"dest.set\",\"c\":" + std::to_string(c) + ",\"blob\":\"" + blob + "\"}";
        std::string line = qvlink::seal(s, message);
        qvedplay::wipe_text(message);
        qvedplay::wipe_text(blob);
        return line;
    };
    std::string reply;
    const bool asked = hooks.ask && hooks.ask("{\"t\":\"dest.set\"}", reply, error, builder, &pairing);
    qvedplay::wipe_text(full);
    if (!asked) return error_body(status, 502, error);
    if (qv::json_field_str(reply, "t") == "dest.ok")
        return "{\"ok\":1,\"count\":" + std::to_string(qv::json_field_int(reply, "count")) +
               ",\"applied\":" + std::to_string(qv::json_field_int(reply, "applied")) + ",\"text\":\"" +
               qv::json_escape_drop_ctl(qv::json_field_str(reply, "text")) + "\"}";
    const std::string why = qv::json_field_str(reply, "why");
    return error_body(status, 400, why.empty() ? "Your streaming PC refused those platforms" : why);
}

}  // namespace qvremote
