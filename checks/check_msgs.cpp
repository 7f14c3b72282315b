/*
 * Writes the check requests as JSON text, reads check.result replies, and turns failures into keys
 * and sentences for the user. Requests are joined from strings without escaping, which holds
 * because the types and kind members are literals here and the rest is numbers. Both parsers share
 * read_common and set valid last, so a caller should test valid before using other members.
 * Failures to connect go through link_failure_key, and codes inside a reply through
 * result_failure_key.
 */
#include "checks/check_msgs.h"

#include <cstdio>

namespace qvchecks {

namespace {

std::string id_head(std::string_view type, std::uint32_t id) {
    std::string out = "{\"t\":\"";
    out += type;
    out += "\",\"id\":";
    out += std::to_string(id);
    return out;
}

// kind_members brings its own leading comma. Id 7 with the stream kind, context 1 and feed 2 gives
// {"t":"check.start","id":7,"kind":"stream","context":1,"feed":2}.
std::string start_text(std::uint32_t id, std::string_view kind_members, std::uint64_t context,
                        std::uint64_t feed) {
    std::string out = id_head("check.start", id);
    out += kind_members;
    out += ",\"context\":";
    out += std::to_string(context);
    out += ",\"feed\":";
    out += std::to_string(feed);
    out += '}';
    return out;
}

// Eight digits with leading zeros, so 255 becomes 000000ff. The ninth byte of buf holds the
// terminator and is not appended.
void append_word(std::string& out, std::uint32_t w) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(w));
    out.append(buf, 8);
}

// The members every check.result shares. False leaves the result invalid.
template <typename Result>
bool read_common(const qv::JsonValue& doc, Result& r) {
    // The type and a code that reads as unsigned are required; context and feed are not, and their
    // absence does not fail the read. The code is narrowed from 64 bits, so 4294967295 arrives as
    // -1.
    if (!doc.is_object()) return false;
    const qv::JsonValue& t = doc.get("t");
    if (!t.is_string() || t.text != "check.result") return false;
    std::uint64_t code = 0;
    if (!doc.get("code").to_uint(code)) return false;
    // The peer is authenticated; only the low 32 bits carry a meaning.
    r.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
    doc.get("context").to_uint(r.context);
    doc.get("feed").to_uint(r.feed);
    return true;
}

}  // namespace

std::string check_prepare_text() { return "{\"t\":\"check.prepare\"}"; }

std::string check_start_music_text(std::uint32_t id, std::uint64_t context, std::uint64_t feed) {
    return start_text(id, ",\"kind\":\"music\",\"local_music\":true", context, feed);
}

std::string check_start_stream_text(std::uint32_t id, std::uint64_t context, std::uint64_t feed) {
    return start_text(id, ",\"kind\":\"stream\"", context, feed);
}

// The step in decimal, then three words of eight hex digits with no separators. The last 24
// characters are the words, so the step may have more than one digit. Step 2 with output_changes
// 0, music_app 5, step_flag set and no browser gives 2, 00000001, 00000005, 00000005 run together.
std::string music_sample_value(int step, const qvmcrun::Evidence& ev, bool step_flag) {
    std::string out = std::to_string(step);
    // Zero is sent as 1 in this word and the next, so the receiver cannot tell 0 from 1.
    append_word(out, ev.output_changes ? ev.output_changes : 1u);
    append_word(out, ev.music_app ? ev.music_app : 1u);
    // Bit 1 is set in every sample, so this word is not zero either. With both conditions true it
    // is 1 + 4 + 8 = 13, sent as 0000000d.
    std::uint32_t flags = 1u;
    if (step_flag) flags |= 4u;
    if (ev.browser) flags |= 8u;
    append_word(out, flags);
    return out;
}

std::string check_sample_music_text(std::uint32_t id, int step, const qvmcrun::Evidence& ev, bool step_flag) {
    std::string out = id_head("check.sample", id);
    out += ",\"music\":\"";
    out += music_sample_value(step, ev, step_flag);
    out += "\"}";
    return out;
}

