/*
 * Checks that names of other machines are replaced in text by a placeholder. The first tests cover
 * a pattern made from literal text, which matches whole words without regard to case. The later
 * ones add names to the list that the whole process shares and run text through it. Entries are
 * not removed again, so these tests compare against the earlier size and use names of their own.
 */
#include "common/text/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The lock is held until the size has been read, since the list can be changed from other threads.
std::size_t listed() {
    qv::RedactionList& list = qv::redaction_list();
    std::lock_guard lock(list.mutex);
    return list.entries.size();
}

}  // namespace

TEST(LiteralPattern, WholeWordIgnoringCase) {
    struct Case {
        const char* text;
        const char* subject;
        std::size_t at;
    };
    // Positions are byte offsets of the match. In "xx Studio.PC_ Studio.PC" the first candidate
    // fails on the '_', and the search goes on to the one at 14.
    constexpr std::size_t none = std::string_view::npos;
    for (const Case& c : std::initializer_list<Case>{
             {"Studio.PC", "studio.pc", 0},
             {"Studio.PC", "host STUDIO.PC:47821", 5},
             {"Studio.PC", "(Studio.PC)", 1},
             {"Studio.PC", "MyStudio.PCX", none},
             {"Studio.PC", "MyStudio.PC", none},
             {"Studio.PC", "Studio.PCX", none},
             {"Studio.PC", "Studio.PC_2", none},      // '_' is a word character
             {"Studio.PC", "StudioXPC", none},        // '.' is taken literally
             {"Studio.PC", "xx Studio.PC_ Studio.PC", 14},
             {"a+b*c", "is a+b*c here", 3},           // special characters are literal
             {"a+b*c", "aab*c", none},
             // A text that ends in a non-word character needs a word character after it.
             {"PC (2)", "PC (2) is here", none},
             {"PC (2)", "PC (2)x", 0},
             {"", "anything", none},
         }) {
        EXPECT_EQ(qv::literal_regex(c.text).find(c.subject), c.at) << c.text << " in " << c.subject;
    }
}

TEST(LiteralPattern, ReplacesEveryMatch) {
    qv::LiteralPattern p = qv::literal_regex("Studio.PC");
    EXPECT_EQ(p.replace_all("Studio.PC, studio.pc and MyStudio.PCX", "<other-pc>"),
              "<other-pc>, <other-pc> and MyStudio.PCX");
    EXPECT_EQ(p.replace_all("none here", "<other-pc>"), "none here");
    // Four letters in a row hold "aaa" twice, but neither has a word boundary on both sides.
    EXPECT_EQ(qv::literal_regex("aaa").replace_all("aaa aaaa aaa", "#"), "# aaaa #");
}

// A matcher that recursed for each character could run out of stack on these 4 MiB.
TEST(LiteralPattern, LongTextsNeedNoRecursion) {
    std::string text = "studio.pc " + std::string(4 * 1024 * 1024, 'a') + " STUDIO.PC";
    std::string out = qv::literal_regex("Studio.PC").replace_all(text, "<other-pc>");
    EXPECT_EQ(out.substr(0, 11), "<other-pc> ");
    EXPECT_EQ(out.substr(out.size() - 11), " <other-pc>");
}

TEST(RedactionList, ShortTextsAndDuplicatesAreNotAdded) {
    std::size_t before = listed();
    qv::redact_add("ab");
    qv::redact_add("");
    EXPECT_EQ(listed(), before);
    // The list lives as long as the process: a name no earlier run added.
    static int run = 0;
    const std::string name = "Den-PC-" + std::to_string(4711 + run++);
    qv::redact_add(name);
    qv::redact_add(name);
    EXPECT_EQ(listed(), before + 1);
    EXPECT_EQ(qv::redact_identities("ab and " + name + "."), "ab and <other-pc>.");
}

TEST(RedactionList, AppliedInListOrder) {
    qv::redact_add("Loft.Studio");
    qv::redact_add("Loft");
    // The longer name has to be applied first. A '.' ends a word, so "Loft" on its own would match
    // inside "Loft.Studio" and leave "<other-pc>.Studio".
    EXPECT_EQ(qv::redact_identities("Loft.Studio says LOFT"), "<other-pc> says <other-pc>");
    EXPECT_EQ(qv::redact_identities("Lofty"), "Lofty");
}
