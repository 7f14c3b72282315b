/*
 * Feeds JSON readings to evaluate_stream_result and checks the lines it returns, each with a tone,
 * a head and a fix, plus the completeness flag. Most tests start from one healthy reading, replace
 * a single part of it and look up the affected line by the start of its head. Every case parses
 * its own copy, so no change leaks into the next one. The tables pin both sides of several limits
 * and use very large counts to catch arithmetic that wraps.
 */
#include "checks/stream_eval.h"

#include <gtest/gtest.h>

namespace {

using namespace qvchecks;

// The healthy baseline: every part is present and nothing in it calls for a fix. A changed part is
// judged together with the rest of this reading, so editing a value here can move results in the
// other tests. The image source is there to show that other kinds aren't counted as Quorvane
// sources.
const char* full_reading = R"({"t":"check.result","code":1,
  "inventory":{"render":{"state":"measured","fps_num":60,"fps_den":1,"output_width":1920,"output_height":1080,
                         "base_width":2560,"base_height":1440,"total_frames":1800,"lagged_frames":0},
               "encoder":{"known":true,"rescale_width":0,"rescale_height":0,"bitrate":6000,"x264":false,"id":"nvenc","rate_control":"CBR"},
               "sources":[{"kind":"image_source","name":"Logo","in_scene":true,"visible":true,"active":true,"enabled":true},
                          {"kind":"quorvane_playpc_source","name":"Quorvane","in_scene":true,"visible":true,"active":true,"enabled":true}],
               "complete":true},
  "transport":{"picture":"receiving","audio":[{"kind":"main","state":"signal"}],
               "link":{"state":"measured","missing":0,"late":0,"window_ms":30400}}})";

// Replaces the whole value at path_b and doesn't merge, so any field left out of the new value is
// gone. A render value without fps_num, for example, has no frame rate at all. path_a must name an
// object that the baseline has.
qv::JsonValue reading_with(const std::string& path_a, const std::string& path_b, const char* value) {
    qv::JsonValue doc = qv::json_parse(full_reading);
    // Casting const away is allowed here because doc itself is a plain local object. The reference
    // points into doc, so the change is part of what is returned.
    qv::JsonValue& outer = const_cast<qv::JsonValue&>(doc.get(path_a));
    outer.set(path_b, qv::json_parse(value));
    return doc;
}

// Comparing all heads at once also checks their order and that no extra line appears.
std::vector<std::string> heads(const StreamTestResult& r) {
    std::vector<std::string> out;
    for (const CheckLine& l : r.lines) out.push_back(l.head);
    return out;
}

// Returns the first line whose head begins with the text, or null. The pointer leads into r.lines,
// so the result must stay alive while the line is read. Callers that pass a temporary only compare
// the pointer with null.
const CheckLine* line_starting(const StreamTestResult& r, const std::string& start) {
    for (const CheckLine& l : r.lines)
        if (l.head.rfind(start, 0) == 0) return &l;
    return nullptr;
}

TEST(StreamEval, FullReading) {
    StreamTestResult r = evaluate_stream_result(qv::json_parse(full_reading));
    // The link's 30400 ms are shown as 30 seconds. The resize line appears because the base size
    // 2560x1440 differs from the output size 1920x1080.
    EXPECT_EQ(heads(r), (std::vector<std::string>{
                            "Your Gaming PC's picture is arriving on your Streaming PC.",
                            "Your Quorvane source is showing in the current OBS scene.",
                            "Sound is arriving on your Streaming PC.",
                            "The link between your PCs held: no dropped or late pieces in 30 seconds.",
                            "OBS on your Streaming PC kept up: 0 of 1800 frames (0.0%) were late.",
                            "OBS is set to 1920x1080 at 60.0 fps.",
                            "OBS on your Streaming PC resizes your picture from 2560x1440 to 1920x1080 before it is sent.",
                            "OBS stream encoder setting: 'nvenc', CBR, 6000 Kbps.",
                            "Not tested here: encoding, your upload and the streaming service. While you stream, open OBS > "
                            "View > Docks > Stats and watch \"Frames skipped due to encoding lag\".",
                        }));
    // A healthy reading gives no advice, not even on the closing line about what wasn't tested.
    for (const CheckLine& l : r.lines) EXPECT_EQ(l.fix, "");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.word, "done");
}

