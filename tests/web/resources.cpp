// The embedded web application files are found by the names pages use.
#include <gtest/gtest.h>

#include "web/guards.h"
#include "web/resources.h"

namespace {

TEST(Resources, EveryPageNameResolves) {
    for (const char* path : {"/play.html", "/qv.js", "/fixit-data.js", "/fixit.js", "/qv-explain.js", "/qv-edit.js",
                             "/qv-edit-view.js", "/qv.css", "/qv-corvo.css"}) {
        std::string page;
        ASSERT_TRUE(qvweb::embedded_page(path, page)) << path;
        EXPECT_FALSE(page.empty()) << path;
        // Only the application page carries the token marker, once.
        const std::size_t marker = page.find(qvweb::token_marker);
        if (std::string_view(path) == "/play.html") {
            ASSERT_NE(marker, std::string::npos);
            EXPECT_EQ(page.find(qvweb::token_marker, marker + 1), std::string::npos);
        } else {
            EXPECT_EQ(marker, std::string::npos) << path;
        }
    }
    std::string page;
    EXPECT_FALSE(qvweb::embedded_page("/index.html", page));
    EXPECT_FALSE(qvweb::embedded_page("/", page));
    EXPECT_TRUE(qvweb::find_rcdata("QV_EDIT_VIEW_JS"));
    EXPECT_FALSE(qvweb::find_rcdata("qv_js"));
}

}  // namespace
