// The receiver's cue scanner, on markers the sender's own builders place in
// access units and AAC frames, and on hand-written bytes.
#include "peer/media/cue_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/media/cue_markers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Cues = std::vector<std::uint32_t>;

// Two hex digits make one byte. An odd digit at the end is ignored, so a mistyped vector silently
// loses its last half byte.
Bytes from_hex(const std::string& h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The writer's insertion: the marker goes where the sender's search says.
Bytes with_video_marker(Bytes au, bool hevc, std::uint32_t cue) {
    std::uint8_t m[qvsend::cue_sei_room];
    // The marker's length varies with the cue, because emulation prevention bytes may be added, so
    // only the n bytes written are inserted, not the whole buffer.
    const std::size_t n = qvsend::build_cue_sei(m, hevc, cue);
    const std::size_t at = qvsend::find_cue_insert_point(au.data(), au.size(), hevc);
    EXPECT_LT(at, au.size());
    au.insert(au.begin() + static_cast<std::ptrdiff_t>(at), m, m + n);
    return au;
}

Bytes with_aac_marker(Bytes frame, std::uint32_t cue) {
    const std::size_t size = frame.size();
    // The builder works in place: the room is added at the end first, and the old size tells it
    // where the frame stops. Its result must equal the grown size, or stray zero bytes would
    // remain at the end.
    frame.resize(size + qvsend::aac_cue_size);
    EXPECT_EQ(qvsend::add_aac_cue(frame.data(), size, cue), frame.size());
    return frame;
}

// An ADTS frame without CRC around a payload.
Bytes adts(const Bytes& payload) {
    // The length includes the 7 header bytes and is spread over three of them: the top two bits,
    // the middle eight, the low three. A payload of 5 gives 12, so the bytes become 0x80, 0x01 and
    // 0x9F.
    const std::size_t len = payload.size() + 7;
    Bytes f = {0xFF, 0xF1, 0x50, static_cast<std::uint8_t>(0x80 | (len >> 11)), static_cast<std::uint8_t>(len >> 3),
               static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// AUD, SPS, PPS, an encoder's own SEI (another UUID), IDR slice.
const Bytes h264_au = from_hex(std::string("00000001" "09f0") + "00000001" "6742c01e8c8d40" + "00000001" "68ce3c80" +
                               "000001" "0605" "14" "dc45e9bde6d948b7962cd820d923eeef" "78323634" "80" +
                               "00000001" "6588840021ff");
// VPS, SPS, PPS, IDR_W_RADL (type 19).
const Bytes hevc_au = from_hex("0000000140010c01ffff000000014201010160000000014401c1720000000126"
                               "01af1d80");

TEST(CueScan, FindsTheMarkersTheSenderBuilds) {
    // The values put zero runs in awkward places. 0x300 contains the bytes 00 00 03, which look
    // like an escape themselves; 0xFFFF0000 is followed by its complement 0x0000FFFF, so four zero
    // bytes run across the border between the two. Each must come back unchanged after escaping.
    for (const std::uint32_t cue : {1u, 3u, 0x300u, 0x12345678u, 0xFFFF0000u, 0xFFFFFFFEu}) {
        // The unit already holds an SEI of the same payload type with another UUID, which must not
        // be taken for a marker.
        EXPECT_EQ(qvpeer::scan_video_cues(h264_au.data(), h264_au.size(), false), Cues{}) << cue;
        const Bytes v = with_video_marker(h264_au, false, cue);
        EXPECT_EQ(qvpeer::scan_video_cues(v.data(), v.size(), false), Cues{cue}) << cue;
        const Bytes h = with_video_marker(hevc_au, true, cue);
        EXPECT_EQ(qvpeer::scan_video_cues(h.data(), h.size(), true), Cues{cue}) << cue;
        // the codec must be known: an HEVC marker is not an H.264 SEI
        EXPECT_EQ(qvpeer::scan_video_cues(h.data(), h.size(), false), Cues{}) << cue;

        const Bytes raw = with_aac_marker(from_hex("21100508a0"), cue);
        EXPECT_EQ(qvpeer::scan_aac_cues(raw.data(), raw.size()), Cues{cue}) << cue;
        const Bytes framed = with_aac_marker(adts(from_hex("21100508a0")), cue);
        EXPECT_EQ(qvpeer::scan_aac_cues(framed.data(), framed.size()), Cues{cue}) << cue;
        // the demuxer may hand over several ADTS frames at once
        Bytes two = adts(from_hex("2110"));
        // The first frame has no marker, so the scanner has to step over its 9 bytes by the length
        // in its header to reach the second.
        two.insert(two.end(), framed.begin(), framed.end());
        EXPECT_EQ(qvpeer::scan_aac_cues(two.data(), two.size()), Cues{cue}) << cue;
    }
}

TEST(CueScan, HandWrittenVectors) {
    const std::string tag = "51756f7276616e652d53796e63437565";   // "Quorvane-SyncCue"
    struct Row {
        const char* what;
        std::string bytes;
        bool hevc;
        Cues want;
    };
    // A marker's payload is 24 bytes (0x18): the 16-byte tag, the cue and its bitwise complement,
    // as in 0000002a and ffffffd5. Size 0x17 is therefore one byte short, while 0x19 only adds a
    // byte to ignore. In the first row 00 00 03 00 01 must lose its 03 before the cue reads as 1.
    // Type bytes ff 06 add up to 261, so the message is not type 5 although the rest fits.
    const std::vector<Row> rows = {
        {"h264 cue 1 with its emulation prevention byte",
         "00000106051851756f7276616e652d53796e634375650000030001fffffffe80", false, {1}},
        {"hevc prefix sei, cue 7", "000001" "4e01" "0518" + tag + "00000007fffffff8" "80", true, {7}},
        {"hevc suffix sei, cue 7", "000001" "5001" "0518" + tag + "00000007fffffff8" "80", true, {7}},
        {"another message first, then ours in the same unit",
         "000001" "06" "0502aabb" "0518" + tag + "0000002affffffd5" "80", false, {42}},
        {"longer payload with our tag counts",
         "000001" "06" "0519" + tag + "0000002affffffd5ee" "80", false, {42}},
        {"two markers in one access unit",
         "000001" "06" "0518" + tag + "00000005fffffffa" "80" "000001" "06" "0518" + tag + "00000006fffffff9" "80",
         false, {5, 6}},
        {"payload type above 255", "000001" "06" "ff06" "18" + tag + "0000002affffffd5" "80", false, {}},
        {"wrong complement", "000001" "06" "0518" + tag + "0000002affffffd4" "80", false, {}},
        {"cue 0", "000001" "06" "0518" + tag + "00000300ffffffff" "80", false, {}},
        {"payload size 23", "000001" "06" "0517" + tag + "0000002affffff" "80", false, {}},
        {"other tag", "000001" "06" "0518" "dc45e9bde6d948b7962cd820d923eeef" "0000002affffffd5" "80", false, {}},
        {"size beyond the unit", "000001" "06" "0540" + tag + "0000002affffffd5" "80", false, {}},
        {"not an sei (slice)", "000001" "65" "0518" + tag + "0000002affffffd5" "80", false, {}},
        {"truncated after the start code", "00000106", false, {}},
        {"no start code", "0605" "18" + tag + "0000002affffffd5", false, {}},
    };
    for (const Row& r : rows) {
        const Bytes b = from_hex(r.bytes);
        EXPECT_EQ(qvpeer::scan_video_cues(b.data(), b.size(), r.hevc), r.want) << r.what;
    }

    // The hevc member is unused here. The first byte holds three bits of element type, four of
    // instance tag and one alignment flag: 0x80 and 0x86 differ only in the tag and both count,
    // while 0x81 sets the flag and does not. The count 0x0c covers a 4-byte tag, the cue and its
    // complement. With a CRC the ADTS header is 9 bytes, so that row's length is 9 + 14 = 23. The
    // row with a length beyond the packet claims 31 bytes but has 21.
    const std::vector<Row> sound = {
        {"raw frame, cue 1", "800c5156513100000001fffffffe" "2110", false, {1}},
        {"adts with crc", "fff05080" "02" "ff" "fc" "abcd" "800c5156513100000001fffffffe", false, {1}},
        {"instance tag 3", "860c5156513100000001fffffffe", false, {1}},
        {"byte-aligned element is not ours", "810c5156513100000001fffffffe", false, {}},
        {"other tag", "800c5156513200000001fffffffe", false, {}},
        {"bad complement", "800c5156513100000001ffffffff", false, {}},
        {"a marker cut short", "800c515651310000000100", false, {}},
        {"adts length beyond the packet", "fff1508003ffff" "800c5156513100000001fffffffe", false, {}},
        {"marker not at the start of the block", "2110800c5156513100000001fffffffe", false, {}},
    };
    for (const Row& r : sound) {
        const Bytes b = from_hex(r.bytes);
        EXPECT_EQ(qvpeer::scan_aac_cues(b.data(), b.size()), r.want) << r.what;
    }
}

}  // namespace
