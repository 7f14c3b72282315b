// The tray's status lines, menu, state, icon choice, badges, tooltip, notices
// and the replies' balloons, as tables over pure functions.
#include <gtest/gtest.h>

#include "common/text/text.h"
#include "tray/ui/game_sound.h"
#include "tray/ui/status_lines.h"
#include "tray/ui/tray_commands.h"
#include "tray/ui/tray_icon.h"
#include "tray/ui/tray_menu.h"
#include "tray/ui/tray_status.h"

namespace {

using namespace qv;
using qvplat::gui::MenuItem;

// Separators become "-", so one comparison of the whole menu also checks where they stand.
std::vector<std::string> texts(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.separator ? "-" : i.text);
    return out;
}

// Gives the first row with exactly this text, or null. The pointer is into the caller's vector: it
// may be used on a temporary menu within one statement, but a row kept for longer needs a named
// menu, as with_autostart is below.
const MenuItem* find(const std::vector<MenuItem>& items, const std::string& text) {
    for (const auto& i : items)
        if (i.text == text) return &i;
    return nullptr;
}

// Each case changes a copy of the idle inputs and names rows that must and must not appear, since
// the start row, the stop row and the repeated-stop row replace one another.
TEST(TrayMenu, RowsFollowWhatTheTrayKnows) {
    const std::string stop = "Stop feed to Streaming PC (viewers see Be Right Back)";
    const std::string stop_again = "Stop feed (not saved yet: choose it again)";
    struct Case {
        const char* name;
        TrayMenuInputs in;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    TrayMenuInputs idle{"THIS PC → Nothing is leaving this PC", "STREAMING PC → Not live"};
    TrayMenuInputs pending = idle;
    pending.stop_pending = true;
    TrayMenuInputs sending = idle;
    sending.sending = true;
    TrayMenuInputs alive = idle;
    // This case leaves sending off, so the stop row it expects comes from the liveness alone. The
    // pending case has the same stop_pending flag but gets the "choose it again" row beside "Start
    // sending".
    alive.liveness = Liveness::unknown;  // unknown counts as running
    alive.stop_pending = true;
    TrayMenuInputs flags = sending;
    flags.camera = flags.mic = flags.platform = true;
    flags.musiccheck_running = true;
    const std::vector<Case> cases = {
        {"idle", idle, {"Start sending", "Music check (Preview)"}, {stop, stop_again, "Mic is sending"}},
        {"pending stop, no sender", pending, {stop_again, "Start sending"}, {stop}},
        {"sending", sending, {stop}, {"Start sending", stop_again}},
        {"liveness not gone with a pending stop", alive, {stop}, {"Start sending", stop_again}},
        {"flags", flags,
         {"Camera is ON: turn camera off", "Mic is sending", "A platform needs you: open Quorvane",
          "Cancel Music check (Preview)"},
         {"Music check (Preview)"}},
    };
    for (const auto& c : cases) {
        const auto items = build_tray_menu(c.in);
        for (const auto& t : c.present) EXPECT_NE(find(items, t), nullptr) << c.name << ": " << t;
        for (const auto& t : c.absent) EXPECT_EQ(find(items, t), nullptr) << c.name << ": " << t;
        // Quit stays last with id 3 whatever the flags add above it, so its place and id are
        // checked for each case.
        EXPECT_EQ(items.back().text, "Quit") << c.name;
        EXPECT_EQ(items.back().id, 3u);
    }
    // The whole menu in order, with ids and flags, for the fullest case.
    const auto all = build_tray_menu(flags);
    // Compares the full order, so a new or moved row must be entered here too. The indexes used
    // just below depend on this order.
    EXPECT_EQ(texts(all), (std::vector<std::string>{flags.line1, flags.line2, "Camera is ON: turn camera off",
                                                    "Mic is sending", "A platform needs you: open Quorvane", "-", stop,
                                                    "Start Quorvane with Windows", "Save logs for support",
                                                    "Cancel Music check (Preview)", "-", "Open", "Quit"}));
    // The two status lines and the mic row are there to be read, so they are greyed. Row 2, the
    // camera row, is skipped because it is a command, with id 7.
    EXPECT_TRUE(all[0].greyed && all[1].greyed && all[3].greyed);
    EXPECT_EQ(find(all, "Cancel Music check (Preview)")->id, 9u);
    EXPECT_EQ(find(all, stop)->id, 4u);
    EXPECT_EQ(find(build_tray_menu(idle), "Start sending")->id, 10u);
    EXPECT_EQ(find(all, "A platform needs you: open Quorvane")->id, 2u);
    EXPECT_EQ(find(all, "Camera is ON: turn camera off")->id, 7u);

    // Start with Windows: greyed when not the installed copy, checked when on.
    TrayMenuInputs a = idle;
    // The idle inputs leave autostart_available unset: the row is still listed, but greyed.
    EXPECT_TRUE(find(build_tray_menu(a), "Start Quorvane with Windows")->greyed);
    a.autostart_available = true;
    a.autostart_on = true;
    const auto with_autostart = build_tray_menu(a);
    const MenuItem* row = find(with_autostart, "Start Quorvane with Windows");
    EXPECT_FALSE(row->greyed);
    EXPECT_TRUE(row->checked);
    EXPECT_EQ(row->id, 5u);
}

TEST(TrayState, StateAndIconFollowTheLines) {
    struct Case {
        const char* state2;
        bool sending;
        const char* state1;
        bool platform;
        int state;
        const char* icon;
    };
    // The state comes from state2 first: "live" gives 2 even when nothing is sent, and "unknown"
    // or "unreachable" give 3. Otherwise sending decides between 1 and 0, as the "dest_err" row
    // shows for a value that is neither. In state 1, state1 picks the private icon for "blue" and
    // the sending icon for "grey". The platform flag adds _ATTENTION to the icon and leaves the
    // state number alone.
    const std::vector<Case> cases = {
        {"notlive", false, "grey", false, 0, "TRAY_IDLE"},
        {"notlive", true, "blue", false, 1, "TRAY_PRIVATE"},
        {"notlive", true, "grey", false, 1, "TRAY_SENDING"},
        {"live", true, "blue", false, 2, "TRAY_LIVE"},
        {"live", true, "blue", true, 2, "TRAY_LIVE_ATTENTION"},
        {"live", false, "grey", false, 2, "TRAY_LIVE"},
        {"unknown", true, "blue", false, 3, "TRAY_UNKNOWN"},
        {"unreachable", false, "grey", true, 3, "TRAY_UNKNOWN_ATTENTION"},
        {"dest_err", true, "blue", false, 1, "TRAY_PRIVATE"},
        {"notlive", false, "grey", true, 0, "TRAY_IDLE_ATTENTION"},
    };
    for (const auto& c : cases) {
        TrayStatus s;
        s.state2 = c.state2;
        s.sending = c.sending;
        s.state1 = c.state1;
        s.platform = c.platform;
        EXPECT_EQ(tray_state(s), c.state) << c.state2 << " " << c.sending;
        EXPECT_EQ(tray_icon_resource(tray_state(s), s), c.icon) << c.state2 << " " << c.sending;
    }
    // The file name is the resource name in lower case, with hyphens for underscores and ".ico"
    // added.
    EXPECT_EQ(tray_icon_file_name("TRAY_LIVE_ATTENTION"), "tray-live-attention.ico");
    EXPECT_EQ(tray_icon_file_name("TRAY_IDLE"), "tray-idle.ico");
}

TEST(TrayIcon, SizeFollowsTheScreenDpi) {
    // Within 72 to 480 the rows fit 16 * dpi / 96, held between 16 and 48: 120 gives 20, 480 would
    // give 80 and is held to 48, and 72 would give 12 and is raised to 16. A dpi just outside that
    // range, or none at all, gives 32.
    const std::vector<std::pair<std::optional<std::uint32_t>, int>> cases = {
        {96, 16}, {120, 20}, {144, 24}, {192, 32}, {288, 48}, {480, 48}, {72, 16},
        {71, 32}, {481, 32}, {std::nullopt, 32}};
    for (const auto& [dpi, size] : cases) EXPECT_EQ(tray_icon_size_for_dpi(dpi), size) << dpi.value_or(0);
}

TEST(TrayIcon, EveryStateHasAPictureAtEverySize) {
    for (const char* base : {"TRAY_IDLE", "TRAY_PRIVATE", "TRAY_SENDING", "TRAY_LIVE", "TRAY_UNKNOWN"})
        for (const std::string suffix : {"", "_ATTENTION"})
            for (int size : {16, 20, 24, 32, 48}) {
                // The path does not exist, so the picture has to be found without any file there.
                IconPtr icon = load_tray_icon(std::string(base) + suffix, size, "/nonexistent");
                ASSERT_TRUE(icon) << base << suffix << " " << size;
                EXPECT_EQ(icon->pixels.size(), static_cast<std::size_t>(size * size));
                int opaque = 0;
                for (auto p : icon->pixels) opaque += (p >> 24) == 255;
                // Loose bounds on the fully opaque pixels: more than one row's worth, so the
                // picture isn't blank, and fewer than the whole square.
                EXPECT_GT(opaque, size) << base << suffix << " " << size;
                EXPECT_LT(opaque, size * size) << "the corners stay transparent";
            }
    EXPECT_FALSE(load_tray_icon("TRAY_NOPE", 16, "/nonexistent")) << "no picture: no icon";
    // 17 is not one of the sizes, and a name that exists does not get the nearest one instead: the
    // result is empty.
    EXPECT_FALSE(load_tray_icon("TRAY_IDLE", 17, "/nonexistent"));
}

TEST(TrayIcon, BadgesAreWhiteAndOpaqueAndLeaveTheRestAlone) {
    qvplat::gui::IconImage icon;
    icon.name = "TRAY_TEST";
    icon.size = 20;
    icon.pixels.assign(400, 0x00000000u);   // fully transparent
    icon.pixels[0] = 0x80102030u;           // one half-transparent pixel far from the badges
    // Scales a coordinate on a 32-pixel grid to this 20-pixel icon, rounding to the nearest. s(5)
    // is 116 / 32 = 3 and s(13) is 276 / 32 = 8, so the camera block checked below covers rows 3
    // to 7, and columns 12 to 15 from s(19) and s(26).
    auto s = [](int v) { return (20 * v + 16) / 32; };
    IconPtr cam = with_badges(icon, true, false);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->badges, std::vector<std::string>{"camera"});
    for (int y = s(5); y < s(13); ++y)
        for (int x = s(19); x < s(26); ++x) EXPECT_EQ(cam->pixels[y * 20 + x], 0xFFFFFFFFu) << x << "," << y;
    // A pixel outside the badge keeps both its colour and its partial alpha.
    EXPECT_EQ(cam->pixels[0], 0x80102030u);
    EXPECT_EQ(cam->pixels[19 * 20 + 0], 0u) << "bottom left untouched without the mic";
    IconPtr both = with_badges(icon, true, true);
    // The names are listed camera first, then mic, and the vector comparison depends on that
    // order.
    EXPECT_EQ(both->badges, (std::vector<std::string>{"camera", "mic"}));
    EXPECT_EQ(both->pixels[s(29) * 20 + s(8)], 0xFFFFFFFFu) << "the mic's stem";
    // A pixel that was already white keeps its alpha: its colour did not change.
    icon.pixels[s(6) * 20 + s(20)] = 0x40FFFFFFu;
    // The pixel is at column 13, row 4, inside the camera block, where a transparent black pixel
    // became fully opaque white above.
    EXPECT_EQ(with_badges(icon, true, false)->pixels[s(6) * 20 + s(20)], 0x40FFFFFFu);
}

