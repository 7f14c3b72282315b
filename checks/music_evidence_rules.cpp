/*
 * Compares the evidence from a run's first step with later evidence and turns a difference that
 * matters into user text, or an empty string when there is none. The runner asks for the start
 * text once step 0 is answered, the run text before each later sample and the stale text after a
 * finished result. The music app is compared only when the source is on this PC; the sound output
 * is compared either way. The program list scan stands apart and searches the raw text without
 * building a JSON tree.
 */
#include "checks/music_evidence_rules.h"

#include <charconv>

namespace qvchecks {

namespace {

constexpr const char* cant_capture =
    "Quorvane can't capture your music app on its own right now, so it can't be checked. Open \"Keep my music off "
    "the stream\", fix what it says, then run the check again.";
constexpr const char* app_reopened = "Your music app was closed or reopened during the check. Run it again.";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string evidence_start_error(const qvmcrun::Evidence& b, bool gaming) {
    return gaming && (b.unsupported || b.lost) ? cant_capture : "";
}

// The second test would also match an app lost since step 0, so the first has to come before it: a
// newly lost app needs just a rerun, an uncapturable one needs a fix first.
std::string evidence_run_error(const qvmcrun::Evidence& b, const qvmcrun::Evidence& c, bool gaming) {
    if (gaming && c.lost && !b.lost) return app_reopened;
    if (gaming && (c.unsupported || c.lost)) return cant_capture;
    if (gaming && c.music_app != b.music_app) return app_reopened;
    if (c.output_changes != b.output_changes)
        return "The sound output on your Gaming PC changed during the check. Run it again.";
    return "";
}

std::string evidence_stale_text(const qvmcrun::Evidence& baseline, const qvmcrun::Evidence& c, bool gaming) {
    if (gaming && (c.lost || c.music_app != baseline.music_app))
        return "Your music app was closed, reopened or changed since this check, so this result is out of date. Run "
               "the check again.";
    if (gaming && c.unsupported)
        return "Quorvane can't capture your music app on its own any more, so this result is out of date. Open \"Keep "
               "my music off the stream\", fix what it says, then run the check again.";
    if (c.output_changes != baseline.output_changes)
        return "The sound output on your Gaming PC changed since this check, so this result is out of date. Run the "
               "check again.";
    // Session 0 on either side switches this test off: 0 against 7 leaves the result standing, 7
    // against 8 makes it stale.
    if (baseline.session != 0 && c.session != 0 && baseline.session != c.session)
        return "Quorvane restarted sending since this check, so this result is out of date. Run the check again.";
    return "";
}

bool app_list_playing(std::string_view list, std::string_view program) {
    const std::string want = lower(program);
    constexpr std::string_view exe_key = "\"exe\":\"";
    std::size_t at = list.find(exe_key);
    while (at != std::string_view::npos) {
        const std::size_t name_start = at + exe_key.size();
        const std::size_t name_end = list.find('"', name_start);
        if (name_end == std::string_view::npos) return false;
        const std::size_t next = list.find(exe_key, name_end);
        if (lower(list.substr(name_start, name_end - name_start)) == want) {
            // The entry ends at the next exe key, so a match without a peak of its own can't
            // borrow the peak of the program after it.
            const std::string_view entry = list.substr(name_end, next == std::string_view::npos ? std::string_view::npos : next - name_end);
            constexpr std::string_view peak_key = "\"peak\":";
            const std::size_t p = entry.find(peak_key);
            if (p == std::string_view::npos) return false;
            std::string_view num = entry.substr(p + peak_key.size());
            while (!num.empty() && num.front() == ' ') num.remove_prefix(1);
            double v = 0;
            // from_chars skips no leading spaces, hence the loop above, and stops at the first
            // character outside the number: 0.02 followed by a comma counts as playing, while
            // empty text is an error and gives false.
            const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
            return r.ec == std::errc() && v >= 0.01;
        }
        at = next;
    }
    return false;
}

}  // namespace qvchecks
