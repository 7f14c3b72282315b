#pragma once
// Counts the programme tables in an MPEG-TS byte stream as it arrives: PAT,
// PMT (on the PIDs the PAT names) and SDT sections that start in a packet,
// with the index of the packet where each table was first seen, and the
// continuity-counter gaps of every PID. Fed in any
// chunking; bytes out of sync are skipped until the next 0x47.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvpeer {

struct TableCounts {
    std::uint64_t packets = 0;   // whole 188-byte packets seen
    std::uint64_t pat = 0, pmt = 0, sdt = 0;
    std::int64_t first_pat = -1, first_pmt = -1, first_sdt = -1;   // packet index, -1 none
    // Packets with a payload whose continuity counter skipped (a lost piece),
    // unless the sender flagged the discontinuity; a repeated counter counts not.
    std::uint64_t cc_gaps = 0;
};

class TableCounter {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    const TableCounts& counts() const { return counts_; }

private:
    void packet(const std::uint8_t* p);
    void learn_pmt_pids(const std::uint8_t* section, std::size_t room);

    std::array<std::uint8_t, 188> carry_{};
    std::size_t have_ = 0;
    std::vector<int> pmt_pids_;
    std::array<std::int8_t, 8192> last_cc_ = make_unseen();
    static std::array<std::int8_t, 8192> make_unseen() {
        std::array<std::int8_t, 8192> a;
        a.fill(-1);
        return a;
    }
    TableCounts counts_;
};

}  // namespace qvpeer