TEST(TrayIcon, TooltipPrefixesAndCut) {
    TrayStatus s;
    s.line1 = "THIS PC → A";
    s.line2 = "STREAMING PC → B";
    EXPECT_EQ(tray_tooltip(s), "THIS PC → A\nSTREAMING PC → B");
    s.mic = true;
    EXPECT_EQ(tray_tooltip(s), "Sending mic\nTHIS PC → A\nSTREAMING PC → B");
    s.camera = true;
    // The prefix with its line break is 43 characters long. With camera and mic both on there is
    // one joined line, not two; with the camera alone it is 37 characters.
    EXPECT_EQ(tray_tooltip(s).substr(0, 43), "Camera ON + mic: sent to your Streaming PC\n");
    s.mic = false;
    EXPECT_EQ(tray_tooltip(s).substr(0, 37), "Camera ON: sent to your Streaming PC\n");
    const std::string long_text(200, 'x');
    // The limit is 127 UTF-16 units, not bytes; for plain ASCII the two are the same.
    EXPECT_EQ(cut_tooltip(long_text), std::string(127, 'x'));
    EXPECT_EQ(cut_tooltip("short"), "short");
    // 126 units then a pair: the pair is not split.
    EXPECT_EQ(cut_tooltip(std::string(126, 'a') + "\xF0\x9F\x8E\xAE" + "z"), std::string(126, 'a'));
    // The four-byte character takes two UTF-16 units, so 125 + 2 is exactly 127 and it stays
    // whole; just the "z" is dropped.
    EXPECT_EQ(cut_tooltip(std::string(125, 'a') + "\xF0\x9F\x8E\xAE" + "z"), std::string(125, 'a') + "\xF0\x9F\x8E\xAE");
}

