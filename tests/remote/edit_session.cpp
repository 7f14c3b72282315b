// The edit session over a scripted link: reopen and re-attach, numbered
// changes with their resend and settling, seq re-learning, opening and the
// replies that end a session.
#include <gtest/gtest.h>

#include "tests/remote/support/fake_link.h"

namespace qvtest {
namespace {

// Drives Play through change, open_edit and the edit API, with replies queued before the calls and
// the sent lines recorded. The session state is the sid, the key, the last seq used and at most
// one unsure change, whose outcome is not known. A reopened link attaches first, and the last_seq
// in that answer sets the numbering and settles the unsure change. The tests follow this state
// over soft time-outs, lost replies, refusals and replies that end the session.
const std::string attach_line =
    "{\"t\":\"edit.attach\",\"v\":1,\"sid\":\"" + test_sid + "\",\"key\":\"" + test_key + "\"}";
const std::string applied = "{\"t\":\"edit.applied\",\"v\":1,\"rev\":\"r.c.2\",\"can_undo\":true}";
// Play's own refusal has the same text, so the tests tell the two apart by the link state, the log
// and the sent lines.
const std::string soft_timeout = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}";

// last_seq goes in as raw text, so a case can pass a number that is out of range or negative.
std::string attached(const std::string& last_seq) {
    return "{\"t\":\"edit.attached\",\"v\":1,\"last_seq\":" + last_seq + "}";
}

std::string op_line(std::int64_t seq) {
    return "{\"t\":\"edit.op\",\"v\":1,\"sid\":\"" + test_sid + "\",\"key\":\"" + test_key +
           "\",\"seq\":" + std::to_string(seq) + ",\"base_rev\":\"r.c.1\",\"op\":{\"k\":1}}";
}

// The line can only be built once the seq is known, and change may need it twice: a seq refusal
// makes it build the line again with a new number.
qvedplay::Play::Builder op_builder() {
    return [](std::int64_t seq) { return op_line(seq); };
}

TEST(EditSession, IdleReopenReattachesAndRefusesTheChangeUnsent) {
    FakePlay f;
    f.with_session(3);
    f.play.link_open = false;  // closed for idleness
    f.link.is_open = false;
    // Only the attach is answered here. The change that caused the reopen is refused unsent, and
    // the caller has to ask again.
    f.link.reply(attached("7"));
    std::string out;
    f.play.change(out, op_builder());
    EXPECT_EQ(out, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
    EXPECT_EQ(f.link.sent, std::vector<std::string>{attach_line});
    EXPECT_TRUE(f.logged("edit attach ok"));

    f.link.reply(applied);
    f.play.change(out, op_builder());
    EXPECT_EQ(out, applied);
    ASSERT_EQ(f.link.sent.size(), 2u);
    // The attach reported 7, so the next change is 8; counting on from the local 3 would have
    // given 4.
    EXPECT_EQ(f.link.sent[1], op_line(8));
    EXPECT_EQ(f.play.last_seq, 8);
}

TEST(EditSession, SoftTimeoutIsResentWithItsOwnSeqBeforeTheNextChange) {
    FakePlay f;
    f.with_session(2);
    f.link.reply(soft_timeout);
    std::string out;
    f.play.change(out, op_builder());
    EXPECT_EQ(out, soft_timeout);
    // The link is still up, but nobody knows whether change 3 was applied, so its line is kept for
    // a resend under the same number.
    EXPECT_EQ(f.play.unsure_seq, 3);
    EXPECT_TRUE(f.play.link_open);

    // The resend is answered soft again: refused, and still kept.
    f.link.reply(soft_timeout);
    f.play.change(out, op_builder());
    EXPECT_EQ(out, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
    EXPECT_TRUE(f.logged("edit unsure change still unanswered"));
    EXPECT_EQ(f.play.unsure_change, op_line(3));

    // The first reply answers the resend of 3, the second the new change, which gets 4. The
    // refused call in between used up no number.
    f.link.reply(applied);
    f.link.reply(applied);
    f.play.change(out, op_builder());
    EXPECT_EQ(out, applied);
    EXPECT_TRUE(f.logged("edit unsure change answered on retry"));
    EXPECT_EQ(f.link.sent, (std::vector<std::string>{op_line(3), op_line(3), op_line(3), op_line(4)}));
    EXPECT_EQ(f.play.last_seq, 4);
    EXPECT_TRUE(f.play.unsure_change.empty());
}

// Change 3 goes out after 2 and its reply is lost, which closes the link. The next call attaches
// and compares the reported last_seq with 3: a 3 means applied, a 2 means not applied, and either
// way the unsure change is dropped. That call's own change is refused in each case.
TEST(EditSession, LostReplyIsSettledByTheReattach) {
    struct Case {
        const char* last_seq;  // in the attach reply; "" = absent
        const char* log;       // "" = nothing settled
        std::int64_t last_after;
        bool kept;
    };
    // The last three values cannot be used: one is 2^53 + 1, beyond the integers a double holds
    // exactly, one is absent and one is negative. The local number then stays 2 and the unsure
    // change is kept.
    const Case cases[] = {
        {"3", "edit unsure change settled: applied", 3, false},
        {"2", "edit unsure change settled: not applied", 2, false},
        {"9007199254740993", "", 2, true},
        {"", "", 2, true},
        {"-1", "", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_seq);
        FakePlay f;
        f.with_session(2);
        f.link.silence();
        std::string out;
        f.play.change(out, op_builder());
        EXPECT_EQ(out, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
        EXPECT_FALSE(f.play.link_open);
        EXPECT_EQ(f.play.unsure_seq, 3);

        // An empty string leaves the member out altogether; attached("") would give broken JSON
        // instead.
        f.link.reply(*c.last_seq ? attached(c.last_seq) : std::string("{\"t\":\"edit.attached\",\"v\":1}"));
        f.play.change(out, op_builder());
        EXPECT_EQ(out, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
        if (*c.log) {
            EXPECT_TRUE(f.logged(c.log));
        }
        EXPECT_EQ(f.play.last_seq, c.last_after);
        EXPECT_EQ(!f.play.unsure_change.empty(), c.kept);
    }
}

TEST(EditSession, SeqRefusalRelearnsOnce) {
    FakePlay f;
    f.with_session(4);
    const std::string seq_refusal = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"seq\"}";
    f.link.reply(seq_refusal);
    // Change 5 is refused, the attach reports 9, and the same change goes out again as 10 within
    // one call.
    f.link.reply(attached("9"));
    f.link.reply(applied);
    std::string out;
    f.play.change(out, op_builder());
    EXPECT_EQ(out, applied);
    EXPECT_EQ(f.link.sent, (std::vector<std::string>{op_line(5), attach_line, op_line(10)}));
    EXPECT_TRUE(f.logged("edit seq re-learned"));

    // A second seq refusal after the re-learn reaches the page.
    f.link.reply(seq_refusal);
    f.link.reply(attached("20"));
    f.link.reply(seq_refusal);
    f.play.change(out, op_builder());
    EXPECT_EQ(out, seq_refusal);
    EXPECT_EQ(f.link.sent.back(), op_line(21));
    // A refusal with the code seq does not end the session, unlike one with the code session.
    EXPECT_EQ(f.play.sid, test_sid);
}

TEST(EditSession, OpenKeepsTheOldSessionOnAMalformedAnswer) {
    // One digit short, uppercase digits, and one digit too long: a key has to be exactly 32
    // lowercase hex digits.
    const std::string bad_keys[] = {std::string(31, 'a'), "00112233445566778899AABBCCDDEEFF", std::string(33, 'a')};
    for (const std::string& bad : bad_keys) {
        SCOPED_TRACE(bad);
        FakePlay f;
        f.with_session(5);
        f.link.reply("{\"t\":\"edit.open\",\"v\":1,\"sid\":\"fedcba9876543210\",\"key\":\"" + bad + "\"}");
        std::string out;
        f.play.open_edit(out);
        EXPECT_EQ(out, "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
        EXPECT_TRUE(f.logged("edit open answer malformed"));
        // The new sid was well formed, yet nothing of the answer may be taken over when its key is
        // bad; otherwise sid and key would belong to different sessions.
        EXPECT_EQ(f.play.sid, test_sid);
        EXPECT_EQ(f.play.key, test_key);
        EXPECT_EQ(f.play.last_seq, 5);
    }

    FakePlay f;
    f.with_session(5);
    const std::string new_key = "ffeeddccbbaa99887766554433221100";
    f.link.reply("{\"t\":\"edit.open\",\"v\":1,\"sid\":\"fedcba9876543210\",\"key\":\"" + new_key +
                 "\",\"rev\":\"a.b.3\",\"x\":[1,{\"y\":2}]}");
    std::string out;
    f.play.open_edit(out);
    // The key is cut out before the answer reaches the page, while the members around it, nested
    // ones included, pass unchanged.
    EXPECT_EQ(out, "{\"t\":\"edit.open\",\"v\":1,\"sid\":\"fedcba9876543210\",\"rev\":\"a.b.3\",\"x\":[1,{\"y\":2}]}");
    EXPECT_EQ(f.play.key, new_key);
    // Numbering starts afresh with a new session, so its first change is 1 and not 6.
    EXPECT_EQ(f.play.last_seq, 0);
    EXPECT_TRUE(f.logged("edit session opened"));
}

TEST(EditSession, RepliesThatEndTheSession) {
    struct Case {
        const char* path;
        const char* body;
        const char* reply;
    };
    const std::string s = "\"sid\":\"" + test_sid + "\"";
    // Brings its own leading comma and closing brace, so the bodies built with it must add
    // neither.
    const std::string ctx = ",\"ctx\":\"c\",\"req\":\"0123456789abcdef\"}";
    const std::string switch_body = "{\"scene\":\"a\",\"program\":\"b\"" + ctx;
    const std::string vcam_body = "{\"on\":true" + ctx;
    const std::string scene_body = "{" + s + ",\"scene\":\"a\"}";
    const std::string close_body = "{" + s + ",\"how\":\"keep\"}";
    // The bodies point into the strings above, which must outlive the table. A refusal ends the
    // session by its code or by closed being true; a switch or camera reply does so only when it
    // reports a real change.
    const Case cases[] = {
        {"/api/edit/close", close_body.c_str(), "{\"t\":\"edit.closed\",\"v\":1}"},
        {"/api/edit/scene", scene_body.c_str(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"live\",\"closed\":true}"},
        {"/api/edit/scene", scene_body.c_str(), "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}"},
        {"/api/edit/switch", switch_body.c_str(), "{\"t\":\"edit.switched\",\"v\":1,\"already\":false}"},
        {"/api/edit/vcam", vcam_body.c_str(), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":true,\"already\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakePlay f;
        f.with_session(1);
        f.link.reply(c.reply);
        int status = 0;
        EXPECT_EQ(f.api("POST", c.path, c.body, status), c.reply);
        // The second request uses the old sid. An unchanged count shows that the refusal came from
        // Play, which no longer has a session, and not from the link.
        const std::size_t sent = f.link.sent.size();
        EXPECT_EQ(f.api("POST", "/api/edit/scene", scene_body, status),
                  "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}");
        EXPECT_EQ(f.link.sent.size(), sent);
    }

    // A switch that changed nothing and a camera press that turned it off keep it.
    const Case keeping[] = {
        {"/api/edit/switch", switch_body.c_str(), "{\"t\":\"edit.switched\",\"v\":1,\"already\":true}"},
        {"/api/edit/vcam", vcam_body.c_str(), "{\"t\":\"edit.vcamset\",\"v\":1,\"on\":false,\"already\":false}"},
    };
    for (const Case& c : keeping) {
        FakePlay f;
        f.with_session(1);
        f.link.reply(c.reply);
        int status = 0;
        EXPECT_EQ(f.api("POST", c.path, c.body, status), c.reply);
        EXPECT_EQ(f.play.sid, test_sid) << c.reply;
    }
}

TEST(EditSession, LinkFailuresBecomeRefusals) {
    struct Case {
        const char* why;
        const char* code;
    };
    // A reason that is not known, such as odd, is treated like unreachable, both in the code for
    // the page and in the log.
    const Case cases[] = {{"not_paired", "not_active"}, {"old_link", "old_link"}, {"unreachable", "timeout"},
                          {"odd", "timeout"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakePlay f;
        int status = 0;
        for (const char* path : {"/api/edit/index", "/api/edit/revoke", "/api/edit/open"}) {
            // Set again before each request, so that all three paths meet the failure: a read, a
            // revoke and an open.
            f.link.fail_open(c.why);
            const bool get = std::string(path) == "/api/edit/index";
            EXPECT_EQ(f.api(get ? "GET" : "POST", path, "", status),
                      "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + std::string(c.code) + "\"}");
            EXPECT_EQ(status, 200);
        }
        EXPECT_TRUE(f.logged("edit link not opened code=" + std::string(c.code == std::string("timeout")
                                                                             ? "unreachable"
                                                                             : c.why)));
        EXPECT_TRUE(f.link.sent.empty());
    }
}

TEST(EditSession, RefusedReattachForgetsTheSession) {
    FakePlay f;
    f.with_session(3);
    f.play.link_open = false;
    f.link.is_open = false;
    // A code of 30 letters is not copied into the log; a question mark stands in for it.
    const std::string refusal = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"" + std::string(30, 'z') + "\"}";
    // The first reply refuses the attach, the second answers the read that goes on without a
    // session.
    f.link.reply(refusal);
    f.link.reply("{\"t\":\"edit.index\",\"v\":1}");
    int status = 0;
    // A session-free read goes on after the refused re-attach.
    EXPECT_EQ(f.api("GET", "/api/edit/index", "", status), "{\"t\":\"edit.index\",\"v\":1}");
    EXPECT_TRUE(f.logged("edit attach refused code=?"));
    EXPECT_TRUE(f.play.sid.empty());
    EXPECT_TRUE(f.play.key.empty());
}

}  // namespace
}  // namespace qvtest
