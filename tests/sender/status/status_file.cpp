// The sender status file and its two status lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <vector>

#include "common/files/file_names.h"
#include "common/json/json.h"
#include "platform/fault.h"
#include "platform/files/files.h"
#include "sender/sound/sound_status.h"
#include "sender/status/status_file.h"
#include "sender/status/status_texts.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvsend;

// Fixed clocks, instance and session, so that a whole file can be compared byte for byte. Tests
// that need a moving clock or no session replace single members of their copy.
StatusSources test_sources() {
    StatusSources s;
    s.tick_ms = [] { return std::uint64_t{123456}; };
    s.utc_ms_1601 = [] { return std::uint64_t{13400000000000}; };
    s.roles_missing = [] { return std::string("[]"); };
    s.desktop_mode_fields = [](bool f) { return desktop_mode_text(f, ""); };
    s.inst = "abcdef12";
    s.session_id = 1;
    return s;
}

// Each row starts from empty answers and changes only what its lambda sets. At time 100 a reply
// from 99 is fresh, while those from 93 and 90 are stale, and a stale one gives "unreachable"
// whatever it said. Unless Studio clearly said "no", the text tells the user to treat themselves
// as live.
TEST(StatusTexts, Table) {
    struct Row {
        const char* what;
        std::function<void(RxAnswers&)> set;
        bool sending, reconnecting;
        double now;
        std::string line1, state1, line2, state2;
    };
    const std::vector<Row> rows = {
        {"no answer yet", [](RxAnswers&) {}, false, false, 100, "Nothing is leaving this PC", "grey",
         "Can't reach Studio yet. Treat yourself as live.", "unreachable"},
        {"seven seconds after live", [](RxAnswers& r) { r.last_reply_time = 93; r.live = "yes"; r.feed = "receiving"; },
         true, false, 100, "Sending privately, Studio isn't getting it yet", "blue",
         "Can't reach Studio. Was LIVE 7 s ago. Treat yourself as live.", "unreachable"},
        {"stale not live", [](RxAnswers& r) { r.last_reply_time = 90; r.live = "no"; }, true, false, 100,
         "Sending privately, Studio isn't getting it yet", "blue", "Can't reach Studio. Was not live 10 s ago.",
         "unreachable"},
        {"stale unknown", [](RxAnswers& r) { r.last_reply_time = 90; }, true, false, 100,
         "Sending privately, Studio isn't getting it yet", "blue", "Can't reach Studio. Treat yourself as live.",
         "unreachable"},
        {"live on a service", [](RxAnswers& r) {
             // The live time runs on from when it was reported: 3724.5 s at time 99 is 3725.5 s at
             // time 100, shown as 1:02:05.
             r.last_reply_time = 99; r.live = "yes"; r.service = "YouTube"; r.live_time = 99; r.live_s = 3724.5;
             r.feed = "receiving"; }, true, false, 100, "Private feed to Studio", "blue", "LIVE on YouTube  1:02:05", "live"},
        {"live on 2 of 3", [](RxAnswers& r) {
             // The totals include the main service: one of two extras live plus the main one makes
             // 2 of 3.
             r.last_reply_time = 99; r.live = "yes"; r.service = "YouTube"; r.live_time = 99; r.live_s = 3724.5;
             r.extras = 2; r.extras_live = 1; }, true, false, 100, "Sending privately, Studio isn't getting it yet",
         "blue", "LIVE on 2 of 3  1:02:05", "live"},
        {"live everywhere", [](RxAnswers& r) {
             // With both extras live the text shows "+2" in place of a share. 61 s plus the one
             // second since is 1:02, and the hours are left out below one hour.
             r.last_reply_time = 99; r.live = "yes"; r.live_time = 99; r.live_s = 61; r.extras = 2; r.extras_live = 2; },
         true, false, 100, "Sending privately, Studio isn't getting it yet", "blue",
         "LIVE (viewers can see you) +2  1:02", "live"},
        {"not live recording", [](RxAnswers& r) { r.last_reply_time = 99; r.live = "no"; r.recording = true; },
         true, true, 100, "Reconnecting to Studio\u2026 (viewers see Be Right Back)", "grey",
         "Not live \u00b7 recording", "notlive"},
        {"other gaming PC", [](RxAnswers& r) { r.last_reply_time = 99; r.feed = "inactive"; r.live_why = "OBS is closed"; },
         true, true, 100, "Another Gaming PC is active on Studio (switch in its panel)", "grey",
         "Can't tell if you're live: OBS is closed. Treat yourself as live.", "unknown"},
        {"huge live time", [](RxAnswers& r) { r.last_reply_time = 99; r.live = "yes"; r.live_time = 99; r.live_s = 1e300; },
         false, false, 100, "Nothing is leaving this PC", "grey", "LIVE (viewers can see you)  9999:00:00", "live"},
        {"infinite live time", [](RxAnswers& r) {
             // Infinity has to be capped before it is turned into a whole number, because
             // converting a double that does not fit is undefined in C++. The cap shows as
             // 9999:00:00.
             r.last_reply_time = 99; r.live = "yes"; r.live_time = 99; r.live_s = INFINITY; },
         false, false, 100, "Nothing is leaving this PC", "grey", "LIVE (viewers can see you)  9999:00:00", "live"},
        {"unknown default", [](RxAnswers& r) { r.last_reply_time = 99; }, true, false, 100,
         "Sending privately, Studio isn't getting it yet", "blue",
         "Can't tell if you're live: Quorvane can't see OBS there. Treat yourself as live.", "unknown"},
    };
    for (const Row& r : rows) {
        RxAnswers rx;
        r.set(rx);
        const StatusTexts t = compute_status_texts(rx, r.sending, r.reconnecting, "Studio", r.now);
        EXPECT_EQ(t.line1, r.line1) << r.what;
        EXPECT_EQ(t.state1, r.state1) << r.what;
        EXPECT_EQ(t.line2, r.line2) << r.what;
        EXPECT_EQ(t.state2, r.state2) << r.what;
    }
    // A long name: the unreachable text stays within 200 bytes and whole characters.
    RxAnswers rx;
    // The name alone is 304 bytes, so the line has to be cut to 199 bytes, which leaves one for a
    // terminator in 200.
    const StatusTexts t = compute_status_texts(rx, false, false, std::string(300, 'x') + "\u00e9\u00e9", 5);
    EXPECT_LE(t.line2.size(), 199u);
    // The accented letter takes two bytes, so a limit of 2 would split it; the cut goes back to
    // the end of the "a".
    EXPECT_EQ(cut_utf8("a\u00e9", 2), "a");
}