TEST(TrayIcon, UpdaterSendsOnlyChangesAndRetriesAFailure) {
    std::vector<qvplat::gui::NotifyIconData> sent;
    bool fail_next = false;
    // Stands in for the system call. A refused send is not recorded and clears fail_next itself,
    // so exactly one send fails and sent holds just the successful ones.
    TrayIconUpdater u([&](qvplat::gui::NotifyOp, const qvplat::gui::NotifyIconData& d) {
        if (fail_next) {
            fail_next = false;
            return false;
        }
        sent.push_back(d);
        return true;
    });
    TrayStatus s = demo_tray_status("live");
    EXPECT_TRUE(u.update(s, 16));
    EXPECT_FALSE(u.update(s, 16)) << "two equal ticks: one send";
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].icon->name, "TRAY_LIVE");
    EXPECT_EQ(sent[0].tooltip, s.line1 + "\n" + s.line2);
    // The platform flag alone changes the picture: sent at once.
    s.platform = true;
    EXPECT_TRUE(u.update(s, 16));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].icon->name, "TRAY_LIVE_ATTENTION");
    // A failed send is tried again on the next tick with the same status.
    s.line2 = "STREAMING PC → LIVE on Twitch  1:42:11";
    fail_next = true;
    // True even though this send fails: the result says that a send was tried, not that it worked.
    // The unchanged size of sent shows the failure, and the next call with the same status tries
    // again.
    EXPECT_TRUE(u.update(s, 16));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(u.update(s, 16));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].tooltip, s.line1 + "\n" + s.line2);
    // Camera badge shown only after a successful send with the camera flag.
    s.camera = true;
    EXPECT_TRUE(u.update(s, 16));
    // The flag must agree with the picture that went out, so the badge list of the last sent icon
    // is checked next to it.
    EXPECT_TRUE(u.camera_badge_shown());
    EXPECT_EQ(sent.back().icon->badges, std::vector<std::string>{"camera"});
    // A long tooltip goes out cut.
    s.line1 = std::string(200, 'y');
    EXPECT_TRUE(u.update(s, 16));
    // Counted after conversion to UTF-16, because the limit is in those units and the status lines
    // can hold characters of several bytes, such as the arrow.
    EXPECT_EQ(to_utf16(sent.back().tooltip).size(), 127u);
}

