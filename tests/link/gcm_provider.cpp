// The process-wide AES-GCM handle: a failed first open caches nothing, and
// threads racing on first use all end up with one handle. This file holds
// one test so that it starts in a process where no handle exists yet.
#include "link/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/fault.h"

namespace {

TEST(LinkGcmProvider, FailureCachesNothingAndRacersShareOneHandle) {
    qvplat::fault::set("crypto.gcm.open", 1);
    EXPECT_EQ(qvlink::gcm_provider(), nullptr);
    qvplat::fault::clear_all();

    std::vector<const qvplat::GcmAlg*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = qvlink::gcm_provider(); });
    for (auto& t : threads) t.join();
    const std::set<const qvplat::GcmAlg*> distinct(seen.begin(), seen.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
    EXPECT_EQ(qvlink::gcm_provider(), *distinct.begin());
}

}  // namespace