// Pins the whole file of a sender that has had no answer, including the order of the fields. Any
// field added, moved or formatted differently fails here. The lk and sess fields at the end go
// with the held lease and the session number; without both, the file ends after retry.
TEST(StatusFile, FreshStartGolden) {
    qvtest::TempDir dir("qv-status");
    SenderState st;
    st.lease_held = true;
    update_status_texts(st, 10.0);
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 10.0, test_sources()));
    EXPECT_EQ(qvtest::get(w.path()),
              "{\"_status_ro\":\"0\",\"updated_ms\":123456,\"updated_utc_ms\":13400000000000,\"sending\":0,"
              "\"line1\":\"THIS PC \u2192 Nothing is leaving this PC\",\"state1\":\"grey\","
              "\"line2\":\"LIVE PC \u2192 Can't reach Streaming PC yet. Treat yourself as live.\","
              "\"state2\":\"unreachable\",\"fps\":0,\"game_db\":-120.0,\"gain_db\":0.0,\"auto_level\":1,"
              "\"game_exe\":\"\",\"sound_ok\":1,\"brb\":0,\"hold\":0,\"camera_sending\":0,\"mic_sending\":0,"
              "\"dest_err\":\"\",\"plats\":[],\"roles_missing\":[],\"exclude_state\":0,\"exclude_pid\":0,"
              "\"exclude_session\":\"\",\"exclude_ack_gen\":0,\"exclude_music\":0,\"music_ack_gen\":0,"
              "\"desktop_mode\":\"exclude-music\",\"desktop_mixer\":\"\",\"stop_requested\":0,"
              "\"brb_link\":{\"connected\":false,\"last\":null},\"stall_n\":0,\"stall_max_ms\":0,\"test_running\":0,"
              "\"inst\":\"abcdef12\",\"seq\":1,\"retry\":0,\"lk\":1,\"sess\":1}\n");
}

