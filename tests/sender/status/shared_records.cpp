// Shared records: the layout text, the missing roles and the worker reset.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/process/thread_start.h"
#include "sender/status/shared_records.h"

namespace {

using namespace qvsend;

// The text is the layout number, then four numbers per entry. The last argument of
// add_layout_entry is printed second: 1, 2, 3, 4 comes out as 1,4,2,3.
TEST(SharedRecords, CardLayoutText) {
    CardLayout empty;
    EXPECT_EQ(card_layout_text(empty), "0");
    CardLayout one;
    one.layout = 3;
    ASSERT_TRUE(add_layout_entry(one, 0, 48000, 2, 0));
    EXPECT_EQ(card_layout_text(one), "3,0,0,48000,2");
    CardLayout two;
    two.layout = 1;
    add_layout_entry(two, 1, 2, 3, 4);
    add_layout_entry(two, 5, 6, 7, 8);
    EXPECT_EQ(card_layout_text(two), "1,1,4,2,3,5,8,6,7");
    CardLayout full;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(add_layout_entry(full, i, 0, 0, -i));
    EXPECT_FALSE(add_layout_entry(full, 9, 9, 9, 9));
    EXPECT_EQ(full.count, 8);
    full.count = 40;  // a damaged count reads no further than the entries
    // The text must end with the eighth entry, whose 9 characters are ",7,-7,0,0".
    EXPECT_EQ(card_layout_text(full).rfind(",7,-7,0,0"), card_layout_text(full).size() - 9);
}

TEST(SharedRecords, MissingRolesInFixedOrder) {
    std::mutex mu;
    EXPECT_EQ(missing_roles_text({}, mu), "[]");
    // Only roles marked true are listed, and Game comes before Music although it is given second.
    // A name outside the known roles, such as Other below, is left out.
    EXPECT_EQ(missing_roles_text({{"Music", true}, {"Game", true}, {"Chat", false}}, mu), "[\"Game\",\"Music\"]");
    EXPECT_EQ(missing_roles_text({{"Alerts", true}, {"Other", true}}, mu), "[\"Alerts\"]");
}

TEST(SharedRecords, SelfSync) {
    EXPECT_TRUE(self_sync_allowed(true, 0));
    EXPECT_FALSE(self_sync_allowed(true, 1));
    EXPECT_FALSE(self_sync_allowed(false, 0));
    SyncRequest r;
    EXPECT_EQ(r.duration_s, 20.0);
}

TEST(SharedRecords, WorkerResetStopsAndJoins) {
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    // The loop ends only when stop is set, so a reset that joined without setting it would hang
    // here.
    raw->thread = qvplat::start_thread("worker", [raw] {
        while (!raw->stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto next = std::make_unique<Worker>();
    Worker* next_raw = next.get();
    worker_reset(w, std::move(next));
    EXPECT_EQ(w.get(), next_raw);
    // This worker never had a thread started, so the reset must also cope with nothing to join.
    worker_reset(w);
    EXPECT_EQ(w, nullptr);

    // From the worker's own thread: an error, not a deadlock.
    auto self = std::make_unique<Worker>();
    // The go flag holds the thread back until its handle is stored in the worker. Otherwise it
    // could call worker_reset before there was a handle to join.
    std::atomic<bool> threw{false}, go{false};
    Worker* sraw = self.get();
    sraw->thread = qvplat::start_thread("worker", [&] {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            worker_reset(self);
        } catch (const std::system_error&) {
            threw = true;
        }
    });
    go = true;
    // The refused reset left the worker and its thread handle in place, so the join from outside
    // still works.
    sraw->thread.join();
    EXPECT_TRUE(threw.load());
    EXPECT_NE(self, nullptr);
}

}  // namespace
