/*
 * Builds the sender's two status lines, each with a state word, from the Streaming PC's last
 * answers and the sending and reconnecting flags. The update holds the status mutex while a
 * function without side effects picks the wording, then stores all four strings back. Whether the
 * answers are still fresh steers both lines: stale ones cannot say who is live now, so the second
 * line falls back to what was last known.
 */
#include "sender/status/status_texts.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/text/text.h"

namespace qvsend {

std::string cut_utf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[n] is the first byte dropped. While it is a continuation byte the cut would split a
    // character, so n steps back to the lead byte: bytes 61 E2 82 AC with max 3 give n = 1 and
    // leave 61.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return text;
}

std::string whole_utf8(std::string_view text, std::size_t max) {
    // The cut comes last because U+FFFD takes three bytes, so the repair can lengthen the text.
    return cut_utf8(qv::to_utf8(qv::to_utf16(text)), max);
}

namespace {

// The longest live time shown; a peer's huge or infinite live_s stops here.
constexpr double max_live_s = 9999.0 * 3600.0;

std::string duration_text(long secs) {
    char buf[64];
    if (secs < 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld", secs / 60, secs % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

}  // namespace

StatusTexts compute_status_texts(const RxAnswers& rx, bool sending, bool reconnecting, const std::string& name,
                                 double now) {
    StatusTexts t;
    const bool fresh = answers_fresh(rx, now);
    if (!sending) {
        t.line1 = "Nothing is leaving this PC";
    } else if (fresh && rx.feed == "inactive") {
        t.line1 = "Another Gaming PC is active on " + name + " (switch in its panel)";
    } else if (reconnecting) {
        t.line1 = "Reconnecting to " + name + "\u2026 (viewers see Be Right Back)";
    } else if (fresh && rx.feed == "receiving") {
        t.line1 = "Private feed to " + name;
        t.state1 = "blue";
    } else {
        t.line1 = "Sending privately, " + name + " isn't getting it yet";
        t.state1 = "blue";
    }

    if (fresh) {
        if (rx.live == "yes") {
            // The peer's live time keeps counting between answers. The cap is applied before the
            // cast, since converting a double that long cannot hold is undefined.
            const double live = now - rx.live_time + rx.live_s;
            const long secs = live > 0 ? static_cast<long>(std::min(live, max_live_s)) : 0;   // NaN: 0
            std::string head = rx.service.empty() ? "LIVE (viewers can see you)" : "LIVE on " + rx.service;
            // With 2 extras of which 1 is live the head becomes "LIVE on 2 of 3" and drops the
            // service name; with both live the name stays and gains " +2".
            if (rx.extras > 0) {
                if (rx.extras_live < rx.extras)
                    head = "LIVE on " + std::to_string(rx.extras_live + 1) + " of " + std::to_string(rx.extras + 1);
                else
                    head += " +" + std::to_string(rx.extras);
            }
            t.line2 = head + "  " + duration_text(secs);
            t.state2 = "live";
        } else if (rx.live == "no") {
            t.line2 = rx.recording ? "Not live \u00b7 recording" : "Not live";
            t.state2 = "notlive";
        } else {
            t.line2 = "Can't tell if you're live: " +
                      (rx.live_why.empty() ? std::string("Quorvane can't see OBS there") : rx.live_why) +
                      ". Treat yourself as live.";
            t.state2 = "unknown";
        }
        return t;
    }
    t.state2 = "unreachable";
    // No reply so far, or one dated after now, leaves no age to show.
    if (rx.last_reply_time <= 0 || rx.last_reply_time > now) {
        t.line2 = "Can't reach " + name + " yet. Treat yourself as live.";
    } else {
        char age[64];
        std::snprintf(age, sizeof age, "%.0f", now - rx.last_reply_time);
        if (rx.live == "yes")
            t.line2 = "Can't reach " + name + ". Was LIVE " + age + " s ago. Treat yourself as live.";
        else if (rx.live == "no")
            t.line2 = "Can't reach " + name + ". Was not live " + age + " s ago.";
        else
            t.line2 = "Can't reach " + name + ". Treat yourself as live.";
    }
    t.line2 = cut_utf8(std::move(t.line2), 199);
    return t;
}

void update_status_texts(SenderState& st, double now) {
    // Not recursive: the caller must not already hold status_mu.
    std::lock_guard<std::mutex> lock(st.status_mu);
    StatusTexts t = compute_status_texts(st.rx, st.sending, st.reconnecting, st.rx_name, now);
    st.line1 = std::move(t.line1);
    st.state1 = std::move(t.state1);
    st.line2 = std::move(t.line2);
    st.state2 = std::move(t.state2);
}

}  // namespace qvsend