TEST(StatusFile, FreshAnswersCastAndLevels) {
    qvtest::TempDir dir("qv-status");
    SenderState st;
    {
        // The braces end the lock before write is called.
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = true;
        // One second old at time 10, so the answers count as fresh and the link reads as
        // connected.
        st.rx.last_reply_time = 9.0;
        st.rx.ctl_link = 4;
        // plats, brb and levels are JSON already and go into the file unescaped. The levels and
        // the cast statistics bring their own leading comma, while dest_err and game_exe are plain
        // text and get escaped.
        st.rx.plats = "[\"yt\"]";
        st.rx.brb = "{\"on\":1}";
        st.rx.levels = ",\"rx_levels\":{\"a\":1}";
        st.rx.dest_err = "bad \"key\"";
        st.rx.fast_until = 12.0;
        // The quote is escaped and the control character 0x01 is dropped, which leaves Ga\"me.exe
        // in the file.
        st.game_exe = "Ga\"me\x01.exe";
        st.cast_layout.layout = 3;
        add_layout_entry(st.cast_layout, 0, 48000, 2, 0);
        st.stats_fragment = ",\"dc_play_min\":1";
        st.camera_off_reason = 9;
    }
    // Levels are written with one decimal, so -20.04 becomes -20.0.
    st.mic_db = -20.04;
    auto src = test_sources();
    src.session_id = -1;
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 10.0, src));
    const std::string text = qvtest::get(w.path());
    EXPECT_EQ(text.rfind("{\"_status_ro\":\"3,0,0,48000,2\",", 0), 0u) << text;
    // Several parts span neighbouring fields, so they check the order and the commas between
    // pasted pieces as well as the values.
    for (const char* part : {"\"game_exe\":\"Ga\\\"me.exe\"", "\"dest_err\":\"bad \\\"key\\\"\"", "\"plats\":[\"yt\"]",
                             "\"camera_note\":\"not_yet\"", "\"ctl_link\":4,\"link_note\":\"",
                             "\"mic_db\":-20.0,\"voice_dup\":0,", "\"brb_link\":{\"connected\":true,\"last\":{\"on\":1}}",
                             ",\"rx_levels\":{\"a\":1},\"stall_n\":0", "\"test_running\":1,\"dc_play_min\":1,\"inst\":",
                             "\"retry\":0}\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // Retrying: the layout reads "0".
    st.retry = true;
    ASSERT_TRUE(w.write(st, 0, 10.0, src));
    EXPECT_EQ(qvtest::get(w.path()).rfind("{\"_status_ro\":\"0\",", 0), 0u);
    EXPECT_NE(qvtest::get(w.path()).find(",\"seq\":2,\"retry\":1}\n"), std::string::npos);
}

// Answers that are too big are dropped whole: brb becomes null, plats an empty list, and the
// levels disappear. Cutting them instead would leave JSON that no longer parses.
TEST(StatusFile, HugeAnswersKeepTheFileWholeAndSmall) {
    qvtest::TempDir dir("qv-status");
    SenderState st;
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.rx.last_reply_time = 9.0;
        st.rx.brb = "{\"x\":\"" + std::string(128 * 1024, 'b') + "\"}";
        st.rx.levels = ",\"rx_levels\":{\"x\":\"" + std::string(1024, 'l') + "\"}";
        st.rx.plats = "[\"" + std::string(2500, 'p') + "\"]";
        st.rx.live_why = std::string(511, 'w');
        st.rx.dest_err = std::string(511, 'd');
    }
    st.lease_held = true;
    update_status_texts(st, 10.0);
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 10.0, test_sources()));
    const std::string text = qvtest::get(w.path());
    EXPECT_LE(text.size(), status_file_max);
    EXPECT_NE(text.find("\"last\":null}"), std::string::npos);
    EXPECT_EQ(text.find("rx_levels"), std::string::npos);
    EXPECT_NE(text.find("\"plats\":[]"), std::string::npos);
    // The closing fields must survive whatever was dropped before them, since they carry the
    // instance, the sequence number and the retry mark.
    EXPECT_NE(text.find(",\"inst\":\"abcdef12\",\"seq\":1,\"retry\":0,\"lk\":1,\"sess\":1}\n"), std::string::npos);
}

