#pragma once
// POST /api/feedback/send: checks the form, refuses while sending or while an
// anti-cheat service runs, then posts the words alone, or uploads the
// prepared report and posts the words naming it. A retry that names a report
// that already reached the service sends only the words.
#include <functional>
#include <string>
#include <string_view>

namespace qvdiag {

// What the prepared report said when asked for its archive.
enum class PreparedRead {
    ok,          // `send` ran with the archive, under the report's lock
    busy,        // a preparation or another send holds the report
    other_id,    // no prepared report, no id in the request, or another id
    privacy,     // its entries failed the privacy check
    unreadable,  // the archive could not be read whole
};

struct FeedbackHooks {
    std::function<bool()> sender_sending;
    std::function<bool()> anticheat_active;
    std::function<std::string()> pc_id;  // empty: the device key's
    // Try-locks the prepared report; when its id equals `id`, runs the
    // privacy check, reads the archive and calls `send` with it, still locked.
    // Empty: the process's prepared report (with_prepared_report below).
    std::function<PreparedRead(std::string_view id, const std::function<void(std::string_view archive)>& send)>
        with_prepared_report;
};

// The prepared report of this process, try-locked for the whole send.
PreparedRead with_prepared_report(std::string_view id, const std::function<void(std::string_view archive)>& send);

std::string feedback_send_api(std::string_view body, int& status, const FeedbackHooks& hooks);

// {"error":<message>} plus ,"report":<id> when a report reached the service.
std::string feedback_error_reply(int& status_out, int status, std::string_view message, std::string_view report_id);

// The user's words: the "text" member decoded as a JSON string, cut to at
// most 511 bytes without splitting a UTF-8 character.
std::string feedback_text(std::string_view body);

}  // namespace qvdiag
