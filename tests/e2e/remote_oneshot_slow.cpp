// One-shot requests to the Streaming PC end to end: the real tray and
// quorvane-peer in the private test network.
#include <gtest/gtest.h>

#include "tests/e2e/support/paired_tray.h"

namespace {

using qvtest::contains;
using qvtest::wait_for;

TEST(RemoteOneShot, WaitingScreenSettingsAreAcknowledged) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    qvtest::PairedTray w("192.168.77.2");
    ASSERT_TRUE(w.ready());
    const qvtest::ApiAnswer a =
        w.api("POST", "/api/brbslate", "{\"preset\":\"Plum\",\"bg\":\"night\",\"showAfter\":5,\"headline\":\"Back soon\"}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":1,\"v\":3,\"pic\":\"\"}");
    ASSERT_TRUE(wait_for([&] { return contains(w.peer_text(), "brbslate-got "); }));
    EXPECT_TRUE(contains(w.peer_text(),
                         "brbslate-got {\"t\":\"brbslate.set\",\"preset\":\"plum\",\"headline\":\"Back soon\","
                         "\"bg\":\"night\",\"showAfter\":5}"));
}

TEST(RemoteOneShot, WaitingScreenNeedsASealedLink) {
    if (!qvtest::in_private_netns()) GTEST_SKIP() << "needs the private network namespace (scripts/lib/netns)";
    // Version 2 is only ever spoken outside the home ranges.
    qvtest::PairedTray w("100.64.77.2", {"--offer", "v2"});
    ASSERT_TRUE(w.ready());
    const qvtest::ApiAnswer a = w.api("POST", "/api/brbslate", "{\"preset\":1}");
    EXPECT_EQ(a.status, 409);
    EXPECT_TRUE(contains(a.body, "Update Quorvane on both PCs")) << a.body;
    EXPECT_FALSE(contains(w.peer_text(), "brbslate-got"));
}

}  // namespace
