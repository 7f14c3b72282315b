// The application-list routes: what GET lists and how it follows the kept-off
// program, and what POST saves and refuses.
#include "tray/sound/exclude_apps.h"

#include <gtest/gtest.h>

#include "common/json/json_fields.h"
#include "keep_off_fixture.h"

namespace {

using qvtest::proc;

// Calls the route functions directly, without a web server. The tests steer them through fixture
// members: tool is what the list tool prints, runs records its calls, and now is the clock.
struct ExcludeApps : qvtest::SoundTrayTest {
    qvweb::ApiReply get() { return qv::exclude_apps_api("GET", ""); }
    qvweb::ApiReply post(const std::string& body) { return qv::exclude_apps_api("POST", body); }
};

TEST_F(ExcludeApps, ListsOfferedProgramsExactly) {
    // The warning line before the bracket is skipped and explorer.exe is not offered. Peaks are
    // limited to 1 and written with four decimals, so 1.5 becomes 1.0000 and nan becomes 0.0000.
    // That leaves three programs in the reply and three pairs in the stored list.
    tool = "warning: something\n"
           R"([{"exe":"Spotify.exe","peak":0.3000,"pid":7002,"pids":[7002]},)"
           R"({"exe":"explorer.exe","peak":0.5,"pid":900,"pids":[900]},)"
           R"({"exe":"Loud.exe","peak":1.5,"pid":7003},{"exe":"Odd.exe","peak":nan,"pid":7004}])";
    const qvweb::ApiReply r = get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"locked":0,"apps":[{"exe":"Spotify.exe","label":"Spotify","peak":0.3000},)"
              R"({"exe":"Loud.exe","label":"Loud","peak":1.0000},{"exe":"Odd.exe","label":"Odd","peak":0.0000}],)"
              R"("closed":0})");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(qv::last_app_list().pairs.size(), 3u);
    // The stored list carries the time it was taken, so a later POST can tell how old it is.
    EXPECT_EQ(qv::last_app_list().taken, now);
}

TEST_F(ExcludeApps, LockedFailedAndCapped) {
    // The locked answer has to come before the tool is started, hence the check that runs is still
    // empty.
    inspect = false;
    EXPECT_EQ(get().body, R"({"locked":1,"apps":[]})");
    EXPECT_TRUE(runs.empty());
    inspect = true;
    tool = "no list here";
    const qvweb::ApiReply r = get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"Couldn't list the apps playing sound. Try again."})");
    tool = "[";
    // 40 different programs go in, but the reply stops at 32.
    for (int i = 0; i < 40; ++i) tool += (i ? "," : "") + std::string(R"({"exe":"App)") + std::to_string(i) +
                                         R"(.exe","peak":0.1,"pid":)" + std::to_string(100 + i) + "}";
    tool += "]";
    const std::string body = get().body;
    std::size_t n = 0;
    // Searches for the quoted key, which a value such as "App0.exe" does not contain, so one hit
    // is one program.
    for (auto at = body.find("\"exe\""); at != std::string::npos; at = body.find("\"exe\"", at + 1)) ++n;
    EXPECT_EQ(n, 32u);
}

TEST_F(ExcludeApps, SightingOfTheChosenProgram) {
    // Chosen in lower case on purpose: the sighting must match without regard to case and take
    // over the spelling from the list.
    choose("spotify.exe");
    qv::set_endpoint_watch_count(3);
    tool = R"([{"exe":"Spotify.exe","peak":0.0100,"pid":7002}])";
    get();
    {
        // The sighting is shared state, so it is copied under its lock. The block releases the
        // lock before the next GET, which updates the sighting.
        std::lock_guard lock(qv::sighting_lock());
        const qv::AppSighting s = qv::chosen_app_sighting();
        EXPECT_EQ(s.exe, "Spotify.exe");
        EXPECT_EQ(s.tick, now);
        EXPECT_EQ(s.device_changes, 3u);
        EXPECT_TRUE(s.audible);
    }
    // A peak of 0.0100 still counted as audible; 0.0099 is just below the limit.
    tool = R"([{"exe":"Spotify.exe","peak":0.0099,"pid":7002}])";
    get();
    {
        std::lock_guard lock(qv::sighting_lock());
        EXPECT_FALSE(qv::chosen_app_sighting().audible);
    }
    // The count belongs to the whole process, so it is put back for the tests that follow.
    qv::set_endpoint_watch_count(0);
}

