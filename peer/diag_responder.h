#pragma once
// The Streaming PC's diagnostic report in the stand-in: diag.collect is
// answered with the archive in Base64 chunks and its SHA-256, or with a
// refusal, and a knob makes each kind of bad answer the Gaming PC must reject.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diag/zip.h"
#include "peer/peer.h"

namespace qvpeer {

// One way to answer; "" is the good answer.
//   order       the first chunk is numbered 1        repeat    chunk 0 twice
//   empty       an empty b64                         bad-b64   b64 that does not decode
//   oversized   a chunk of 32 769 bytes              chunk154  154 chunks before the end
//   upper-hash  the hash in upper case               bad-name  an entry outside the table
//   dup-name    live/stats.csv twice                 missing   no live/settings.json
//   big-log     live/logs/obs.log of 2 097 153 bytes three-dumps  three crash dumps
//   limit       with live/limit.txt (accepted)       silence   no answer at all
//   refuse      diag.refused
inline constexpr const char* diag_knob_names[] = {"order", "repeat", "empty", "bad-b64", "oversized", "chunk154",
                                                  "upper-hash", "bad-name", "dup-name", "missing", "big-log",
                                                  "three-dumps", "limit", "silence", "refuse"};

class DiagResponder {
public:
    DiagResponder();

    // False for a knob name not in the list.
    bool set_knob(const std::string& knob);
    // Text appended to live/logs/receiver.log (a secret, to see the report refused).
    void add_log_text(const std::string& text);
    int collected() const;

    // The answer lines to diag.collect; nullopt for silence or other types.
    std::optional<std::string> answer(const std::string& request);
    void install(Peer& peer, std::function<void(const std::string&)> log = {});

    // The good archive's entries.
    static std::vector<qvdiag::ReportEntry> good_entries();

private:
    std::vector<qvdiag::ReportEntry> entries() const;

    mutable std::mutex mu_;
    std::string knob_;
    std::string log_text_;
    int collected_ = 0;
};

}  // namespace qvpeer