TEST(TrayIcon, BalloonsGoOutOnACopyWithTheirLimits) {
    std::vector<qvplat::gui::NotifyIconData> sent;
    TrayIconUpdater u([&](qvplat::gui::NotifyOp, const qvplat::gui::NotifyIconData& d) {
        sent.push_back(d);
        return true;
    });
    qvplat::gui::NotifyIconData d;
    d.window = 5;
    d.id = 1;
    d.tooltip = "kept";
    // Gives the updater the window, id and tooltip to keep; the balloon must carry the same
    // window.
    u.set_data(d);
    ASSERT_TRUE(u.balloon(std::string(80, 't'), std::string(300, 'x'), qvplat::gui::BalloonIcon::warning, true));
    ASSERT_EQ(sent.size(), 1u);
    // With info as the sole flag, the balloon does not ask for the icon or tooltip to be changed.
    EXPECT_EQ(sent[0].flags, qvplat::gui::nif::info);
    // An 80-character title is cut to 63 and a 300-character text to 255.
    EXPECT_EQ(sent[0].info_title.size(), 63u);
    EXPECT_EQ(sent[0].info_text.size(), 255u);
    EXPECT_TRUE(sent[0].info_no_sound);
    EXPECT_EQ(sent[0].window, 5u);
    EXPECT_EQ(u.data_copy().flags, 0u) << "the kept icon data is not changed by a balloon";
}

