// Start-up problems said once in plain words: a data folder that takes no
// file, and a saved setup that exists but cannot be read.
#include "tray/startup_notice.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fault.h"
#include "tests/tray/data_folder_fixture.h"
#include "tray/prefs/setup_prefs.h"

namespace {

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Collects the texts that would be shown to the user, so that a test can count them.
struct StartupNotice : qvtest::DataFolderTest {
    std::vector<std::string> boxes;
    void SetUp() override {
        DataFolderTest::SetUp();
        // The reset forgets which problems were told and installs a callback that holds this
        // fixture's pointer. TearDown resets again without one, so that no later notice calls into
        // a destroyed fixture.
        qv::reset_startup_problems([this](const std::string& text) { boxes.push_back(text); });
    }
    void TearDown() override {
        qvplat::fault::clear_all();
        qv::reset_startup_problems();
        DataFolderTest::TearDown();
    }
};

TEST_F(StartupNotice, FolderThatTakesNoFileIsNamedWithTheReason) {
    EXPECT_EQ(qv::data_folder_problem(folder), "");
    EXPECT_TRUE(std::filesystem::is_empty(folder));  // the probe is gone again

    // The fault key is the full path of the probe file, so only that open is denied. An empty
    // result, as above, means the folder works.
    qvplat::fault::set("files.open.denied:" + (folder / "tray-write-check.tmp").string());
    const std::string text = qv::data_folder_problem(folder);
    EXPECT_TRUE(contains(text, folder.string())) << text;
    EXPECT_TRUE(contains(text, "(access denied)")) << text;
}

TEST_F(StartupNotice, EachProblemIsToldOnceAndTheFolderCoversTheSetupFile) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(qv::tell_startup_problem(qv::StartupProblem::data_folder, "first"));
    EXPECT_FALSE(qv::tell_startup_problem(qv::StartupProblem::data_folder, "again"));
    // This problem was not told before, yet it is held back because the folder problem already
    // explains it.
    EXPECT_FALSE(qv::tell_startup_problem(qv::StartupProblem::prefs_unreadable, "setup"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tray: first\n");
    EXPECT_EQ(boxes, std::vector<std::string>{"first"});
}

TEST_F(StartupNotice, UnreadableSetupFileGivesTheDefaultsAndSaysSo) {
    qvtest::put(folder / "play-prefs.json", R"({"monitor":1})");
    qvtest::put(folder / "sender-pair-v2.bin", "x");
    qvplat::fault::set("files.open.denied:" + (folder / "play-prefs.json").string());
    testing::internal::CaptureStdout();
    qv::SetupPrefs p;
    p.load();
    // The second load fails in the same way but must add neither a box nor an output line.
    p.load();
    const std::string out = testing::internal::GetCapturedStdout();
    // After the failed read the object equals a freshly built one, so nothing of the file's
    // content got in.
    EXPECT_EQ(p, qv::SetupPrefs());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(contains(boxes[0], "can't read your saved setup")) << boxes[0];
    EXPECT_TRUE(contains(boxes[0], "play-prefs.json (access denied)")) << boxes[0];
    EXPECT_EQ(out, "tray: " + boxes[0] + "\n");

    // A missing file is no problem: nothing is told.
    qvplat::fault::clear_all();
    // Without this reset, the once-only rule alone would keep the next load silent and the check
    // would prove nothing about a missing file.
    qv::reset_startup_problems([this](const std::string& text) { boxes.push_back(text); });
    std::filesystem::remove(folder / "play-prefs.json");
    p.load();
    // The reset doesn't empty the vector, so the one entry is still the earlier notice.
    EXPECT_EQ(boxes.size(), 1u);
}

}  // namespace
