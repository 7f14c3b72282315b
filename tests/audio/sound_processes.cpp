// Program lookups on the simulated machine's process table, and the program
// behind a session identifier.
#include <gtest/gtest.h>

#include "audio/sound_processes.h"
#include "platform/sim/control.h"

namespace {

namespace sim = qvplat::sim;
using namespace qvaudio;

// Process lookups are checked against a small family tree written into a simulated machine, and
// parsing of session identifiers is checked on plain strings. The fixture writes the process table
// first, and the lookup functions then find it without being handed the machine. The tree mixes a
// parent with children of the same program and a separate copy, so a lookup that ignored parent
// links would return too many pids.
class SoundProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Json doc = sim::to_json(sim::basic_machine());
        auto proc = [](std::uint32_t pid, std::uint32_t parent, const char* path) {
            return sim::Json{{"pid", pid}, {"parent", parent}, {"path", path}};
        };
        // A launcher that started the game; the game with two helper children
        // of its own name; a second, unrelated copy elsewhere.
        doc["processes"] = sim::Json::array({proc(5000010, 4, "C:\\Launcher\\Launcher.exe"),
                                             proc(5000020, 5000010, "C:\\Games\\Demo\\Demo.exe"),
                                             proc(5000021, 5000020, "C:\\Games\\Demo\\Demo.exe"),
                                             proc(5000022, 5000020, "C:\\Games\\Demo\\Demo.exe"),
                                             proc(5000030, 4, "D:\\Other\\DEMO.EXE")});
        ASSERT_EQ(sim::write_machine_document(machine_.folder(), doc), qvplat::Err::ok);
    }
    sim::TempMachine machine_;
};

TEST_F(SoundProcesses, RootsAncestryAndNames) {
    // Four processes match when case is ignored; the answer is the one whose own children carry
    // its name.
    EXPECT_EQ(find_process_by_name("demo.exe"), 5000020u);
    EXPECT_EQ(find_process_by_name("none.exe"), 0u);
    // 5000021 and 5000022 are dropped because their parent is the same program, while 5000030
    // heads a tree of its own. A full path narrows this to one copy, again ignoring case.
    EXPECT_EQ(program_processes("Demo.exe", ""), (std::vector<std::uint32_t>{5000020, 5000030}));
    EXPECT_EQ(program_processes("Demo.exe", "c:\\games\\demo\\demo.exe"), (std::vector<std::uint32_t>{5000020}));
    EXPECT_TRUE(program_processes("Demo.exe", "C:\\Elsewhere\\Demo.exe").empty());
    // Needs two steps up: 5000022 to 5000020 to 5000010.
    EXPECT_TRUE(is_ancestor_process(5000010, 5000022));
    EXPECT_TRUE(is_ancestor_process(5000020, 5000021));
    EXPECT_FALSE(is_ancestor_process(5000030, 5000021));
    // Pid 0 has no ancestors, so the walk must end with false.
    EXPECT_FALSE(is_ancestor_process(5000010, 0));
}

TEST(SessionProgram, FromIdentifier) {
    struct Case {
        const char* id;
        const char* path;
        const char* name;
    };
    // The path is what lies between the bar and "%b", or the end if that marker is absent; the
    // name follows the last slash or backslash. A lone "#" gives two empty strings, and a path
    // ending in a separator keeps its path but has no name.
    for (const Case& c : {Case{"{0.0.0.1}.{ab}|C:\\Music\\Spotify.exe%b{00000000-0000-0000-0000-000000000000}", "C:\\Music\\Spotify.exe",
                               "Spotify.exe"},
                          Case{"{0.0.0.1}.{ab}|/opt/music/player%b{1}", "/opt/music/player", "player"},
                          Case{"{0.0.0.1}.{ab}|#%b{1}", "", ""}, Case{"#", "", ""}, Case{"{e}|C:\\dir\\%b{1}", "C:\\dir\\", ""},
                          Case{"{e}|Tool.exe", "Tool.exe", "Tool.exe"}}) {
        EXPECT_EQ(session_program_path(c.id), c.path) << c.id;
        EXPECT_EQ(session_program_name(c.id), c.name) << c.id;
    }
}

}  // namespace
