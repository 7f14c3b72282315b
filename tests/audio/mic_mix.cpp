// mic-mix.txt: the loose reader, the level conversions, the tray's route and
// the sender's watcher step.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "audio/mic_mix.h"
#include "tests/support/temp_dir.h"

namespace {

using qvaudio::MicMix;

// known is the parser's return value: true once at least one key had a usable value. muted and
// vol_db are what the record holds afterwards, starting from 0 and 0 dB.
struct ParseCase {
    const char* text;
    bool known;
    int muted;
    float vol_db;
};

class ParseKeyValues : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseKeyValues, ReadsWhatTheGrammarAllows) {
    const auto c = GetParam();
    MicMix rec;
    EXPECT_EQ(qvaudio::parse_key_values(c.text, rec), c.known) << c.text;
    EXPECT_EQ(rec.muted, c.muted) << c.text;
    EXPECT_FLOAT_EQ(rec.vol_db, c.vol_db) << c.text;
}

// Out-of-range numbers are pulled to the nearest limit, so 25 becomes 20 and -31.5 becomes -30,
// and a non-zero mute counts as 1. A bad key or value does not stop the reading: "junk muted=1"
// still mutes, and the call returns true.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseKeyValues,
    ::testing::Values(ParseCase{"muted=0 vol_db=-6.5\n", true, 0, -6.5f},  //
                      ParseCase{"vol_db=25", true, 0, 20.0f},              //
                      ParseCase{"vol_db=-31.5", true, 0, -30.0f},          //
                      ParseCase{"muted=2", true, 1, 0.0f},                 //
                      ParseCase{"muted=1,vol_db=-6", true, 1, -6.0f},      //
                      ParseCase{"volume=3", false, 0, 0.0f},               //
                      ParseCase{"vol_db=-1.0000000001", false, 0, 0.0f},   // more than 12 characters
                      ParseCase{"vol_db=-1.000000001", true, 0, -1.0f},    // exactly 12
                      ParseCase{"muted=1\tvol_db=-6", true, 1, 0.0f},      // a tab ends the number only
                      ParseCase{"muted=1\r\nvol_db=-6\r\n", true, 1, -6.0f},
                      ParseCase{"vol_db=1.2.3 muted=1", true, 1, 0.0f},    // malformed number, key unchanged
                      ParseCase{"vol_db=+3", true, 0, 3.0f},               //
                      ParseCase{"vol_db=- muted", false, 0, 0.0f},         //
                      ParseCase{"Muted=1 vol_db", false, 0, 0.0f},         // keys are case-sensitive
                      ParseCase{"junk muted=1", true, 1, 0.0f},            //
                      ParseCase{"vol_db=4x", false, 0, 0.0f},              //
                      ParseCase{"", false, 0, 0.0f}));

TEST(MicMixLevels, ClampAndGain) {
    EXPECT_EQ(qvaudio::clamp_gain_db(std::nanf("")), 0.0f);
    EXPECT_EQ(qvaudio::clamp_gain_db(99.0f), 20.0f);
    EXPECT_EQ(qvaudio::clamp_gain_db(-99.0f), -30.0f);
    // Mute wins over the level, whatever the level is.
    EXPECT_EQ(qvaudio::mic_mix_gain({1, 6.0f}), 0.0f);
    EXPECT_NEAR(qvaudio::mic_mix_gain({0, 20.0f}), 10.0f, 1e-5);
    // The level is clamped before it is converted: -40 becomes -30 dB, and 10^(-30/20) is
    // 0.031623. Without the clamp the result would be 0.01.
    EXPECT_NEAR(qvaudio::mic_mix_gain({0, -40.0f}), 0.031623f, 1e-6);
    EXPECT_NEAR(qvaudio::mic_mix_gain({0, std::nanf("")}), 1.0f, 1e-7);
    // JSON has no way to write NaN, so the level has to be cleaned to 0.0 before it is printed.
    EXPECT_EQ(qvaudio::mic_mix_json({1, std::nanf("")}, 1), R"({"on":1,"muted":1,"vol_db":0.0})");
}

TEST(MicMixFile, SenderReadsOnlyTheFirst128Bytes) {
    qvtest::TempDir dir;
    const auto file = dir.path / "mic-mix.txt";
    // The text is 132 bytes long. A limit of 128 leaves the spaces and "mut", which is no key, so
    // the defaults stay; a limit of 256 takes in the whole setting.
    qvtest::put(file, std::string(125, ' ') + "muted=1");
    EXPECT_EQ(qvaudio::read_mic_mix_file(file, 128).muted, 0);
    EXPECT_EQ(qvaudio::read_mic_mix_file(file, 256).muted, 1);
    // A missing file reads as unmuted at 0 dB, the same as a file with no usable key, so the
    // caller needs no separate error path.
    const auto missing = qvaudio::read_mic_mix_file(dir.path / "none.txt", 128);
    EXPECT_EQ(missing.muted, 0);
    EXPECT_EQ(missing.vol_db, 0.0f);
}

