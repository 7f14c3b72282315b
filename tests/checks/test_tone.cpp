/*
 * Exercises a tone request from its request file to its final state, using two clocks that the
 * tests move by hand. The usual path is a request, then status JSON fed in through json(), whose
 * answer says idle, playing, heard or silent. ToneRecord remembers the request and the loudest
 * level between calls, so the order of the calls in a test is part of what it checks.
 */
#include "checks/test_tone.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using qvchecks::ToneRecord;

class ToneTest : public ::testing::Test {
protected:
    qvtest::TempDir dir{"qv-tone"};
    std::int64_t now = 5000;
    std::uint64_t filetime = 13300000000000ull;
    // The path is built from dir, so dir has to be declared above tone. The lambdas read now and
    // filetime at the time of the call, so a test moves time by assigning to the fields.
    ToneRecord tone{dir.path / "test-request.txt", {[this] { return now; }, [this] { return filetime; }}};

    // Checks the fixed head of the answer and returns the rest, the tone object. The min keeps
    // substr from throwing when the answer is shorter than the head.
    std::string state(std::string_view status, bool supported = true) {
        std::string s = tone.json(status, supported);
        const std::string head = supported ? ",\"tone_supported\":1,\"tone\":" : ",\"tone_supported\":0,\"tone\":";
        EXPECT_EQ(s.substr(0, head.size()), head);
        return s.substr(std::min(head.size(), s.size()));
    }
};

TEST_F(ToneTest, IdleWithoutARequest) {
    EXPECT_EQ(state("{\"test_running\":1,\"test_db\":-30}"), "{\"state\":\"idle\"}");
    EXPECT_EQ(state("{}", false), "{\"state\":\"idle\"}");
}

TEST_F(ToneTest, RequestFileAndHeardTone) {
    ASSERT_TRUE(tone.request());
    EXPECT_EQ(qvtest::get(dir.path / "test-request.txt"), "13300000000000\n");
    EXPECT_EQ(state("{\"running\":1}"), "{\"state\":\"playing\"}");
    now += 1000;
    EXPECT_EQ(state("{\"test_running\":1,\"test_db\":-45}"), "{\"state\":\"playing\",\"heard_db\":-45}");
    // The reported level is a running maximum: -45 rises to -30, and the later -50 leaves it
    // there.
    EXPECT_EQ(state("{\"test_running\":1,\"test_db\":-30}"), "{\"state\":\"playing\",\"heard_db\":-30}");
    EXPECT_EQ(state("{\"test_running\":1,\"test_db\":-50}"), "{\"state\":\"playing\",\"heard_db\":-30}");
    // Once the tone has stopped the kept -30 decides; the -120 sent along with the stop does not
    // lower it.
    EXPECT_EQ(state("{\"test_running\":0,\"test_db\":-120}"), "{\"state\":\"heard\"}");
    // Unsupported (the Sender stopped) always reads idle.
    EXPECT_EQ(state("{\"test_running\":1,\"test_db\":-30}", false), "{\"state\":\"idle\"}");
    now += 60000;
    EXPECT_EQ(state("{}"), "{\"state\":\"idle\"}");
}

TEST_F(ToneTest, LoudnessThreshold) {
    struct Case {
        const char* running_status;
        const char* word;
    };
    // The limit is strict: a peak of -59 counts as heard, exactly -60 as silent.
    const Case cases[] = {
        {"{\"test_running\":1,\"test_db\":-59}", "{\"state\":\"heard\"}"},
        {"{\"test_running\":1,\"test_db\":-60}", "{\"state\":\"silent\"}"},
        {"{\"test_running\":1,\"test_db\":-70}", "{\"state\":\"silent\"}"},
        {"{\"test_running\":1,\"test_db\":-1}", "{\"state\":\"heard\"}"},
        {"{\"test_running\":1}", "{\"state\":\"silent\"}"},  // no level: -120
    };
    for (const Case& c : cases) {
        // A new request has to drop the peak of the one before, or the -59 of the first case would
        // turn the second into heard.
        ASSERT_TRUE(tone.request());
        state(c.running_status);
        EXPECT_EQ(state("{\"test_running\":0}"), c.word) << c.running_status;
    }
}

TEST_F(ToneTest, Refusals) {
    ASSERT_TRUE(tone.request());
    // A refusal counts when its id equals the file time of the request. This id is one lower, so
    // it belongs to an earlier request and is ignored.
    EXPECT_EQ(state("{\"test_why_id\":13299999999999,\"test_why\":\"old\"}"), "{\"state\":\"playing\"}");
    EXPECT_EQ(state("{\"test_why_id\":13300000000000,\"test_why\":\"OBS is <b>live</b>.\"}"),
              "{\"state\":\"silent\",\"why\":\"OBS is <b>live</b>.\"}");
    // A tone reported after the refusal does not bring it back.
    EXPECT_EQ(state("{\"test_running\":1,\"test_db\":-20}"), "{\"state\":\"playing\",\"heard_db\":-20}");
}

TEST_F(ToneTest, RefusalTextIsEscaped) {
    ASSERT_TRUE(tone.request());
    std::string status = "{\"test_why_id\":13300000000000,\"test_why\":\"a\\\"b\x01\tc\"}";
    // The quote comes back escaped, while the raw 0x01 and the tab are dropped.
    EXPECT_EQ(state(status), "{\"state\":\"silent\",\"why\":\"a\\\"bc\"}");
}

TEST_F(ToneTest, NeverReported) {
    ASSERT_TRUE(tone.request());
    // The wait for a first report ends at exactly 20000: 19999 still plays, one more is silent,
    // and at 60000 the record is idle.
    now += 19999;
    EXPECT_EQ(state("{}"), "{\"state\":\"playing\"}");
    now += 1;
    EXPECT_EQ(state("{}"), "{\"state\":\"silent\"}");
    now += 40000;
    EXPECT_EQ(state("{}"), "{\"state\":\"idle\"}");
}

TEST(ToneRecordFile, UnwritableFolderKeepsTheLastRequest) {
    qvtest::TempDir dir{"qv-tone"};
    std::int64_t now = 5000;
    std::uint64_t filetime = 13300000000000ull;
    const std::filesystem::path folder = dir.path / "data";
    std::filesystem::create_directory(folder);
    ToneRecord tone{folder / "test-request.txt", {[&] { return now; }, [&] { return filetime; }}};
    ASSERT_TRUE(tone.request());
    tone.json("{\"test_running\":1,\"test_db\":-30}", true);
    // The data folder turns into a file: no write can succeed there.
    std::filesystem::remove_all(folder);
    qvtest::put(folder, "x");
    // A new file time would give the second request another id; as its write fails, the first
    // request and its peak of -30 stay in force.
    filetime += 5000;
    EXPECT_FALSE(tone.request());
    EXPECT_EQ(tone.json("{\"test_running\":0}", true), ",\"tone_supported\":1,\"tone\":{\"state\":\"heard\"}");
}

}  // namespace