std::string check_sample_stream_text(std::uint32_t id) { return id_head("check.sample", id) + "}"; }

std::string check_cancel_text(std::uint32_t id) { return id_head("check.cancel", id) + "}"; }

// A code of -1 alone does not prove a bad reply, since a well-formed one can narrow to it; valid
// is what separates them.
MusicCheckResult parse_music_result(std::string_view reply) {
    MusicCheckResult r;
    qv::JsonValue doc = qv::json_try_parse(reply);
    if (!read_common(doc, r)) {
        r.code = -1;
        r.context = r.feed = 0;
        return r;
    }
    r.music = doc.get("music");
    r.valid = true;
    return r;
}

StreamCheckResult parse_stream_result(std::string_view reply) {
    StreamCheckResult r;
    qv::JsonValue doc = qv::json_try_parse(reply);
    if (!read_common(doc, r)) {
        r.code = -1;
        r.context = r.feed = 0;
        return r;
    }
    // Looked up before doc is moved into the result on the next line; afterwards doc must not be
    // read.
    r.has_inventory = doc.get("inventory").is_object();
    r.document = std::move(doc);
    r.valid = true;
    return r;
}

// Unpaired is tested first, because link_connect leaves outcome 0 then and that would read as
// link_down. The named negative outcomes must stay above the general test: -2, for one, falls
// through to pairing.
std::string link_failure_key(int outcome, bool was_paired) {
    if (!was_paired) return "pairing";
    if (outcome == -6 || outcome == -3 || outcome == -1) return "older";
    if (outcome == -4) return "local_pin";
    if (outcome == -7) return "local_off";
    if (outcome < 0) return "pairing";
    return "link_down";
}

// An unknown key gets the last sentence, as link_down does. The no_feed key of result_failure_key
// has no sentence here and would get it too.
std::string link_failure_text(std::string_view key) {
    if (key == "pairing")
        return "Your Streaming PC refused the link between your PCs. Get a new pairing code and connect again.";
    if (key == "local_pin")
        return "Quorvane could not save a link setting in its data folder on this PC, so it did not connect. "
               "Make sure that folder isn't full or read-only, restart Quorvane on this PC, then try again.";
    if (key == "local_off")
        return "The newer link is turned off on this PC, but your pairing needs it, so Quorvane did not "
               "connect. Turn it back on (LinkV4) and try again.";
    if (key == "older")
        return "Your Streaming PC is on a different Quorvane version. Install the same Quorvane version on "
               "both PCs, then try again.";
    return "Can't reach your Streaming PC. Open OBS there with Quorvane running and check both PCs are on "
           "the same network.";
}

// An empty string means the code has no shared sentence, and the caller has to supply its own.
std::string shared_code_text(int code) {
    switch (code) {
    case 4: return "Your Streaming PC didn't answer. Check that OBS is open there, then try again.";
    case 6: return "OBS on your Streaming PC is switching scenes. Wait a moment, then try again.";
    case 7: return "OBS on your Streaming PC is reconnecting a stream. Wait until that ends, then try again.";
    case 8:
        return "Your Streaming PC is busy with another request, such as Check sync. Wait about 15 seconds, then try "
               "again.";
    case 9:
        return "This Gaming PC isn't the one your Streaming PC is linked to right now. Reconnect your PCs, then try "
               "again.";
    case 11:
        return "Your Gaming PC isn't sending to your Streaming PC right now. Start sending, wait a few seconds, then "
               "try again.";
    default: return "";
    }
}

// The older code gives a key at the start of a check; later in the run it gives the empty string,
// like codes not named here.
std::string result_failure_key(int code, bool at_start) {
    if (code == check_code_wrong_pc) return "pairing";
    if (code == check_code_not_sending) return "no_feed";
    if (code == check_code_older && at_start) return "older";
    return "";
}

}  // namespace qvchecks