TEST(StatusLines, LinesFromTheSendersDocument) {
    const std::string live =
        "{\"line1\":\"THIS PC → Private feed to STREAM-PC\",\"line2\":\"STREAMING PC → LIVE\",\"state1\":\"blue\","
        "\"state2\":\"live\",\"sending\":1,\"mic_sending\":1,\"dest_err\":\"twitch\"}\n";
    const std::string notlive =
        "{\"line1\":\"THIS PC → Private feed\",\"line2\":\"STREAMING PC → Not live\",\"state1\":\"blue\","
        "\"state2\":\"notlive\",\"sending\":1}\n";
    struct Case {
        const char* name;
        std::string text;
        bool current;
        const char* line2;
        const char* state2;
        int state;
    };
    // With current false the document's own lines are replaced, and what it last said picks the
    // wording: no text means not paired yet, "live" means it was live, and anything else here
    // means it can't tell. All three end in state 3, so an old "notlive" is not shown as not live.
    const std::vector<Case> cases = {
        {"no file", "", false, "STREAMING PC → Can't tell if you're live (not paired yet)", "unknown", 3},
        {"live gone stale", live, false, "STREAMING PC → Was LIVE when the Sender stopped. Treat yourself as live.",
         "unreachable", 3},
        {"other status stale", notlive, false,
         "STREAMING PC → Can't tell if you're live (the Sender isn't running). Treat yourself as live.", "unknown", 3},
        {"current notlive", notlive, true, "STREAMING PC → Not live", "notlive", 1},
        {"current live", live, true, "STREAMING PC → LIVE", "live", 2},
    };
    for (const auto& c : cases) {
        const TrayStatus s = tray_lines_from(c.text, c.current, 0);
        EXPECT_EQ(s.line2, c.line2) << c.name;
        EXPECT_EQ(s.state2, c.state2) << c.name;
        EXPECT_EQ(tray_state(s), c.state) << c.name;
        EXPECT_EQ(s.stale, !c.current) << c.name;
        // Both stale documents say sending 1 and state1 "blue"; these checks show that neither
        // value survives.
        if (!c.current) {
            EXPECT_EQ(s.line1, "THIS PC → Nothing is leaving this PC") << c.name;
            EXPECT_FALSE(s.sending);
            EXPECT_EQ(s.state1, "grey");
        }
    }
    const TrayStatus l = tray_lines_from(live, true, 0);
    EXPECT_TRUE(l.mic);
    // The platform flag comes from the document's "dest_err" member, here "twitch".
    EXPECT_TRUE(l.platform);
    EXPECT_FALSE(tray_lines_from(live, false, 0).platform) << "only a current document raises the platform flag";
    // The camera: sent while sending; opened and the Sender still holds its lock.
    EXPECT_TRUE(tray_lines_from("{\"sending\":1,\"camera_sending\":1}\n", true, 0).camera);
    // The last argument makes the difference between this line and the next: the same stale
    // document shows the camera with 1 and not with 0.
    EXPECT_TRUE(tray_lines_from("{\"cam_rec\":3}\n", false, 1).camera);
    EXPECT_FALSE(tray_lines_from("{\"cam_rec\":3}\n", false, 0).camera);
    // In a current document an open camera counts without sending and with the last argument 0.
    EXPECT_TRUE(tray_lines_from("{\"camera_open\":1}\n", true, 0).camera);
}

