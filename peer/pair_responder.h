#pragma once
// The Streaming-PC stand-in, pairing side: it shows a six-digit code, answers
// p2.start with its ECDH key, runs the six commit/prove exchanges, rotates its
// code after a failed attempt and ends with p2.done carrying its name and
// media port. On success it hands the new pairing secret to its owner, which
// then accepts link sessions for it. Knobs reach the client's failure paths.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qvlink {
struct Conn;
}

namespace qvpeer {

struct PairKnobs {
    bool answer_closed = false;       // answer p2.start with p2.closed (pairing closed meanwhile)
    bool busy = false;                // answer p2.start with p2.busy
    bool silent_after_start = false;  // read p2.start and never answer
    int close_at = 0;                 // send p2.closed instead of the proof of this exchange (1..6)
    int wrong_proof_at = 0;           // send a wrong proof in this exchange (1..6)
    bool silent_before_done = false;  // never send p2.done
    bool bad_fin = false;             // flip one bit of the p2.done confirmation
    std::optional<std::int64_t> done_media_port;  // media port written into p2.done instead of the real one
};

// What the last attempt did.
struct PairStats {
    int attempts = 0;
    int opens_received = 0;  // p2.o messages of the last attempt
    int proofs_sent = 0;     // p2.r messages of the last attempt
    int paired = 0;          // completed pairings
    std::string last_result;  // "paired", "closed", "busy", "wrong-digit", "abandoned", "bad-start", ...
    std::string last_kid;     // pairing id of the last completed pairing
};

class PairResponder {
public:
    PairResponder();
    PairResponder(const PairResponder&) = delete;
    PairResponder& operator=(const PairResponder&) = delete;

    // The code showing now; a fresh random one unless set.
    std::string code() const;
    // Sets the code (six digits) for tests.
    bool set_code(const std::string& code);
    void set_knobs(PairKnobs k);
    PairKnobs knobs() const;
    void set_identity(const std::string& name, int media_port);
    // Called with each new code (the first one included) from the thread that made it.
    void on_code(std::function<void(const std::string&)> f);
    // Called after each attempt that got past p2.start, with its statistics.
    void on_attempt(std::function<void(const PairStats&)> f);

    PairStats stats() const;

    // Runs one attempt on a connection whose first line after the hello was
    // `start`. next_line gives the client's next line (false when it closed).
    // When the attempt completes, `install` gets the new pairing secret before
    // p2.done goes out, so the pairing is known once the client has its answer.
    bool serve(qvlink::Conn& c, const std::string& start, const std::function<bool(std::string&)>& next_line,
               const std::function<void(const std::uint8_t* secret)>& install);

private:
    void rotate_code_locked();
    void finish(const std::string& result, bool failed);

    mutable std::mutex mu_;
    std::string code_;
    PairKnobs knobs_;
    std::string name_ = "STUDIO-PC";
    int media_port_ = 9010;
    bool active_ = false;
    PairStats stats_;
    std::function<void(const std::string&)> on_code_;
    std::function<void(const PairStats&)> on_attempt_;
};

}  // namespace qvpeer
