// quorvane --render: the status card as a 520 x 180 top-down BMP, probed at
// points that are never text: the band, the stripes of the can't-tell band,
// the row-2 dot, the explanation line's area and the icon's corner.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/sim/control.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

// The bytes of a written bitmap, read whole, so pixels can be probed without an image library. An
// empty or short file gives a short vector, and rgb() does not check its range; tests assert the
// size before the first probe.
struct Card {
    std::vector<std::uint8_t> bytes;
    std::uint32_t rgb(int x, int y) const {
        // Pixels follow the 54 header bytes at four bytes each, top row first, 520 to a row. Point
        // (5, 5) is at 54 + (5 * 520 + 5) * 4 = 10474. Blue is stored first, so the bytes are
        // swapped to get 0xRRGGBB.
        const std::size_t at = 54 + (static_cast<std::size_t>(y) * 520 + x) * 4;
        return static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               bytes[at];
    }
};

class Render : public ::testing::Test {
protected:
    qvtest::TempDir dir{"qv-render"};
    qvtest::EnvGuard env;
    qvplat::sim::TempMachine machine;

    // Set before a test starts the program, so that the child looks for its status under the temp
    // folder. WithoutAStateTheStatusDocumentDecides depends on finding no status file there.
    void SetUp() override { env.set("LOCALAPPDATA", (dir.path / "local").string()); }

    // Runs the built program with the given arguments and gives its exit code. -1 means it did not
    // start and -2 that the wait ran out, so neither is mistaken for the 0 or 3 the tests expect.
    int render(const std::vector<std::string>& args) {
        qvplat::SpawnOptions so;
        so.argv = {std::string(QV_BIN_DIR) + "/quorvane"};
        so.argv.insert(so.argv.end(), args.begin(), args.end());
        so.out = qvplat::Stdio::null();
        so.err = qvplat::Stdio::null();
        qvplat::Spawned sp;
        if (qvplat::spawn(so, sp) != qvplat::Err::ok) return -1;
        if (!sp.process.wait(60000)) return -2;
        return static_cast<int>(sp.process.exit_code());
    }

    // An empty state leaves out --state, and the file is then named just ".bmp". A failed run is
    // recorded but does not stop the test here, so callers must still check the size of what comes
    // back.
    Card card(const std::string& state) {
        const auto path = dir.path / (state + ".bmp");
        std::vector<std::string> args = {"--render", path.string()};
        if (!state.empty()) args.insert(args.end(), {"--state", state});
        EXPECT_EQ(render(args), 0) << state;
        std::ifstream in(path, std::ios::binary);
        return {std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
    }
};

TEST_F(Render, EveryDemoStateGivesTheBitmapWithItsColours) {
    const std::vector<std::uint8_t> header = {
        'B', 'M', 0xB6, 0xB6, 0x05, 0x00, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0x08, 0x02, 0, 0,
        0x4C, 0xFF, 0xFF, 0xFF, 1, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(header.size(), 54u);
    struct Case {
        const char* state;
        std::uint32_t band;
        std::uint32_t dot2;
        bool cant_tell;
    };
    // The last row is a name that is no demo state: it must give the same colours as
    // "unreachable", not an error.
    const std::vector<Case> cases = {
        {"idle", 0x6B7280, 0x6B7280, false},       {"private", 0x2563EB, 0x6B7280, false},
        {"live", 0xDC2626, 0xDC2626, false},       {"attention", 0xDC2626, 0xDC2626, false},
        {"unreachable", 0x4B5563, 0xD97706, true}, {"whatever", 0x4B5563, 0xD97706, true},
    };
    for (const auto& c : cases) {
        const Card k = card(c.state);
        // 54 header bytes plus 520 * 180 pixels of 4 bytes: 54 + 374400 = 374454. An ASSERT,
        // because the probes below index without a check.
        ASSERT_EQ(k.bytes.size(), 374454u) << c.state;
        EXPECT_TRUE(std::equal(header.begin(), header.end(), k.bytes.begin())) << c.state;
        bool opaque = true;
        // 57 is 54 + 3, the fourth byte of the first pixel, its alpha.
        for (std::size_t i = 57; i < k.bytes.size(); i += 4) opaque = opaque && k.bytes[i] == 255;
        EXPECT_TRUE(opaque) << c.state;
        EXPECT_EQ(k.rgb(5, 5), c.cant_tell ? 0x991B1Bu : c.band) << c.state;   // (5, 5) lies in the first stripe
        EXPECT_EQ(k.rgb(23, 105), c.dot2) << c.state;
        EXPECT_EQ(k.rgb(0, 170), 0xFFFFFFu) << c.state;
        if (c.cant_tell) {
            // At y 44 the stripes cover x + 4 to x + 18 for x = -48 + 28k.
            EXPECT_EQ(k.rgb(19, 44), 0x991B1Bu) << c.state;
            // With k = 2 the stripe runs from 12 to 26 and the next starts at 40, so 19 is inside
            // and 33 in the gap. With k = 19 it runs from 488 to 502, so 495 is inside and 509 in
            // the gap.
            EXPECT_EQ(k.rgb(33, 44), 0x4B5563u) << c.state;
            EXPECT_EQ(k.rgb(495, 44), 0x991B1Bu) << c.state;
            EXPECT_EQ(k.rgb(509, 44), 0x4B5563u) << c.state;
        } else {
            EXPECT_EQ(k.rgb(19, 44), c.band) << c.state;
            EXPECT_EQ(k.rgb(509, 44), c.band) << c.state;
        }
        // Amber-ish pixels of the explanation line only while the tray can't tell.
        int amber = 0;
        for (int y = 120; y < 138; ++y)
            for (int x = 40; x < 508; ++x) {
                const std::uint32_t p = k.rgb(x, y);
                // A colour such as 0xD97706 counts: 217 - 6 is over 80 and 217 > 119 > 6. White
                // and greys have equal or nearly equal channels and do not.
                const int r = p >> 16, g = (p >> 8) & 255, b = p & 255;
                amber += r - b > 80 && r > g && g > b;
            }
        if (c.cant_tell)
            EXPECT_GT(amber, 20) << c.state;
        else
            EXPECT_EQ(amber, 0) << c.state;
        // The icon sits in the bottom right corner.
        bool all_white = true;
        // A 32 x 32 box, 12 pixels in from the right and bottom edges. One pixel that isn't white
        // is enough.
        for (int y = 136; y < 168; ++y)
            for (int x = 476; x < 508; ++x) all_white = all_white && k.rgb(x, y) == 0xFFFFFFu;
        EXPECT_FALSE(all_white) << c.state;
    }
}

TEST_F(Render, WithoutAStateTheStatusDocumentDecides) {
    // No status file: the can't-tell card.
    const Card k = card("");
    ASSERT_EQ(k.bytes.size(), 374454u);
    EXPECT_EQ(k.rgb(33, 44), 0x4B5563u);
    EXPECT_EQ(k.rgb(19, 44), 0x991B1Bu);
}

TEST_F(Render, AFileThatCannotBeOpenedGivesExitCode3AndNoFile) {
    const auto path = dir.path / "missing" / "card.bmp";
    EXPECT_EQ(render({"--render", path.string(), "--state", "live"}), 3);
    // The missing parent folder must not be created either.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST_F(Render, APngPathGivesAPng) {
    const auto path = dir.path / "card.png";
    ASSERT_EQ(render({"--render", path.string(), "--state", "private"}), 0);
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    // If the file is shorter than eight bytes, the rest of head stays zero and the comparison
    // fails.
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
