// Counting programme tables in a TS byte stream, whatever the chunking.
#include "peer/media/table_count.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One 188-byte packet: header, optional adaptation field, then the payload
// (a section after a pointer field when unit_start is set), stuffed with 0xFF.
Bytes ts(int pid, bool unit_start, const Bytes& payload, int adaptation = 0) {
    Bytes p = {0x47, static_cast<std::uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8)), static_cast<std::uint8_t>(pid),
               static_cast<std::uint8_t>(adaptation ? 0x30 : 0x10)};
    if (adaptation) {
        p.push_back(static_cast<std::uint8_t>(adaptation));
        p.insert(p.end(), static_cast<std::size_t>(adaptation), 0xFF);
    }
    if (unit_start) p.push_back(0);   // pointer field
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188, 0xFF);
    return p;
}

// PAT naming programme 1 on PID 0x1000 (CRC not checked by the counter).
const Bytes pat = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0, 0, 0, 0};
const Bytes pmt = {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
const Bytes sdt = {0x42, 0xF0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00};

Bytes stream() {
    Bytes s = {0x00, 0x12, 0x47};   // garbage before the first packet, one of it a false sync byte
    auto add = [&](const Bytes& p) { s.insert(s.end(), p.begin(), p.end()); };
    add(ts(0x100, true, {0x00, 0x00, 0x01, 0xE0}));   // PES: not a table
    add(ts(0x1000, true, pmt));                        // PMT before any PAT: its PID is not known yet
    add(ts(0x11, true, sdt));
    add(ts(0, true, pat));
    add(ts(0x1000, true, pmt));
    add(ts(0x100, true, {0x02, 0xB0}));               // table id 0x02 on a PID the PAT does not name
    add(ts(0x1000, false, pmt));                      // continuation, no section start
    add(ts(0, true, pat, 10));                        // behind an adaptation field
    add(ts(0x1000, true, pmt));
    return s;
}

TEST(TableCount, CountsTablesWhateverTheChunking) {
    const Bytes s = stream();
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{187}, std::size_t{188},
                                    std::size_t{1316}, s.size()}) {
        qvpeer::TableCounter c;
        for (std::size_t i = 0; i < s.size(); i += chunk) c.feed(s.data() + i, std::min(chunk, s.size() - i));
        const auto& t = c.counts();
        // the false sync byte costs one misaligned packet, then sync returns
        EXPECT_EQ(t.pat, 2u) << chunk;
        EXPECT_EQ(t.pmt, 2u) << chunk;
        EXPECT_EQ(t.sdt, 1u) << chunk;
        EXPECT_EQ(t.first_sdt + 1, t.first_pat) << chunk;
        EXPECT_EQ(t.first_pat + 1, t.first_pmt) << chunk;
    }
}

TEST(TableCount, NothingBeforeTheFirstTable) {
    qvpeer::TableCounter c;
    const Bytes p = ts(0x100, true, {0x00, 0x00, 0x01, 0xE0});
    c.feed(p.data(), p.size());
    EXPECT_EQ(c.counts().packets, 1u);
    EXPECT_EQ(c.counts().pat, 0u);
    EXPECT_EQ(c.counts().first_pat, -1);
}

TEST(TableCount, ContinuityGaps) {
    // cc of each packet, and whether it flags a discontinuity.
    auto with_cc = [](int pid, int cc, bool discontinuity = false) {
        Bytes p = ts(pid, false, {1, 2, 3}, discontinuity ? 1 : 0);
        p[3] = static_cast<std::uint8_t>((p[3] & 0xF0) | cc);
        if (discontinuity) p[5] = 0x80;
        return p;
    };
    Bytes s;
    for (const Bytes& p : {with_cc(0x100, 14), with_cc(0x100, 15), with_cc(0x100, 0), with_cc(0x100, 0),
                           with_cc(0x101, 7), with_cc(0x100, 3), with_cc(0x100, 4), with_cc(0x100, 9, true),
                           with_cc(0x101, 8), with_cc(0x1FFF, 2), with_cc(0x1FFF, 9), with_cc(0x101, 12)})
        s.insert(s.end(), p.begin(), p.end());
    qvpeer::TableCounter c;
    c.feed(s.data(), s.size());
    EXPECT_EQ(c.counts().cc_gaps, 2u) << "0 to 3 on 0x100 and 8 to 12 on 0x101";
}

}  // namespace
