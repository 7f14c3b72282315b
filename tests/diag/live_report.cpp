// The Streaming PC's report against the scripted peer: every kind of bad
// answer gives no report, a refusal gives outcome 2, and a good archive's
// entries arrive in the order sent.
#include <gtest/gtest.h>

#include "diag/live_report.h"
#include "diag/report_bundle.h"
#include "diag/report_contents.h"
#include "link/handshake.h"
#include "link/pair_file.h"
#include "peer/diag_responder.h"
#include "tests/link/support/link_env.h"

namespace {

using namespace qvdiag;

// One way for the scripted peer to answer, chosen by its knob, and what the collecting side must
// make of it. The empty knob is the normal answer.
struct Row {
    const char* knob;
    LiveOutcome outcome;
};

TEST(LiveReport, AnswersTable) {
    qvtest::LinkEnv env;
    qvpeer::Peer peer;
    qvpeer::DiagResponder diag;
    diag.install(peer);
    env.serve(peer);
    // Two knobs end in a received report: the normal answer and "limit", where the peer left
    // something out and trimmed must say so. The bad answers all give live_none, while a refusal
    // has an outcome of its own.
    const Row rows[] = {
        {"", live_received},         {"limit", live_received},      {"refuse", live_refused},
        {"order", live_none},        {"repeat", live_none},         {"empty", live_none},
        {"bad-b64", live_none},      {"oversized", live_none},      {"chunk154", live_none},
        {"upper-hash", live_none},   {"bad-name", live_none},       {"dup-name", live_none},
        {"missing", live_none},      {"big-log", live_none},        {"three-dumps", live_none},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(diag.set_knob(r.knob));
        // Starts with an entry already in the list. A failed collection must leave it alone, with
        // nothing half-received added, and a good one must append after it, hence the i + 1 below.
        std::vector<ReportEntry> entries = {{"summary.txt", "s"}};
        bool trimmed = false;
        EXPECT_EQ(collect_live_report(env.pairing, entries, trimmed), r.outcome) << r.knob;
        EXPECT_EQ(trimmed, std::string(r.knob) == "limit") << r.knob;
        if (r.outcome != live_received) {
            EXPECT_EQ(entries.size(), 1u) << r.knob;
            continue;
        }
        const auto good = qvpeer::DiagResponder::good_entries();
        ASSERT_GE(entries.size(), good.size() + 1);
        for (std::size_t i = 0; i < good.size(); ++i) {
            EXPECT_EQ(entries[i + 1].name, good[i].name);
            EXPECT_EQ(entries[i + 1].data, good[i].data);
        }
    }
    // The peer heard the request alone.
    const auto recs = peer.records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front().requests, std::vector<std::string>{"{\"t\":\"diag.collect\"}"});
}

// In a report: the live entries follow the summary; the peer's limit note
// puts the note in the summary; a refusal makes no report.
TEST(LiveReport, InTheReport) {
    qvtest::LinkEnv env;
    qvpeer::Peer peer;
    qvpeer::DiagResponder diag;
    diag.install(peer);
    env.serve(peer);
    // report_contents() isn't given the pairing, so the record is written where it looks for one,
    // with the address and port of the scripted peer.
    const std::string record = qvlink::pair_record_text("S", "STUDIO", env.pairing.host, env.pairing.control_port, 9010,
                                                        env.secret.data());
    ASSERT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
    std::vector<ReportEntry> e;
    ASSERT_TRUE(report_contents("0123456789abcdef", e));
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[0].name, "summary.txt");
    EXPECT_EQ(e[1].name, "live/system.json");
    EXPECT_EQ(e[0].data.find("Gaming PC only"), std::string::npos);
    EXPECT_EQ(e[0].data.find(limit_note), std::string::npos);

    ASSERT_TRUE(diag.set_knob("limit"));
    e.clear();
    ASSERT_TRUE(report_contents("0123456789abcdef", e));
    // The note must be the very end of the summary, not just somewhere in it.
    EXPECT_EQ(e[0].data.substr(e[0].data.size() - limit_note.size()), limit_note);

    ASSERT_TRUE(diag.set_knob("refuse"));
    e.clear();
    // A refusal fails the whole report; it doesn't fall back to one with the Gaming PC's files
    // alone.
    EXPECT_FALSE(report_contents("0123456789abcdef", e));

    // The Streaming PC's text files pass through the same redaction as the
    // Gaming PC's.
    ASSERT_TRUE(diag.set_knob(""));
    // One line with three things that must not get out: a stream key inside a URL, a passphrase
    // and a LAN address. The loop looks for them in every entry, not only in the log they were put
    // in.
    diag.add_log_text("pushing to rtmp://live.example.net/app/KEY0123 passphrase=PASS0123 from 192.168.1.7\n");
    e.clear();
    ASSERT_TRUE(report_contents("0123456789abcdef", e));
    for (const ReportEntry& x : e) {
        EXPECT_EQ(x.data.find("KEY0123"), std::string::npos) << x.name;
        EXPECT_EQ(x.data.find("PASS0123"), std::string::npos) << x.name;
        EXPECT_EQ(x.data.find("192.168.1.7"), std::string::npos) << x.name;
    }
    ASSERT_EQ(e[4].name, "live/logs/receiver.log");
    EXPECT_EQ(e[4].data, "receiver started\nlistening on 9010\npushing to <stream URL removed> passphrase=<redacted>\n");
    // JSON entries are redacted by value: the host name is replaced, while the version next to it
    // stays and the object keeps its form.
    EXPECT_EQ(e[1].data, "{\"obs\":\"30.1\",\"host\":\"<name>\"}\n");

    // A secret in the Streaming PC's own files that the rules leave alone is caught too.
    diag.add_log_text(env.pairing.kid + "\n");
    e.clear();
    // What the redaction rules don't recognise isn't removed but stops the report, so a leftover
    // secret costs the user the report rather than the secret.
    EXPECT_FALSE(report_contents("0123456789abcdef", e));
}