TEST(StatusFile, AnswersFullOfQuotesStayWithinTheLimit) {
    // Every text at its longest and made of bytes that escape to two.
    qvtest::TempDir dir("qv-status");
    SenderState st;
    {
        std::lock_guard<std::mutex> lock(st.status_mu);
        st.sending = true;
        // Each quote or backslash takes two bytes once escaped, so these 511 grow to 1022. A limit
        // checked on the raw length would be too small by half.
        st.rx_name = std::string(511, '"');
        st.rx.last_reply_time = 9.0;
        st.rx.live = "yes";
        st.rx.service = std::string(511, '\\');
        st.rx.dest_err = std::string(200, '"');
        st.rx.test_why = std::string(220, '\\');
        st.rx.test_why_time = 9.0;
        st.rx.brb = "{\"t\":\"" + std::string(1000, 'b') + "\"}";
        st.rx.levels = ",\"rx_levels\":{\"x\":\"" + std::string(900, 'l') + "\"}";
        st.rx.plats = "[\"" + std::string(500, 'p') + "\"]";
        st.game_exe = std::string(260, '"');
        st.stats_fragment = ",\"dc_play\":\"" + std::string(300, 's') + "\"";
    }
    st.lease_held = true;
    update_status_texts(st, 10.0);
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 10.0, test_sources()));
    const std::string text = qvtest::get(w.path());
    EXPECT_LE(text.size(), status_file_max);
    // Parsing the whole text catches what the size check cannot, such as a cut between a backslash
    // and the quote it escapes, which would leave the string open.
    EXPECT_TRUE(qv::json_parse_or_null(text).is_object()) << text;
    EXPECT_NE(text.find(",\"inst\":\"abcdef12\",\"seq\":1,\"retry\":0,\"lk\":1,\"sess\":1}\n"), std::string::npos);
}

// The counts passed in are running totals per track, and the tally remembers the last ones. Only
// growth is reported, so a repeated total gives an empty text, and Chat going from 1 to 4 reads as
// +3.
TEST(UnderrunTally, NamesTheTracksThatRanDryAndPublishesTheTotal) {
    SenderState st;
    UnderrunTally tally;
    EXPECT_EQ(tally.second({{"main", 0}, {"Chat", 0}}, st), "");
    EXPECT_EQ(tally.second({{"main", 2}, {"Chat", 1}}, st),
              "        underruns: main +2, Chat +1 (a sound capture ran dry; silence filled in)\n");
    EXPECT_EQ(tally.second({{"main", 2}, {"Chat", 1}}, st), "");
    EXPECT_EQ(tally.second({{"main", 2}, {"Chat", 4}}, st),
              "        underruns: Chat +3 (a sound capture ran dry; silence filled in)\n");
    // The published figure is the sum over the tracks, 2 + 4 = 6, not the growth of the last
    // second.
    EXPECT_EQ(st.sound_underruns.load(), 6);
    qvtest::TempDir dir("qv-status");
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 10.0, test_sources()));
    // The field stands in the file only once there is something to tell; the file of a fresh start
    // goes straight from stall_max_ms to test_running.
    EXPECT_NE(qvtest::get(w.path()).find(",\"stall_max_ms\":0,\"sound_underruns\":6,"), std::string::npos);
}

