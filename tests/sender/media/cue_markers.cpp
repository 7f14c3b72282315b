// Sync-cue markers: byte vectors of the SEI and the AAC element, where they
// go, and the history that says which time stamps carry a cue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes/hex.h"
#include "sender/media/cue_markers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* p, std::size_t n) { return qv::hex_lower(p, n); }

Bytes from_hex(const std::string& h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(CueMarkers, SeiVectors) {
    struct Row {
        bool hevc;
        std::uint32_t cue;
        std::string want;
    };
    const std::vector<Row> rows = {
        {false, 1, "0000000106051851756f7276616e652d53796e634375650000030001fffffffe80"},
        {true, 1, "000000014e01051851756f7276616e652d53796e634375650000030001fffffffe80"},
        {false, 0x12345678, "0000000106051851756f7276616e652d53796e6343756512345678edcba98780"},
        {false, 0xFFFF0000, "0000000106051851756f7276616e652d53796e63437565ffff0000030000ffff80"},
    };
    for (const Row& r : rows) {
        std::uint8_t buf[qvsend::cue_sei_room] = {};
        const std::size_t n = qvsend::build_cue_sei(buf, r.hevc, r.cue);
        EXPECT_EQ(hex(buf, n), r.want) << r.cue;
    }
}

// A reader as the receiver has it: emulation prevention removed, the number
// and its complement checked.
TEST(CueMarkers, ReaderRecoversTheNumberForEveryByteShape) {
    for (std::uint32_t cue : {1u, 2u, 3u, 0x100u, 0x30000u, 0x00000300u, 0xFFFFFFFEu, 0x80000000u}) {
        std::uint8_t buf[qvsend::cue_sei_room] = {};
        const std::size_t n = qvsend::build_cue_sei(buf, false, cue);
        Bytes rbsp;
        int zeros = 0;
        for (std::size_t i = 5; i < n; ++i) {
            if (zeros >= 2 && buf[i] == 3) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(buf[i]);
            zeros = buf[i] == 0 ? zeros + 1 : 0;
        }
        ASSERT_EQ(rbsp.size(), 27u);
        const auto be = [&](std::size_t o) {
            return (std::uint32_t{rbsp[o]} << 24) | (std::uint32_t{rbsp[o + 1]} << 16) | (std::uint32_t{rbsp[o + 2]} << 8) |
                   rbsp[o + 3];
        };
        EXPECT_EQ(be(18), cue);
        EXPECT_EQ(be(18) + be(22), 0xFFFFFFFFu);
    }
}

TEST(CueMarkers, InsertPoint) {
    struct Row {
        const char* what;
        std::string au;
        bool hevc;
        std::size_t want;  // SIZE_MAX: the whole size
    };
    const std::vector<Row> rows = {
        // AUD, SPS, PPS, SEI with 3-byte codes, then the IDR with a 4-byte code.
        {"h264 idr", "000001091000000167640000000168ee000001060500000000016588", false, 22},
        {"h264 idr 3-byte", "00000109100000016764000001658800", false, 10},
        {"h264 p slice", "0000000141aa", false, 0},
        {"h264 params only", "00000001674200000001680000000106", false, SIZE_MAX},
        {"hevc vps sps pps idr", "0000000140010000000142010000000144010000000126010a", true, 18},
        {"hevc sei only", "000000014e0105", true, SIZE_MAX},
        {"no start code", "aabbcc", false, SIZE_MAX},
    };
    for (const Row& r : rows) {
        const Bytes au = from_hex(r.au);
        const std::size_t want = r.want == SIZE_MAX ? au.size() : r.want;
        EXPECT_EQ(qvsend::find_cue_insert_point(au.data(), au.size(), r.hevc), want) << r.what;
    }
}

TEST(CueMarkers, AacElement) {
    // Raw frame: the marker goes first.
    Bytes raw = {0x21, 0x10, 0x05};
    raw.resize(raw.size() + 14);
    ASSERT_EQ(qvsend::add_aac_cue(raw.data(), 3, 1), 17u);
    EXPECT_EQ(hex(raw.data(), 17), "800c5156513100000001fffffffe211005");
    // 0xFF followed by a byte below 0xF0 is raw as well.
    Bytes ff = {0xFF, 0x10, 0, 0, 0, 0, 0, 0};
    ff.resize(ff.size() + 14);
    EXPECT_EQ(qvsend::add_aac_cue(ff.data(), 8, 7), 22u);
    EXPECT_EQ(ff[0], 0x80);

    // ADTS without CRC, frame length 10: inserted after the header, length 24.
    const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0xAA, 0xBB, 0xCC};
    Bytes a = adts;
    a.resize(a.size() + 14);
    ASSERT_EQ(qvsend::add_aac_cue(a.data(), 10, 0x01020304), 24u);
    EXPECT_EQ(hex(a.data(), 24), "fff15080031ffc800c5156513101020304fefdfcfbaabbcc");

    struct Bad {
        const char* what;
        Bytes pkt;
        std::uint32_t cue;
    };
    const std::vector<Bad> bad = {
        {"cue 0", adts, 0},
        {"crc present", {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0xAA, 0xBB, 0xCC}, 1},
        {"layer not 0", {0xFF, 0xF3, 0x50, 0x80, 0x01, 0x5F, 0xFC, 0xAA, 0xBB, 0xCC}, 1},
        {"length mismatch", {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAA, 0xBB, 0xCC}, 1},
    };
    for (const Bad& b : bad) {
        Bytes p = b.pkt;
        p.resize(p.size() + 14);
        EXPECT_EQ(qvsend::add_aac_cue(p.data(), b.pkt.size(), b.cue), 0u) << b.what;
    }
    EXPECT_EQ(qvsend::add_aac_cue(nullptr, 10, 1), 0u);
    // 8180 + 14 would not fit the 13-bit length.
    Bytes big(8180 + 14, 0);
    big[0] = 0xFF; big[1] = 0xF1; big[3] = 0x80 | ((8180 >> 11) & 3); big[4] = (8180 >> 3) & 0xFF; big[5] = (8180 & 7) << 5;
    EXPECT_EQ(qvsend::add_aac_cue(big.data(), 8180, 1), 0u);
}

TEST(CueMarkers, HistoryRingAndTolerance) {
    qvsend::CueHistory h;
    EXPECT_EQ(h.find(0, 0), 0u);
    h.push(100, 7);
    h.push(200, 0);  // no cue
    h.push(5000, 8);
    EXPECT_EQ(h.find(100, 0), 7u);
    EXPECT_EQ(h.find(200, 0), 0u);
    EXPECT_EQ(h.find(101, 0), 0u);
    EXPECT_EQ(h.find(2148, 2048), 7u);   // asked later by the tolerance
    EXPECT_EQ(h.find(-1948, 2048), 7u);  // asked earlier by the tolerance
    EXPECT_EQ(h.find(2149, 2048), 0u);
    EXPECT_EQ(h.find(4000, 2048), 8u);
    h.push(5100, 9);
    EXPECT_EQ(h.find(5050, 2048), 9u);  // the newest match wins
    qvsend::CueHistory r;
    for (int i = 0; i < 65; ++i) r.push(i, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(r.find(0, 0), 0u);  // overwritten by the 65th push
    EXPECT_EQ(r.find(1, 0), 2u);
    EXPECT_EQ(r.find(64, 0), 65u);
}

}  // namespace
