// The status card's lines with the stand-in face: the title, which tells the
// user to treat themselves as live whenever the tray can't tell, is never
// cut, and the rows of the demo states are drawn whole.
#include "tray/ui/status_card.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tray/ui/status_lines.h"

namespace {

using qv::TrayStatus;

std::vector<std::string> cut_texts(const TrayStatus& s) {
    qvplat::draw::Canvas c(qv::card_width, qv::card_height);
    return qv::paint_status_card(c, qv::card_width, qv::card_height, s);
}

bool has(const std::vector<std::string>& v, const std::string& text) {
    return std::find(v.begin(), v.end(), text) != v.end();
}

// Only the title says it in lower case.
void expect_title_whole(const std::vector<std::string>& cut) {
    for (const std::string& t : cut) EXPECT_EQ(t.find("treat yourself as live"), std::string::npos) << t;
}

TEST(StatusCard, EveryDemoStateDrawsItsTitleAndRowsWhole) {
    for (const char* name : {"idle", "private", "live", "attention", "unreachable", "cant-tell"}) {
        SCOPED_TRACE(name);
        const TrayStatus s = qv::demo_tray_status(name);
        const auto cut = cut_texts(s);
        EXPECT_FALSE(has(cut, s.line1));
        EXPECT_FALSE(has(cut, s.line2));
        expect_title_whole(cut);
        EXPECT_TRUE(cut.empty() || qv::tray_state(s) == 3) << cut[0];  // only the long explanation may be cut
    }
}

TEST(StatusCard, CardsOfAStaleStatusKeepTheirTitleWhole) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"no status", ""},
        {"was live", R"({"sending":1,"state2":"live","line2":"STREAMING PC → LIVE"})"},
        {"sender gone", R"({"sending":1,"state2":"notlive"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrayStatus s = qv::tray_lines_from(c.text, false, 0);
        ASSERT_EQ(qv::tray_state(s), 3);
        expect_title_whole(cut_texts(s));
    }
}

}  // namespace
