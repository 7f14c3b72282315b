// The "exclude" member of the state document: the state word with its
// ordering, the acknowledgement, and the Music-track summary.
#include "tray/sound/exclude_status.h"

#include <gtest/gtest.h>

#include "common/json/json_fields.h"
#include "keep_off_fixture.h"

namespace {

// Used both for the watch and for the sender's status text, so the two agree unless a row passes
// another session.
constexpr const char* kSession = "0123456789abcdef";

// Builds the sender's status as the tray would receive it. st(1, 3) is state 1 with generation 3
// acknowledged, which fits the generation set_watch() uses.
std::string st(int s, int ack, int music = 0, int music_ack = 0, const char* session = kSession) {
    return "{\"sending\":1,\"exclude_session\":\"" + std::string(session) + "\",\"exclude_state\":" +
           std::to_string(s) + ",\"exclude_ack_gen\":" + std::to_string(ack) +
           ",\"exclude_music\":" + std::to_string(music) + ",\"music_ack_gen\":" + std::to_string(music_ack) + "}";
}

// The defaults describe the quiet case: an armed watch on one running copy with no reopen window.
// Together with st(1, 3) they give the word "armed", so each variant below changes only what it is
// about.
struct WatchSetup {
    bool armed = true;
    std::uint32_t target = 7002;
    bool closed = false;
    bool unchecked = false;
    int reopen_kind = 0;
    std::int64_t reopen_in_ms = 0;  // deadline relative to now
    std::uint64_t copies = 1;
    bool game_hold = false;
};

struct Row {
    const char* name;
    const char* exe;
    bool role;
    bool sending;
    bool locked;
    std::string status;
    WatchSetup w;
    const char* word;
    int acked;
};

struct ExcludeStatus : qvtest::SoundTrayTest {
    std::string json(const qv::SetupPrefs& p, const std::string& st, bool sending, bool locked) {
        // sending is passed twice, so in these tests the third and fifth arguments are always
        // equal.
        return qv::exclude_state_json(p, st, sending, locked, sending, now);
    }
    // Overwrites each field the rows vary, so nothing carries over from the row before. The
    // generation stays at 3: an acknowledgement of 2 is old, 3 is current.
    void set_watch(const WatchSetup& s) {
        watch([&](qv::KeepOffWatch& w) {
            w.session = kSession;
            w.generation = 3;
            w.armed = s.armed;
            w.target = s.target;
            w.closed = s.closed;
            w.unchecked = s.unchecked;
            w.reopen_kind = s.reopen_kind;
            // The sum is done in signed numbers so that a negative offset, a deadline already
            // past, would work too.
            w.reopen_deadline = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + s.reopen_in_ms);
            w.copies = s.copies;
            w.game_hold.store(s.game_hold);
            // watch() passes on the callback's result, so the callback returns a value even though
            // nobody reads it here.
            return 0;
        });
    }
};

