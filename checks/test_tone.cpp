/*
 * Records when a test sound was last requested and turns later status texts into one state word
 * for it. request writes an id to the file and resets what was observed; each json call then feeds
 * one status into seen_, loudest_ and why_ before choosing the word. The result therefore depends
 * on json being called while the sound plays. mu_ covers both methods.
 */
#include "checks/test_tone.h"

#include <algorithm>

#include "common/files/atomic_write.h"
#include "common/files/data_folder.h"
#include "common/json/json_fields.h"
#include "common/json/json_quote.h"
#include "common/time.h"
#include "platform/system/clock.h"

namespace qvchecks {

ToneRecord::ToneRecord(std::filesystem::path request_file, Clocks clocks)
    : file_(std::move(request_file)), clocks_(std::move(clocks)) {}

bool ToneRecord::request() {
    std::lock_guard<std::mutex> lock(mu_);
    // The time doubles as the id by which json matches a refusal to this request. The file is
    // written first, so a failed write leaves the earlier request in force.
    const std::uint64_t id = clocks_.filetime_ms();
    if (!qv::atomic_write(file_, std::to_string(id) + "\n")) return false;
    requested_ = true;
    request_tick_ = clocks_.mono_ms();
    request_id_ = id;
    seen_ = false;
    loudest_ = -120;
    why_.clear();
    return true;
}

std::string ToneRecord::json(std::string_view status, bool supported) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool stale = !requested_ || clocks_.mono_ms() - request_tick_ > tone_life_ms;
    const std::int64_t age = requested_ ? clocks_.mono_ms() - request_tick_ : INT64_MAX;
    const bool running = supported && qv::json_field_int(status, "test_running") == 1;
    // A real -1 dB reading must not read as absent.
    const std::int64_t level =
        status.find("\"test_db\":") != std::string_view::npos ? qv::json_field_int(status, "test_db") : -120;
    if (running && !stale) {
        seen_ = true;
        loudest_ = std::max(loudest_, level);
    }
    // A refusal counts only with the id of the current request, so one left over from an earlier
    // request is ignored. Once the sound was seen running, no refusal is taken up.
    if (supported && !stale && !seen_) {
        const std::int64_t why_id = qv::json_field_int(status, "test_why_id");
        if (why_id >= 0 && static_cast<std::uint64_t>(why_id) == request_id_)
            why_ = qv::json_field_str(status, "test_why");
    }
    const bool refused = !seen_ && !running && !why_.empty();

    // Stays "playing" while a fresh request waits to be picked up, for up to 19999 ms. After the
    // sound has run, the loudest level decides: -60 gives "silent", -59 "heard".
    const char* word = "playing";
    if (!supported || stale) word = "idle";
    else if (refused) word = "silent";
    else if (running) word = "playing";
    else if (seen_) word = loudest_ <= tone_quiet_db ? "silent" : "heard";
    else if (age > tone_silent_after_ms) word = "silent";

    // Starts with a comma because the text is appended to the members of an object already begun.
    std::string out = ",\"tone_supported\":";
    out += supported ? '1' : '0';
    out += ",\"tone\":{\"state\":\"";
    out += word;
    out += '"';
    const std::string_view w = word;
    if (w == "playing" && seen_ && loudest_ >= -119) {
        out += ",\"heard_db\":";
        out += std::to_string(loudest_);
    }
    if (w == "silent" && refused) {
        out += ",\"why\":\"";
        out += qv::json_escape_drop_ctl(why_);
        out += '"';
    }
    out += '}';
    return out;
}

ToneRecord& tone_record() {
    static ToneRecord record(
        qv::data_folder() / "test-request.txt",
        {[] { return static_cast<std::int64_t>(qvplat::tick_count_ms()); }, [] { return qv::filetime_ms(); }});
    return record;
}

bool test_tone_request() { return tone_record().request(); }

std::string test_tone_json(std::string_view status, bool supported) { return tone_record().json(status, supported); }

}  // namespace qvchecks