// These are running totals too, counted in samples at 48 per millisecond: 24000 is 500 ms.
TEST(DroppedSoundTally, NamesTheTracksWhoseSoundTheLoopLeftTooLong) {
    DroppedSoundTally tally;
    EXPECT_EQ(tally.second({{"main", 0}, {"Chat", 0}}), "");
    EXPECT_EQ(tally.second({{"main", 24000}, {"Chat", 0}}),
              "        sound dropped: main 500 ms (the sending loop fell more than a second behind)\n");
    EXPECT_EQ(tally.second({{"main", 24000}, {"Chat", 0}}), "");
    // One more sample for main is about 0.02 ms, but it is shown as 1 ms, so a small loss never
    // reads as none.
    EXPECT_EQ(tally.second({{"main", 24001}, {"Chat", 48000}}),
              "        sound dropped: main 1 ms, Chat 1000 ms (the sending loop fell more than a second behind)\n");
}

// The first of a track's three times, in seconds, decides whether it is named: 0.025 is, 0.0249 is
// not. The other two are details in the brackets, with one decimal, so 0.00049 s reads as 0.5 ms.
// With no track named the line is empty.
TEST(LateCaptureLine, NamesOnlyTheTracksWhoseCaptureCameCloseToRunningDry) {
    EXPECT_EQ(late_capture_line({{"main", {0.010, 0.001, 0.0001}}}), "");
    EXPECT_EQ(late_capture_line({{"main", {0.0249, 0.0, 0.0}}, {"Chat", {0.0642, 0.00049, 0.012}}}),
              "        capture late: Chat 64 ms (taking it 0.5 ms, handing it over 12.0 ms)\n");
    EXPECT_EQ(late_capture_line({{"main", {0.025, 0.0, 0.0}}, {"Chat", {0.031, 0.0, 0.0}}}),
              "        capture late: main 25 ms (taking it 0.0 ms, handing it over 0.0 ms), "
              "Chat 31 ms (taking it 0.0 ms, handing it over 0.0 ms)\n");
}

