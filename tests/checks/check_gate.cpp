/*
 * Pins the text and the decisions that tell a user whether the two checks can run. One test feeds
 * a status document, a sending flag, a track snapshot and the current time through streamtest_card
 * and compares the whole JSON fragment; the other checks the smaller helpers for finding the Music
 * track and wording a refusal. Both build their tracks with snapshot, so no link, clock or running
 * process is needed.
 */
#include "checks/check_gate.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace {

using namespace qvchecks;

// Tracks are numbered from 1 in the order of the roles given, so {0, 4, 3} puts role 4 on track 2.
// The default state, 3, is the one the card accepts as sending; a row below passes 2 to be
// refused.
qvweb::StatusRoRead snapshot(std::vector<int> roles, std::uint64_t taken, int state = 3) {
    qvweb::StatusRoRead s;
    s.state = state;
    s.taken_ms = taken;
    int track = 1;
    for (int role : roles) s.tracks.push_back({track++, role, 48000, 2});
    return s;
}

// The gates apply in order. Without the sending flag, or with no rx_checks member, the card waits
// for the Streaming PC; rx_checks 0 asks for an update; a snapshot in the wrong state or too old
// means not sending. Taken at 9000, it still counts at 11000, 2000 ms later, but not at 11500.
// Only then do the tracks matter, and they hold back the Music check alone: with two Music tracks
// or none, stream_gate stays ready.
TEST(CheckGate, Card) {
    const qvweb::StatusRoRead game_music_chat = snapshot({0, 4, 3}, 9000);
    struct Case {
        const char* status;
        bool sending;
        qvweb::StatusRoRead snap;
        std::uint64_t now;
        const char* want;
    } cases[] = {
        {R"({"sending":1,"rx_checks":1})", false, game_music_chat, 10000,
         R"(,"music_check":"waiting_streaming","music_note":"Connect your Streaming PC to run Music check (Preview).","music_track":-1,"stream_gate":"waiting_streaming","stream_note":"Connect your Streaming PC to run Stream Test.")"},
        {R"({"sending":1})", true, game_music_chat, 10000,
         R"(,"music_check":"waiting_streaming","music_note":"Connect your Streaming PC to run Music check (Preview).","music_track":-1,"stream_gate":"waiting_streaming","stream_note":"Connect your Streaming PC to run Stream Test.")"},
        {R"({"sending":1,"rx_checks":1})", true, game_music_chat, 10000,
         R"(,"music_check":"ready","music_note":"","music_track":2,"stream_gate":"ready","stream_note":"")"},
        {R"({"sending":1,"rx_checks":1})", true, game_music_chat, 11000,
         R"(,"music_check":"ready","music_note":"","music_track":2,"stream_gate":"ready","stream_note":"")"},
        {R"({"sending":1,"rx_checks":1})", true, game_music_chat, 11500,
         R"(,"music_check":"not_sending","music_note":"Start sending from your Gaming PC to run Music check (Preview).","music_track":-1,"stream_gate":"not_sending","stream_note":"Start sending from your Gaming PC to run Stream Test.")"},
        {R"({"sending":1,"rx_checks":1})", true, snapshot({0, 4}, 9000, 2), 10000,
         R"(,"music_check":"not_sending","music_note":"Start sending from your Gaming PC to run Music check (Preview).","music_track":-1,"stream_gate":"not_sending","stream_note":"Start sending from your Gaming PC to run Stream Test.")"},
        {R"({"sending":1,"rx_checks":1})", true, snapshot({4, 0, 4}, 9000), 10000,
         R"(,"music_check":"two_music_tracks","music_note":"Two tracks are marked Music. Keep one Music track to run Music check (Preview).","music_track":-1,"stream_gate":"ready","stream_note":"")"},
        {R"({"sending":1,"rx_checks":1})", true, snapshot({0, 2}, 9000), 10000,
         R"(,"music_check":"no_music_track","music_note":"Pick your music app, then choose Music on its own track.","music_track":-1,"stream_gate":"ready","stream_note":"")"},
        {R"({"sending":1,"rx_checks":0})", true, game_music_chat, 10000,
         R"(,"music_check":"update_streaming","music_note":"Update your Streaming PC to run Music check (Preview).","music_track":-1,"stream_gate":"update_streaming","stream_note":"Update Quorvane on your Streaming PC to run Stream Test.")"},
    };
    for (const Case& c : cases) {
        const std::string text = streamtest_card(c.status, c.sending, c.snap, c.now);
        EXPECT_EQ(text, c.want) << c.status << " " << c.now;
        // Placed inside an object after other members, it keeps the object valid.
        EXPECT_NO_THROW(qv::json_parse("{\"streamtest\":{}" + text + "}"));
    }
    // A Music track past the eighth entry is not looked at.
    EXPECT_EQ(single_music_track(snapshot({0, 0, 0, 0, 0, 0, 0, 0, 4}, 1).tracks), -1);
}

// A single track with role 4 gives its number, none gives -1 and two give -2, so a caller can tell
// the two refusals apart by the sign and value alone.
TEST(CheckGate, MusicWords) {
    EXPECT_EQ(single_music_track(snapshot({0, 4, 3}, 1).tracks), 2);
    EXPECT_EQ(single_music_track(snapshot({4, 0, 4}, 1).tracks), -2);
    EXPECT_EQ(single_music_track(snapshot({0, 3}, 1).tracks), -1);

    // The error does not simply repeat the note: the two track words give no error even with a
    // note, update_streaming has a longer wording of its own, not_sending uses the same sentence,
    // and an empty word gets a general refusal.
    struct Case {
        const char* word;
        const char* note;
        const char* error;
    } cases[] = {
        {"ready", "", ""},
        {"no_music_track", "x", ""},
        {"two_music_tracks", "x", ""},
        {"update_streaming", "Update your Streaming PC to run Music check (Preview).",
         "Update Quorvane on your Streaming PC to run Music check (Preview)."},
        {"not_sending", "Start sending from your Gaming PC to run Music check (Preview).",
         "Start sending from your Gaming PC to run Music check (Preview)."},
        {"", "", "Music check (Preview) can't run yet."},
    };
    for (const Case& c : cases) EXPECT_EQ(musiccheck_gate_error(c.word, c.note), c.error) << c.word;
    EXPECT_EQ(musiccheck_gate_note(1), "");
    EXPECT_EQ(stream_gate_note("ready"), "");
}

}  // namespace
