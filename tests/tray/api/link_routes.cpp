/*
 * Feeds JSON bodies and remote answers to the tray's pairing, cloud and remote-read handlers and
 * compares the HTTP status and reply text. Parsing and reply building are checked as tables of
 * plain inputs, without a fixture. The routes that touch the pair file, the message box or the
 * cloud selection run on a fixture that starts with an empty data folder, its own simulated
 * machine and no cloud pair selected. A person's answer has to be queued before the route is
 * called, because the box is shown and answered inside that call.
 */
#include "tray/api/link_routes.h"

#include <gtest/gtest.h>

#include "common/process/stop_event.h"
#include "common/process/tray_shared.h"
#include "data_folder_fixture.h"
#include "link/pair_file.h"
#include "platform/process/kernel_objects.h"
#include "platform/sim/control.h"
#include "tray/api/link_change.h"
#include "tray/api/pair_route.h"
#include "tray/supervise/sender_control.h"

namespace {

// One text serves both a short code and a port out of range, so the reply does not say which of
// the two was wrong.
constexpr const char* bad_address = R"({"error":"Type the streaming PC's address and all 6 digits"})";

struct PairRouteTest : qvtest::DataFolderTest {
    qvplat::sim::TempMachine machine;  // this test's own kernel objects

    void SetUp() override {
        // The base goes first: it points LOCALAPPDATA at the temporary folder and empties it
        // before tray state is touched.
        DataFolderTest::SetUp();
        // The selected cloud pair belongs to the process, not to the test, and some tests leave
        // one selected. Without this reset a later pairing test could get the 409 for a cloud link
        // instead of the reply it checks. The selection is changed under the main lock.
        std::lock_guard lock(qv::tray_main_lock());
        qv::select_cloud_pair({});
    }

    // The person's answer to the next message box.
    static void answer(const char* yes_or_no) {
        // The answer waits in the simulated inbox until a box takes it. When none is queued, the
        // route treats the box as answered No.
        ASSERT_EQ(qvplat::sim::inbox_push("message-box", {{"answer", yes_or_no}}), qvplat::Err::ok);
    }
    // The message boxes shown so far.
    static std::vector<qvplat::sim::Json> boxes() {
        std::vector<qvplat::sim::Json> out;
        // The journal also holds other kinds of entries, and value() with a default lets one
        // without a "kind" pass by instead of throwing. Counts cover the whole test so far, not
        // just the last route call.
        for (auto& j : qvplat::sim::journal_read())
            if (j.value("kind", "") == "message_box") out.push_back(j);
        return out;
    }

