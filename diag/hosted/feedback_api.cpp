/*
 * Takes the feedback form's JSON, checks it step by step and sends it by one of three routes: the
 * words alone, the words naming a report that was uploaded earlier, or a report upload followed by
 * the words. feedback_send_api makes the local checks first, so a refused form causes no upload,
 * and then holds the in_flight flag until it returns. The new-report route runs inside the
 * callback of with_prepared_report, so the report's lock is held across both network calls. Each
 * outcome leaves as a JSON text plus the HTTP status written through the caller's reference.
 */
#include "diag/hosted/feedback_api.h"

#include <atomic>

#include "common/app_version.h"
#include "common/json/json.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "diag/hosted/device_key.h"
#include "diag/hosted/uploads.h"
#include "diag/prepared_report.h"
#include "diag/report_secrets.h"
#include "platform/keys/crypto.h"

namespace qvdiag {
namespace {

constexpr std::size_t text_max = 511;

// Lets one send run at a time in the whole process; a second request is refused at once and
// doesn't wait.
std::atomic<bool> in_flight{false};

// The checked form, passed down the send routes. `status` points at the caller's variable, so a
// request must not outlive the feedback_send_api call that filled it.
struct FeedbackRequest {
    std::string rating;
    std::string text;
    std::string contact;
    std::string pc_id;
    int* status = nullptr;
};

std::string success_with_report(std::string_view id) {
    return "{\"ok\":1,\"report\":" + qv::json_quote(id) + ",\"uploaded\":true}";
}

// Posts the words for a report the service already has. On failure the reply still carries the
// report id, so the page can send it back as "report" and the retry skips the upload.
std::string feedback_with_report(const FeedbackRequest& req, std::string_view report_id) {
    const UploadResult r =
        feedback_post(req.rating, req.text, qv::app_version, req.pc_id, report_id, req.contact);
    if (r.ok) return success_with_report(report_id);
    const std::string message = "Your report was sent as " + std::string(report_id) +
                                (req.contact.empty() ? ", but your words weren't. "
                                                     : ", but your words and email weren't. ") +
                                r.message;
    return feedback_error_reply(*req.status, r.status, message, report_id);
}

// A failed upload ends here with no report id in the reply, and the words aren't posted either.
std::string report_upload_then_feedback(std::string_view archive, const FeedbackRequest& req) {
    const UploadResult r = report_upload(archive, qv::app_version, req.pc_id);
    if (!r.ok) return feedback_error_reply(*req.status, r.status, r.message, {});
    return feedback_with_report(req, r.id);
}

// `send` fills `reply` while the report is still locked. The reply is used only for
// PreparedRead::ok, the one result that means `send` ran; the other results become error replies
// here.
std::string report_send(std::string_view body, const FeedbackRequest& req, const FeedbackHooks& hooks) {
    std::string reply;
    const std::string id = qv::json_field_str(body, "id");
    const auto send = [&](std::string_view archive) { reply = report_upload_then_feedback(archive, req); };
    const PreparedRead read =
        hooks.with_prepared_report ? hooks.with_prepared_report(id, send) : with_prepared_report(id, send);
    switch (read) {
        case PreparedRead::ok:
            return reply;
        case PreparedRead::busy:
            return qv::json_error_reply(*req.status, 409, "A report is being prepared or sent. Try again in a moment.");
        case PreparedRead::other_id:
            return qv::json_error_reply(*req.status, 404, "Prepare a new report first.");
        case PreparedRead::privacy:
            return qv::json_error_reply(*req.status, 422, "The report failed its privacy check. No report was created.");
        case PreparedRead::unreadable:
            break;
    }
    return qv::json_error_reply(*req.status, 500, "Could not read the prepared report.");
}

// A rough shape test, not full address parsing: an "@" somewhere, at most 254 bytes, and no
// blanks, line breaks, angle brackets or quotes.
bool contact_ok(std::string_view c) {
    return c.size() <= 254 && c.find('@') != std::string_view::npos &&
           c.find_first_of(" \t\r\n<>\"") == std::string_view::npos;
}

}  // namespace

PreparedRead with_prepared_report(std::string_view id, const std::function<void(std::string_view archive)>& send) {
    PreparedReport& r = prepared_report();
    // Only tries the lock: a preparation or upload can hold it for long, and the caller can answer
    // "busy" straight away.
    std::unique_lock<std::mutex> hold(r.lock, std::try_to_lock);
    if (!hold) return PreparedRead::busy;
    if (r.id.empty() || id.empty() || id != r.id) return PreparedRead::other_id;
    // The entries are checked again at send time, before the archive is read, so a failed check
    // means `send` never runs.
    if (!privacy_check_now(r.entries)) return PreparedRead::privacy;
    std::string archive;
    if (!r.read_archive(archive)) return PreparedRead::unreadable;
    send(archive);
    if (!archive.empty()) qvplat::secure_zero(archive.data(), archive.size());
    return PreparedRead::ok;
}

std::string feedback_error_reply(int& status_out, int status, std::string_view message, std::string_view report_id) {
    status_out = status;
    std::string r = "{\"error\":" + qv::json_quote(message);
    if (!report_id.empty()) r += ",\"report\":" + qv::json_quote(report_id);
    return r + "}";
}

std::string feedback_text(std::string_view body) {
    // The page sends JSON: its escapes (\n, \", \u00e9...) are decoded, not
    // taken letter by letter.
    std::string text;
    const std::string_view pattern = "\"text\":\"";
    const std::size_t at = body.find(pattern);
    if (at == std::string_view::npos) return {};
    try {
        // Starts at the value's opening quote, which the parser needs: the pattern has 8
        // characters, so the offset is 7 past its start.
        qv::JsonParser p(body.substr(at + pattern.size() - 1));
        text = p.string();
    } catch (const qv::JsonError&) {
        text = qv::json_field_str(body, "text");
    }
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. If a two-byte
    // character fills bytes 510 and 511, the cut moves from 511 to 510 and the whole character
    // goes.
    if (text.size() > text_max) {
        std::size_t cut = text_max;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

std::string feedback_send_api(std::string_view body, int& status, const FeedbackHooks& hooks) {
    status = 200;
    if (body.size() < 14 || body.find("\"consent\":true") == std::string_view::npos)
        return feedback_error_reply(status, 400, "Nothing was sent.", {});
    FeedbackRequest req;
    req.status = &status;
    req.rating = qv::json_field_str(body, "rating");
    if (req.rating != "worked" && req.rating != "small" && req.rating != "broke")
        return feedback_error_reply(status, 400, "Pick how it went first.", {});
    req.text = feedback_text(body);
    // The contact is read only when a report is attached, so words sent alone carry no email.
    const bool attach = body.find("\"attach\":true") != std::string_view::npos;
    if (attach) req.contact = qv::json_field_str(body, "contact");
    if (!req.contact.empty() && !contact_ok(req.contact))
        return feedback_error_reply(status, 400, "That email looks wrong. Leave it empty if you prefer.", {});
    if (hooks.sender_sending && hooks.sender_sending())
        return feedback_error_reply(status, 409, "Stop the feed first, then send your feedback.", {});
    if (hooks.anticheat_active && hooks.anticheat_active())
        return feedback_error_reply(status, 409, "Close your game first, then send your feedback.", {});
    if (in_flight.exchange(true))
        return feedback_error_reply(status, 409, "Your feedback is already being sent.", {});
    // Declared after the exchange above, so a refused request can't clear the flag of the one that
    // is running. Its destructor covers every return below.
    struct Clear {
        ~Clear() { in_flight = false; }
    } clear;

    req.pc_id = hooks.pc_id ? hooks.pc_id() : pc_id();
    if (!attach) {
        const UploadResult r = feedback_post(req.rating, req.text, qv::app_version, req.pc_id, {}, {});
        if (!r.ok) return feedback_error_reply(status, r.status, r.message, {});
        return "{\"ok\":1,\"uploaded\":false}";
    }
    const std::string report = qv::json_field_str(body, "report");
    // A well-formed id from an earlier upload takes the words-only retry; a missing or malformed
    // one leads to the prepared report.
    if (is_token_text(report, 4, 16)) return feedback_with_report(req, report);
    return report_send(body, req, hooks);
}

}  // namespace qvdiag
