// Waiting-screen settings: the body reader, the message, the ack and the
// link cases against the in-process Streaming-PC stand-in.
#include <gtest/gtest.h>

#include "link/crypto.h"
#include "link/pair_file.h"
#include "peer/peer.h"
#include "remote/brbslate.h"
#include "tests/link/support/link_env.h"

namespace qvtest {
namespace {

using qvbrbroute::Ask;

// Each added character is é in UTF-8, two bytes long, so twobyte(60) is 60 characters but 120
// bytes. The table needs this to show that the headline limit counts characters: twobyte(60)
// passes and twobyte(61) is refused.
std::string twobyte(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
}

// The error field has two roles, chosen by status. At 200 it holds the exact text expected from
// brbslate_message; at any other status it holds the refusal sentence.
struct BodyCase {
    std::string body;
    int status;         // 200 = valid
    std::string error;  // sentence, or the message sent when valid
};

// Runs each body through brbslate_check and, when it is accepted, through brbslate_message, so one
// row covers both reading the page's JSON and writing the message for the Streaming PC.
TEST(Brbslate, BodyTable) {
    const std::string unreadable = "The waiting screen request was not readable";
    const std::string colour = "That colour is not one of the waiting screen colours";
    const std::string text = "The waiting screen text was not readable";
    // A preset is given as a name in any case ("Plum" becomes plum) or as an index (0 is classic,
    // 2 is slate, 5 is refused). A repeated preset or showAfter makes the body unreadable, but a
    // repeated bg keeps the last value, so night then picture sends picture. The message has its
    // own fixed field order, whatever the order in the body, and 03 is written as 3. The
    // 1020-letter headline makes a body of 1046 bytes, so it gets 413 for size and not the
    // 60-character sentence.
    const BodyCase cases[] = {
        {"{\"preset\":\"Plum\"}", 200, "{\"t\":\"brbslate.set\",\"preset\":\"plum\"}"},
        {" {\"preset\" : 2 }\r\n", 200, "{\"t\":\"brbslate.set\",\"preset\":\"slate\"}"},
        {"{\"preset\":5}", 400, colour},
        {"{\"preset\":\"red\"}", 400, colour},
        {"{\"preset\":}", 400, colour},
        {"{\"preset\":12345}", 400, colour},
        {"{}", 400, "Pick a waiting screen colour first"},
        {"{\"preset\":1,\"preset\":1}", 400, unreadable},
        {"{\"preset\":1} x", 400, unreadable},
        {"{\"preset\":1 \"bg\":\"night\"}", 400, unreadable},
        {"[]", 400, unreadable},
        {"{\"preset\":1,\"color\":1}", 400, "The waiting screen request had something unexpected in it"},
        {"{\"preset\":0,\"headline\":\"" + twobyte(60) + "\"}", 200,
         "{\"t\":\"brbslate.set\",\"preset\":\"classic\",\"headline\":\"" + twobyte(60) + "\"}"},
        {"{\"preset\":0,\"headline\":\"" + twobyte(61) + "\"}", 400, "The headline is too long (60 characters at most)"},
        {"{\"preset\":0,\"subline\":\"" + std::string(91, 'a') + "\"}", 400,
         "The subline is too long (90 characters at most)"},
        {"{\"preset\":0,\"headline\":\"\"}", 200, "{\"t\":\"brbslate.set\",\"preset\":\"classic\",\"headline\":\"\"}"},
        {"{\"preset\":0,\"headline\":\"a\\nb\"}", 400, text},
        {"{\"preset\":0,\"headline\":\"a\\u000ab\"}", 400, text},
        {"{\"preset\":0,\"headline\":\"\\u00e9 \\\"q\\\"\"}", 200,
         "{\"t\":\"brbslate.set\",\"preset\":\"classic\",\"headline\":\"\xC3\xA9 \\\"q\\\"\"}"},
        {"{\"preset\":0,\"headline\":\"\xC3\"}", 400, text},
        {"{\"preset\":0,\"headline\":\"\xF8\x80\x80\x80\x80\"}", 400, text},
        {"{\"preset\":0,\"bg\":\"sky\"}", 400, "That waiting screen background is not available"},
        {"{\"preset\":0,\"fit\":\"crop\"}", 400, "That picture fit is not available"},
        {"{\"preset\":0,\"showAfter\":03}", 200, "{\"t\":\"brbslate.set\",\"preset\":\"classic\",\"showAfter\":3}"},
        {"{\"preset\":0,\"showAfter\":4}", 400, "That waiting time is not available (right away, 3, 5 or 10 seconds)"},
        {"{\"preset\":0,\"showAfter\":\"3\"}", 400, "That waiting time is not available"},
        {"{\"preset\":0,\"showAfter\":3,\"showAfter\":3}", 400, unreadable},
        {"{\"fit\":\"fill\",\"bg\":\"night\",\"bg\":\"picture\",\"preset\":\"Plum\",\"subline\":\"\",\"showAfter\":03,"
         "\"headline\":\"Hi\"}",
         200,
         "{\"t\":\"brbslate.set\",\"preset\":\"plum\",\"headline\":\"Hi\",\"subline\":\"\",\"bg\":\"picture\","
         "\"fit\":\"fill\",\"showAfter\":3}"},
        {"{\"preset\":0,\"headline\":\"" + std::string(1020, 'a') + "\"}", 413, "That waiting screen is too large"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 100));
        qvremote::SlateReq r;
        std::string error;
        int status = 0;
        // The same outputs serve both results: r is used after a success, error and status after a
        // refusal.
        const bool ok = qvremote::brbslate_check(c.body, r, error, status);
        // Status 200 in a row only marks it as valid. The status variable itself is compared just
        // for refused bodies.
        EXPECT_EQ(ok, c.status == 200);
        if (ok)
            EXPECT_EQ(qvremote::brbslate_message(r), c.error);
        else {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(error, c.error);
        }
    }
    // 1024 bytes are read; 1025 are not.
    const std::string head = "{\"preset\":0}";
    // The head is 12 bytes, so 1012 spaces bring the body to exactly 1024 and 1013 bring it to
    // 1025. Trailing spaces are legal JSON, which leaves size as the one difference between the
    // two calls.
    qvremote::SlateReq r;
    std::string error;
    int status = 0;
    EXPECT_TRUE(qvremote::brbslate_check(head + std::string(1024 - head.size(), ' '), r, error, status));
    EXPECT_FALSE(qvremote::brbslate_check(head + std::string(1025 - head.size(), ' '), r, error, status));
    EXPECT_EQ(status, 413);
}

// The first three fields script the asking step: the outcome it returns and the two strings it
// fills in. The last two are what brbslate_set must hand back to the page.
struct AckCase {
    Ask ask;
    std::string reply;  // as answered by the Streaming PC
    std::string error;  // set by the asking step
    int status;
    std::string body;
};

// Replaces the link with a lambda, so each outcome of asking can be mapped to an HTTP status and
// body without a connection.
TEST(Brbslate, AnswersByOutcome) {
    // A picture id of 64 lowercase hex digits is passed on. The row with 64 capital C letters
    // expects an empty pic instead, while the save still counts as done.
    const std::string pic(64, 'c');
    // An ack with ok 0 means the save failed there and gives 409, but an ack without ok, or a
    // reply of another type, gives 502 and the advice to update. A reply with v 7 is answered as v
    // 3. For Ask::Failed the sentence set by the asking step is shown as it is, and an empty one
    // is replaced by the sentence about no answer in time.
    const AckCase cases[] = {
        {Ask::Answered, "{\"t\":\"brbslate.ack\",\"ok\":1}", "", 200, "{\"ok\":1}"},
        {Ask::Answered, "{\"t\":\"brbslate.ack\",\"ok\":1,\"v\":2}", "", 200, "{\"ok\":1,\"v\":2}"},
        {Ask::Answered, "{\"t\":\"brbslate.ack\",\"ok\":1,\"v\":3,\"pic\":\"" + pic + "\"}", "", 200,
         "{\"ok\":1,\"v\":3,\"pic\":\"" + pic + "\"}"},
        {Ask::Answered, "{\"t\":\"brbslate.ack\",\"ok\": 1,\"v\": 7,\"pic\":\"" + pic + "\"}", "", 200,
         "{\"ok\":1,\"v\":3,\"pic\":\"" + pic + "\"}"},
        {Ask::Answered, "{\"t\":\"brbslate.ack\",\"ok\":1,\"v\":3,\"pic\":\"" + std::string(64, 'C') + "\"}", "", 200,
         "{\"ok\":1,\"v\":3,\"pic\":\"\"}"},
        {Ask::Answered, "{\"t\":\"brbslate.ack\",\"ok\":0}", "", 409,
         "{\"ok\":0,\"error\":\"Your streaming PC could not save the waiting screen. Make sure this PC is the active "
         "gaming PC there, then try again.\"}"},
        {Ask::Answered, "{\"t\":\"brbslate.ack\"}", "", 502,
         "{\"error\":\"Update Quorvane Receiver on your streaming PC to change the waiting screen.\"}"},
        {Ask::Answered, "{\"t\":\"ack\",\"ok\":1}", "", 502,
         "{\"error\":\"Update Quorvane Receiver on your streaming PC to change the waiting screen.\"}"},
        {Ask::Unpaired, "", "", 409,
         "{\"error\":\"Link your PCs first. The waiting screen is saved on your streaming PC.\"}"},
        {Ask::OldLink, "", "", 409,
         "{\"error\":\"Update Quorvane on both PCs, then link them again. The waiting screen needs the newest "
         "link.\"}"},
        {Ask::Failed, "", "Can't reach your streaming PC. Is Quorvane Receiver open there?", 502,
         "{\"error\":\"Can't reach your streaming PC. Is Quorvane Receiver open there?\"}"},
        {Ask::Failed, "", "", 502,
         "{\"error\":\"Your streaming PC didn't answer in time. Check that OBS is open there, then try again.\"}"},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.reply + c.error);
        std::string sent;
        int status = 0;
        const std::string body =
            qvremote::brbslate_set("POST", "{\"preset\":\"black\"}", status,
                                   [&](const std::string& request, std::string& reply, std::string& error) {
                                       // Kept for the check after the call, since what was asked
                                       // must be the same whatever the outcome turns out to be.
                                       sent = request;
                                       reply = c.reply;
                                       error = c.error;
                                       return c.ask;
                                   });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(sent, "{\"t\":\"brbslate.set\",\"preset\":\"black\"}");
    }
    // From here on, requests that must be turned away before the link is used.
    int status = 0;
    bool asked = false;
    // Would report success if it were called, so the asked flag is what proves that a wrong method
    // or a body without a colour stops before the asking step.
    const auto hook = [&](const std::string&, std::string&, std::string&) {
        asked = true;
        return Ask::Answered;
    };
    EXPECT_EQ(qvremote::brbslate_set("GET", "", status, hook), "{\"error\":\"method\"}");
    EXPECT_EQ(status, 405);
    EXPECT_EQ(qvremote::brbslate_set("POST", "{}", status, hook),
              "{\"error\":\"Pick a waiting screen colour first\"}");
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(asked);
}

