// The sender's command line as a table: argv in, exit code, the exact line on
// standard error and the settings that matter out.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/text/text.h"
#include "sender/start/args.h"

namespace {

using qvsend::SenderSettings;

// Feeds option lists to parse_sender_args and, when that gives no final verdict, to
// check_combinations, as run_line does for every test but the last. The process id, the clock, the
// Quick Sync setting and the anti-cheat answer are passed in as plain values, so no result hangs
// on the machine that runs the tests. Settings live in a fresh Outcome per run, so rows can't
// affect each other and may stand in any order. The messages are compared whole, newline included,
// so a change of wording in the sender must be made here too.
constexpr std::uint32_t own_pid = 4242;

// What one run leaves behind. The settings are filled while the walk goes on, so after a refusal
// they may hold only part of the line; the table reads them for accepted lines alone.
struct Outcome {
    int code = -1;
    std::string err;
    SenderSettings s;
};

// Takes options as UTF-8 without the program name. The two optional parameters stand for the
// outside world: an anti-cheat service that runs or not, and the text of the Quick Sync setting,
// where nullopt means it isn't set.
Outcome run_line(const std::vector<std::string>& argv, bool anticheat = false,
                 std::optional<std::string> qsv = std::nullopt) {
    // The first element is the program name, which the parser doesn't treat as an option. Without
    // it the first real option of a row would be taken for the name.
    std::vector<std::u16string> args{u"quorvane"};
    for (const auto& a : argv) args.push_back(qv::to_utf16(a));
    Outcome o;
    // The 1000 is the current tick count in milliseconds. Deadlines are measured against it, and
    // own_pid is the process number that --exclude-pid must refuse as the sender's own.
    qvsend::ParseContext pc{own_pid, 1000};
    qvsend::Verdict v = qvsend::parse_sender_args(args, o.s, pc);
    // A value refused by the parser is final. Running the second check anyway could replace its
    // message with one about combinations, and rows such as "--exclude-pid 4" would no longer see
    // their own line.
    if (!v.ends()) {
        // The anti-cheat answer is a callback, so the check decides whether to ask at all. The
        // flag is captured by value and can't dangle.
        qvsend::CheckContext cc{qsv, [anticheat] { return anticheat; }};
        v = qvsend::check_combinations(o.s, cc);
    }
    o.code = v.code;
    o.err = v.err;
    return o;
}

// One command line and what it must give. A refused row needs no check function, hence the null
// default.
struct Row {
    std::vector<std::string> argv;
    int code;  // -1: the line is accepted
    std::string err;
    std::function<void(const SenderSettings&)> check = nullptr;
};

// The same text comes back whichever of the listed options clashes with --card: the rows with
// --window, --hwnd and --synthetic-apps all expect it.
const std::string card_only =
    "--card sends sound only (the picture comes from your capture card): it can't be combined with "
    "--display/--synthetic/--test-window/--window/--exe/--hwnd/--window-class/--apps/--audio-check/--calibrate-av\n";
const std::string display_only =
    "--display captures a whole monitor: it can't be combined with "
    "--window/--exe/--hwnd/--window-class/--test-window/--synthetic/--apps/--audio-check/--calibrate-av\n";
// One message for three different mistakes in the table: a process number without a name, an
// exclusion while sending a single window, and an exclusion together with --audio-roles.
const std::string exclude_rule =
    "--exclude-pid/--exclude-name/--exclude-watch keep one app off the one-mix system sound of Whole screen or "
    "capture-card mode (with --exclude-name, never with --audio-roles)\n";
const std::string roles_rule =
    "--audio-roles requires system loopback with Whole screen or capture-card sending to a streaming PC\n";
const std::string tools_off =
    "--list-apps/--list-audio/--app-volume/--local-levels are off in Whole screen (--display) and capture-card "
    "mode\n";

// The rows run with no anti-cheat service and no Quick Sync setting. Where a line breaks several
// rules, its row also pins which rule is reported first.
TEST(SenderArgs, Table) {
    const std::vector<Row> rows = {
        // Defaults and repeated options.
        {{"--synthetic"}, -1, "", [](const SenderSettings& s) {
             // These values are what a line gets when it names only a source. Later rows rely on
             // them, for example the one that expects cap_lazy after the unknown word "Every".
             EXPECT_EQ(s.width, 1920); EXPECT_EQ(s.height, 1080); EXPECT_EQ(s.fps, 60); EXPECT_EQ(s.kbps, 10000);
             EXPECT_EQ(s.codec, "hevc"); EXPECT_EQ(s.latency_ms, 180); EXPECT_EQ(s.cap_rate, qvsend::cap_lazy);
             EXPECT_EQ(s.audio, "game"); EXPECT_EQ(s.stop_gen, -1); EXPECT_TRUE(s.auto_level); }},
        {{"--kbps", "5000", "--kbps", "8000"}, -1, "", [](const SenderSettings& s) {
             // A repeated single-value option keeps the last value: 5000 is read first and then
             // replaced by 8000.
             EXPECT_EQ(s.kbps, 8000); EXPECT_TRUE(s.kbps_given); }},
        {{"--apps", "a.exe,,b.exe", "--apps", "c.exe"}, -1, "", [](const SenderSettings& s) {
             // Lists behave differently from single values: a second --apps adds to the first. The
             // empty item between the two commas is dropped, so four pieces give three names.
             EXPECT_EQ(s.apps, (std::vector<std::u16string>{u"a.exe", u"b.exe", u"c.exe"})); }},
        {{"--apps", "1,2,3,4,5", "--apps", "6,7"}, -1, "", [](const SenderSettings& s) {
             // The list holds at most six entries across all repeats. Five come from the first
             // option, "6" fills the last place and "7" is dropped without an error.
             EXPECT_EQ(s.apps.size(), 6u); EXPECT_EQ(s.apps.back(), u"6"); }},
        {{"--w", "abc", "--fps", " -5x", "--kbps", "99999999999"}, -1, "", [](const SenderSettings& s) {
             // Number reading is lenient: no digits give 0, leading blanks are skipped, reading
             // stops at the first foreign character (" -5x" is -5) and too large a number stops at
             // the int maximum. None of these refuses the line.
             EXPECT_EQ(s.width, 0); EXPECT_EQ(s.fps, -5); EXPECT_EQ(s.kbps, 2147483647); }},
        {{"--url"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.url, ""); }},
        {{"--url", "--synthetic"}, -1, "", [](const SenderSettings& s) {
             // An option that needs a value takes the next argument whatever it looks like, so
             // --synthetic becomes the address here and its own flag stays false.
             EXPECT_EQ(s.url, "--synthetic"); EXPECT_FALSE(s.synthetic); }},
        // Optional numbers, clamps.
        {{"--card", "--card-sync", "3"}, -1, "", [](const SenderSettings& s) {
             // The number after --card-sync is optional. Here "3" is taken as the screen; in the
             // next row --card follows, which is no number, so it is left to be read as an option
             // and the screen stays 0.
             EXPECT_TRUE(s.card_sync); EXPECT_EQ(s.screen_number, 3); }},
        {{"--card-sync", "--card"}, -1, "", [](const SenderSettings& s) {
             EXPECT_TRUE(s.card); EXPECT_EQ(s.screen_number, 0); }},
        {{"--card", "--card-sync", "4", "--card-monitor", "2"}, -1, "", [](const SenderSettings& s) {
             // Both options write the same screen number, so the later one wins: 4 is replaced by
             // 2. The given flag records that --card-monitor itself was used.
             EXPECT_EQ(s.screen_number, 2); EXPECT_TRUE(s.card_monitor_given); }},
        {{"--calibrate-av"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.calibrate_s, 20); }},
        {{"--calibrate-av", "5"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.calibrate_s, 8); }},
        {{"--calibrate-av", "90"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.calibrate_s, 60); }},
        {{"--latency-ms", "20"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.latency_ms, 80); }},
        {{"--latency-ms", "9000"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.latency_ms, 4000); }},
        {{"--gpu-prio", "12"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.gpu_prio, 7); }},
        {{"--av-offset-ms", "500"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.av_offset_ms, 300.0); }},
        {{"--av-offset-ms", "nan"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.av_offset_ms, 0.0); }},
        {{"--target-db", "-inf"}, -1, "", [](const SenderSettings& s) { EXPECT_TRUE(std::isinf(s.target_db)); }},
        {{"--cap-rate", "1.5x", "--display-api", "wgc", "--no-pointer"}, -1, "", [](const SenderSettings& s) {
             EXPECT_EQ(s.cap_rate, qvsend::cap_1_5x); EXPECT_TRUE(s.display_api_wgc); EXPECT_FALSE(s.draw_pointer); }},
        {{"--cap-rate", "Every"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.cap_rate, qvsend::cap_lazy); }},
        {{"--lose", "2", "4.5", "--synthetic"}, -1, "", [](const SenderSettings& s) {
             // --lose takes two values. That --synthetic is still seen afterwards shows that
             // exactly two were consumed.
             EXPECT_EQ(s.lose_from, 2.0); EXPECT_EQ(s.lose_to, 4.5); EXPECT_TRUE(s.synthetic); }},
        // Roles.
        {{"--display", "--audio-roles", "music=dev1;chat=DEV1"}, 2, "--audio-roles: duplicate role or playback device\n"},
        {{"--display", "--audio-roles", "music=dev1;"}, 2, "--audio-roles: expected role=endpoint\n"},
        {{"--display", "--audio-roles", "game=x;game=y"}, 2, "--audio-roles: duplicate role or playback device\n"},
        {{"--display", "--audio-roles", "game=Dev;chat=dEV"}, 2, "--audio-roles: duplicate role or playback device\n"},
        {{"--display", "--audio-roles", "voice=d1"}, 2, "--audio-roles: expected game, chat, music or alerts\n"},
        {{"--display", "--audio-roles", "chat=a b"}, 2, "--audio-roles: not a playback device id for chat\n"},
        {{"--display", "--audio-roles", "chat="}, 2, "--audio-roles: not a playback device id for chat\n"},
        {{"--display", "--audio-roles", "Chat=d1"}, 2, "--audio-roles: expected game, chat, music or alerts\n"},
        {{"--display", "--audio-roles", "game=g1;chat={0.0.0}.é1", "--audio-roles", "music=m1"}, -1, "",
         [](const SenderSettings& s) {
             // Entries from both --audio-roles options are merged. The game device goes to a field
             // of its own, which is why three entries leave only two in the roles list.
             EXPECT_TRUE(s.roles.in_use); EXPECT_EQ(s.roles.game_device, u"g1");
             // Role words must be lower case on the command line ("Chat=d1" is refused above) but
             // are stored capitalised. The list keeps the order in which they were given.
             ASSERT_EQ(s.roles.roles.size(), 2u); EXPECT_EQ(s.roles.roles[0].first, u"Chat");
             // The second map goes from device to role. With no --audio on the line, --display
             // sets the sound to "system", which roles need: the row with --audio none is refused.
             EXPECT_EQ(s.roles.by_device.at(u"m1"), u"Music"); EXPECT_EQ(s.audio, "system"); }},
        {{"--synthetic", "--audio-roles", "chat=d1"}, 2,
         "--audio-roles is for Whole screen (--display) and capture-card mode\n"},
        {{"--display", "--audio", "none", "--audio-roles", "chat=d1"}, 2, roles_rule},
        // Check 1 comes before check 3.
        {{"--audio-roles", "chat=d1", "--mixer-music", "Spotify.exe"}, 2,
         "--audio-roles is for Whole screen (--display) and capture-card mode\n"},
        // Exclusion values.
        {{"--exclude-pid", "4"}, 2, "--exclude-pid: expected an app's process number\n"},
        {{"--exclude-pid", "12345678901"}, 2, "--exclude-pid: expected an app's process number\n"},
        {{"--exclude-pid", "4242"}, 2, "--exclude-pid: expected an app's process number\n"},
        {{"--exclude-pid", "+1234"}, 2, "--exclude-pid: expected an app's process number\n"},
        {{"--exclude-name", "explorer.exe"}, 2, "--exclude-name: expected an app like Spotify.exe\n"},
        {{"--exclude-name", "Spotify"}, 2, "--exclude-name: expected an app like Spotify.exe\n"},
        {{"--exclude-name", ".hidden.exe"}, 2, "--exclude-name: expected an app like Spotify.exe\n"},
        {{"--exclude-name", "QUORVANEx.exe"}, 2, "--exclude-name: expected an app like Spotify.exe\n"},
        {{"--exclude-name", "Spöt.exe"}, 2, "--exclude-name: expected an app like Spotify.exe\n"},
        {{"--display", "--exclude-name", "SPOTIFY.EXE", "--exclude-pid", "1234", "--exclude-watch"}, -1, "",
         [](const SenderSettings& s) { EXPECT_EQ(s.exclude_pid, 1234u); EXPECT_EQ(s.exclude_name, u"SPOTIFY.EXE"); }},
        {{"--exclude-session", "0123456789ABCDEF"}, 2, "--exclude-session: expected 16 lower-case hex characters\n"},
        {{"--exclude-session", "0123456789abcde"}, 2, "--exclude-session: expected 16 lower-case hex characters\n"},
        {{"--desktop-exclude-pid", "1234", "--desktop-exclude-pid", "1235"}, 2,
         "--desktop-exclude-pid: expected an app's process number\n"},
        {{"--desktop-exclude-deadline", "0"}, 2, "--desktop-exclude-deadline: expected the tray's tick count\n"},
        {{"--desktop-exclude-deadline", "18446744073709551615"}, 2,
         "--desktop-exclude-deadline: expected the tray's tick count\n"},
        {{"--desktop-exclude-name", "Mixer"}, 2, "--desktop-exclude-name: expected an app like Mixer.exe\n"},
        {{"--mixer-music", "x"}, 2, "--mixer-music: expected an app like Spotify.exe\n"},
        {{"--desktop-exclude-deadline", "99999999"}, 2,
         "--mixer-music/--desktop-exclude-pid/--desktop-exclude-name are off in this build\n"},
        {{"--desktop-exclude-pid", "1234"}, 2,
         "--desktop-exclude-pid/--desktop-exclude-name go with --exclude-as-track, --exclude-pid and each other "
         "(another app)\n"},
        // Tray bookkeeping.
        {{"--status-inst", "ABCDEF12"}, 2, "--status-inst: expected 8 to 32 hex digits\n"},
        {{"--status-inst", "abcdef1"}, 2, "--status-inst: expected 8 to 32 hex digits\n"},
        {{"--status-inst", "abcdef12"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.status_inst, "abcdef12"); }},
        {{"--stop-gen", "42\r\n"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.stop_gen, 42); }},
        {{"--stop-gen", "1000000000000000"}, 2, "--stop-gen: expected a number\n"},
        {{"--stop-gen", "4\xc4\xb2"}, 2, "--stop-gen: expected a number\n"},  // U+0132: low byte '2'
        {{"--stop-gen"}, 2, "--stop-gen: expected a number\n"},
        {{"--previous-sender-crash", "-5"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.previous_crash, 0); }},
        // A failed value stops the walk.
        {{"--status-inst", "X", "--bogus"}, 2, "--status-inst: expected 8 to 32 hex digits\n"},
        // Unknown arguments.
        {{"--to-cloud"}, 2, "unknown arg --to-cloud\n"},
        {{"--cloud-link"}, 2, "unknown arg --cloud-link\n"},
        {{"--audio-check"}, 2, "unknown arg --audio-check\n"},
        {{"--no-cloud-av1"}, 2, "unknown arg --no-cloud-av1\n"},
        {{"--cloud-pair-id", "x"}, 2, "unknown arg --cloud-pair-id\n"},
        {{"--Display"}, 2, "unknown arg --Display\n"},
        // Tools.
        {{"--list-apps", "--list-audio"}, 2, ""},
        {{"--list-apps", "--display"}, 2, tools_off},
        {{"--list-personal-devices", "--list-apps"}, 2,
         "--list-personal-devices runs on its own: not with --list-apps/--list-audio/--app-volume/--local-levels\n"},
        {{"--with-pid"}, 2, "--with-pid goes with --list-apps only\n"},
        {{"--local-levels", "spotify"}, 2, "--local-levels: expected an app like Spotify.exe\n"},
        {{"--local-levels", "-"}, -1, "", [](const SenderSettings& s) {
             // A lone "-" is accepted where an app name is expected and leaves the name empty,
             // whereas "spotify" without .exe is refused.
             EXPECT_EQ(s.tool, qvsend::Tool::local_levels); EXPECT_EQ(s.tool_app, u""); }},
        {{"--list-apps", "--with-pid", "--audio", "system"}, -1, "", [](const SenderSettings& s) {
             EXPECT_EQ(s.tool, qvsend::Tool::list_apps); EXPECT_TRUE(s.with_pid); }},
        {{"--app-volume", "Game.exe", "1.5"}, -1, "", [](const SenderSettings& s) {
             // Volumes above full are pulled down to 1.0 instead of refused; 0.25 in the next row
             // lies in range and stays.
             EXPECT_EQ(s.tool_app, u"Game.exe"); EXPECT_EQ(s.tool_volume, 1.0); }},
        {{"--app-volume", "Game.exe", "0.25"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.tool_volume, 0.25); }},
        {{"--app-volume"}, -1, "", [](const SenderSettings& s) {
             // Both values may be missing: the name is then empty and the volume is full.
             EXPECT_EQ(s.tool_app, u""); EXPECT_EQ(s.tool_volume, 1.0); }},
        // Modes.
        {{"--display", "--audio", "game"}, 2, "--display sends the system sound (--audio system) or none (--audio none)\n"},
        {{"--display"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.audio, "system"); }},
        {{"--display", "--window", "x"}, 2, display_only},
        {{"--display", "--calibrate-av"}, 2, display_only},
        {{"--window", "x", "--audio", "system"}, 2, "--audio system is for --display\n"},
        {{"--card", "--window", "x"}, 2, card_only},
        {{"--card", "--hwnd", "77"}, 2, card_only},
        {{"--card", "--synthetic-apps", "2"}, 2, card_only},
        {{"--card", "--audio", "desktop"}, 2, "--card sends the system sound (--audio system) or none (--audio none)\n"},
        {{"--card", "--card-monitor", "9"}, 2, "--card-monitor is 0 (the main screen) to 8\n"},
        {{"--card-monitor", "2"}, 2, "--card-monitor needs --card\n"},
        {{"--card-sync-window"}, 2, "--card-sync needs --card\n"},
        {{"--card", "--audio", "none"}, -1, "", [](const SenderSettings& s) {
             // Card mode sends no picture of its own, so size and bit rate drop from the defaults
             // 1920x1080 and 10000 to these small values.
             EXPECT_EQ(s.audio, "none"); EXPECT_EQ(s.width, 320); EXPECT_EQ(s.height, 180); EXPECT_EQ(s.kbps, 150); }},
        {{"--card"}, -1, "", [](const SenderSettings& s) { EXPECT_EQ(s.audio, "system"); }},
        {{"--synthetic", "--mic", "m1", "--mic-into-main", "--camera", "c"}, -1, "", [](const SenderSettings& s) {
             // The synthetic source drops microphone and camera silently; the line is still
             // accepted. The next row shows that a window source keeps the microphone mix.
             EXPECT_EQ(s.mic, ""); EXPECT_FALSE(s.mic_into_main); EXPECT_EQ(s.camera, ""); }},
        {{"--window", "x", "--mic", "m1", "--mic-into-main"}, -1, "", [](const SenderSettings& s) {
             EXPECT_TRUE(s.mic_into_main); }},
        // Exclusion combinations.
        {{"--display", "--exclude-as-track"}, 2,
         "--exclude-as-track needs --exclude-watch and a streaming PC (not the cloud PC)\n"},
        {{"--exclude-pid", "1234", "--exclude-watch", "--display"}, 2, exclude_rule},
        {{"--window", "x", "--exclude-watch"}, 2, exclude_rule},
        {{"--display", "--exclude-name", "Spotify.exe", "--audio-roles", "chat=d1"}, 2, exclude_rule},
        {{"--display", "--exclude-session", "0123456789abcdef"}, 2, "--exclude-session needs --exclude-watch\n"},
        {{"--display", "--exclude-watch", "--exclude-session", "0123456789abcdef"}, -1, "",
         [](const SenderSettings& s) { EXPECT_EQ(s.record_generation, 1); }},
    };
    for (const Row& r : rows) {
        // Rows have no names, so the joined command line goes into the trace. Without it a failure
        // would point only at this shared loop.
        std::string line;
        for (const auto& a : r.argv) line += a + " ";
        SCOPED_TRACE(line);
        const Outcome o = run_line(r.argv);
        EXPECT_EQ(o.code, r.code);
        EXPECT_EQ(o.err, r.err);
        // Checks only settings of an accepted line. The test for a null function matters too,
        // since calling an empty std::function throws.
        if (r.check && o.code == -1) r.check(o.s);
    }
}