// Link cases: 2 missing and 3 late make 5 and only warn, while 3 and 3 make 6 and are bad. Seconds
// are rounded, so 1499 ms reads as 1 and 1500 ms as 2. With the largest 64-bit count missing and 1
// late, the sum stays at that maximum. A wrapped sum would be 0 and look like a perfect link.
TEST(StreamEval, Thresholds) {
    // Late frames: 8 of 1800 is 0.44% and fine, 9 of 1800 is exactly 0.5% and warns, and 2 of 100
    // is 2.0% and bad. With 0 of 0 frames the share must come out as 0.0% without a division by
    // zero. A pending state gives the "wasn't measured" line, yet the size and frame rate are
    // still reported from the same object.
    struct Case {
        // Size cases: one pixel too wide, 1921, is enough to warn, while 121/2 = 60.5 fps is still
        // accepted. The advice mentions the frame rate only when that is too high as well, as at
        // 144 fps. A side of 4294967296 is 2 to the power 32, which would become 0 if cut to 32
        // bits and pass as a small picture.
        std::string a, b;
        // JSON text, so a string value needs its own quotes inside the raw literal, as in the
        // frozen picture case. Flags may be given as 1 or 0 instead of true or false.
        const char* value;
        // One reading can give several lines about the same part, so this text selects the one
        // under test. The rescaled encoder is used twice: once for the warning that 1280x720
        // differs from the 1920x1080 output, and once for the plain setting line.
        const char* head_start;  // the line that must be there
        // Source cases: a hidden source is passed over, so 'B' is the one reported, and it counts
        // as not active because its enabled field is absent. Any kind that begins with
        // quorvane_playpc counts, but quorvane_play doesn't. In the "Your 2" case the third source
        // is left out because it isn't in the scene.
        CheckLine line;          // its tone and text ("" head: only the start is checked)
    } cases[] = {
        {"transport", "link", R"({"state":"measured","missing":3,"late":3,"window_ms":1499})", "The link",
         {"bad", "The link between your PCs lost or delayed 6 pieces in 1 seconds.",
          "Fix: use a wired connection between your PCs and close other heavy network use."}},
        {"transport", "link", R"({"state":"measured","missing":2,"late":3,"window_ms":1500})", "The link",
         {"warn", "The link between your PCs had 2 missing and 3 late pieces in 2 seconds.",
          "A few is normal on Wi-Fi. A wired cable between the PCs is steadier."}},
        // Counts near the top of 64 bits are judged as the large numbers they are, never wrapped.
        {"transport", "link", R"({"state":"measured","missing":18446744073709551615,"late":1,"window_ms":18446744073709551615})",
         "The link",
         {"bad", "The link between your PCs lost or delayed 18446744073709551615 pieces in 18446744073709551 seconds.",
          "Fix: use a wired connection between your PCs and close other heavy network use."}},
        {"transport", "link", R"({"state":"pending"})", "The link",
         {"info", "The link between your PCs wasn't measured (needs a longer, steady feed).", ""}},
        {"inventory", "render", R"({"state":"measured","total_frames":1800,"lagged_frames":9})", "OBS on your",
         {"warn", "OBS on your Streaming PC fell slightly behind: 9 of 1800 frames (0.5%) were late.",
          "Fix: close other apps on your Streaming PC, or lower the OBS output size or frame rate."}},
        {"inventory", "render", R"({"state":"measured","total_frames":1800,"lagged_frames":8})", "OBS on your",
         {"ok", "OBS on your Streaming PC kept up: 8 of 1800 frames (0.4%) were late.", ""}},
        {"inventory", "render", R"({"state":"measured","total_frames":100,"lagged_frames":2})", "OBS on your",
         {"bad", "OBS on your Streaming PC fell behind: 2 of 100 frames (2.0%) were late.",
          "Fix: close other apps on your Streaming PC, or lower the OBS output size or frame rate."}},
        {"inventory", "render", R"({"state":"measured","total_frames":0,"lagged_frames":0})", "OBS on your",
         {"ok", "OBS on your Streaming PC kept up: 0 of 0 frames (0.0%) were late.", ""}},
        {"inventory", "render", R"({"state":"pending","fps_num":121,"fps_den":2,"output_width":1920,"output_height":1080})",
         "OBS is set", {"info", "OBS is set to 1920x1080 at 60.5 fps.", ""}},
        {"inventory", "render", R"({"state":"measured","fps_num":30,"fps_den":1,"output_width":1921,"output_height":1080})",
         "OBS is set",
         {"warn", "OBS is set to 1921x1080 at 30.0 fps. Quorvane streams up to 1080p60.",
          "Fix: in OBS on your Streaming PC, open Settings > Video and set the Output (Scaled) Resolution to 1920x1080 or lower."}},
        {"inventory", "render", R"({"state":"measured","fps_num":144,"fps_den":1,"output_width":2560,"output_height":1440})",
         "OBS is set",
         {"warn", "OBS is set to 2560x1440 at 144.0 fps. Quorvane streams up to 1080p60.",
          "Fix: in OBS on your Streaming PC, open Settings > Video and set the Output (Scaled) Resolution to 1920x1080 or "
          "lower, and set the FPS to 60 or lower."}},
        {"inventory", "render",
         R"({"state":"measured","fps_num":30,"fps_den":1,"output_width":4294967296,"output_height":4294967296})",
         "OBS is set",
         {"warn", "OBS is set to 4294967296x4294967296 at 30.0 fps. Quorvane streams up to 1080p60.",
          "Fix: in OBS on your Streaming PC, open Settings > Video and set the Output (Scaled) Resolution to 1920x1080 or lower."}},
        {"inventory", "render", R"({"state":"pending"})", "OBS on your Streaming PC wasn't",
         {"info", "OBS on your Streaming PC wasn't measured long enough to judge (needs about 20 seconds of steady running).", ""}},
        {"inventory", "encoder", R"({"known":0})", "Your OBS stream encoder",
         {"info", "Your OBS stream encoder setting wasn't read.", ""}},
        {"inventory", "encoder", R"({"known":true,"x264":true,"rate_control":"","bitrate":0,"rescale_width":1280,"rescale_height":720})",
         "Your stream encoder",
         {"warn", "Your stream encoder resizes to 1280x720, but OBS Video is set to 1920x1080.",
          "Fix: if that isn't on purpose, in OBS on your Streaming PC open Settings > Output > Streaming and turn off Rescale Output."}},
        {"inventory", "encoder", R"({"known":true,"x264":true,"rate_control":"","bitrate":0,"rescale_width":1280,"rescale_height":720})",
         "OBS stream encoder", {"info", "OBS stream encoder setting: x264 (processor).", ""}},
        {"transport", "audio", R"([{"kind":"mic","state":"muted"}])", "Your mic",
         {"warn", "Your mic is muted in OBS on your Streaming PC.", "Fix: unmute it in the OBS Audio Mixer."}},
        {"transport", "audio", R"([{"kind":"app","wire_app":"Discord","state":"quiet"}])", "'Discord'",
         {"info", "'Discord' sound is very quiet right now. Play your game to check it.", ""}},
        {"transport", "audio", R"([{"kind":"main","state":"missing"},{"kind":"mic","state":"missing"}])", "No game sound",
         {"warn", "No game sound is arriving on your Streaming PC.", "Fix: check that Quorvane sends sound, then run the test again."}},
        {"transport", "picture", R"("frozen")", "The picture",
         {"bad", "The picture from your Gaming PC stopped moving.",
          "Fix: check that the game is in front on your Gaming PC, then run the test again."}},
        {"inventory", "card_picture", "true", "Your picture comes",
         {"info", "Your picture comes from a capture card, so the Gaming PC feed isn't used for it.", ""}},
        {"inventory", "sources", R"([{"kind":"quorvane_playpc_x","name":"A","in_scene":true,"visible":false},
                                     {"kind":"quorvane_playpc_x","name":"B","in_scene":true,"visible":true,"active":true}])",
         "'B'", {"warn", "'B' isn't active in OBS right now.",
                 "Fix: make sure the scene it is in is the one on your Program (the big right-hand preview)."}},
        {"inventory", "sources", R"([{"kind":"quorvane_playpc_x","name":"A","in_scene":true,"visible":1,"active":1,"enabled":1},
                                     {"kind":"quorvane_playpc","name":"B","in_scene":1,"visible":1,"active":1,"enabled":1},
                                     {"kind":"quorvane_playpc","name":"C","in_scene":false}])",
         "Your 2", {"ok", "Your 2 Quorvane sources are showing in the current OBS scene.", ""}},
        {"inventory", "sources", R"([{"kind":"quorvane_play","name":"A","in_scene":true,"visible":true}])", "Your current",
         {"warn", "Your current OBS scene has no Quorvane source.",
          "Fix: add your Quorvane source to the scene you stream with, then run the test again."}},
        {"inventory", "complete", "false", "Your scene is large", {"info", "Your scene is large, so only part of it was checked.", ""}},
    };
    for (const Case& c : cases) {
        StreamTestResult r = evaluate_stream_result(reading_with(c.a, c.b, c.value));
        const CheckLine* l = line_starting(r, c.head_start);
        // Stops the test here, since the comparison below reads through the pointer.
        ASSERT_NE(l, nullptr) << c.value;
        if (c.line.head.empty()) continue;
        // Compares tone, head and fix together, so a right sentence with the wrong tone fails too.
        EXPECT_EQ(*l, c.line) << c.value;
    }
}

