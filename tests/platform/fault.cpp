/*
 * Checks the table of named fault points: how a point fires, counts down, matches keys and reaches
 * child processes through the environment. The table outlives a single test, so the fixture
 * empties it after each one. One test starts this same program again; a static initializer there
 * sees the marker variable, checks the inherited points and ends the process before main.
 */
#include "platform/fault.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process/process.h"

namespace fault = qvplat::fault;

namespace {

// Child mode: with QV_FAULT_TEST_CHILD set, report through the exit code how
// the points inherited through QV_FAULTS fire: "a.b" twice, then no more.
const int child_hook = [] {
    if (!std::getenv("QV_FAULT_TEST_CHILD")) return 0;
    // Each hit on a counted point uses up one count, so the order matters: two hits spend a.b#2
    // and the third has to miss. files.x is armed for any key without a count and keeps firing.
    bool ok = fault::hit("a.b") && fault::hit("a.b") && !fault::hit("a.b") && fault::hit("files.x", "/p") &&
              fault::hit("files.x", "/p") && !fault::hit("files.y", "/p");
    qvplat::exit_process(ok ? 0 : 1);
}();

class FaultTest : public ::testing::Test {
protected:
    void TearDown() override { fault::clear_all(); }
};

}  // namespace

TEST_F(FaultTest, PointsFireUntilClearedOrCountedDown) {
    EXPECT_FALSE(fault::hit("x.y"));
    fault::set("x.y");
    EXPECT_TRUE(fault::hit("x.y"));
    EXPECT_TRUE(fault::hit("x.y"));
    fault::clear("x.y");
    EXPECT_FALSE(fault::hit("x.y"));

    fault::set("x.z", 2);
    EXPECT_TRUE(fault::armed("x.z"));
    EXPECT_TRUE(fault::hit("x.z"));
    EXPECT_TRUE(fault::hit("x.z"));
    EXPECT_FALSE(fault::hit("x.z"));
    EXPECT_FALSE(fault::armed("x.z"));
}

TEST_F(FaultTest, KeyedPointsAndWildcard) {
    fault::set("files.open.denied:/a");
    EXPECT_TRUE(fault::hit("files.open.denied", "/a"));
    EXPECT_FALSE(fault::hit("files.open.denied", "/b"));
    fault::set("files.open.denied:*");
    EXPECT_TRUE(fault::hit("files.open.denied", "/b"));
    EXPECT_FALSE(fault::hit("files.open.sharing", "/b"));
}

TEST_F(FaultTest, TableIsMirroredIntoTheEnvironment) {
    fault::set("b.two", 3);
    fault::set("a.one");
    EXPECT_EQ(fault::to_env_text(), "a.one;b.two#3");
    const char* env = std::getenv(fault::env_name);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(std::string(env), "a.one;b.two#3");
    fault::clear_all();
    EXPECT_EQ(std::getenv(fault::env_name), nullptr);
}

TEST_F(FaultTest, ChildProcessSeesPointsFromTheEnvironment) {
    qvplat::SpawnOptions so;
    so.argv = {"/proc/self/exe"};
    so.env_changes["QV_FAULT_TEST_CHILD"] = "1";
    // Even with an empty entry and junk# in the text, the valid entries before them have to take
    // effect.
    so.env_changes[fault::env_name] = "a.b#2;files.x:*;;junk#";
    qvplat::Spawned child;
    ASSERT_EQ(qvplat::spawn(so, child), qvplat::Err::ok);
    ASSERT_TRUE(child.process.wait(10000));
    EXPECT_EQ(child.process.exit_code(), 0u);
}