// The refusal belongs to --card-sync, not to card mode as such: the last line sends with --card
// alone while the service runs and is accepted.
TEST(SenderArgs, CardSyncRefusedWhileAntiCheatRuns) {
    const Outcome o = run_line({"--card", "--card-sync"}, true);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "Close the game first, then run the sync check (an anti-cheat service is running)\n");
    EXPECT_EQ(run_line({"--card"}, true).code, -1);
}

// The pool goes from its default of 6 to 10 when Quick Sync is switched on, by the setting or by
// --qsv. A larger value given with --pool, here 12, is kept.
TEST(SenderArgs, QuickSyncFromEnvironmentRaisesThePool) {
    EXPECT_EQ(run_line({"--synthetic"}, false, "YES").s.pool, 10);
    EXPECT_EQ(run_line({"--synthetic", "--pool", "12"}, false, "1").s.pool, 12);
    EXPECT_EQ(run_line({"--synthetic"}, false, "true            ").s.pool, 6);  // 16 characters do not count
    EXPECT_EQ(run_line({"--synthetic"}, false, "no").s.pool, 6);
    EXPECT_EQ(run_line({"--synthetic", "--qsv"}).s.pool, 10);
}

// Separators are dropped rather than refused. The digit test has to look at the whole UTF-16 unit:
// cut to one byte, the second code would come out as "123451".
TEST(SenderArgs, PairCodeKeepsOnlyAsciiDigits) {
    EXPECT_EQ(run_line({"--pair", "12-34-56"}).s.pair_code, "123456");
    // U+0131 has the low byte of '1'; it does not count as a digit.
    EXPECT_EQ(run_line({"--pair", "12345\xc4\xb1"}).s.pair_code, "12345");
}

// Calls the parser alone, because run_line would go on to check_combinations, which refuses this
// option. With the clock at 1000 the cap is 1000 + 8000 = 9000, far below the 99999999 asked for.
TEST(SenderArgs, DeadlineIsCappedAtNowPlusEightSeconds) {
    SenderSettings s;
    qvsend::parse_sender_args({u"q", u"--desktop-exclude-deadline", u"99999999"}, s, {own_pid, 1000});
    EXPECT_EQ(s.desktop_exclude_deadline, 9000u);
}

}  // namespace