// The route over a saved pairing with the in-process stand-in.
struct SlateWorld {
    // Declared ahead of peer because members are destroyed in reverse order: the peer goes first,
    // while the environment it was served from still exists.
    LinkEnv env;
    qvpeer::Peer peer;
    explicit SlateWorld(qvpeer::LinkKnobs k) : peer(std::move(k)) {
        // Gives the same ack to every brbslate.set. The message that arrived is checked later
        // through the peer's records.
        peer.set_handler("brbslate.set", [](const std::string&) -> std::optional<std::string> {
            return std::string("{\"t\":\"brbslate.ack\",\"ok\":1,\"v\":3,\"pic\":\"\"}");
        });
        env.serve(peer);
        // Takes the host, control port and secret from env, so it comes after env.serve. The
        // secret in the record must match the one the peer was served with, or the two ends could
        // not agree on a link.
        std::string record = qvlink::pair_record_text("S", "STUDIO", env.pairing.host, env.pairing.control_port, 9010,
                                                      env.secret.data());
        // brbslate_api takes no pairing argument, so the saved file is how the route finds the
        // peer.
        EXPECT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
        // The record text holds the link secret, so its buffer is cleared as soon as the file has
        // been written, and not before, since the write reads it.
        qvlink::wipe(record.data(), record.size());
    }
};