TEST(StatusLines, LeaseGoesBeforeTheFinalBraceAndNewline) {
    // The lease becomes the last member: the text before the closing brace is kept, then comes the
    // comma, the new member, the brace and the line break.
    EXPECT_EQ(lines_status_with_lease("{\"a\":1}\n", 123), "{\"a\":1,\"_lease\":123}\n");
    EXPECT_EQ(lines_status_with_lease("{\"a\":1}", 123), "{\"a\":1}") << "no newline: no lease";
    EXPECT_EQ(lines_status_with_lease("{\"a\":1}\n", -1), "{\"a\":1}\n") << "unreadable write time";
    EXPECT_EQ(lines_status_with_lease("}\n", 5), "}\n") << "shorter than 3 bytes";
    // The cut to 4095 bytes removes the closing brace and line break, so the ending that a lease
    // goes before is gone.
    EXPECT_EQ(lines_status_with_lease(std::string(5000, ' ') + "}\n", 5).size(), 4095u) << "cut, and no lease";
}

TEST(StatusLines, CameraValuesAndNotes) {
    const std::string t = "{\"inst\":\"ab12\",\"cam_rec\":4,\"cam_op\":9,\"cam_act\":\"on\"}\n";
    // The expected values are in the order inst, cam_act, cam_rec, cam_op, which is not the
    // document's order.
    EXPECT_EQ(camera_ack_values(t, true), (CameraAckValues{"ab12", "on", 4, 9}));
    // With the second argument false the same good text gives just the defaults.
    EXPECT_EQ(camera_ack_values(t, false), CameraAckValues{});
    // 4294967296 is 2 to the power 32, one more than 32 unsigned bits can hold. One bad number
    // discards the lot, including the valid cam_rec of 4.
    EXPECT_EQ(camera_ack_values("{\"cam_rec\":4,\"cam_op\":4294967296}", true), CameraAckValues{});
    // A note counts when it differs from the one before and is one of the known notes. A repeat
    // and the unknown "foo" do not count, but a known note after "foo" does.
    EXPECT_TRUE(camera_note_bumps("", "camera_failed"));
    EXPECT_FALSE(camera_note_bumps("camera_failed", "camera_failed"));
    EXPECT_FALSE(camera_note_bumps("", "foo"));
    EXPECT_TRUE(camera_note_bumps("foo", "turned_off"));
}

// The text is the capture mode, then four numbers for each track: index, role, sample rate and
// channels.
TEST(StatusRo, ParseTable) {
    const StatusRoRead one = parse_status_ro("2,0,1,48000,2");
    EXPECT_EQ(one.capture_mode, 2);
    ASSERT_EQ(one.tracks.size(), 1u);
    EXPECT_EQ(one.tracks[0].track_index, 0);
    EXPECT_EQ(one.tracks[0].role, 1);
    EXPECT_EQ(one.tracks[0].sample_rate, 48000);
    EXPECT_EQ(one.tracks[0].channels, 2);
    std::string nine = "1";
    // Nine tracks, each valid and in rising order, so it is their number that makes the text bad.
    for (int i = 0; i < 9; ++i) nine += "," + std::to_string(i) + ",0,48000,2";
    // Most entries break one rule: a mode with no track, a value just past its limit, indexes that
    // go down, a missing number or a trailing comma. 2147483648 is one more than a signed 32-bit
    // int holds.
    const std::vector<std::string> bad_texts = {"", "2", "6,0,1,48000,2", "2,1,1,48000,2,0,1,48000,2", "2,0,6,48000,2", "2,0,1,0,2", "2,0,1,384001,2",
          "2,0,1,48000,33", "2,16,1,48000,2", nine, std::string(193, '1'), "2147483648", "-1", "2,", "2,0,1,48000",
          "2,-1,1,48000,2", "2,0,1,48000,2,"};
    for (const std::string& bad : bad_texts) {
        const StatusRoRead r = parse_status_ro(bad);
        // One fault empties the whole result, so tracks read before the fault are not handed on.
        EXPECT_EQ(r.capture_mode, 0) << bad;
        EXPECT_TRUE(r.tracks.empty()) << bad;
    }
    // The accepted side of those limits: mode 5, index 15, role 5, rates 1 and 384000, and 32
    // channels.
    EXPECT_EQ(parse_status_ro("5,0,0,1,1,15,5,384000,32").tracks.size(), 2u);
}