TEST_F(ExcludeStatus, DecisionTable) {
    const std::string ok = st(1, 3);
    WatchSetup plain;
    WatchSetup long_window = plain;
    // Kind 2 is the long window and leads to "reopened"; kind 1 below is the short one and leads
    // to "rearmed". "unchecked" ranks between them, which is why both kinds also have an unchecked
    // variant.
    long_window.reopen_kind = 2;
    long_window.reopen_in_ms = 1000;
    WatchSetup long_unchecked = long_window;
    long_unchecked.unchecked = true;
    WatchSetup short_window = plain;
    short_window.reopen_kind = 1;
    short_window.reopen_in_ms = 1000;
    WatchSetup short_unchecked = short_window;
    short_unchecked.unchecked = true;
    WatchSetup window_over = short_window;
    // A deadline equal to now already counts as over, so the row expects "armed" and not
    // "rearmed".
    window_over.reopen_in_ms = 0;
    WatchSetup closed;
    closed.closed = true;
    closed.target = 0;
    WatchSetup closed_with_target = plain;
    closed_with_target.closed = true;
    WatchSetup held = plain;
    held.game_hold = true;
    WatchSetup two = plain;
    two.copies = 2;
    WatchSetup two_held = two;
    two_held.game_hold = true;
    WatchSetup none = plain;
    // Target 0 without the closed mark: the program has not been found, which reads as "waiting"
    // and not as "closed".
    none.target = 0;
    WatchSetup unarmed = plain;
    unarmed.armed = false;

    // The word and acked are worked out separately. State 7 with generation 3 is acknowledged, yet
    // its word is "arming". Confirmation needs both state 1 and the current generation: st(3, 3)
    // in the short window gives acked 1 but "rearming", and st(1, 2) with two copies gives
    // "arming" instead of "twice". In the "other session" row the generation fits, but it belongs
    // to another session and so does not count.
    const Row rows[] = {
        {"no program", "", true, true, false, ok, plain, "off", 1},
        {"roles", "Spotify.exe", true, true, false, ok, plain, "roles", 1},
        {"not sending", "Spotify.exe", false, false, false, ok, plain, "ready", 0},
        // A sender that runs a keep-off watch the tray does not feed (yet) is no "ready".
        {"not armed, sender watches", "Spotify.exe", false, true, false, ok, unarmed, "rearming", 1},
        {"not armed, sender without a watch", "Spotify.exe", false, true, false, st(0, 0, 0, 0, ""), unarmed,
         "ready", 0},
        {"unsupported beats windows", "Spotify.exe", false, true, false, st(2, 3), long_window, "unsupported", 1},
        {"long window confirmed", "Spotify.exe", false, true, false, ok, long_window, "reopened", 1},
        {"long window beats unchecked", "Spotify.exe", false, true, false, ok, long_unchecked, "reopened", 1},
        {"long window not acked", "Spotify.exe", false, true, false, st(1, 2), long_window, "rearming", 0},
        {"unchecked beats short window", "Spotify.exe", false, true, false, ok, short_unchecked, "unchecked", 1},
        {"short window confirmed", "Spotify.exe", false, true, false, ok, short_window, "rearmed", 1},
        {"short window not confirmed", "Spotify.exe", false, true, false, st(3, 3), short_window, "rearming", 1},
        {"window over", "Spotify.exe", false, true, false, ok, window_over, "armed", 1},
        {"closed", "Spotify.exe", false, true, false, ok, closed, "closed", 1},
        {"closed needs target 0", "Spotify.exe", false, true, false, ok, closed_with_target, "armed", 1},
        {"lost only when locked", "Spotify.exe", false, true, true, st(4, 0), plain, "lost", 0},
        {"not locked: rearming", "Spotify.exe", false, true, false, st(4, 0), plain, "rearming", 0},
        {"armed", "Spotify.exe", false, true, false, ok, plain, "armed", 1},
        {"armed while a game holds", "Spotify.exe", false, true, false, ok, held, "armed_held", 1},
        {"held does not count when locked", "Spotify.exe", false, true, true, ok, held, "armed", 1},
        {"twice", "Spotify.exe", false, true, false, ok, two, "twice", 1},
        {"twice beats held", "Spotify.exe", false, true, false, ok, two_held, "twice", 1},
        {"twice needs confirmation", "Spotify.exe", false, true, false, st(1, 2), two, "arming", 0},
        {"old generation", "Spotify.exe", false, true, false, st(1, 2), plain, "arming", 0},
        {"other session", "Spotify.exe", false, true, false, st(1, 3, 0, 0, "ffffffffffffffff"), plain, "arming",
         0},
        {"waiting", "Spotify.exe", false, true, false, st(3, 3), none, "waiting", 1},
        {"state out of range reads 0", "Spotify.exe", false, true, false, st(7, 3), plain, "arming", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        qv::SetupPrefs p;
        p.audio_exclude_exe = r.exe;
        if (r.role) p.audio_roles[1] = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
        set_watch(r.w);
        const std::string j = json(p, r.status, r.sending, r.locked);
        EXPECT_EQ(qv::json_field_str(j, "state"), r.word) << j;
        EXPECT_EQ(qv::json_field_int(j, "acked"), r.acked) << j;
        // held follows the game, not the word: the row "twice beats held" reports "twice" and
        // still has held 1. It drops to 0 when not sending or when locked.
        EXPECT_EQ(qv::json_field_int(j, "held"), r.w.game_hold && r.sending && !r.locked ? 1 : 0) << j;
    }
}

TEST_F(ExcludeStatus, AckedNeedsTheMusicGenerationInTrackMode) {
    qv::SetupPrefs p;
    p.audio_exclude_exe = "Spotify.exe";
    p.audio_exclude_mode = "track";
    set_watch(WatchSetup{});
    // In track mode the Music track has to confirm the generation too. The sender has acknowledged
    // 3 but music_ack_gen is 2, so acked stays 0 and the flag for the track is not set.
    std::string j = json(p, st(1, 3, 1, 2), true, false);
    EXPECT_EQ(qv::json_field_int(j, "acked"), 0) << j;
    EXPECT_EQ(qv::json_field_str(j, "state"), "arming");
    EXPECT_EQ(qv::json_field_int(j, "flags"), 0);
    j = json(p, st(1, 3, 1, 3), true, false);
    EXPECT_EQ(qv::json_field_int(j, "acked"), 1) << j;
    EXPECT_EQ(qv::json_field_int(j, "flags"), 1) << j;  // the Music track carries the program
    // The unsupported flag, value 2, does not wait for the Music acknowledgement, which is 0 here.
    j = json(p, st(2, 3, 1, 0), true, false);
    EXPECT_EQ(qv::json_field_str(j, "state"), "unsupported");
    EXPECT_EQ(qv::json_field_int(j, "flags"), 2) << j;
    // Not sending: no track bits.
    EXPECT_EQ(qv::json_field_int(json(p, st(2, 3, 1, 0), false, false), "flags"), 0);
}

TEST_F(ExcludeStatus, ExactBytes) {
    qv::SetupPrefs p;
    p.audio_exclude_mode = "track";
    // Compares the whole text, so the order of the fields and the missing "warning" are fixed as
    // well.
    EXPECT_EQ(json(p, "null", false, false),
              R"({"roles":0,"held":0,"exe":"","label":"","locked":0,"state":"off","copies":0,"acked":0,)"
              R"("write_err":0,"mode":"track","track_ok":1,"music_check":{"endpoint":0,"app":84696351,"flags":0,)"
              R"("browser_pick":false}})");
    watch([](qv::KeepOffWatch& w) {
        w.generation = 1;
        return 0;
    });
    // Only the generation changed, and the app number changed with it, so it marks a new record
    // even for the same program.
    EXPECT_EQ(qv::json_field_int(json(p, "null", false, false), "app"), 67918732);
    watch([](qv::KeepOffWatch& w) {
        w.session = kSession;
        w.armed = true;
        w.write_failed = true;
        return 0;
    });
    const std::string j = json(p, "null", false, false);
    // This value is above the signed 32-bit range, so a reader must not store it in a 32-bit int.
    EXPECT_EQ(qv::json_field_int(j, "app"), 3913590644);
    EXPECT_EQ(qv::json_field_int(j, "write_err"), 1);

    p.audio_exclude_exe = "BRAVE.EXE";
    p.audio_roles[0] = "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}";
    // The stored mode is still "track", but the reply says "hide" together with track_ok 0. The
    // browser adds flag 8 and the warning text, neither of which appears in the exact reply above.
    const std::string b = json(p, "null", false, true);
    EXPECT_NE(b.find(R"("exe":"BRAVE.EXE","label":"BRAVE","locked":1,"state":"roles")"), std::string::npos) << b;
    EXPECT_NE(b.find(R"("mode":"hide","track_ok":0)"), std::string::npos) << b;
    EXPECT_NE(b.find(R"("flags":8,"browser_pick":true,"warning":"All tabs in this browser count as music, including )"
                     R"(videos and alerts. A separate music app keeps them apart."}})"),
              std::string::npos)
        << b;
}