TEST(StreamEval, EncoderAndX264) {
    // Keeps the baseline's nvenc encoder, so it shows that size and frame rate alone don't cause
    // the processor warning.
    auto x264_warned = [](const char* render) {
        StreamTestResult r = evaluate_stream_result(reading_with(
            "inventory", "render", render));
        return line_starting(r, "OBS encodes your stream") != nullptr;
    };
    // The full reading's encoder is not x264: switch it on first.
    auto with_x264 = [](const char* render) {
        qv::JsonValue doc = reading_with("inventory", "render", render);
        // The new encoder object has no rescale size, so the output size in render is what
        // decides.
        const_cast<qv::JsonValue&>(doc.get("inventory")).set("encoder", qv::json_parse(R"({"known":true,"x264":true})"));
        return evaluate_stream_result(doc);
    };
    EXPECT_FALSE(x264_warned(R"({"fps_num":60000,"fps_den":1001,"output_width":1920,"output_height":1080})"));
    // 60000/1001 is about 59.94 fps. It must count as 60 and be shown as 1080p60, so an exact
    // comparison with 60 would miss it.
    StreamTestResult r = with_x264(R"({"fps_num":60000,"fps_den":1001,"output_width":1920,"output_height":1080})");
    const CheckLine* l = line_starting(r, "OBS encodes your stream");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(*l, (CheckLine{"warn", "OBS encodes your stream on the processor (x264) at 1080p60.",
                             "Fix: in OBS on your Streaming PC, open Settings > Output and pick a hardware encoder "
                             "(NVENC, AMD or QuickSync), or use 30 fps."}));
    // At 30 fps the same size on x264 gives no warning, which agrees with the advice to use 30
    // fps.
    EXPECT_EQ(line_starting(with_x264(R"({"fps_num":30,"fps_den":1,"output_width":1920,"output_height":1080})"),
                            "OBS encodes"), nullptr);
    // A zero denominator means that no frame rate can be worked out. The warning is left out, and
    // nothing may divide by it.
    EXPECT_EQ(line_starting(with_x264(R"({"fps_num":60,"fps_den":0,"output_width":1920,"output_height":1080})"),
                            "OBS encodes"), nullptr);
    // A rescale size whose pixel count passes 64 bits is still at least 1080p.
    qv::JsonValue huge = reading_with("inventory", "render", R"({"fps_num":60,"fps_den":1,"output_width":1920,"output_height":1080})");
    // 4294967296 times itself is 2 to the power 64, which wraps to 0 in 64 bits. That would fall
    // below 1920 x 1080 = 2073600 pixels and wrongly hide the warning.
    const_cast<qv::JsonValue&>(huge.get("inventory"))
        .set("encoder", qv::json_parse(R"({"known":true,"x264":true,"rescale_width":4294967296,"rescale_height":4294967296})"));
    EXPECT_NE(line_starting(evaluate_stream_result(huge), "OBS encodes"), nullptr);

    qv::JsonValue doc = qv::json_parse(full_reading);
    // A missing encoder object differs from one with known set to 0. Here there is no encoder line
    // at all, while known 0 gives the "wasn't read" line.
    const_cast<qv::JsonValue&>(doc.get("inventory")).erase("encoder");
    EXPECT_EQ(line_starting(evaluate_stream_result(doc), "OBS stream encoder"), nullptr);
    EXPECT_EQ(line_starting(evaluate_stream_result(doc), "Your OBS stream encoder"), nullptr);
}

// The baseline counts as complete, so each row shows what one change does to that. An optional
// picture keeps it complete. A waiting picture, quiet main sound, a pending link or a partial
// scene doesn't, and neither does an unverified mic next to working main sound.
TEST(StreamEval, Completeness) {
    struct Case {
        std::string a, b;
        const char* value;
        bool complete;
    } cases[] = {
        {"transport", "picture", R"("optional")", true},
        {"transport", "picture", R"("waiting")", false},
        {"transport", "audio", R"([{"kind":"main","state":"signal"},{"kind":"mic","state":"unverified"}])", false},
        {"transport", "audio", R"([{"kind":"main","state":"quiet"}])", false},
        {"transport", "link", R"({"state":"pending"})", false},
        {"inventory", "complete", "0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(evaluate_stream_result(reading_with(c.a, c.b, c.value)).complete, c.complete) << c.value;
    // An empty object has none of the parts. It must still be evaluated without failing, and it
    // must not pass as complete.
    EXPECT_FALSE(evaluate_stream_result(qv::json_parse("{}")).complete);
}

}  // namespace
