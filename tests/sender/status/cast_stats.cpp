// Cast statistics: the ring record bytes, the ring file read back, the
// minute folding and the drop-check log of a whole cast on a test clock.
#include <gtest/gtest.h>

#include <vector>

#include "common/bytes/hex.h"
#include "sender/status/cast_stats.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvsend;

// A record is 128 bytes: the second as 8 little-endian bytes, the text from byte 8, zeros after
// it, and a CRC-32 in the last 4. 1700000000 is 0x6553F100, hence 00f15365 first.
TEST(CastStats, RingRecordBytes) {
    SecondInput in;
    in.fps_sent = 30;
    in.encode_ms = 4.12;
    in.kbps = 6000;
    in.av_offset_ms = -12.5;
    const std::string text = ring_text(in);
    EXPECT_EQ(text, "30,4.12,6000,0,0,0,-12.5");
    const auto r = ring_record(1700000000, text);
    EXPECT_EQ(qv::hex_lower(r.data(), 8), "00f1536500000000");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 8), 24), text);
    // The 24 text bytes end at byte 31, so from 32 up to the CRC at 124 there must be only zeros.
    // Stale bytes here would change the CRC.
    for (std::size_t i = 32; i < 124; ++i) ASSERT_EQ(r[i], 0) << i;
    EXPECT_EQ(qv::hex_lower(r.data() + 124, 4), "0985dc26");  // CRC-32 0x26DC8509, little-endian
    // A text longer than 115 bytes is cut and keeps its NUL.
    const auto cut = ring_record(5, std::string(200, 'x'));
    // The text area runs from byte 8 to byte 123. 115 characters fill it up to byte 122, which
    // leaves byte 123 for the NUL just before the CRC.
    EXPECT_EQ(cut[8 + 114], 'x');
    EXPECT_EQ(cut[8 + 115], 0);
}

// The slot is the second modulo 900, so 1700000000 lands in slot 800 and the next second in slot
// 801. A later write to the same slot replaces the earlier one.
TEST(CastStats, RingFileWrittenReopenedAndChecked) {
    qvtest::TempDir dir("qv-ring");
    {
        qvplat::File ring = open_stats_ring(dir.path);
        ASSERT_TRUE(ring.valid());
        stats_ring_write(ring, "first", 1700000000);
        stats_ring_write(ring, "same second", 1700000000);  // same slot
        stats_ring_write(ring, "next", 1700000001);
        // 905 seconds back is one full turn of 900 plus 5, so the slot is 801 - 5 = 796. The
        // record itself is intact; only its age keeps it out of the rows.
        stats_ring_write(ring, "old", 1700000001 - 905);  // slot 796, too old to read back
    }
    const auto path = dir.path / "sender-stats.ring";
    // The file reaches only as far as the highest slot written: slots 0 to 801 make 802 records.
    EXPECT_EQ(std::filesystem::file_size(path), 802u * 128u);
    auto rows = read_stats_ring(path, 1700000001);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "same second");
    EXPECT_EQ(rows[1].text, "next");
    // A flipped byte fails its CRC; a record cut short by the file's end is none.
    std::string bytes = qvtest::get(path);
    // Byte 9 of slot 800 is the second character of its text. The resize then leaves slot 801 with
    // 100 of its 128 bytes.
    bytes[800 * 128 + 9] ^= 1;
    bytes.resize(801 * 128 + 100);
    qvtest::put(path, bytes);
    EXPECT_TRUE(read_stats_ring(path, 1700000001).empty());
    // From the future (a clock stepped back) is refused too.
    EXPECT_TRUE(read_stats_ring(path, 1699999000).empty());
}

// The input is milliseconds since 1970, and the fraction is dropped, not rounded: 999 ms still
// reads as second 20. The dates cover the leap day of 2000 and the last second of February in
// 2100, which has no leap day. A negative time gives "?".
TEST(CastStats, IsoUtcText) {
    EXPECT_EQ(iso_utc_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso_utc_text(951782400000), "2000-02-29T00:00:00Z");
    EXPECT_EQ(iso_utc_text(1700000000999), "2023-11-14T22:13:20Z");
    EXPECT_EQ(iso_utc_text(4107542399000), "2100-02-28T23:59:59Z");
    EXPECT_EQ(iso_utc_text(-1), "?");
}

// Builds a full minute with just the three values that decide how a fold files its gap; the rest
// stays as minute_stats_init left it.
MinuteStats minute(double gap, int brb, int down) {
    MinuteStats m;
    minute_stats_init(m);
    m.secs = 60;
    m.gap_max_ms = gap;
    m.brb_s = brb;
    m.down_s = down;
    return m;
}

