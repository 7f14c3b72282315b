// The application list as the tray reads it from the list tool, the name
// helpers around the chosen program, and the Music check's fingerprint.
#include "tray/sound/app_list.h"

#include <gtest/gtest.h>

#include <limits>

#include "tray/sound/music_evidence.h"

namespace {

using qv::SoundAppPair;
using Pairs = std::vector<SoundAppPair>;

// ok is the parser's return value. pairs is what the output must hold afterwards, also when
// parsing fails.
struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    Pairs pairs;
};

// Makes 21 distinct ids for one program: 100 from "pid", then 200 to 219 from "pids".
std::string twenty_pids() {
    std::string s = R"([{"exe":"Music.exe","peak":0.1,"pid":100,"pids":[)";
    for (int i = 0; i < 20; ++i) s += (i ? "," : "") + std::to_string(200 + i);
    return s + "]}]";
}

// The part of those 21 that survives the limit of 17 per program: 100 and 200 to 215. Ids 216 to
// 219 are dropped.
Pairs seventeen() {
    Pairs p{{"Music.exe", 100}};
    for (int i = 0; i < 16; ++i) p.push_back({"Music.exe", static_cast<std::uint32_t>(200 + i)});
    return p;
}

TEST(AppList, ParseTable) {
    // An object whose ids are all refused still counts as a good parse with no pairs; the rows
    // refuse 0, 1, 3 and 4. In the 32-bit row, 42949672960 is ten times 2^32 and would wrap to 0
    // if it were cut down, so it has to be dropped, while 4294967295, the largest value that fits,
    // stays. In the row with x30 the id 40 is lost as well, because reading ends at the first
    // foreign character.
    const ParseCase cases[] = {
        {"system pid folded into its pids", R"([{"exe":"Spotify.exe","peak":0.3,"pid":4,"pids":[4,9000]}])", true,
         {{"Spotify.exe", 9000}}},
        {"pid then pids, duplicates dropped, 17 at most", twenty_pids(), true, seventeen()},
        {"shells, launchers and this product never offered",
         R"([{"exe":"explorer.exe","pid":10},{"exe":"steam.exe","pid":11},{"exe":"QuorvaneHelper.exe","pid":12},)"
         R"({"exe":"Chat.exe","pid":13}])",
         true, {{"Chat.exe", 13}}},
        {"no bracket", R"({"exe":"Chat.exe","pid":13})", false, {}},
        {"bracket order reversed", R"(]{"exe":"Chat.exe","pid":13}[)", false, {}},
        {"object without acceptable id", R"([{"exe":"Chat.exe","pid":3,"pids":[0,1]}])", true, {}},
        {"11-digit id beyond 32 bits dropped", R"([{"exe":"Chat.exe","pid":42949672960,"pids":[4294967295]}])", true,
         {{"Chat.exe", 4294967295u}}},
        {"pids stop at a foreign character", R"([{"exe":"Chat.exe","pids":[20,x30,40]}])", true, {{"Chat.exe", 20}}},
        {"object beyond the last bracket ignored", R"(noise [{"exe":"A.exe","pid":50}] {"exe":"B.exe","pid":60})",
         true, {{"A.exe", 50}}},
        {"empty list", "[]\n", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The leftover entry shows that the parser empties its output first, even on the rows
        // where it returns false.
        Pairs out{{"stale.exe", 99}};
        EXPECT_EQ(qv::parse_sound_app_list(c.text, out), c.ok);
        EXPECT_EQ(out, c.pairs);
    }
}

TEST(AppList, ParseStopsAt256Pairs) {
    std::string text = "[";
    // 40 programs with 8 ids each give 320 ids, 1000 to 1319. Eight stays under the limit for one
    // program, so only the total limit of 256 applies. It is reached at i = 31, k = 7: 1000 + 31 *
    // 8 + 7 = 1255.
    for (int i = 0; i < 40; ++i) {
        text += (i ? "," : "") + std::string(R"({"exe":"App.exe","pids":[)");
        for (int k = 0; k < 8; ++k) text += (k ? "," : "") + std::to_string(1000 + i * 8 + k);
        text += "]}";
    }
    text += "]";
    Pairs out;
    ASSERT_TRUE(qv::parse_sound_app_list(text, out));
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out.back().pid, 1255u);
}