    // A saved pairing with the Streaming PC "LivePC" at 192.168.77.2.
    std::string save_existing() {
        std::uint8_t secret[32];
        for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
        std::string record = qvlink::pair_record_text("S", "LivePC", "192.168.77.2", 47821, 9010, secret);
        EXPECT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
        // Returns the bytes read back from disk, not the record text, so that a later comparison
        // works whatever form the protected write stored. Equal bytes then mean the pairing was
        // left as it was.
        return qvtest::get(qvlink::pair_file_path());
    }
};

TEST(PairRequest, CodeAndAddressParsing) {
    struct Case {
        const char* body;
        bool ok;
        const char* host;
        int port;
        const char* code;
    };
    // Blanks and dashes in the code are dropped before the digits are counted, so "1 2-3 4 5 6"
    // becomes 123456. An address without a port gets 47821. Reading a port stops at the first
    // character that is no digit, so "80x" gives 80. The refusal of 70000 matters because cut to
    // 16 bits it would become 4464, a port that looks valid.
    const Case cases[] = {
        {R"({"host":"192.168.1.5","code":"1 2-3 4 5 6"})", true, "192.168.1.5", 47821, "123456"},
        {R"({"host":"192.168.1.5:50000","code":"123456"})", true, "192.168.1.5", 50000, "123456"},
        {R"({"host":"livepc:80x","code":"123456"})", true, "livepc", 80, "123456"},
        {R"({"host":"livepc:65535","code":"123456"})", true, "livepc", 65535, "123456"},
        {R"({"host":"192.168.1.5","code":"12345"})", false, "", 0, ""},
        {R"({"host":"192.168.1.5","code":"1234567"})", false, "", 0, ""},
        {R"({"host":"","code":"123456"})", false, "", 0, ""},
        {R"({"code":"123456"})", false, "", 0, ""},
        // Ports outside 1-65535 are refused, never wrapped.
        {R"({"host":"livepc:70000","code":"123456"})", false, "", 0, ""},
        {R"({"host":"livepc:","code":"123456"})", false, "", 0, ""},
        {R"({"host":"livepc:0","code":"123456"})", false, "", 0, ""},
        {R"({"host":"livepc:99999999999999999999","code":"123456"})", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string host, code;
        int port = 0;
        EXPECT_EQ(qv::parse_pair_request(c.body, host, port, code), c.ok) << c.body;
        // A refused body promises nothing about the outputs, so they are compared only after a
        // success.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.body;
        EXPECT_EQ(port, c.port) << c.body;
        EXPECT_EQ(code, c.code) << c.body;
    }
}

TEST(PairRequest, SameStreamingPcRule) {
    struct Case {
        int status;
        bool paired;
        const char* saved_host;
        const char* saved_name;
        const char* typed;
        bool same;
    };
    // With no file there is nothing to replace, so whatever address is typed counts as the same
    // PC. A file that is unreadable or holds no pairing gives the opposite answer, even where its
    // host equals the typed one. A real pairing matches by host or by name, ignoring case. The
    // last row keeps an empty saved name from matching an empty typed address.
    const Case cases[] = {
        {0, false, "", "", "192.168.77.9", true},                // no file
        {1, false, "192.168.77.2", "LivePC", "192.168.77.2", false},  // a file without a pairing
        {-1, false, "", "", "192.168.77.2", false},              // an unreadable file
        {1, true, "192.168.77.2", "LivePC", "192.168.77.2", true},
        {1, true, "192.168.77.2", "LivePC", "livepc", true},
        {1, true, "192.168.77.2", "LivePC", "LIVEPC", true},
        {1, true, "192.168.77.2", "LivePC", "192.168.77.3", false},
        {1, true, "192.168.77.2", "", "", false},
    };
    for (const Case& c : cases) {
        qvlink::PairFile f;
        f.status = c.status;
        f.paired = c.paired;
        f.pairing.host = c.saved_host;
        f.pairing.name = c.saved_name;
        EXPECT_EQ(qv::same_streaming_pc(f, c.typed), c.same) << c.status << " " << c.saved_host << " " << c.typed;
    }
}

TEST_F(PairRouteTest, BadAddressesAnswerTheAddressText) {
    // The first body fails on its five-digit code with a good address, the second on port 70000
    // with a good code.
    for (const char* body : {R"({"host":"192.168.77.2","code":"12345"})", R"({"host":"192.168.77.2:70000","code":"123456"})"}) {
        const qv::RouteReply r = qv::route_pair(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, bad_address);
    }
}

TEST_F(PairRouteTest, CloudLinkSelectedRefuses) {
    {
        // The block ends the lock before the route runs, so the route finds the main lock free.
        std::lock_guard lock(qv::tray_main_lock());
        qv::select_cloud_pair("0011223344556677");
    }
    const qv::RouteReply r = qv::route_pair(R"({"host":"192.168.77.2","code":"123456"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"Switch to your home streaming PC before pairing it."})");
}

TEST_F(PairRouteTest, SecondPairingWhileOneRunsIsRefusedAtOnce) {
    // Holding the lock here plays the part of the running pairing. It is held across the call, so
    // a route that waited for it, instead of answering, would never return.
    std::lock_guard running(qv::pair_route_lock());
    const qv::RouteReply r = qv::route_pair(R"({"host":"192.168.77.2","code":"123456"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"A pairing is already in progress."})");
}

TEST_F(PairRouteTest, AnotherPcWhileASenderRunsIsRefused) {
    (void)save_existing();
    qvplat::KernelHandle sender_event;
    // The existence of this named event is all that makes a sender seem to run. The handle stays
    // in scope for both calls below, so both of them see a running sender.
    ASSERT_EQ(qvplat::create_event(qv::sender_stop_event_name, true, false, sender_event), qvplat::Err::ok);
    qv::RouteReply r = qv::route_pair(R"({"host":"192.168.77.3","code":"123456"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"Stop the feed before pairing again."})");
    // No box was shown, so the refusal comes before the question and the person is never asked
    // about a change that cannot happen.
    EXPECT_TRUE(boxes().empty());
    // The same PC by its name: the box is asked even so.
    answer("no");
    // "livepc" equals the saved name "LivePC" when case is ignored, so the running sender does not
    // block it. The route gets as far as the box, and the queued No turns into 403 instead of 409.
    r = qv::route_pair(R"({"host":"livepc","code":"123456"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(PairRouteTest, AnsweringNoKeepsTheFile) {
    const std::string before = save_existing();
    answer("no");
    const qv::RouteReply r = qv::route_pair(R"({"host":"192.168.77.5","code":"123456"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Kept your current pairing"})");
    EXPECT_EQ(qvtest::get(qvlink::pair_file_path()), before);
    // An assertion, not an expectation, because the next line indexes the list and must not run on
    // an empty one.
    ASSERT_EQ(boxes().size(), 1u);
    const auto box = boxes()[0];
    EXPECT_EQ(box["caption"], "Quorvane");
    // 0x134 is 0x004 for Yes/No, 0x030 for the warning icon and 0x100 for the second button as
    // default. The mask drops the higher flags, such as topmost at 0x40000, which is checked by
    // its own field.
    EXPECT_EQ(box["type"].get<std::uint32_t>() & 0xFFFF, 0x134u);  // Yes/No, No the default, warning
    EXPECT_EQ(box["topmost"], true);
    EXPECT_EQ(box["answer"], "no");
    EXPECT_EQ(box["text"],
              "This PC is linked to your streaming PC \"LivePC\". Replace that link with the streaming PC at "
              "192.168.77.5?\n\nYour game would then be sent there. Only say Yes if you just typed this code "
              "yourself.");
    // Nobody answers: No as well; the link-change slot is free again.
    EXPECT_EQ(qv::route_pair(R"({"host":"192.168.77.5","code":"123456"})").status, 403);
    EXPECT_EQ(qvtest::get(qvlink::pair_file_path()), before);
    // Claiming the slot succeeds only if both refused calls above gave it back. A leak on the No
    // path would block later link changes.
    bool claimed = false;
    EXPECT_TRUE(qv::claim_link_change(claimed, false, false));
    EXPECT_TRUE(claimed);
    // The slot is shared by the whole process, so the test returns its own claim before the next
    // test runs.
    qv::release_link_change(claimed);
}

TEST_F(PairRouteTest, UnreadableFileIsNamedInTheQuestion) {
    qvtest::put(qvlink::pair_file_path(), "not a protected record");
    // No answer was queued, so this counts as No. With an unreadable file there is no PC name to
    // show, and the question opens with a different sentence.
    EXPECT_EQ(qv::route_pair(R"({"host":"192.168.77.5","code":"123456"})").status, 403);
    ASSERT_EQ(boxes().size(), 1u);
    const std::string text = boxes()[0]["text"];
    // rfind with position 0 can match only at the start of the text: it gives 0 when the text
    // begins with this sentence and npos otherwise.
    EXPECT_EQ(text.rfind("Quorvane could not read the link this PC already has. Replace it with the streaming PC at "
                         "192.168.77.5?\n\n",
                         0),
              0u)
        << text;
}

TEST_F(PairRouteTest, FailedPairingKeepsTheFileAndTellsTheKind) {
    const std::string before = save_existing();
    // Yes takes the route past the question, so the failure below comes from the connection
    // itself.
    answer("yes");
    // Nothing listens on that port of this PC.
    const qv::RouteReply r = qv::route_pair(R"({"host":"127.0.0.1:1","code":"123456"})");
    EXPECT_EQ(r.status, 400) << r.body;
    // Only the "kind" field is looked for, since the page can act on it while the wording around
    // it may change.
    EXPECT_NE(r.body.find("\"kind\":\"refused\""), std::string::npos) << r.body;
    // The old record outlives a Yes whose pairing then fails, so a wrong address does not cost the
    // person a working link.
    EXPECT_EQ(qvtest::get(qvlink::pair_file_path()), before);
}

// Adds nothing of its own; it groups the cloud tests under their own name while keeping the reset
// of the selection.
struct CloudRouteTest : PairRouteTest {};

TEST_F(CloudRouteTest, SelectHomeOrCloud) {
    {
        std::lock_guard lock(qv::tray_main_lock());
        qv::select_cloud_pair("0011223344556677");
    }
    EXPECT_EQ(qv::route_cloud_select(R"({"on":0})").body, R"({"ok":1})");
    {
        std::lock_guard lock(qv::tray_main_lock());
        EXPECT_TRUE(qv::selected_cloud_pair_id().empty());
    }
    // Going home cleared the selected pair, and asking for the cloud does not bring it back:
    // without a current link the answer is 409.
    qv::RouteReply r = qv::route_cloud_select(R"({"on":1})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"No current cloud link. Load a new link first."})");
    // Only 0 and 1 are choices. Another number and a missing "on" are both refused, so neither
    // falls back to home or cloud.
    for (const char* body : {R"({"on":2})", "{}"}) {
        r = qv::route_cloud_select(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"Choose the home or cloud PC"})");
    }
}

TEST_F(CloudRouteTest, UploadResultBounds) {
    // 100000000 is the highest rate accepted; one more is refused further down.
    const qv::RouteReply ok = qv::route_cloud_upload_result(R"({"kbps":100000000})");
    EXPECT_EQ(ok.status, 200);
    const std::string line = qvtest::get(at("cloud-upload.txt"));
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    // The first field is the time of the upload. The lower bound shows that it comes from a real
    // clock and not from a counter that starts near zero.
    EXPECT_GT(std::stoll(line.substr(0, blank)), 1700000000);
    EXPECT_EQ(line.substr(blank), " 100000000\n");
    // stoll would stop quietly at a stray character, so this checks that the first field is digits
    // right up to the blank.
    EXPECT_EQ(line.find_first_not_of("0123456789"), blank);
    for (const char* body : {R"({"kbps":100000001})", R"({"kbps":-1})", "{}"}) {
        const qv::RouteReply r = qv::route_cloud_upload_result(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"Invalid upload result"})");
    }
    // The refused results left the last good line in place, neither replaced nor extended.
    EXPECT_EQ(qvtest::get(at("cloud-upload.txt")), line);
}