// Takes the numbers out of the fields that change all the time, so that two texts can be compared
// for a real change. Only the characters of a number go: "-1.5e" leaves the "e", a quoted value
// stays, and so does a field like x that is not on the list.
TEST(StatusFile, StripVolatileValues) {
    EXPECT_EQ(strip_volatile_values("{\"updated_ms\":123,\"fps\":-1.5e,\"seq\":9,\"x\":5,\"gain_db\":\"a\"}"),
              "{\"updated_ms\":,\"fps\":e,\"seq\":,\"x\":5,\"gain_db\":\"a\"}");
    const auto a = unique_tmp_name("/d/sender-status.json", 77).string();
    // The same path and the same number 77 must still give a new name on each call, so two
    // temporary files cannot collide.
    const auto b = unique_tmp_name("/d/sender-status.json", 77).string();
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(/d/sender-status\.json\.77\.[0-9]+\.tmp)"))) << a;
    EXPECT_NE(a, b);
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one.
std::int64_t mtime(const std::filesystem::path& p) {
    qvplat::FileInfo info;
    EXPECT_EQ(qvplat::get_attributes(p, info), qvplat::Err::ok);
    return static_cast<std::int64_t>(info.write_time);
}

// In mode 1 a write whose text differs only in volatile values leaves the content alone and just
// moves the file's write time on. A reader can then still tell that the sender is running.
TEST(StatusFile, TouchWhenOnlyVolatileValuesMoved) {
    qvtest::TempDir dir("qv-status");
    SenderState st;
    update_status_texts(st, 1.0);
    std::uint64_t tick = 1000;
    auto src = test_sources();
    src.tick_ms = [&] { return tick; };
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 1, 1.0, src));  // nothing written yet: a write
    const std::string first = qvtest::get(w.path());
    auto t0 = mtime(w.path());
    for (int i = 0; i < 2; ++i) {
        tick += 500;
        st.game_db = -30.0f - static_cast<float>(i);
        ASSERT_TRUE(w.write(st, 1, 1.0, src));
        EXPECT_EQ(qvtest::get(w.path()), first);  // only touched
        const auto t1 = mtime(w.path());
        // There is no wait between the passes, so each touch has to move the time strictly forward
        // even when they follow each other closely.
        EXPECT_GT(t1, t0);
        t0 = t1;
    }
    EXPECT_EQ(w.writes(), 1u);
    // The two touches used up no sequence number, so this second real write carries seq 2.
    st.brb = true;  // a real change: written, seq 2
    ASSERT_TRUE(w.write(st, 1, 1.0, src));
    EXPECT_NE(qvtest::get(w.path()).find("\"brb\":1,"), std::string::npos);
    EXPECT_NE(qvtest::get(w.path()).find("\"seq\":2,"), std::string::npos);
    // Mode 0 always writes.
    ASSERT_TRUE(w.write(st, 0, 1.0, src));
    // The first write, the one for brb and the one in mode 0 make three; touches are not counted.
    EXPECT_EQ(w.writes(), 3u);
}

TEST(StatusFile, ReplacedFileIsNotTouched) {
    qvtest::TempDir dir("qv-status");
    SenderState st;
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 1.0, test_sources()));
    // The file is removed first, so the path then names a different file and not the writer's own
    // with new content.
    std::filesystem::remove(w.path());
    qvtest::put(w.path(), "{\"other\":1}\n");
    // Nothing in the state changed, so this would be a touch. It returns false instead, and the
    // other file keeps its content.
    EXPECT_FALSE(w.write(st, 1, 1.0, test_sources()));
    EXPECT_EQ(qvtest::get(w.path()), "{\"other\":1}\n");
    st.hold = true;  // the next change writes a new file
    ASSERT_TRUE(w.write(st, 1, 1.0, test_sources()));
    EXPECT_NE(qvtest::get(w.path()).find("\"hold\":1"), std::string::npos);
}

TEST(StatusFile, FailedWriteWhileRetryingStillTouches) {
    qvtest::TempDir dir("qv-status");
    SenderState st;
    st.retry = true;
    StatusFileWriter w(dir.path);
    ASSERT_TRUE(w.write(st, 0, 1.0, test_sources()));
    const auto t0 = mtime(w.path());
    // Makes the final rename fail for this path until it is cleared; the second attempt below
    // meets it as well. The checks from here on are EXPECTs, which do not leave the test, so
    // clear_all is reached even when one fails.
    qvplat::fault::set("files.move.denied:" + w.path().string());
    st.brb = true;
    EXPECT_TRUE(w.write(st, 1, 1.0, test_sources()));  // the rename failed; the old file is touched
    EXPECT_GT(mtime(w.path()), t0);
    // The file still holds the old text, without brb, although write returned true: while
    // retrying, a moved write time is enough for success.
    EXPECT_EQ(qvtest::get(w.path()).find("\"brb\":1"), std::string::npos);
    EXPECT_EQ(qvtest::folder_names(dir.path), std::vector<std::string>{"sender-status.json"});  // no tmp left
    st.retry = false;
    EXPECT_FALSE(w.write(st, 1, 1.0, test_sources()));  // without the retry mark: nothing
    qvplat::fault::clear_all();
}

}  // namespace