TEST(StatusRo, SnapshotState) {
    const std::string head = "{\"_status_ro\":\"";
    // State 3 is sending with a track list and 2 is sending with mode "0". State 1 is a readable
    // list while sending is 0 or a stop is requested, and it wins over the list. State 0 means the
    // value can't be used: the document is stale, the text does not parse, or the member isn't
    // first.
    EXPECT_EQ(status_ro_from(head + "2,0,1,48000,2\",\"sending\":1}", false, true).state, 3);
    EXPECT_EQ(status_ro_from(head + "0\",\"sending\":1}", false, true).state, 2);
    EXPECT_EQ(status_ro_from(head + "0\",\"sending\":1}", true, true).state, 0) << "stale";
    EXPECT_EQ(status_ro_from(head + "2,0,1,48000,2\",\"sending\":0}", false, false).state, 1);
    EXPECT_EQ(status_ro_from(head + "2,0,1,48000,2\",\"stop_requested\":1}", false, true).state, 1);
    EXPECT_EQ(status_ro_from(head + "9\",\"sending\":1}", false, true).state, 0);
    EXPECT_EQ(status_ro_from("{\"sending\":1,\"_status_ro\":\"0\",", false, true).state, 0) << "not the first member";
}

TEST(GameSound, SilenceNoticeOncePerRunAndNotAfterAQuietRestart) {
    const std::string silent = "{\"sound_ok\":0}";
    const std::string fine = "{\"sound_ok\":1}";
    GameSoundNotices n;
    EXPECT_EQ(n.tick(silent, true, 1000).size(), 1u);
    EXPECT_TRUE(n.tick(silent, true, 2000).empty());
    EXPECT_TRUE(n.tick(fine, true, 3000).empty());
    // A second, separate silence after good sound, which would be news if the notice had not
    // already been given.
    EXPECT_TRUE(n.tick(silent, true, 4000).empty()) << "at most once per run";
    EXPECT_TRUE(n.tick(silent, false, 5000).empty()) << "not while not sending";

    // Ticks before time 120000 fall in the quiet window. The silence that began at 1000 is still
    // the same one at 130000, so it stays unannounced. The document without sound_ok at 131000
    // ends it, and the silence at 132000 is a new one and is announced.
    GameSoundNotices q(120000);
    EXPECT_TRUE(q.tick(silent, true, 1000).empty()) << "inside the quiet window";
    EXPECT_TRUE(q.tick(silent, true, 130000).empty()) << "a silence first seen in the window stays unannounced";
    EXPECT_TRUE(q.tick("{}", true, 131000).empty()) << "absent counts as fine";
    const auto later = q.tick(silent, true, 132000);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].title, "Viewers hear silence");
}

