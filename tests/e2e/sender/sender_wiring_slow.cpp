// The sending run as one process, stage by stage: start-up, output and
// capture start, the loop and the shutdown each leave their mark in order,
// the stream starts on a key frame of its own (the encoder's warm-up
// pictures never reach it), every encoded picture is in the file, and the
// status file ends the run not sending.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/json/json_fields.h"
#include "tests/e2e/support/sender_world.h"

namespace {

using qvtest::SenderWorld;

TEST(SenderWiring, ARunPassesItsStagesInOrderAndSendsEveryPictureItEncoded) {
    SenderWorld world;
    const auto ts = world.root() / "wiring.ts";
    std::string out;
    ASSERT_EQ(world.run_sender({"--synthetic", "--url", ts.string(), "--codec", "h264", "--w", "320", "--h", "180", "--fps",
                                "30", "--kbps", "800", "--seconds", "3", "--synthetic-apps", "1"},
                               out),
              0)
        << out;
    const std::vector<std::string> marks = {
        "synthetic source 320x180",                      // start-up: the capture target
        "app sound tracks: Tone 1\n",                    // start-up: the extra tracks
        "sending h264 320x180@30 800 kbps",              // output start: dialled, header written
        "s out ",                                        // the loop's per-second line
        "summary: ",                                     // shutdown
        "qv_sender: stopped\n",
    };
    std::size_t at = 0;
    for (const std::string& m : marks) {
        const auto found = out.find(m, at);
        ASSERT_NE(found, std::string::npos) << "\"" << m << "\" missing or out of order:\n" << out;
        at = found + m.size();
    }
    const long encoded = std::atol(out.c_str() + out.find("summary: ") + 9);
    const std::vector<std::string> types = qvtest::picture_types(ts);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "I") << "the stream starts on a key frame";
    EXPECT_EQ(static_cast<long>(types.size()), encoded) << out;
    EXPECT_EQ(qv::json_field_int(world.read("sender-status.json"), "sending"), 0);
}

}  // namespace
