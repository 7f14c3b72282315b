#pragma once
// A scripted edit link: each open() takes the next scripted open result (an
// open succeeds when none is scripted), send() records the line, and each
// recv() answers the next scripted reply (nullopt: no reply in time).
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "remote/edit_link.h"
#include "remote/edit_play.h"

namespace qvtest {

class FakeLink : public qvedplay::Link {
public:
    struct OpenResult {
        bool ok = true;
        std::string why;
    };

    bool open(std::string& why) override;
    bool send(const std::string& json) override;
    bool recv(std::string& json, int timeout_ms) override;
    void close() override;

    // Script.
    void reply(std::string text) { replies.emplace_back(std::move(text)); }
    void silence() { replies.emplace_back(std::nullopt); }
    void fail_open(std::string why) { opens.push_back({false, std::move(why)}); }

    std::deque<OpenResult> opens;
    std::deque<std::optional<std::string>> replies;
    std::vector<std::string> sent;
    bool is_open = false;
    int open_calls = 0;
    int close_calls = 0;
    int last_timeout_ms = 0;
};

// A Play over a FakeLink with a settable clock and a collected log.
struct FakePlay {
    FakeLink link;
    qvedplay::Play play{&link};
    std::int64_t now = 0;
    std::vector<std::string> log;

    FakePlay();
    // An open link and the session sid/key with last_seq.
    void with_session(std::int64_t last_seq = 0);
    // Runs the API as the web server would; returns the body.
    std::string api(const std::string& method, const std::string& path, const std::string& body, int& status);
    bool logged(const std::string& line) const;
};

inline const std::string test_sid = "0123456789abcdef";
inline const std::string test_key = "00112233445566778899aabbccddeeff";

}  // namespace qvtest