TEST(GameSound, QuietGameNoticeAfterFiveTicksOncePerGame) {
    const std::string quiet =
        "{\"game_exe\":\"MyGameClient-Win64-Shipping.exe\",\"game_db\":-50,\"gain_db\":5,\"auto_level\":1}";
    GameSoundNotices n;
    std::vector<SoundNotice> all;
    // Eight ticks are three more than the notice needs, so a single notice also shows that it
    // isn't repeated for the same game.
    for (int i = 0; i < 8; ++i)
        for (auto& x : n.tick(quiet, true, 1000 * i)) all.push_back(x);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].title, "Game is very quiet");
    // The name shown is the exe name without ".exe", "-Win64-Shipping" and "Client".
    EXPECT_EQ(all[0].text,
              "Viewers can't hear MyGame. Raise Master Volume in MyGame's sound settings. Click for more.");
    // -120 dB is no level at all; -999 (absent) resets the count.
    GameSoundNotices m;
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(m.tick("{\"game_exe\":\"a.exe\",\"game_db\":-120}", true, 1000 * i).empty());
    // Four quiet ticks, one without a level, then four more: eight in all and still no notice,
    // because the count began again. The next tick is the fifth in a row and gives it. The times
    // are a millisecond-like step apart, so it is ticks that count, not elapsed time.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(m.tick("{\"game_exe\":\"a.exe\",\"game_db\":-50}", true, 9000 + i).empty());
    EXPECT_TRUE(m.tick("{\"game_exe\":\"a.exe\"}", true, 9500).empty());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(m.tick("{\"game_exe\":\"a.exe\",\"game_db\":-50}", true, 9600 + i).empty());
    EXPECT_EQ(m.tick("{\"game_exe\":\"a.exe\",\"game_db\":-50}", true, 9700).size(), 1u);
    // Without auto level the gain does not count: -38 is loud enough.
    GameSoundNotices g;
    // Six ticks, one more than a notice needs. Adding the gain would make -38 into -43, but
    // auto_level is 0, so the level is taken as it is.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(g.tick("{\"game_exe\":\"a.exe\",\"game_db\":-38,\"gain_db\":-5,\"auto_level\":0}", true, i).empty());
    EXPECT_EQ(game_display_name("Game.exe"), "Game");
    // The endings are dropped even when there is no ".exe" after them.
    EXPECT_EQ(game_display_name("ShortClient-Win64-Shipping"), "Short");
    EXPECT_EQ(game_display_name("noext"), "noext");
}

TEST(TrayCommands, StopBalloonFromTheReply) {
    // A 200 reply that doesn't call the stop pending needs no balloon.
    EXPECT_EQ(stop_reply_balloon(200, "{\"ok\":1,\"stop_gen\":3}"), std::nullopt);
    const auto gen = stop_reply_balloon(200, "{\"ok\":1,\"stop_durable\":\"pending\",\"stop_gen_saved\":0}");
    ASSERT_TRUE(gen);
    EXPECT_EQ(gen->title, "Stop not saved yet");
    EXPECT_NE(gen->text.find("sender-stop-gen.txt"), std::string::npos);
    // The same pending reply without stop_gen_saved gets another text: the file is named when that
    // member is 0, the other Windows sessions when it is absent.
    const auto other = stop_reply_balloon(200, "{\"ok\":1,\"stop_durable\":\"pending\"}");
    ASSERT_TRUE(other);
    EXPECT_NE(other->text.find("other Windows sessions"), std::string::npos);
    const auto failed = stop_reply_balloon(500, "{\"error\":\"x\"}");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->title, "Stop feed did not complete");
    EXPECT_TRUE(failed->no_sound);
}

TEST(TrayCommands, MenuStartRefusals) {
    // Both reasons to refuse apply here, and the missing link wins, since picking another source
    // would not help until the PCs are linked.
    auto unpaired = menu_start_refusal(false, "window");
    ASSERT_TRUE(unpaired);
    EXPECT_EQ(unpaired->message, "Link your Streaming PC first, then press Start sending.");
    EXPECT_EQ(unpaired->log_line, "start (tray menu): refused, not linked");
    auto window = menu_start_refusal(true, "window");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->message, "You picked one game window. Open Quorvane and press Start sending there.");
    EXPECT_EQ(window->log_line, "start (tray menu): refused, one game window picked");
    // An empty result means the start may go ahead. Of the sources tried, "window" is the one
    // refused; an empty source passes.
    EXPECT_FALSE(menu_start_refusal(true, "screen"));
    EXPECT_FALSE(menu_start_refusal(true, ""));
}

}  // namespace
