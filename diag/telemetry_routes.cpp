/*
 * Answers the usage data requests with a JSON body and an HTTP status set through a reference: 200
 * at first, 409 for a refusal, 500 when the notice can't be saved. The ID and delete calls first
 * reduce the pairing to three flags and refuse anything but a home link, then ask the streaming PC
 * with a request that is built from the session. Links, locking and setup state are reached
 * through TelemetryHooks, whose members are called without a test, so they have to be filled
 * first, as telemetry_hooks_or_real does.
 */
#include "diag/telemetry_routes.h"

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/files/file_read.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "diag/telemetry.h"
#include "link/pair_file.h"
#include "link/session.h"
#include "web/lan_address.h"

namespace qvdiag {
namespace {

constexpr const char* lan_only =
    "{\"kind\":\"lan_only\",\"error\":\"This works only on your home network. You are linked to a cloud PC or over "
    "a VPN link. Connect on your home network to see or delete your ID.\"}";

// Takes a finished JSON body, while error_409 takes plain text and escapes it.
std::string refuse(int& status, std::string body) {
    status = 409;
    return body;
}

std::string error_409(int& status, std::string_view text) {
    status = 409;
    return "{\"error\":\"" + qv::json_escape_drop_ctl(text) + "\"}";
}

std::string sealed_only(qvlink::Sess& sess, std::string_view request) {
    return sess.v3 || sess.v4 ? qvlink::seal(sess, request) : std::string();
}

// The pairing as the home-network rule sees it; the secret is not kept.
struct PairingView {
    bool cloud = false;
    bool paired = false;
    bool home = false;
};
// The hook fills the cloud flag through its reference. A cloud link is never home, even with a
// paired PC at a private address.
PairingView view_pairing(const TelemetryHooks& hooks) {
    PairingView v;
    qvlink::Pairing p = hooks.current_pairing(v.cloud);
    v.paired = p.paired;
    v.home = !v.cloud && p.paired && qvweb::is_private_lan_pairing(p);
    // Comes after the last use of the pairing; only the flags leave this function.
    p.wipe_secret();
    return v;
}

}  // namespace

TelemetryHooks telemetry_hooks_or_real(TelemetryHooks hooks) {
    if (!hooks.current_pairing) {
        hooks.current_pairing = [](bool& cloud) { return qvlink::current_pairing(&cloud); };
    }
    if (!hooks.under_main_lock) hooks.under_main_lock = [](const std::function<void()>& step) { step(); };
    if (!hooks.setup_done) hooks.setup_done = [] { return false; };
    if (!hooks.ask) {
        hooks.ask = [](std::string_view request, std::string& reply, std::string& error,
                       const qvlink::RequestBuilder& builder) {
            return qvlink::ask_streaming_pc(request, reply, &error, builder);
        };
    }
    return hooks;
}

// Capital letters are refused, not lowered. Both IDs received from the streaming PC pass through
// here before they reach a reply.
std::string telemetry_id_check(std::string_view text) {
    if (text.size() != 32) return {};
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    return std::string(text);
}

std::string telemetry_id_request(qvlink::Sess& sess) { return sealed_only(sess, "{\"t\":\"telemetry.id\"}"); }
std::string telemetry_forget_request(qvlink::Sess& sess) { return sealed_only(sess, "{\"t\":\"telemetry.forget\"}"); }

std::string telemetry_notice_api(int& status, const TelemetryHooks& hooks) {
    status = 200;
    std::string reply;
    // Reading and writing the notice file form one step, so with a locking hook two requests at
    // once can't both be told to show the notice.
    hooks.under_main_lock([&] {
        if (hooks.setup_done()) {
            reply = "{\"show\":0}";
            return;
        }
        const std::filesystem::path file = qv::data_folder() / "telemetry-play-notice";
        if (qv::read_file_head(file) == "1") {
            // The file is written before the answer says to show the notice. A failed write shows
            // nothing and reports 500, and the next request tries again.
            reply = "{\"show\":0}";
        } else if (qv::atomic_write(file, "1")) {
            reply = "{\"show\":1}";
        } else {
            status = 500;
            reply = "{\"error\":\"Could not save the beta notice\"}";
        }
    });
    return reply;
}

std::string telemetry_settings_api(int& status, const TelemetryHooks& hooks) {
    status = 200;
    std::string reply, error;
    // The request is passed as plain text with an empty builder, unlike the ID and delete
    // requests.
    const bool asked = hooks.ask("{\"t\":\"telemetry.settings\"}", reply, error, {});
    if (asked && qv::json_field_int(reply, "ok") == 1) return "{\"ok\":1}";
    // A PC that answered without ok gets the fixed hint; if the asking itself failed, its own
    // error text is passed on.
    return error_409(status, asked ? std::string_view("On your streaming PC, open Quorvane and look under Details.")
                                   : std::string_view(error));
}

std::string telemetry_preview_api(int& status) {
    status = 200;
    const std::filesystem::path folder = qv::data_folder_path();
    std::string record;
    // The result is not needed: on failure the record stays empty and goes out below as null.
    telemetry_sent_load(folder, record);
    const bool dir_ok = qv::is_safe_dir_path(folder);
    const bool consent_seen = dir_ok && qv::path_state(folder / "telemetry-consent-since") == 0;
    std::string out = "{\"ok\":1,\"consent_seen\":" + std::string(consent_seen ? "1" : "0") +
                      ",\"dir_ok\":" + (dir_ok ? "1" : "0") + ",\"last\":";
    // Inserted as JSON without quotes, which works because telemetry_sent_load lets through only
    // the record's own form. The same line follows once more as escaped text for display.
    out += record.empty() ? "null" : record;
    out += ",\"last_text\":\"" + qv::json_escape_drop_ctl(record) + "\"}";
    return out;
}

std::string telemetry_id_api(int& status, const TelemetryHooks& hooks) {
    status = 200;
    const PairingView v = view_pairing(hooks);
    if (v.cloud) return refuse(status, lan_only);
    if (!v.paired) {
        // No pairing file means the PCs were never linked or no longer are; a file that exists
        // without giving a pairing is reported as unreadable.
        if (qvlink::pairing_file_missing())
            return error_409(status, "Link your PCs first. The installation ID is on your streaming PC.");
        return refuse(status,
                      "{\"kind\":\"pairing_unreadable\",\"error\":\"Quorvane could not read this PC's link to your "
                      "streaming PC. Link your PCs again, then try again.\"}");
    }
    if (!v.home) return refuse(status, lan_only);
    std::string reply, error;
    // The request text is empty because the builder makes the line once the session is known.
    const bool asked = hooks.ask({}, reply, error, telemetry_id_request);
    // A reply of another type is treated like no answer, so its fields are not read.
    if (!asked || qv::json_field_str(reply, "t") != "telemetry.id") {
        return error_409(status, !error.empty() ? std::string_view(error)
                                                : std::string_view("Your streaming PC didn't answer. Update Quorvane "
                                                                   "on your streaming PC, then try again."));
    }
    // An ID that fails the check goes out as an empty text, still with ok 1.
    if (qv::json_field_int(reply, "ok") == 1)
        return "{\"ok\":1,\"id\":" + qv::json_quote(telemetry_id_check(qv::json_field_str(reply, "id"))) + "}";
    const std::string why = qv::json_field_str(reply, "why");
    if (why == "lan_only") return refuse(status, lan_only);
    if (why == "inactive")
        return refuse(status,
                      "{\"kind\":\"inactive\",\"error\":\"Your streaming PC answers only the gaming PC that is active "
                      "there. Switch to this PC on your streaming PC, then try again.\"}");
    return error_409(status,
                     "Your streaming PC could not read its installation ID. Try again, or look under Details on your "
                     "streaming PC.");
}

// Asks the streaming PC first and deletes here second, so a refusal for a link outside the home
// network leaves both sides untouched. Without a pairing file only this PC's files are deleted.
std::string telemetry_delete_api(int& status, const TelemetryHooks& hooks) {
    status = 200;
    const PairingView v = view_pairing(hooks);
    if (v.cloud || (v.paired && !v.home)) return refuse(status, lan_only);
    int live = 0;
    std::string old_id;
    if (!v.paired) {
        if (!qvlink::pairing_file_missing())
            return refuse(status,
                          "{\"kind\":\"pairing_unreadable\",\"error\":\"Quorvane could not read this PC's link to "
                          "your streaming PC, so nothing was deleted. Link your PCs again, then try again.\"}");
    } else {
        std::string reply, error;
        // Result for the streaming PC: 1 deleted, 0 not linked, -1 no usable answer, -3 storage
        // trouble, -4 not on the home network, -2 any other reason. With ok 0 and why "storage",
        // live is -3 and the old ID is still passed on.
        live = -1;
        if (hooks.ask({}, reply, error, telemetry_forget_request) && qv::json_field_str(reply, "t") == "telemetry.forgot") {
            const std::string why = qv::json_field_str(reply, "why");
            const bool ok = qv::json_field_int(reply, "ok") == 1;
            live = ok ? 1 : why == "storage" ? -3 : why == "lan_only" ? -4 : -2;
            if (ok || why == "storage") old_id = telemetry_id_check(qv::json_field_str(reply, "old_id"));
        }
        if (live == -4) return refuse(status, lan_only);
    }
    // Starts as the failure value of telemetry_delete_local, so a step that did not run is not
    // reported as a success.
    int left = -1;
    hooks.under_main_lock([&] { left = telemetry_delete_local(qv::data_folder_path()); });
    // Here ok speaks for this PC alone; live tells how the other one fared. Status stays 200 even
    // when files are left.
    std::string out = "{\"ok\":" + std::string(left == 0 ? "1" : "0");
    if (left == -1) out += ",\"error\":\"This PC's Quorvane folder could not be used, so nothing was deleted here. Try again.\"";
    else if (left > 0) out += ",\"error\":\"Some usage files on this PC could not be removed. Try again.\"";
    out += ",\"play_left\":" + std::to_string(left) + ",\"live\":" + std::to_string(live) +
           ",\"old_id\":" + qv::json_quote(old_id) + "}";
    return out;
}

}  // namespace qvdiag
