/*
 * Walks a byte string as 188-byte transport packets in one pass, counting them per PID, collecting
 * PES start times and decoding PAT, PMT and SDT sections as they turn up. The PAT supplies the PID
 * where the PMT is looked for, so a PMT that comes before the first PAT is not decoded. A wrong
 * sync byte ends the walk with ok still false, even if a PMT was already read.
 */
#include "tests/sender/support/media_ts.h"

namespace qvtest {

namespace {

// The section that starts in this packet's payload (tables here fit in one packet).
bool section_of(const std::uint8_t* p, std::string& out) {
    // Without the payload unit start flag no section begins in this packet.
    if (!(p[1] & 0x40)) return false;
    int off = 4;
    // An adaptation field comes before the payload: a length byte, then that many bytes.
    if (p[3] & 0x20) off += 1 + p[4];
    if (off >= 188) return false;
    off += 1 + p[off];   // pointer field
    if (off + 3 > 188) return false;
    // The 12-bit length counts what follows the three header bytes, so 13 means a section of 16
    // bytes.
    const int len = ((p[off + 1] & 0x0F) << 8) | p[off + 2];
    if (off + 3 + len > 188) return false;
    out.assign(reinterpret_cast<const char*>(p + off), static_cast<std::size_t>(3 + len));
    return true;
}

int u8(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

}  // namespace

TsSummary read_ts(const std::string& bytes) {
    TsSummary sum;
    int pmt_pid = -1;
    bool have_pmt = false;
    if (bytes.size() < 188) return sum;
    for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        if (p[0] != 0x47) return sum;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        ++sum.packets[pid];
        if (sum.first_pid < 0) sum.first_pid = pid;
        if (pid >= 0x100 && pid < 0x1FFF && (p[1] & 0x40)) {
            int off = 4;
            if (p[3] & 0x20) off += 1 + p[4];
            const std::uint8_t* h = p + off;
            if (off + 14 <= 188 && h[0] == 0 && h[1] == 0 && h[2] == 1 && (h[7] & 0x80)) {
                // The 33 bits come as 3, 15 and 15 with marker bits between, which the masks and
                // shifts drop. Bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
                const std::int64_t pts = (static_cast<std::int64_t>(h[9] & 0x0E) << 29) | (h[10] << 22) |
                                         ((h[11] & 0xFE) << 14) | (h[12] << 7) | (h[13] >> 1);
                sum.pes_pts[pid].push_back(pts);
            }
        }
        std::string sec;
        if (pid == 0 && section_of(p, sec) && u8(sec, 0) == 0x00) {
            ++sum.pat_count;
            // The CRC fills the last four bytes, so the entries stop before it.
            const std::size_t end = sec.size() - 4;
            for (std::size_t i = 8; i + 4 <= end; i += 4) {
                const int program = (u8(sec, i) << 8) | u8(sec, i + 1);
                // Program 0 names the network PID, not a PMT; among several programs the last one
                // listed wins.
                if (program != 0) pmt_pid = ((u8(sec, i + 2) & 0x1F) << 8) | u8(sec, i + 3);
            }
        } else if (pid == pmt_pid && !have_pmt && section_of(p, sec) && u8(sec, 0) == 0x02) {
            have_pmt = true;
            const std::size_t end = sec.size() - 4;
            const std::size_t info = static_cast<std::size_t>(((u8(sec, 10) & 0x0F) << 8) | u8(sec, 11));
            // Both the program's descriptors and those of each stream are stepped over by their
            // lengths.
            for (std::size_t i = 12 + info; i + 5 <= end;) {
                TsStream s;
                s.type = u8(sec, i);
                s.pid = ((u8(sec, i + 1) & 0x1F) << 8) | u8(sec, i + 2);
                const std::size_t es = static_cast<std::size_t>(((u8(sec, i + 3) & 0x0F) << 8) | u8(sec, i + 4));
                sum.streams.push_back(s);
                i += 5 + es;
            }
        } else if (pid == 0x11 && sum.service_name.empty() && section_of(p, sec) && u8(sec, 0) == 0x42) {
            const std::size_t end = sec.size() - 4;
            // The first service entry starts after eleven header bytes; later services are not
            // read.
            std::size_t i = 11;
            if (i + 5 > end) continue;
            const std::size_t loop = static_cast<std::size_t>(((u8(sec, i + 3) & 0x0F) << 8) | u8(sec, i + 4));
            std::size_t d = i + 5;
            while (d + 2 <= std::min(end, i + 5 + loop)) {
                const int tag = u8(sec, d), len = u8(sec, d + 1);
                if (tag == 0x48 && d + 2 + static_cast<std::size_t>(len) <= end) {
                    // Past tag, length and service type come two length-prefixed strings, provider
                    // then name.
                    const std::size_t q = d + 3;
                    const int plen = u8(sec, d + 3);
                    sum.service_provider = sec.substr(q + 1, static_cast<std::size_t>(plen));
                    const std::size_t n = q + 1 + static_cast<std::size_t>(plen);
                    sum.service_name = sec.substr(n + 1, static_cast<std::size_t>(u8(sec, n)));
                }
                d += 2 + static_cast<std::size_t>(len);
            }
        }
    }
    sum.ok = have_pmt;
    return sum;
}

}  // namespace qvtest
