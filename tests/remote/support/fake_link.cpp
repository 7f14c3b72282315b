/*
 * Runs a Play against queues held in memory instead of a real connection. A test fills the link's
 * scripts first; open and recv then take from the front while send and the counters record what
 * happened, for the test to read afterwards.
 */
#include "tests/remote/support/fake_link.h"

#include <algorithm>

namespace qvtest {

bool FakeLink::open(std::string& why) {
    ++open_calls;
    OpenResult r;
    if (!opens.empty()) {
        r = opens.front();
        opens.pop_front();
    }
    is_open = r.ok;
    if (!r.ok) why = r.why;
    return r.ok;
}

bool FakeLink::send(const std::string& json) {
    if (!is_open) return false;
    sent.push_back(json);
    return true;
}

bool FakeLink::recv(std::string& json, int timeout_ms) {
    last_timeout_ms = timeout_ms;
    // A closed link leaves its replies queued, while a scripted nullopt is used up and fails just
    // one recv.
    if (!is_open || replies.empty()) return false;
    std::optional<std::string> r = std::move(replies.front());
    replies.pop_front();
    if (!r) return false;
    json = std::move(*r);
    return true;
}

void FakeLink::close() {
    is_open = false;
    ++close_calls;
}

FakePlay::FakePlay() {
    // Both hooks capture this, so a FakePlay must stay where it was built; a copy's hooks would
    // still use the first object.
    play.clock = [this] { return now; };
    play.log = [this](const std::string& line) { log.push_back(line); };
}

void FakePlay::with_session(std::int64_t last_seq) {
    link.is_open = true;
    play.link_open = true;
    play.sid = test_sid;
    play.key = test_key;
    play.last_seq = last_seq;
}

std::string FakePlay::api(const std::string& method, const std::string& path, const std::string& body, int& status) {
    std::string reply;
    status = 200;
    play.api(reply, method, path, body, status);
    return reply;
}

bool FakePlay::logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace qvtest