TEST_F(ExcludeStatus, RecentAudibleSightingSetsBitFour) {
    qv::SetupPrefs p;
    p.audio_exclude_exe = "Spotify.exe";
    // Not sending and with no sender status, so the track bits stay 0 and the result shows the
    // sighting alone.
    auto flags = [&] { return qv::json_field_int(json(p, "null", false, false), "flags"); };
    // Replaces the whole sighting under its lock, so each check below differs from the passing one
    // only in the values it names.
    auto sight = [&](const char* exe, std::uint64_t at, std::uint32_t changes, bool audible) {
        std::lock_guard lock(qv::sighting_lock());
        qv::chosen_app_sighting() = qv::AppSighting{exe, at, changes, audible};
    };
    qv::set_endpoint_watch_count(0);
    // The sighting's count of 0 equals the current count, yet no bit is set: a count of 0 can't
    // vouch for the output device.
    sight("Spotify.exe", now, 0, true);
    EXPECT_EQ(flags(), 0);  // no watch registered
    qv::set_endpoint_watch_count(2);
    // The one case that passes: the name matches in another case, the counts are both 2, and an
    // age of exactly 1500 ms is still recent. One millisecond more, as in the next case, is too
    // old.
    sight("SPOTIFY.exe", now - 1500, 2, true);
    EXPECT_EQ(flags(), 4);
    EXPECT_EQ(qv::json_field_int(json(p, "null", false, false), "endpoint"), 2);
    sight("Spotify.exe", now - 1501, 2, true);
    EXPECT_EQ(flags(), 0);  // too old
    sight("Spotify.exe", now, 1, true);
    EXPECT_EQ(flags(), 0);  // the default device changed since
    sight("Spotify.exe", now, 2, false);
    EXPECT_EQ(flags(), 0);  // silent
    // Fresh, audible and with the right count, but seen for a program other than the chosen one.
    sight("Chat.exe", now, 2, true);
    EXPECT_EQ(flags(), 0);
    qv::set_endpoint_watch_count(0);
}

}  // namespace