TEST_F(ExcludeApps, FollowsTheKeptOffProgram) {
    choose("Spotify.exe");
    procs = {proc(7002, 900, "Spotify.exe")};
    tool = R"([{"exe":"Spotify.exe","peak":0.3,"pid":7002}])";
    // Resolving arms the keep-off session and writes the first record, generation 1. The GET that
    // still lists the program must leave that record as it is.
    ASSERT_EQ(qv::resolve_sound_routing(prefs()), 7002u);
    const std::uint64_t routing = qv::routing_generation().load();
    EXPECT_EQ(qv::json_field_int(get().body, "closed"), 0);
    EXPECT_EQ(record(), expect(7002, "Spotify.exe", 1, 0));

    // Its last process closed while it was picked from the list.
    tool = R"([{"exe":"Chat.exe","peak":0.3,"pid":7003}])";
    EXPECT_EQ(qv::json_field_int(get().body, "closed"), 1);
    EXPECT_EQ(record(), expect(0, "Spotify.exe", 2, 0));
    EXPECT_GT(qv::routing_generation().load(), routing);
    EXPECT_TRUE(watch([](qv::KeepOffWatch& w) { return w.closed && w.target == 0; }));
}

TEST_F(ExcludeApps, PostRefusals) {
    const struct {
        const char* body;
        bool role;
        bool inspect;
        int status;
        const char* reply;
    } cases[] = {
        {R"({"exe":"Spotify.exe"})", true, true, 409,
         R"({"code":"roles","error":"Use either Sound channels or Keep apps off, not both."})"},
        {R"({"exe":"explorer.exe"})", false, true, 400, R"({"error":"Pick an app from the list."})"},
        {R"({"exe":"no-exe"})", false, true, 400, R"({"error":"Pick an app from the list."})"},
        {R"({"exe":"Spotify.exe"})", false, false, 409, R"({"locked":1,"error":"Close the game to pick an app."})"},
        {R"({"exe":"Spotify.exe","mode":"both"})", false, true, 400, R"({"error":"mode"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        {
            // The block ends the lock before post() runs. The role is written on every row, also
            // as "", because the preferences outlive a row and would otherwise turn the later ones
            // into role refusals.
            qv::MainLock main;
            qv::setup_prefs().audio_roles[2] = c.role ? "{0.0.0.00000000}.{6f1c2d3e-0a1b-4c5d-8e9f-a0b1c2d3e4f5}" : "";
        }
        inspect = c.inspect;
        const qvweb::ApiReply r = post(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        // A refusal must leave the choice untouched, whichever check caused it.
        EXPECT_EQ(prefs().audio_exclude_exe, "");
    }
    EXPECT_EQ(qv::exclude_apps_api("PUT", "").status, 405);
}

TEST_F(ExcludeApps, PostChoosesFromTheRecentList) {
    tool = R"([{"exe":"Spotify.exe","peak":0.3,"pid":7002}])";
    get();
    // No sender: applies now.
    live = qv::Liveness::gone;
    // The GET above supplied the id, so the program counts as open with one copy and 7002 is saved
    // with the name.
    qvweb::ApiReply r = post(R"({"exe":"Spotify.exe","mode":"track"})");
    EXPECT_EQ(r.body, R"({"ok":1,"open":1,"copies":1,"applies":"now"})");
    qv::SetupPrefs p = prefs();
    EXPECT_EQ(p.audio_exclude_exe, "Spotify.exe");
    EXPECT_EQ(p.audio_exclude_pid, 7002u);
    EXPECT_EQ(p.audio_exclude_mode, "track");
    EXPECT_NE(qvtest::get(at("play-prefs.json")).find("Spotify.exe"), std::string::npos);

    // A sender runs but no keep-off session is armed: next Start.
    live = qv::Liveness::alive;
    now += 60001;  // the list is stale now
    // A program that is not in the list is accepted all the same: it is saved with id 0 and
    // reported as not open.
    r = post(R"({"exe":"Chat.exe"})");
    EXPECT_EQ(r.body, R"({"ok":1,"open":0,"copies":0,"applies":"next"})");
    EXPECT_EQ(prefs().audio_exclude_pid, 0u);
    EXPECT_EQ(prefs().audio_exclude_mode, "track");  // kept when none is given

    // Clearing: the mode goes back to hide.
    r = post(R"({"exe":""})");
    EXPECT_EQ(r.body, R"({"ok":1})");
    EXPECT_EQ(prefs().audio_exclude_exe, "");
    EXPECT_EQ(prefs().audio_exclude_mode, "hide");
}

TEST_F(ExcludeApps, PostWhileArmedRewritesTheRecord) {
    choose("Spotify.exe");
    procs = {proc(7002, 900, "Spotify.exe")};
    tool = R"([{"exe":"Spotify.exe","peak":0.3,"pid":7002},{"exe":"Chat.exe","peak":0.3,"pid":7003}])";
    // Arms the session with generation 1; the GET after it supplies the id for Chat.exe. The POST
    // then moves the record to 7003 with generation 2.
    qv::resolve_sound_routing(prefs());
    get();
    const qvweb::ApiReply r = post(R"({"exe":"Chat.exe"})");
    EXPECT_EQ(r.body, R"({"ok":1,"open":1,"copies":1,"applies":"now"})");
    EXPECT_EQ(record(), expect(7003, "Chat.exe", 2, 0));
    // A body without "exe" clears the choice just as an empty name does, and the record moves on
    // to generation 3 with no target.
    EXPECT_EQ(post(R"({})").body, R"({"ok":1})");
    EXPECT_EQ(record(), expect(0, "", 3, 0));
}

TEST_F(ExcludeApps, FailedSaveChangesNothing) {
    choose("Spotify.exe", 7002, "track");
    std::filesystem::create_directory(at("play-prefs.json"));  // the save cannot replace a folder
    // Both choosing and clearing have to fail here. The preferences in memory must still hold the
    // old program and mode, so a failed write may not leave a half-made change behind.
    for (const char* body : {R"({"exe":"Chat.exe"})", R"({"exe":""})"}) {
        const qvweb::ApiReply r = post(body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"error":"Could not save your choice"})");
        const qv::SetupPrefs p = prefs();
        EXPECT_EQ(p.audio_exclude_exe, "Spotify.exe");
        EXPECT_EQ(p.audio_exclude_mode, "track");
    }
}

TEST_F(ExcludeApps, OlderAppListRoute) {
    tool = "x [{\"exe\":\"A.exe\",\"peak\":0.1}] y";
    // This route hands on the bracketed text as it stands: no label, no filter, and 0.1 is not
    // rewritten as 0.1000.
    EXPECT_EQ(qv::audioapps_api(true).body, R"({"apps":[{"exe":"A.exe","peak":0.1}]})");
    EXPECT_EQ(runs.back(), std::vector<std::string>{"--list-apps"});
    EXPECT_EQ(qv::audioapps_api(false).body, R"({"apps":[]})");
    tool = "nothing";
    // Output without brackets gives an empty list here, where the newer route answers 503.
    EXPECT_EQ(qv::audioapps_api(true).body, R"({"apps":[]})");
}

}  // namespace
