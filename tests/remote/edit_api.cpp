// The edit API as a table: (method, path, body) -> (status, body, the line
// sent to the Streaming PC or none).
#include <gtest/gtest.h>

#include "tests/remote/support/fake_link.h"

namespace qvtest {
namespace {

// Scripted as the peer's answer in every row, so seeing it in the reply shows that the request
// went out and its answer came back unchanged.
const std::string echo = "{\"t\":\"edit.echo\",\"v\":1}";
const std::string bad = "{\"error\":\"That change can't be made from here.\",\"code\":\"bad_field\"}";
const std::string not_found = "{\"error\":\"not found\"}";
const std::string method = "{\"error\":\"method\"}";
const std::string too_large = "{\"error\":\"Request too large.\",\"code\":\"bad_field\"}";
// A local refusal with HTTP status 200, given when the sid is not the one being held. It has the
// shape of a reply from the Streaming PC, so the page can treat both alike.
const std::string session = "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\"}";
// Used at its full 36 bytes as a valid source id. One mute row adds an x, making 37, and must be
// refused.
const std::string src = "c0ffee00-0000-4000-8000-000000000001";  // 36 bytes
// Sixteen lowercase hex digits. A switch row sends an id of the same length ending in AA and is
// refused, so the case matters.
const std::string req = "00000000000000aa";

// One request and all that must follow from it. For a GET, the body field holds the query string.
struct Row {
    std::string method, path, body;
    int status;
    std::string reply;  // echo: the scripted reply came back
    std::string sent;   // "" = nothing sent
};

// The pair found in the sent lines that change the layout. The page sends the sid alone; the key
// is added on this side and is not part of any request body.
std::string sk() { return "\"sid\":\"" + test_sid + "\",\"key\":\"" + test_key + "\""; }

// Builds the table for the case with extended operations off, which is why sources and media-chunk
// are expected to be 404 here.
std::vector<Row> rows() {
    const std::string sid = "\"sid\":\"" + test_sid + "\"";
    // The shared end of every press, with its leading comma and closing brace. A row that needs to
    // leave out req or spoil it writes its own ending instead.
    const std::string press = ",\"ctx\":\"ctx-1\",\"req\":\"" + req + "\"}";
    // Left open after the db member so that a row can add the value and then press. The limits are
    // whole numbers from -100 to 20: -101, 21 and 2.5 are all refused.
    const std::string vol = "{\"scene\":\"s1\",\"source\":\"" + src + "\",\"db\":";
    // Open in the same way for the item id. 999999999999 is accepted and one more is not; 1e3 is
    // refused although it is a whole number in JSON.
    const std::string eye = "{\"scene\":\"s1\",\"source\":\"" + src + "\",\"on\":true,\"item\":";
    // A body of 16384 bytes gets past the size check and fails as bad JSON, while 16385 gives 413.
    // Queries are matched strictly: from must be 0 to 64 without a leading zero, and %20 is not
    // decoded. The frame read drops the sid here. The sent line is written afresh in a fixed
    // order, and an op loses its spaces. The op padded with 15300 letters fits the body limit but
    // is still refused with nothing sent. A close without how means keep.
    return {
        // Methods, unknown and extended operations.
        {"GET", "/api/edit/open", "", 405, method, ""},
        {"POST", "/api/edit/index", "", 405, method, ""},
        {"POST", "/api/edit/sources", "{" + sid + "}", 404, not_found, ""},
        {"POST", "/api/edit/media-chunk", "x", 404, not_found, ""},
        {"GET", "/api/edit/", "", 404, not_found, ""},
        {"GET", "/api/editor", "", 404, not_found, ""},
        {"POST", "/api/edit/open", std::string(16385, ' '), 413, too_large, ""},
        {"POST", "/api/edit/open", std::string(16384, ' '), 400, bad, ""},
        // Session-free reads.
        {"GET", "/api/edit/index", "anything", 200, echo, "{\"t\":\"edit.index\",\"v\":1}"},
        {"GET", "/api/edit/items", "", 200, echo, "{\"t\":\"edit.items\",\"v\":1}"},
        {"GET", "/api/edit/meters", "", 200, echo, "{\"t\":\"edit.meters\",\"v\":1}"},
        {"GET", "/api/edit/meters", "meta=0123456789abcdef&from=64", 200, echo,
         "{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":64}"},
        {"GET", "/api/edit/meters", "meta=0123456789abcdef&from=0", 200, echo,
         "{\"t\":\"edit.meters\",\"v\":1,\"meta\":\"0123456789abcdef\",\"from\":0}"},
        {"GET", "/api/edit/meters", "meta=0123456789abcdef&from=65", 400, bad, ""},
        {"GET", "/api/edit/meters", "meta=0123456789abcdef&from=07", 400, bad, ""},
        {"GET", "/api/edit/meters", "meta=0123456789abcde&from=6", 400, bad, ""},
        {"GET", "/api/edit/meters", "meta=0123456789ABCDEF&from=6", 400, bad, ""},
        {"GET", "/api/edit/frame", "", 200, echo, "{\"t\":\"edit.frame\",\"v\":1}"},
        {"GET", "/api/edit/frame", "scene=abc", 200, echo, "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"abc\"}"},
        {"GET", "/api/edit/frame", "sid=" + test_sid + "&scene=a-b.C", 200, echo,
         "{\"t\":\"edit.frame\",\"v\":1,\"scene\":\"a-b.C\"}"},
        {"GET", "/api/edit/frame", "scene=My%20Scene", 400, bad, ""},
        {"GET", "/api/edit/frame", "scene=a&scene=b", 400, bad, ""},
        {"GET", "/api/edit/frame", "scene=a&", 400, bad, ""},
        {"GET", "/api/edit/frame", "scene", 400, bad, ""},
        {"GET", "/api/edit/frame", "view=a", 400, bad, ""},
        {"GET", "/api/edit/frame", "scene=" + std::string(65, 'a'), 400, bad, ""},
        {"POST", "/api/edit/revoke", "", 200, echo, "{\"t\":\"edit.revoke\",\"v\":1}"},
        {"POST", "/api/edit/revoke", "{\"x\":1}", 400, bad, ""},
        {"POST", "/api/edit/revoke", "[]", 400, bad, ""},
        // Presses.
        {"POST", "/api/edit/switch", "{\"scene\":\"s2\",\"program\":\"s1\"" + press, 200, echo,
         "{\"t\":\"edit.switch\",\"v\":1,\"scene\":\"s2\",\"ctx\":\"ctx-1\",\"program\":\"s1\",\"req\":\"" + req +
             "\"}"},
        {"POST", "/api/edit/switch", "{\"scene\":\"s2\",\"program\":\"s1\",\"ctx\":\"c\"}", 400, bad, ""},
        {"POST", "/api/edit/switch", "{\"scene\":\"s2\",\"program\":\"s1\",\"x\":1" + press, 400, bad, ""},
        {"POST", "/api/edit/switch", "{\"scene\":\"s2\",\"program\":\"s1\",\"ctx\":\"c\",\"req\":\"00000000000000AA\"}",
         400, bad, ""},
        {"POST", "/api/edit/switch", "{\"scene\":\"s 2\",\"program\":\"s1\"" + press, 400, bad, ""},
        {"POST", "/api/edit/switch", "{\"scene\":\"s\\\"2\",\"program\":\"s1\"" + press, 400, bad, ""},
        {"POST", "/api/edit/mute", "{\"source\":\"" + src + "\",\"muted\":true" + press, 200, echo,
         "{\"t\":\"edit.mute\",\"v\":1,\"source\":\"" + src + "\",\"muted\":true,\"ctx\":\"ctx-1\",\"req\":\"" + req +
             "\"}"},
        {"POST", "/api/edit/mute", "{\"source\":\"" + src + "x\",\"muted\":true" + press, 400, bad, ""},
        {"POST", "/api/edit/mute", "{\"source\":\"" + src + "\",\"muted\":1" + press, 400, bad, ""},
        {"POST", "/api/edit/volume", vol + "-100" + press, 200, echo,
         "{\"t\":\"edit.volume\",\"v\":1,\"scene\":\"s1\",\"source\":\"" + src +
             "\",\"db\":-100,\"ctx\":\"ctx-1\",\"req\":\"" + req + "\"}"},
        {"POST", "/api/edit/volume", vol + "20" + press, 200, echo,
         "{\"t\":\"edit.volume\",\"v\":1,\"scene\":\"s1\",\"source\":\"" + src +
             "\",\"db\":20,\"ctx\":\"ctx-1\",\"req\":\"" + req + "\"}"},
        {"POST", "/api/edit/volume", vol + "-101" + press, 400, bad, ""},
        {"POST", "/api/edit/volume", vol + "21" + press, 400, bad, ""},
        {"POST", "/api/edit/volume", vol + "2.5" + press, 400, bad, ""},
        {"POST", "/api/edit/volume", vol + "1000" + press, 400, bad, ""},
        {"POST", "/api/edit/volume", vol + "\"-\"" + press, 400, bad, ""},
        {"POST", "/api/edit/eye", eye + "999999999999" + press, 200, echo,
         "{\"t\":\"edit.eye\",\"v\":1,\"scene\":\"s1\",\"item\":999999999999,\"source\":\"" + src +
             "\",\"on\":true,\"ctx\":\"ctx-1\",\"req\":\"" + req + "\"}"},
        {"POST", "/api/edit/eye", eye + "1000000000000" + press, 400, bad, ""},
        {"POST", "/api/edit/eye", eye + "1e3" + press, 400, bad, ""},
        {"POST", "/api/edit/eye", eye + "-1" + press, 400, bad, ""},
        {"POST", "/api/edit/vcam", "{\"on\":false" + press, 200, echo,
         "{\"t\":\"edit.vcam\",\"v\":1,\"on\":false,\"ctx\":\"ctx-1\",\"req\":\"" + req + "\"}"},
        // The layout session.
        {"POST", "/api/edit/open", "", 200, echo, "{\"t\":\"edit.open\",\"v\":1}"},
        {"POST", "/api/edit/scene", "{" + sid + ",\"scene\":\"s1\"}", 200, echo,
         "{\"t\":\"edit.scene\",\"v\":1," + sid + ",\"scene\":\"s1\"}"},
        {"POST", "/api/edit/scene", "{\"sid\":\"fedcba9876543210\",\"scene\":\"s1\"}", 200, session, ""},
        {"POST", "/api/edit/scene", "{" + sid + "}", 400, bad, ""},
        {"POST", "/api/edit/op", "{" + sid + ",\"base_rev\":\"r.c.4\",\"op\":{ \"type\" : \"item.visible\", \"on\":true }}",
         200, echo,
         "{\"t\":\"edit.op\",\"v\":1," + sk() +
             ",\"seq\":1,\"base_rev\":\"r.c.4\",\"op\":{\"type\":\"item.visible\",\"on\":true}}"},
        {"POST", "/api/edit/op", "{" + sid + ",\"base_rev\":\"r.c.4\",\"op\":[1]}", 400, bad, ""},
        {"POST", "/api/edit/op", "{\"sid\":\"fedcba9876543210\",\"base_rev\":\"r\",\"op\":{}}", 200, session, ""},
        {"POST", "/api/edit/op",
         "{" + sid + ",\"base_rev\":\"r\",\"op\":{\"pad\":\"" + std::string(15300, 'x') + "\"}}", 200,
         "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"bad_field\"}", ""},
        {"POST", "/api/edit/undo", "{" + sid + ",\"base_rev\":\"r.c.5\"}", 200, echo,
         "{\"t\":\"edit.undo\",\"v\":1," + sk() + ",\"seq\":1,\"base_rev\":\"r.c.5\"}"},
        {"POST", "/api/edit/close", "{" + sid + ",\"how\":\"keep\"}", 200, echo,
         "{\"t\":\"edit.close\",\"v\":1," + sk() + ",\"how\":\"keep\"}"},
        {"POST", "/api/edit/close", "{" + sid + "}", 200, echo,
         "{\"t\":\"edit.close\",\"v\":1," + sk() + ",\"how\":\"keep\"}"},
        {"POST", "/api/edit/close", "{" + sid + ",\"how\":\"drop\"}", 400, bad, ""},
    };
}

// Each row on a fresh Play holding a session, its link answering `echo`.
void check_rows(const std::vector<Row>& table, bool extended) {
    for (const Row& r : table) {
        SCOPED_TRACE(r.method + " " + r.path + " " + r.body.substr(0, 120));
        // A new world for each row, so every sequence number starts at 1 and the sent list holds
        // this row's line alone.
        FakePlay f;
        // Has to be set before the request, because it decides which paths exist and whether the
        // frame read needs a sid.
        f.play.extended = extended;
        f.with_session();
        // Scripted for refused rows too. If one of them did reach the link, both the reply and the
        // sent list would show it.
        f.link.reply(echo);
        int status = 0;
        EXPECT_EQ(f.api(r.method, r.path, r.body, status), r.reply);
        EXPECT_EQ(status, r.status);
        // An empty sent field is a firm claim that nothing left this PC. Otherwise exactly one
        // line must have gone out, compared byte for byte.
        if (r.sent.empty())
            EXPECT_TRUE(f.link.sent.empty());
        else
            EXPECT_EQ(f.link.sent, std::vector<std::string>{r.sent});
    }
}

TEST(EditApi, OperationTable) { check_rows(rows(), false); }

// The same harness with the switch on: paths that were 404 before now answer, and the frame read
// changes its rules.
TEST(EditApi, ExtendedOperationsWhenSwitchedOn) {
    const std::string sid = "\"sid\":\"" + test_sid + "\"";
    // The frame read now needs a sid and passes it on: without one it is bad_field, with a foreign
    // one the session refusal. A media chunk may be 65536 bytes, four times the usual limit, so
    // that many spaces fail as bad content and one more fails for size. The media-end row shows
    // that the larger limit belongs to the chunk alone. The path undo-all is sent as the type
    // edit.undo_all.
    const std::vector<Row> ext = {
        {"POST", "/api/edit/sources", "{" + sid + "}", 200, echo, "{\"t\":\"edit.sources\",\"v\":1," + sid + "}"},
        {"POST", "/api/edit/redo", "{" + sid + ",\"base_rev\":\"r\"}", 200, echo,
         "{\"t\":\"edit.redo\",\"v\":1," + sk() + ",\"seq\":1,\"base_rev\":\"r\"}"},
        {"POST", "/api/edit/undo-all", "{" + sid + "}", 200, echo,
         "{\"t\":\"edit.undo_all\",\"v\":1," + sk() + ",\"seq\":1}"},
        {"POST", "/api/edit/checkpoints", "{}", 200, echo, "{\"t\":\"edit.checkpoints\",\"v\":1}"},
        {"POST", "/api/edit/restore", "{\"ck\":\"ck-1\"}", 200, echo, "{\"t\":\"edit.restore\",\"v\":1,\"ck\":\"ck-1\"}"},
        {"GET", "/api/edit/frame", "sid=" + test_sid + "&scene=s1", 200, echo,
         "{\"t\":\"edit.frame\",\"v\":1," + sid + ",\"scene\":\"s1\"}"},
        {"GET", "/api/edit/frame", "scene=s1", 400, bad, ""},
        {"GET", "/api/edit/frame", "sid=fedcba9876543210&scene=s1", 200, session, ""},
        {"POST", "/api/edit/media-chunk", std::string(65536, ' '), 400, bad, ""},
        {"POST", "/api/edit/media-chunk", std::string(65537, ' '), 413, too_large, ""},
        {"POST", "/api/edit/media-end", std::string(16385, ' '), 413, too_large, ""},
    };
    check_rows(ext, true);
}

// The session key must stay on this side. A reply that contains it is replaced as a whole, not
// trimmed.
TEST(EditApi, ReplyCarryingTheKeyIsHeldBack) {
    const std::string sid = "\"sid\":\"" + test_sid + "\"";
    // Echoed by a reply that keeps the session, and by one that ends it.
    for (const std::string& reply : {"{\"t\":\"edit.scene\",\"v\":1,\"k\":\"" + test_key + "\"}",
                                     "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"session\",\"k\":\"" + test_key + "\"}"}) {
        FakePlay f;
        f.with_session();
        f.link.reply(reply);
        int status = 0;
        // The page sees an ordinary timeout refusal with status 200, which says nothing of the
        // real reason. That goes to the log, checked below.
        EXPECT_EQ(f.api("POST", "/api/edit/scene", "{" + sid + ",\"scene\":\"s\"}", status),
                  "{\"t\":\"edit.refused\",\"v\":1,\"code\":\"timeout\"}");
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(f.logged("edit reply held back (key)"));
    }
}

// Uses a plain read, which needs no session, to show that even this counts as activity.
TEST(EditApi, EveryRequestMarksActivity) {
    FakePlay f;
    f.with_session();
    // Set after with_session, so the value found at the end can only come from the request itself.
    f.now = 1234;
    f.link.reply(echo);
    int status = 0;
    f.api("GET", "/api/edit/index", "", status);
    EXPECT_EQ(f.play.last_activity, 1234);
}

}  // namespace
}  // namespace qvtest