TEST(CastStats, FoldSeparatesRestartsFromPauses) {
    CastStats c;
    cast_stats_init(c, 1);
    cast_stats_fold(c, minute(900, 0, 0));  // the first minute is a start
    EXPECT_EQ(c.restart_gap_ms, 900);
    EXPECT_EQ(c.gap_max_ms, 0);
    EXPECT_EQ(c.pauses, 0);
    // The same 900 ms gap now counts as a pause, because this minute is neither the first nor one
    // with Be-right-back or link-down seconds.
    cast_stats_fold(c, minute(900, 0, 0));
    EXPECT_EQ(c.gap_max_ms, 900);
    EXPECT_EQ(c.pauses, 1);
    cast_stats_fold(c, minute(2000, 3, 0));  // Be-right-back minute
    cast_stats_fold(c, minute(3000, 0, 2));  // link-down minute
    EXPECT_EQ(c.gap_max_ms, 900);
    // The restart gap is the largest of 900, 2000 and 3000. The two restart minutes leave the
    // worst gap and the pause count alone, yet still count as minutes.
    EXPECT_EQ(c.restart_gap_ms, 3000);
    EXPECT_EQ(c.pauses, 1);
    EXPECT_EQ(c.minutes, 4);
    EXPECT_EQ(c.down_s, 2);
}

// The link was already dead for the peer-idle time-out before the writer saw it:
// those seconds count as down in the second the reconnection started.
TEST(CastStats, SilenceBeforeAReconnectCountsAsDown) {
    MinuteStats m;
    minute_stats_init(m);
    SecondInput in;
    in.fps_sent = 60;
    minute_stats_add(m, in);
    in.reconnecting = 1;
    in.silent_before_s = 5;
    minute_stats_add(m, in);
    in.silent_before_s = 0;
    minute_stats_add(m, in);
    // The first second adds nothing, the second adds itself plus 5 silent ones, the third adds
    // itself: 0 + 6 + 1 = 7.
    EXPECT_EQ(m.down_s, 7);
    CastStats c;
    cast_stats_init(c, 1);
    cast_stats_fold(c, m);
    EXPECT_EQ(c.down_s, 7);
}

// A minute is still when its longest capture gap is at least 1000 ms and sending held up: 58 of 60
// passes, 50 does not unless static_s is above zero. With no target, an fps_min of 1 is enough and
// -1 is not.
TEST(CastStats, StillMinutes) {
    struct Row {
        double cap_gap, fps_min, target;
        int static_s;
        int still;
    };
    const std::vector<Row> rows = {
        {1200, 58, 60, 0, 1}, {1200, 50, 60, 0, 0}, {1200, 50, 60, 1, 1},
        {999, 60, 60, 0, 0},  {1000, 1, 0, 0, 1},   {1000, -1, 0, 0, 0},
    };
    for (const Row& r : rows) {
        MinuteStats m;
        minute_stats_init(m);
        m.cap_gap_max_ms = r.cap_gap;
        m.fps_min = r.fps_min;
        m.fps_target = r.target;
        m.static_s = r.static_s;
        EXPECT_EQ(minute_is_still(m), r.still) << r.cap_gap << " " << r.fps_min;
    }
    // For a single second the limits are 90 percent of the target and fewer than 5 new pictures:
    // 54 of 60 passes and 53 fails, 4 new pictures pass and 5 fail.
    SecondInput s;
    s.capture_running = true;
    s.target_fps = 60;
    s.fps_sent = 54;
    s.captured_new = 4;
    EXPECT_TRUE(still_second(s));
    s.fps_sent = 53;
    EXPECT_FALSE(still_second(s));
    s.fps_sent = 60;
    s.captured_new = 5;
    EXPECT_FALSE(still_second(s));
}

