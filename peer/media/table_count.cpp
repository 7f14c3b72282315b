/*
 * Cuts a byte stream into 188-byte packets and reads just enough of each to spot table starts and
 * counter jumps. feed() passes packet() one whole packet at a time, in place from the caller's
 * buffer or from carry_ when it spans calls. A PAT teaches learn_pmt_pids() which PIDs carry PMTs,
 * so a PMT that arrives before the PAT naming its PID is not counted.
 */
#include "peer/media/table_count.h"

#include <algorithm>
#include <cstring>

namespace qvpeer {

namespace {
constexpr std::size_t ts_size = 188;
}

void TableCounter::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (have_ == 0) {
            while (i < size && data[i] != 0x47) ++i;   // resync
            if (i + ts_size <= size) {
                packet(data + i);
                i += ts_size;
                continue;
            }
        }
        // Holds the start of a split packet: with 12 bytes left over, the next call takes 176 more
        // before anything is parsed.
        const std::size_t take = std::min(ts_size - have_, size - i);
        std::memcpy(carry_.data() + have_, data + i, take);
        have_ += take;
        i += take;
        if (have_ == ts_size) {
            have_ = 0;
            packet(carry_.data());
        }
    }
}

void TableCounter::packet(const std::uint8_t* p) {
    const std::int64_t index = static_cast<std::int64_t>(counts_.packets++);
    if (p[0] != 0x47) return;
    const bool unit_start = (p[1] & 0x40) != 0;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const int afc = (p[3] >> 4) & 3;
    if ((afc & 1) && pid != 0x1FFF) {
        const int cc = p[3] & 0x0F;
        // The flags byte p[5] exists only when the adaptation field length p[4] is not zero.
        const bool discontinuity = afc == 3 && p[4] > 0 && (p[5] & 0x80) != 0;
        const int last = last_cc_[static_cast<std::size_t>(pid)];
        // The counter is four bits wide, so 15 followed by 0 is no gap, while 3 followed by 5 is
        // one.
        if (last >= 0 && !discontinuity && cc != last && cc != ((last + 1) & 0x0F)) ++counts_.cc_gaps;
        last_cc_[static_cast<std::size_t>(pid)] = static_cast<std::int8_t>(cc);
    }
    if (!unit_start || !(afc & 1)) return;
    std::size_t at = 4;
    // Skips the length byte and the field itself: a length of 7 puts the payload at byte 12.
    if (afc == 3) at += 1 + std::size_t{p[4]};
    if (at >= ts_size) return;
    at += 1 + std::size_t{p[at]};   // pointer field
    if (at >= ts_size) return;
    const std::uint8_t table = p[at];
    auto seen = [index](std::uint64_t& n, std::int64_t& first) {
        ++n;
        if (first < 0) first = index;
    };
    if (pid == 0 && table == 0x00) {
        seen(counts_.pat, counts_.first_pat);
        learn_pmt_pids(p + at, ts_size - at);
    } else if (pid == 0x11 && table == 0x42) {
        seen(counts_.sdt, counts_.first_sdt);
    } else if (table == 0x02 && std::find(pmt_pids_.begin(), pmt_pids_.end(), pid) != pmt_pids_.end()) {
        seen(counts_.pmt, counts_.first_pmt);
    }
}

void TableCounter::learn_pmt_pids(const std::uint8_t* s, std::size_t room) {
    if (room < 8) return;
    const std::size_t length = ((std::size_t{s[1]} & 0x0F) << 8) | s[2];   // after this field, CRC included
    const std::size_t end = std::min(room, 3 + length);
    // Keeps end - 4 from wrapping below zero. A PAT with one programme has length 13, so end is 16
    // and the loop reads the single entry at 8, stopping before the CRC.
    if (end < 12) return;
    for (std::size_t e = 8; e + 4 <= end - 4; e += 4) {
        const int program = (s[e] << 8) | s[e + 1];
        const int pid = ((s[e + 2] & 0x1F) << 8) | s[e + 3];
        if (program != 0 && std::find(pmt_pids_.begin(), pmt_pids_.end(), pid) == pmt_pids_.end())
            pmt_pids_.push_back(pid);
    }
}

}  // namespace qvpeer