TEST(AppList, NameHelpers) {
    const Pairs list{{"Game.exe", 10}, {"SPOTIFY.EXE", 11}, {"Spotify.exe", 12}};
    // Both Spotify entries match when case is ignored, and the first in list order wins, so the
    // result is 11 and not 12. An absent name gives 0.
    EXPECT_EQ(qv::find_app_pid(list, "spotify.exe"), 11u);
    EXPECT_EQ(qv::find_app_pid(list, "Chat.exe"), 0u);
    EXPECT_EQ(qv::app_label("Spotify.exe"), "Spotify");
    EXPECT_EQ(qv::app_label("MUSIC.EXE"), "MUSIC");
    // Removing the ending here would leave an empty label, so the name stays whole.
    EXPECT_EQ(qv::app_label(".exe"), ".exe");
    EXPECT_EQ(qv::app_label("player"), "player");
    EXPECT_TRUE(qv::is_browser_exe("BRAVE.EXE"));
    EXPECT_TRUE(qv::is_browser_exe("opera_gx.exe"));
    EXPECT_FALSE(qv::is_browser_exe("Spotify.exe"));
    EXPECT_TRUE(qv::is_known_game_program("CS2.EXE"));
    // The ending is matched in either case, but at least one character must stand before it, as
    // the next two lines show.
    EXPECT_TRUE(qv::is_known_game_program("MyGame-Win64-Shipping.exe"));
    EXPECT_FALSE(qv::is_known_game_program("-win64-shipping.exe"));  // exactly 19 bytes
    EXPECT_TRUE(qv::is_known_game_program("x-win64-shipping.exe"));
    EXPECT_FALSE(qv::is_known_game_program("Spotify.exe"));
}

TEST(AppList, ListedPeakReadsOnlyFiniteNumbers) {
    EXPECT_DOUBLE_EQ(qv::listed_peak(R"({"exe":"A.exe","peak":0.25})"), 0.25);
    // C number parsing accepts the words nan and inf, so a successful parse is not enough. Both
    // must read as 0.0, the same as a missing peak.
    EXPECT_DOUBLE_EQ(qv::listed_peak(R"({"exe":"A.exe","peak":nan})"), 0.0);
    EXPECT_DOUBLE_EQ(qv::listed_peak(R"({"exe":"A.exe","peak":inf})"), 0.0);
    EXPECT_DOUBLE_EQ(qv::listed_peak(R"({"exe":"A.exe"})"), 0.0);
    EXPECT_DOUBLE_EQ(qv::listed_peak(R"({"a":1})"), 0.0);
}

TEST(MusicEvidence, FnvVectors) {
    // Standard 32-bit FNV-1a values. The fingerprints below are built on this hash, so if one of
    // these fails, look here before looking at the fields.
    EXPECT_EQ(qv::fnv1a32(""), 0x811c9dc5u);
    EXPECT_EQ(qv::fnv1a32("a"), 0xe40c292cu);
    EXPECT_EQ(qv::fnv1a32("foobar"), 0xbf9cf968u);
    EXPECT_EQ(qv::fnv1a32("0123456789abcdef"), 0x87bc333du);
}

TEST(MusicEvidence, FingerprintFields) {
    // The name is lowered before hashing: "Spotify.EXE" gives the hash of the lower-case text.
    // With 3 and 7 in place of the two zeros the same name hashes differently.
    auto e = qv::app_fingerprint(3, "Spotify.EXE", 0, 0, "", false, false, 0, false);
    EXPECT_EQ(e.output_changes, 3u);
    EXPECT_EQ(e.music_app, 0x74e7e1fbu);  // "spotify.exe|0|0"
    EXPECT_EQ(e.session, 0u);
    EXPECT_EQ(qv::app_fingerprint(0, "spotify.exe", 3, 7, "", false, false, 0, false).music_app, 0x666ae277u);

    // State 2 sets only unsupported, and state 4 below sets only lost. The session field is the
    // plain hash of the session text, the same 0x87bc333d as in the vectors above.
    e = qv::app_fingerprint(1, "brave.exe", 1, 1, "0123456789abcdef", true, true, 2, true);
    EXPECT_EQ(e.browser, 1);
    EXPECT_EQ(e.unsupported, 1);
    EXPECT_EQ(e.lost, 0);
    EXPECT_EQ(e.session, 0x87bc333du);
    e = qv::app_fingerprint(1, "brave.exe", 1, 1, "0123456789abcdef", true, true, 4, true);
    EXPECT_EQ(e.unsupported, 0);
    EXPECT_EQ(e.lost, 1);
    // Not in track mode, or not sending: neither flag, and no session hash without sending.
    EXPECT_EQ(qv::app_fingerprint(1, "a.exe", 1, 1, "0123456789abcdef", true, false, 4, false).lost, 0);
    EXPECT_EQ(qv::app_fingerprint(1, "a.exe", 1, 1, "0123456789abcdef", false, true, 2, false).session, 0u);
    // Equal exactly when nothing it depends on changed.
    EXPECT_EQ(qv::app_fingerprint(2, "A.exe", 5, 6, "s", true, true, 1, false),
              qv::app_fingerprint(2, "a.EXE", 5, 6, "s", true, true, 1, false));
    // Changing only the 6 to 7 changes the hashed text, and with it the fingerprint, although the
    // program is the same.
    EXPECT_NE(qv::app_fingerprint(2, "A.exe", 5, 6, "s", true, true, 1, false),
              qv::app_fingerprint(2, "A.exe", 5, 7, "s", true, true, 1, false));
}

}  // namespace