TEST(LiveReport, SilenceEndsAtTheDeadline) {
    qvtest::LinkEnv env;
    qvpeer::Peer peer;
    qvpeer::DiagResponder diag;
    diag.install(peer);
    ASSERT_TRUE(diag.set_knob("silence"));
    env.serve(peer);
    qvlink::Conn conn;
    qvlink::Sess sess;
    ASSERT_TRUE(qvlink::open_session(env.pairing, conn, sess));
    // The session is opened and the request sent by hand, because receive_live_report() takes the
    // time limit as an argument. That lets the test give a short one, 300, instead of waiting out
    // the usual limit.
    ASSERT_TRUE(conn.send_line(qvlink::seal(sess, "{\"t\":\"diag.collect\"}")));
    std::vector<ReportEntry> entries;
    bool trimmed = false;
    EXPECT_EQ(receive_live_report(conn, sess, entries, trimmed, 300), live_none);
    qvlink::close_socket(conn.sock);
    EXPECT_TRUE(entries.empty());
}

TEST(LiveReport, NotPairedDialsNothing) {
    // A default pairing names no peer. The result is the same as for a bad answer, so a caller
    // doesn't need to check for a pairing first.
    qvlink::Pairing none;
    std::vector<ReportEntry> entries;
    bool trimmed = false;
    EXPECT_EQ(collect_live_report(none, entries, trimmed), live_none);
}

TEST(LiveReport, EntryTable) {
    const auto good = qvpeer::DiagResponder::good_entries();
    // Copies the good entries each time, so a case differs from an accepted set only by what it
    // adds and its result can be put down to that.
    auto with = [&](std::vector<ReportEntry> extra) {
        auto e = good;
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    };
    // The signature that starts a Windows minidump, padded with zeros to 40 bytes. That is enough
    // to be taken for a dump; the case with plain text under a valid name shows that the content
    // is looked at.
    std::string dump(40, '\0');
    dump.replace(0, 4, "MDMP");
    struct Case {
        std::vector<ReportEntry> entries;
        bool ok;
    };
    // An empty list fails because required entries are missing. A log of 2097152 bytes, which is 2
    // MiB, is still accepted, and so are two dumps. A dump's name must start with "crash-" and may
    // not contain two dots in a row, and an entry outside "live/" such as summary.txt can't be
    // brought in by the peer.
    const std::vector<Case> cases = {
        {{}, false},
        {good, true},
        {with({{"live/logs/obs.log", std::string(2097152, 'x')}}), true},
        {with({{"live/crash/dumps-on-live-pc.txt", "x"}}), false},  // a second time
        {with({{"live/limit.txt", "trimmed"}}), false},
        {with({{"live/crash/crash-1.dmp", dump}, {"live/crash/crash-2.dmp", dump}}), true},
        {with({{"live/crash/crash-a..dmp", dump}}), false},
        {with({{"live/crash/crash-1.dmp", "not a dump"}}), false},
        {with({{"live/crash/other.dmp", dump}}), false},
        {with({{"summary.txt", "x"}}), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        bool trimmed = false;
        EXPECT_EQ(check_live_entries(cases[i].entries, trimmed), cases[i].ok) << i;
    }
}

}  // namespace
