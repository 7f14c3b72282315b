/*
 * Checks that random_bytes fills a buffer with different bytes on each call, and that a forced
 * failure returns false and leaves the buffer zeroed.
 */
#include "platform/keys/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/fault.h"

namespace {

TEST(RandomBytes, FillsAndFailsCleanly) {
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(qvplat::random_bytes(a.data(), a.size()));
    ASSERT_TRUE(qvplat::random_bytes(b.data(), b.size()));
    // Equal 32-byte draws are too unlikely to matter.
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));

    qvplat::fault::set("random.bytes", 1);
    EXPECT_FALSE(qvplat::random_bytes(a.data(), a.size()));
    qvplat::fault::clear_all();
    EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));  // a failure leaves no stale bytes behind
}

}  // namespace
