#pragma once
// Taking over the keep-off watch of a sender this tray did not start: a tray
// that was killed and started again finds its sender still running with the
// earlier tray's keep-off session, which only a Start would open otherwise.
#include <cstdint>
#include <string_view>

namespace qv {

// The parts of a five-line keep-off record the takeover needs.
struct RecordHead {
    std::uint32_t target = 0;
    std::string_view session;
    std::uint32_t generation = 0;
    std::uint32_t tag = 0;
};
// False unless the text is a whole record (five lines, each ended by "\n").
bool parse_record_head(std::string_view text, RecordHead& out);

// When the watch is not armed and its epoch is still `epoch`: arms it with
// the session the sender reports in `status`, at a generation past both the
// sender's acknowledgements and `last_record` (the record file as it stands,
// when it belongs to that session), and writes a record naming what the
// sender keeps off. `inspect`: process inspection is allowed now.
// Takes keep_off_watch_lock(); true when the watch was taken over.
bool take_over_keep_off(std::string_view status, std::string_view name, std::string_view last_record,
                        std::uint64_t epoch, bool inspect);

}  // namespace qv
