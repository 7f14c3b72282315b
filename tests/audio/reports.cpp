// Texts the sound engine hands to the log and the status file, and the
// track names of extra sound tracks.
#include <gtest/gtest.h>

#include "audio/auto_level.h"
#include "audio/track_names.h"
#include "audio/voice_check_report.h"

namespace {

using qvaudio::VoiceCheckResult;

// Each call gets the previous and the new result. The values in a result are, in order: state,
// envelope match, capture lag in ms, the strong flag, waveform match and a finer lag in ms.
TEST(VoiceCheckReport, LogLineOnlyOnChange) {
    const VoiceCheckResult unknown;
    const VoiceCheckResult in{2, 0.734, 80, false, 0.12, -1.0};
    const VoiceCheckResult strong{2, 0.91, 80, true, 0.88, 80.0};
    const VoiceCheckResult out{1, 0.1, 12, false, 0.0, -1.0};
    EXPECT_EQ(qvaudio::voice_check_log_line(unknown, in),
              "voice check: your voice may ALSO be in Game and apps (envelope 0.73, waveform 0.12, capture lag 80 ms)\n");
    // The state is 2 on both sides, so the strong flag alone is enough of a change to log a new
    // line.
    EXPECT_EQ(qvaudio::voice_check_log_line(in, strong),
              "voice check: your voice is very likely ALSO in Game and apps (it may be on stream twice) (envelope 0.91, waveform 0.88, "
              "capture lag 80 ms)\n");
    EXPECT_EQ(qvaudio::voice_check_log_line(strong, out), "voice check: voice not in Game and apps (envelope 0.10, waveform 0.00, capture lag 12 ms)\n");
    EXPECT_EQ(qvaudio::voice_check_log_line(in, in), "");
    // Falling back to unknown is a change too, but there is nothing to tell, so it stays silent.
    EXPECT_EQ(qvaudio::voice_check_log_line(in, unknown), "");
}

// The match is sent as a whole percentage, 0.914 as 91. The last field is the finer lag less the
// delay given in seconds: 81.25 - 50 = 31.25, sent as 31.
TEST(VoiceCheckReport, StatusFields) {
    EXPECT_EQ(qvaudio::voice_check_status_fields({2, 0.914, 80, true, 0.88, 81.25}, 0.05),
              R"(,"voice_dup":2,"voice_dup_lag_ms":80,"voice_dup_corr":91,"voice_dup_strong":1,"voice_dup_out_ms":31)");
    // The strong flag is set in the input but sent as 0, because it counts just together with
    // state 2. -999 stands for no usable output lag.
    EXPECT_EQ(qvaudio::voice_check_status_fields({1, 0.2, 5, true, 0.5, 5.0}, 0.0),
              R"(,"voice_dup":1,"voice_dup_lag_ms":5,"voice_dup_corr":20,"voice_dup_strong":0,"voice_dup_out_ms":-999)");
    EXPECT_EQ(qvaudio::voice_check_status_fields({}, 0.0),
              R"(,"voice_dup":0,"voice_dup_lag_ms":-1,"voice_dup_corr":0,"voice_dup_strong":0,"voice_dup_out_ms":-999)");
}

TEST(AutoLevelReport, LineAndResets) {
    qvaudio::AutoLevel al;
    al.level_db = -23.44f;
    al.peak_db = -3.2f;
    al.gain_db = 5.46f;
    al.gate = 0.7f;
    al.limiter_max_db = 1.25f;
    EXPECT_EQ(al.report_line(), "        auto-level: game level  -23.4 dB (peak   -3.2)  gain  +5.5 dB  gate open  limiter max 1.2 dB\n");
    // Building the line also clears the two extremes, so the next report covers just the time
    // since this one. A second caller would therefore take values away from the first.
    EXPECT_EQ(al.peak_db, -120.0f);
    EXPECT_EQ(al.limiter_max_db, 0.0f);
    al.gate = 0.2f;
    EXPECT_NE(al.report_line().find("gate closed"), std::string::npos);
}

TEST(TrackNames, NumbersAndTitles) {
    struct Case {
        const char* name;
        bool endpoint, music;
        int number;
    };
    // Names are matched with their case: "Music" gets track 4 but "music" falls back to 1. A name
    // counts just for an endpoint, so "Chat" without one is 1 too, while the music flag gives 4
    // under any name here.
    for (const Case& c : {Case{"Music", true, false, 4}, Case{"music", true, false, 1}, Case{"Chat", true, false, 3},
                          Case{"Alerts", true, false, 5}, Case{"Game", true, false, 1}, Case{"Chat", false, false, 1},
                          Case{"Whatever", false, true, 4}})
        EXPECT_EQ(qvaudio::role_track_number(c.name, c.endpoint, c.music), c.number) << c.name;
    EXPECT_EQ(qvaudio::app_track_title("Chat"), "Chat app");
    EXPECT_EQ(qvaudio::app_track_title("CAMERA"), "CAMERA app");
    EXPECT_EQ(qvaudio::app_track_title("Aux"), "Aux app");
    // The whole name has to match, so a name that merely begins with "Chat" stays as it is.
    EXPECT_EQ(qvaudio::app_track_title("Chatter"), "Chatter");
}

}  // namespace