TEST(CastStats, CaptureGapTracker) {
    CaptureGapTracker g;
    g.note(1'000'000'000);
    // The first stamp only sets the starting point. From 1.0 s to 1.25 s is 250 ms, and the 50 ms
    // step after it must not lower the longest gap.
    g.note(1'250'000'000);
    g.note(1'300'000'000);
    EXPECT_DOUBLE_EQ(g.longest_ms, 250.0);
    g.note(0);  // a reset restarts the gap
    EXPECT_EQ(g.last_ns, 1'300'000'000);
}

// The fragment starts with a comma so that it can be pasted behind another JSON field. Gaps are
// rounded to whole milliseconds: 312.4 gives 312 and 1500.6 gives 1501.
TEST(CastStats, FragmentAndLines) {
    CastStats c;
    cast_stats_init(c, 1700000000000);
    c.minutes = 3;
    c.dropped_total = 12;
    c.skipped = 2;
    c.enc_err = 1;
    c.gap_max_ms = 312.4;
    c.down_s = 4;
    c.cap_gap_max_ms = 1500.6;
    c.static_s = 9;
    c.static_min = 1;
    c.pauses = 2;
    c.restart_gap_ms = 800;
    const std::string want =
        ",\"dc_play_min\":3,\"dc_play_drop\":12,\"dc_play_skip\":2,\"dc_play_enc\":1,\"dc_play_gap_ms\":312,"
        "\"dc_play_down_s\":4,\"dc_play_cap_gap_ms\":1501,\"dc_play_static_s\":9,\"dc_play_static_min\":1,"
        "\"dc_play_pauses\":2,\"dc_play_restart_gap_ms\":800";
    EXPECT_EQ(cast_stats_fragment(c, 384), want);
    // The fragment is given whole or not at all, since a cut one would break the JSON around it.
    // The size counts a terminator, so the text needs its own length plus one.
    EXPECT_EQ(cast_stats_fragment(c, want.size()), "");  // no room for the terminator
    EXPECT_EQ(cast_stats_fragment(c, want.size() + 1), want);
    EXPECT_EQ(play_log_line(nullptr, nullptr, 0, 100), "1970-01-01T00:00:00Z ? \n");
    // A log line may be cut, but it keeps its newline so the next line starts cleanly: 39 bytes
    // plus a terminator fill the 40.
    const std::string cut = play_log_line("play", std::string(100, 'x').c_str(), 0, 40);
    EXPECT_EQ(cut.size(), 39u);
    EXPECT_EQ(cut.back(), '\n');
}

TEST(CastStats, OneCastOf150SecondsInTheLog) {
    qvtest::TempDir dir("qv-cast");
    SenderState state;
    std::int64_t now = 1700000000000;
    // The clock lambda reads now by reference, so moving now on is all it takes to pass time for
    // the recorder.
    CastRecorder rec(state, dir.path, [&] { return now; });
    EXPECT_EQ(state.cast_id.load(), 0);
    rec.start(1280, 720, 30);
    EXPECT_EQ(state.cast_id.load(), 1700000000000);   // what the status loop sends as "cast"
    for (int s = 0; s < 150; ++s) {
        now += 1000;
        SecondInput in;
        in.fps_sent = 30;
        in.target_fps = 30;
        in.captured_new = 30;
        in.capture_running = true;
        in.drops = s == 70 ? 2 : 0;
        in.frame_gap_ms = s == 100 ? 400 : 40;
        rec.second(in);
        // The running minute already counts after its first second, so the fragment is current
        // long before a minute is full.
        if (s == 0) {
            std::lock_guard<std::mutex> lock(state.status_mu);
            EXPECT_EQ(state.stats_fragment.rfind(",\"dc_play_min\":1,", 0), 0u) << state.stats_fragment;
        }
    }
    // 150 seconds make two full minutes and one of 30 seconds. With the start and end lines that
    // gives the five lines checked below.
    rec.end();
    const auto lines = [&] {
        std::vector<std::string> out;
        std::string all = qvtest::get(dir.path / "dropcheck-play.log"), line;
        for (char ch : all) {
            if (ch == '\n') { out.push_back(line); line.clear(); } else line += ch;
        }
        return out;
    }();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "2023-11-14T22:13:20Z play cast 1700000000000 start: 1280x720 at 30 fps");
    // The 40 ms gap shows in the minute, but the cast's worst gap stays 0.0: the first minute is a
    // start, and its gap is kept apart as a restart gap.
    EXPECT_EQ(lines[1],
              "2023-11-14T22:14:20Z play min 1 secs 60 fps_min 30 dropped 0 skipped 0 enc_err 0 gap_max_ms 40.0 brb_s 0 "
              "down_s 0 av_ms 0 cap_gap_max_ms 0.0 static_s 0 static 0 | cast 1700000000000: 0 dropped in 1 min, "
              "worst gap 0.0 ms, longest still screen 0.0 ms in 0 still min");
    // Seconds 70 and 100 of the loop both fall in the second minute, so the two drops and the 400
    // ms gap, the cast's one pause, appear there.
    EXPECT_NE(lines[2].find(" play min 2 secs 60 fps_min 30 dropped 2 "), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(" play min 3 secs 30 "), std::string::npos) << lines[3];
    EXPECT_NE(lines[2].find("gap_max_ms 400.0"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[4],
              "2023-11-14T22:15:50Z play cast 1700000000000 end: 2 dropped in 3 min, worst gap 400.0 ms, link down 0 s, "
              "still screen 0 s (longest 0.0 ms, not a drop)");
    std::lock_guard<std::mutex> lock(state.status_mu);
    EXPECT_NE(state.stats_fragment.find("\"dc_play_pauses\":1,"), std::string::npos) << state.stats_fragment;
    EXPECT_EQ(read_stats_ring(dir.path / "sender-stats.ring", now / 1000).size(), 150u);
}

}  // namespace