// Calls the real route with no hook, once against a peer offering the newer link versions, once
// against one that offers neither, and finally with nothing paired.
TEST(Brbslate, LinkVersions) {
    for (const bool v2 : {false, true}) {
        qvpeer::LinkKnobs k;
        // With v2 true both newer versions are withheld, which leaves the older link and must lead
        // to the Ask::OldLink answer.
        k.offer_v3 = !v2;
        k.offer_v4 = !v2;
        SlateWorld w(k);
        int status = 0;
        const std::string body = qvremote::brbslate_api("POST", "{\"preset\":\"forest\"}", status);
        // Waits for the connection to end before the records are read. ASSERT is needed here
        // because records.at(0) below relies on one finished connection being there.
        ASSERT_TRUE(w.peer.wait_finished(1, 10000));
        const auto records = w.peer.records();
        if (v2) {
            EXPECT_EQ(status, 409);
            EXPECT_EQ(body,
                      "{\"error\":\"Update Quorvane on both PCs, then link them again. The waiting screen needs the "
                      "newest link.\"}");
            // The older link still connects and leaves a record, but its request list is empty:
            // the route gives up before it sends the settings.
            EXPECT_TRUE(records.at(0).requests.empty());
        } else {
            EXPECT_EQ(status, 200);
            EXPECT_EQ(body, "{\"ok\":1,\"v\":3,\"pic\":\"\"}");
            EXPECT_EQ(records.at(0).requests,
                      std::vector<std::string>{"{\"t\":\"brbslate.set\",\"preset\":\"forest\"}"});
        }
    }
    // No pairing file at all.
    LinkEnv env;
    int status = 0;
    EXPECT_EQ(qvremote::brbslate_api("POST", "{\"preset\":1}", status),
              "{\"error\":\"Link your PCs first. The waiting screen is saved on your streaming PC.\"}");
    EXPECT_EQ(status, 409);
}

}  // namespace
}  // namespace qvtest