struct ApiCase {
    const char* before;  // file text, or null for no file
    const char* method;
    const char* body;
    int status;
    const char* answer;
    const char* after;  // file text afterwards, or null for no file
};

class MicMixApi : public ::testing::TestWithParam<ApiCase> {};

// A null file text afterwards is a check of its own: neither a GET nor a refused POST may create
// the file.
TEST_P(MicMixApi, AnswersAndSaves) {
    const auto c = GetParam();
    qvtest::TempDir dir;
    const auto file = dir.path / "mic-mix.txt";
    if (c.before) qvtest::put(file, c.before);
    int status = 0;
    EXPECT_EQ(qvaudio::mic_mix_api_in(dir.path, c.method, c.body, status), c.answer);
    EXPECT_EQ(status, c.status);
    if (c.after)
        EXPECT_EQ(qvtest::get(file), c.after);
    else
        EXPECT_FALSE(std::filesystem::exists(file));
}

// Well-formed JSON of 272 characters, so it is refused for its length and not for its content. It
// lives at namespace scope because the case below keeps just the pointer from c_str().
const std::string kLong = "{\"vol_db\":1" + std::string(260, ' ') + "}";

// The API refuses what the file reader would clamp: a posted 21 gives 400 and leaves the file as
// it was. A key left out keeps its saved value, a repeated key takes the last one, and the answer
// shows the level as saved, so -12.25 comes back as -12.2.
INSTANTIATE_TEST_SUITE_P(
    Requests, MicMixApi,
    ::testing::Values(
        ApiCase{nullptr, "GET", "", 200, R"({"on":0,"muted":0,"vol_db":0.0})", nullptr},
        ApiCase{"muted=1 vol_db=-6.5\n", "GET", "", 200, R"({"on":0,"muted":1,"vol_db":-6.5})", "muted=1 vol_db=-6.5\n"},
        ApiCase{"muted=0 vol_db=-4.0\n", "POST", R"({"vol_db":21})", 400, R"({"error":"Invalid mic choice"})",
                "muted=0 vol_db=-4.0\n"},
        ApiCase{"muted=0 vol_db=-4.0\n", "POST", R"({"muted":true})", 200, R"({"on":0,"muted":1,"vol_db":-4.0})",
                "muted=1 vol_db=-4.0\n"},
        ApiCase{"muted=1 vol_db=-4.0\n", "POST", R"({"muted":false,"vol_db": -12.25})", 200,
                R"({"on":0,"muted":0,"vol_db":-12.2})", "muted=0 vol_db=-12.2\n"},
        ApiCase{nullptr, "POST", R"({"muted":false,"muted":true})", 200, R"({"on":0,"muted":1,"vol_db":0.0})",
                "muted=1 vol_db=0.0\n"},
        ApiCase{"muted=1 vol_db=3.0\n", "POST", R"({"vol_db":-30})", 200, R"({"on":0,"muted":1,"vol_db":-30.0})",
                "muted=1 vol_db=-30.0\n"},
        ApiCase{nullptr, "POST", R"({"level":3})", 400, R"({"error":"Invalid mic choice"})", nullptr},
        ApiCase{nullptr, "POST", R"({"vol_db":"3"})", 400, R"({"error":"Invalid mic choice"})", nullptr},
        ApiCase{nullptr, "POST", kLong.c_str(), 400, R"({"error":"Invalid mic choice"})", nullptr},
        ApiCase{nullptr, "DELETE", "", 405, R"({"error":"method"})", nullptr}));

TEST(MicMixApi, FailedSaveIsReported) {
    qvtest::TempDir dir;
    int status = 0;
    // The save does not create missing folders, so this path makes the write fail although the
    // request itself is valid. The status is therefore 500 and not 400.
    EXPECT_EQ(qvaudio::mic_mix_api_in(dir.path / "missing" / "folder", "POST", R"({"vol_db":1})", status),
              R"({"error":"Could not save your mic choice"})");
    EXPECT_EQ(status, 500);
}

// The calls build on each other, because the state remembers what was last published. The first
// value equals the state's defaults and gives no line, and the repeated muted value gives none
// either.
TEST(MicMixWatch, PublishesOnlyChanges) {
    qvaudio::MicMixState st;
    EXPECT_EQ(qvaudio::mic_mix_watch_once(st, {0, 0.0f}), "");
    EXPECT_EQ(qvaudio::mic_mix_watch_once(st, {0, -6.5f}), "mic: on, level -6.5 dB\n");
    EXPECT_EQ(st.vol_db.load(), -6.5f);
    EXPECT_EQ(qvaudio::mic_mix_watch_once(st, {1, -6.5f}), "mic: muted here, level -6.5 dB\n");
    EXPECT_EQ(qvaudio::mic_mix_watch_once(st, {1, -6.5f}), "");
    // Mute and level change in one step here and share one line. A positive level is printed with
    // its plus sign.
    EXPECT_EQ(qvaudio::mic_mix_watch_once(st, {0, 3.0f}), "mic: on, level +3.0 dB\n");
}

}  // namespace
