// The status card's lines with the stand-in face: the title, which tells the
// user to treat themselves as live whenever the tray can't tell, is never
// cut, and the rows of the demo states are drawn whole.
#include "tray/ui/status_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

// Every state's card, drawn and written as a PNG beside the build's web
// screenshots for a person to look at.
struct Card {
    std::string name;
    TrayStatus status;
};

std::vector<Card> every_card() {
    std::vector<Card> cards;
    for (const char* name : {"idle", "private", "live", "attention", "unreachable", "cant-tell"})
        cards.push_back({name, qv::demo_tray_status(name)});
    cards.push_back({"stale-no-status", qv::tray_lines_from("", false, 0)});
    cards.push_back({"stale-was-live", qv::tray_lines_from(R"({"sending":1,"state2":"live"})", false, 0)});
    cards.push_back({"stale-sender-gone", qv::tray_lines_from(R"({"sending":1,"state2":"notlive"})", false, 0)});
    return cards;
}

TEST(StatusCard, EveryCardDrawsEveryLineWholeAtTheCardsSmallSize) {
    const auto dir = std::filesystem::path(QV_BIN_DIR).parent_path() / "card-states";
    std::filesystem::create_directories(dir);
    for (const Card& k : every_card()) {
        SCOPED_TRACE(k.name);
        qvplat::draw::Canvas c(qv::card_width, qv::card_height);
        const auto cut = qv::paint_status_card(c, qv::card_width, qv::card_height, k.status);
        for (const std::string& t : cut) ADD_FAILURE() << "cut: " << t;
        c.set_alpha(255);
        EXPECT_TRUE(c.write_png(dir / (k.name + ".png")));
    }
}

TEST(StatusCard, TheCanvasMeasuresALineAsItDrawsIt) {
    qvplat::draw::Canvas c(qv::card_width, qv::card_height);
    const qvplat::draw::Font f{"Segoe UI", 12, false};
    const std::string t = "Quorvane can't see OBS on the streaming PC, so it can't tell.";
    const auto size = c.text_size(t, f);
    EXPECT_GT(size.height, 0);
    EXPECT_TRUE(c.text({0, 0, size.width, 20}, t, f, qv::card_colour::ink));
    EXPECT_FALSE(c.text({0, 0, size.width - 1, 20}, t, f, qv::card_colour::ink));
    EXPECT_LT(c.text_size(t, {"Segoe UI", 11, false}).width, size.width);
}

// The can't-tell lines keep their words, in order, and stay apart, below the
// band and above the footer; where each fits on one line they stand where
// the card always put them.
TEST(StatusCard, CantTellLinesKeepTheirWordsBetweenTheBandAndTheFooter) {
    const std::string gone = "STREAMING PC → Can't tell if you're live (the Sender isn't running). Treat yourself as live.";
    const std::string no_obs = "Quorvane can't see OBS on the streaming PC, so it can't tell. Assume viewers can see you.";
    const std::string short2 = "STREAMING PC → Not live", short_why = "It keeps trying.";
    struct Case {
        const char* name;
        std::string line2, why;
        std::size_t row2_lines, why_lines;
    };
    const Case cases[] = {
        {"both short", short2, short_why, 1, 1},
        {"a long explanation", short2, no_obs, 1, 2},
        {"both long", gone, no_obs, 2, 2},
        {"no sentence break", std::string(60, 'x') + " " + std::string(60, 'y'), short_why, 2, 1},
    };
    const qvplat::draw::Canvas c(qv::card_width, qv::card_height);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto at = qv::cant_tell_lines(c, qv::card_width, qv::card_height, k.line2, k.why);
        EXPECT_TRUE(at.row2_whole && at.why_whole);
        ASSERT_EQ(at.row2.size(), k.row2_lines);
        ASSERT_EQ(at.why.size(), k.why_lines);
        auto joined = [](const std::vector<qv::CardLine>& v) {
            std::string out;
            for (const auto& l : v) out += (out.empty() ? "" : " ") + l.text;
            return out;
        };
        EXPECT_EQ(joined(at.row2), k.line2);
        EXPECT_EQ(joined(at.why), k.why);
        // Row 1's text, then every line below it, each centred in its box.
        std::vector<std::pair<double, int>> centres = {{at.row1_y + 11.0, 16}};
        EXPECT_EQ(at.row2[0].box.top, at.row2_y);
        for (const auto* v : {&at.row2, &at.why})
            for (const auto& l : *v) {
                EXPECT_GE(l.pixel_height, 12);
                EXPECT_EQ(l.box.right, qv::card_width - 12);
                centres.push_back({(l.box.top + l.box.bottom) / 2.0, l.pixel_height});
            }
        EXPECT_GE(centres.front().first - 8, 48.0);
        EXPECT_LE(at.why.back().box.bottom, qv::card_height - 26);
        for (std::size_t i = 1; i < centres.size(); ++i)
            EXPECT_GE(centres[i].first - centres[i - 1].first, (centres[i].second + centres[i - 1].second) / 2.0) << i;
        if (k.row2_lines == 1 && k.why_lines == 1) {
            EXPECT_EQ(at.row1_y, 66);
            EXPECT_EQ(at.row2_y, 94);
            EXPECT_EQ(at.why[0].box.top, 120);
        }
    }
    // A break after a sentence is taken over one between words.
    const auto at = qv::cant_tell_lines(c, qv::card_width, qv::card_height, gone, no_obs);
    EXPECT_EQ(at.row2[1].text, "Treat yourself as live.");
    EXPECT_EQ(at.why[1].text, "Assume viewers can see you.");
    // Too long for two lines: cut, and said so.
    const auto cut = qv::cant_tell_lines(c, qv::card_width, qv::card_height, gone + " " + gone, no_obs);
    EXPECT_FALSE(cut.row2_whole);
}

}  // namespace