TEST(RemoteReads, DestAnswers) {
    struct Case {
        bool ok;
        const char* answer;
        int status;
        const char* body;
    };
    // A failed read wraps its text as an escaped JSON error with 502. In a good answer the type is
    // checked first, then "inactive", then the list. The list is cut out as raw text, so the "]"
    // inside the name "A ]b" must not end it and the blank before 2 survives. "unreadable" comes
    // after the list whatever its place in the answer, and is 0 when absent. A list that never
    // closes, or an object holding an array, is refused.
    const Case cases[] = {
        {false, "Your streaming PC didn't \"answer\"", 502, R"({"error":"Your streaming PC didn't \"answer\""})"},
        {true, R"({"t":"status","list":[]})", 502, R"({"error":"Update Quorvane Receiver on your streaming PC"})"},
        {true, R"({"t":"dest","inactive":1,"list":[]})", 409,
         R"({"error":"This PC isn't the active gaming PC on your streaming PC. Switch to it there first."})"},
        // Passed on byte for byte.
        {true, R"({"t":"dest","list":[{"id":"tw","name":"A ]b"}, 2],"unreadable":1})", 200,
         R"({"list":[{"id":"tw","name":"A ]b"}, 2],"unreadable":1})"},
        {true, R"({"t":"dest","unreadable":0,"list":[]})", 200, R"({"list":[],"unreadable":0})"},
        // A later array after the list: the list itself.
        {true, R"({"t":"dest","list":[{"id":"tw"}],"x":[1]})", 200, R"({"list":[{"id":"tw"}],"unreadable":0})"},
        {true, R"({"t":"dest"})", 502, R"({"error":"Your streaming PC sent an unreadable platform list"})"},
        {true, R"({"t":"dest","list":[1,})", 502, R"({"error":"Your streaming PC sent an unreadable platform list"})"},
        {true, R"({"t":"dest","list":{"a":[1]}})", 502,
         R"({"error":"Your streaming PC sent an unreadable platform list"})"},
    };
    for (const Case& c : cases) {
        const qv::RouteReply r = qv::dest_reply(c.ok, c.answer);
        EXPECT_EQ(r.status, c.status) << c.answer;
        EXPECT_EQ(r.body, c.body) << c.answer;
    }
}

TEST(RemoteReads, PreviewAnswers) {
    EXPECT_EQ(qv::preview_reply(false, "No link").body, R"({"error":"No link"})");
    EXPECT_EQ(qv::preview_reply(false, "No link").status, 502);
    const std::string preview = R"({"t":"preview","jpeg":"AAAA","src":"Game","brb":0})";
    // A preview goes through whole and unchanged, unlike the list above, which is put into a new
    // object.
    EXPECT_EQ(qv::preview_reply(true, preview).body, preview);
    // An answer of another type, even a well-formed one, is taken to mean that the receiver is too
    // old for previews.
    const qv::RouteReply old = qv::preview_reply(true, R"({"t":"error"})");
    EXPECT_EQ(old.status, 502);
    EXPECT_EQ(old.body, R"({"error":"Your streaming PC needs the new Quorvane Receiver for the preview"})");
}

}  // namespace
