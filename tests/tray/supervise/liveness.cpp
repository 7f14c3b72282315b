// Liveness from the evidence, status ages and freshness, the stop
// acknowledgement and the boot stamp of the remembered unknown sender.
#include "tray/supervise/liveness.h"

#include <gtest/gtest.h>

#include "tray/supervise/unknown_sender.h"

namespace qv {
namespace {

// Baseline for the table: a sender that reports sending from session 2 while this one is session
// 1. Cases change single fields of it, so the changed field explains the changed result.
LivenessEvidence other_session_sending(std::uint64_t age) {
    LivenessEvidence e;
    e.event = 0;
    e.lock = -1;
    e.age = age;
    e.sending = 1;
    e.stop = 0;
    e.sess = 2;
    e.mine = 1;
    e.lk = 0;
    e.inst = "abc";
    return e;
}

// Each case gives the evidence, the expected verdict and whether the caller should remember or
// forget the sender. The two flags are checked apart from the verdict, because the same verdict
// can come with different flags.
TEST(Liveness, DecideTable) {
    struct Case {
        const char* name;
        LivenessEvidence e;
        Liveness result;
        bool remember;
        bool forget;
    };
    std::vector<Case> cases;
    {
        LivenessEvidence e;
        e.child = 1;
        cases.push_back({"own child running, no status", e, Liveness::alive, false, false});
    }
    // The ages of 2000 and 4000 lie on both sides of the 3 s limit: below it the sender may still
    // live and is remembered, above it the sender is gone.
    cases.push_back({"another session, sending, 2 s old", other_session_sending(2000), Liveness::unknown, true, false});
    cases.push_back({"another session, sending, 4 s old", other_session_sending(4000), Liveness::gone, false, false});
    {
        LivenessEvidence e = other_session_sending(100);
        e.lk = 1;
        e.lock = 0;
        cases.push_back({"held its lock, the lock is free now", e, Liveness::gone, false, false});
    }
    {
        LivenessEvidence e = other_session_sending(100);
        // Now sess equals mine, so the missing event is proof enough and even a status only 100 ms
        // old doesn't count.
        e.sess = 1;
        cases.push_back({"this session's sender without its event", e, Liveness::gone, false, false});
    }
    {
        LivenessEvidence e = other_session_sending(9000);
        // A failed check proves nothing, so the age of 9000 doesn't lead to gone as it would with
        // event 0.
        e.event = -1;
        cases.push_back({"event cannot be checked", e, Liveness::unknown, true, false});
    }
    {
        LivenessEvidence e = other_session_sending(100);
        // A failed wait also gives unknown, but here nothing is remembered.
        e.child = 2;
        cases.push_back({"the wait on the child failed", e, Liveness::unknown, false, false});
    }
    {
        LivenessEvidence e = other_session_sending(9000);
        // The remembered name matches inst, which lifts the age limit. The remember flag stays
        // false because the sender is remembered already.
        e.remembered = "abc";
        cases.push_back({"remembered stays unknown past 3 s", e, Liveness::unknown, false, false});
    }
    {
        LivenessEvidence e = other_session_sending(9000);
        e.remembered = "abc";
        e.inst = "other";
        cases.push_back({"another instance: forgotten, then gone by age", e, Liveness::gone, false, true});
    }
    {
        LivenessEvidence e = other_session_sending(100);
        e.remembered = "abc";
        // At an age of 100 this sender would otherwise stay unknown; the Stop settles it and
        // clears the memory.
        e.stop = 1;
        cases.push_back({"remembered one took a Stop", e, Liveness::gone, false, true});
    }
    {
        LivenessEvidence e = other_session_sending(100);
        e.remembered = "abc";
        e.lock = 1;
        cases.push_back({"remembered one shows its lock: alive, forgotten", e, Liveness::alive, false, true});
    }
    {
        LivenessEvidence e = other_session_sending(100);
        e.sending = 0;
        cases.push_back({"not sending", e, Liveness::gone, false, false});
    }
    for (const Case& c : cases) {
        const LivenessDecision d = decide_liveness(c.e);
        EXPECT_EQ(d.result, c.result) << c.name;
        EXPECT_EQ(d.remember, c.remember) << c.name;
        EXPECT_EQ(d.forget, c.forget) << c.name;
    }
}

TEST(Liveness, StatusAge) {
    // The UTC field wins when both are present: 1500 - 1000 = 500, where the other clock would
    // give 100 - 5 = 95. With only updated_ms the second clock is used, 100 - 40 = 60.
    EXPECT_EQ(status_age_ms("{\"updated_utc_ms\":1000,\"updated_ms\":5}", 1500, 100), 500u);
    EXPECT_EQ(status_age_ms("{\"updated_utc_ms\":2000}", 1500, 100), 500u);  // absolute difference
    EXPECT_EQ(status_age_ms("{\"updated_ms\":40}", 1500, 100), 60u);
    EXPECT_EQ(status_age_ms("{\"sending\":1}", 1500, 100), age_unknown);
    EXPECT_EQ(status_age_ms("null", 1500, 100), age_unknown);
}

TEST(Liveness, StatusLease) {
    // The trailing line break is cut and the lease goes in before the closing brace. A text that
    // then doesn't end in a brace, like the one with a trailing space, comes back unchanged, and
    // an empty one becomes null.
    EXPECT_EQ(status_with_lease("{\"a\":1}\r\n", 77, true), "{\"a\":1,\"_lease\":77}");
    EXPECT_EQ(status_with_lease("{\"a\":1}", 77, false), "{\"a\":1}");
    EXPECT_EQ(status_with_lease("{\"a\":1} ", 77, true), "{\"a\":1} ");
    EXPECT_EQ(status_with_lease("\n", 77, true), "null");
}

TEST(Liveness, FreshnessOfTheExpectedSender) {
    SenderSession s;
    s.expect("i1");
    // A status from another instance is not fresh, however new it is.
    EXPECT_FALSE(s.fresh("{\"inst\":\"i2\",\"seq\":1}", 0, 1000));
    EXPECT_TRUE(s.fresh("{\"inst\":\"i1\",\"seq\":1}", 0, 1000));
    EXPECT_TRUE(s.fresh("{\"inst\":\"i1\",\"seq\":1}", 0, 4000));
    // Age counts from when this seq was first seen, at 1000: 4000 is exactly 3000 later and still
    // fresh, 4001 is not. A new seq starts the count again.
    EXPECT_FALSE(s.fresh("{\"inst\":\"i1\",\"seq\":1}", 0, 4001));
    EXPECT_TRUE(s.fresh("{\"inst\":\"i1\",\"seq\":2}", 0, 4100));
    // While it redials, 10 s count as fresh.
    EXPECT_TRUE(s.fresh("{\"inst\":\"i1\",\"seq\":3,\"retry\":1}", 0, 5000));
    EXPECT_TRUE(s.fresh("{\"inst\":\"i1\",\"seq\":3,\"retry\":1}", 0, 15000));
    // Seq 3 was first seen at 5000, so the longer limit ends at 15000 inclusive.
    EXPECT_FALSE(s.fresh("{\"inst\":\"i1\",\"seq\":3,\"retry\":1}", 0, 15001));
}

TEST(Liveness, FreshnessWithoutAnExpectedSender) {
    SenderSession s;
    // The first sight of an instance is never fresh; a change afterwards is.
    EXPECT_FALSE(s.fresh("{\"inst\":\"i1\",\"seq\":1}", 0, 1000));
    // Repeating the same seq is no sign of life, since a status left behind by a dead sender would
    // look the same.
    EXPECT_FALSE(s.fresh("{\"inst\":\"i1\",\"seq\":1}", 0, 1200));
    EXPECT_TRUE(s.fresh("{\"inst\":\"i1\",\"seq\":2}", 0, 1500));
    // No instance at all: by age only.
    EXPECT_TRUE(s.fresh("{\"seq\":1}", 3000, 1600));
    // The second argument is the age here, and the limit of 3000 is inclusive.
    EXPECT_FALSE(s.fresh("{\"seq\":1}", 3001, 1600));
}

TEST(Liveness, StopAcknowledged) {
    EXPECT_TRUE(stop_acknowledged_of("{\"inst\":\"a\",\"stop_requested\":1}", "a", 0));
    // The instance decides before the time does: 9 is later than 1, but the status belongs to
    // another sender.
    EXPECT_FALSE(stop_acknowledged_of("{\"inst\":\"b\",\"stop_requested\":1,\"updated_utc_ms\":9}", "a", 1));
    EXPECT_FALSE(stop_acknowledged_of("{\"inst\":\"a\",\"stop_requested\":0}", "a", 0));
    EXPECT_TRUE(stop_acknowledged_of("{\"stop_requested\":1,\"updated_utc_ms\":100}", "a", 100));
    EXPECT_FALSE(stop_acknowledged_of("{\"stop_requested\":1,\"updated_utc_ms\":99}", "a", 100));
    // Without an instance, the status must be no older than the time of the request. A request
    // time of 0 gives nothing to compare with, so it is never taken as an acknowledgement.
    EXPECT_FALSE(stop_acknowledged_of("{\"stop_requested\":1,\"updated_utc_ms\":100}", "a", 0));
}

TEST(UnknownSender, BootStampText) {
    EXPECT_EQ(boot_stamp(7, 13000000000000, 5000), "13000000000000 b7 u5000");
    // A negative id or tick is left out of the text, and a negative boot time is written as 0.
    EXPECT_EQ(boot_stamp(-1, -5, -1), "0");
    const BootStamp s = parse_boot_stamp(" 130 b7  u5000 ");
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.boot_time, 130);
    EXPECT_EQ(s.boot_id, 7);
    EXPECT_EQ(s.tick, 5000);
    // Refused are a repeated or numberless part, trailing letters and a number of 19 digits.
    // Eighteen digits, accepted below, always fit a signed 64-bit value.
    for (const char* bad : {"1 b2 b3", "1234567890123456789", "x", "1 b", "12a", "1 u2 1"})
        EXPECT_FALSE(parse_boot_stamp(bad).valid) << bad;
    EXPECT_TRUE(parse_boot_stamp("123456789012345678").valid);
}

TEST(UnknownSender, SameBoot) {
    // A stamp that is empty or can't be parsed counts as the same boot.
    EXPECT_TRUE(same_boot("", 5, 100, 1000));
    EXPECT_TRUE(same_boot("garbage", 5, 100, 1000));
    // Equal ids settle it, although the tick fell from 50 to 10. In the next line different ids
    // settle it the other way, although tick and boot time agree.
    EXPECT_TRUE(same_boot("1000 b5 u50", 5, 10, 1000));
    EXPECT_FALSE(same_boot("1000 b4 u50", 5, 100, 1000));
    // No boot id now: the tick decides.
    EXPECT_FALSE(same_boot("1000 b4 u500", -1, 100, 1000));
    // The tick only grows within one boot: 100 is past the stamped 50, while 100 against 500 above
    // means it started again.
    EXPECT_TRUE(same_boot("1000 b4 u50", -1, 100, 1000));
    // Neither id nor tick in the stamp: boot times within a minute.
    EXPECT_TRUE(same_boot("100000", 5, 100, 159999));
    // The difference must stay below 60000: 59999 passes above, 60000 doesn't.
    EXPECT_FALSE(same_boot("100000", 5, 100, 160000));
}

}  // namespace
}  // namespace qv
