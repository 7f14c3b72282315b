// Platform destinations: the list reader, the key-in-server rule, the full
// form, the sealed blob, and both routes with their hooks.
#include <gtest/gtest.h>

#include "link/session.h"
#include "remote/dest_api.h"
#include "remote/dest_store.h"

namespace qvtest {
namespace {

// Wraps ready-made JSON members in braces. The caller supplies commas and quotes, which lets the
// tables build broken entries as easily as good ones.
std::string entry(const std::string& inner) { return "{" + inner + "}"; }
std::string list_of(const std::string& entries) { return "{\"list\":[" + entries + "]}"; }
// A complete, valid entry with a key, shared by the parser rows, where it is also given twice to
// provoke the duplicate-name error, and by the save route.
const std::string main_entry = entry("\"name\":\"Main\",\"server\":\"rtmp://live.twitch.tv/app\",\"key\":\"k\"");

// An empty error doubles as the expected return value: the row must parse and leave the error
// string empty.
struct ParseCase {
    std::string text;
    std::string error;  // "" = valid
};

// Checks dest_list_parse by its exact sentences, since these are what the save route shows to the
// user.
TEST(Dest, ParserTable) {
    // Seven entries, n0 to n6, are one more than the limit of 6. Their names differ and their
    // servers are valid, so the count is the one thing left to refuse.
    std::string seven;
    for (int i = 0; i < 7; ++i)
        seven += (i ? "," : "") + entry("\"name\":\"n" + std::to_string(i) + "\",\"server\":\"rtmp://h/a\"");
    // Begins with a comma so that it can follow other members, giving a row a good server when
    // something else is being tested.
    const std::string srv = ",\"server\":\"rtmp://h/a\"";
    const ParseCase cases[] = {
        {"{\"list\":[]}", ""},
        {" {\"list\":[]}", "not a list"},
        {"", "not a list"},
        {list_of(seven), "too many platforms (at most 6)"},
        {list_of(main_entry + "," + main_entry), "two platforms are named Main"},
        {list_of(entry("\"name\":\"main\"" + srv) + "," + entry("\"name\":\"Main\"" + srv)), ""},
        {list_of(entry("\"name\":\"A\",\"platform\":\"you tube\"" + srv)), "unknown platform type"},
        {list_of(entry("\"name\":\"Main\",\"server\":\"rtmp://\"")), "Main: the server must start with rtmp:// or rtmps://"},
        {list_of(entry("\"name\":\"Main\",\"server\":\"http://x\"")), "Main: the server must start with rtmp:// or rtmps://"},
        {list_of(entry("\"name\":\"Main\"")), "Main: the server must start with rtmp:// or rtmps://"},
        {list_of(entry("\"name\":\"Main\",\"server\":\"rtmps://x\"")), ""},
        {list_of(entry("\"name\":\"Main\",\"server\":\"rtmp://u@host/app\"")),
         "Main: put the stream key in the key box, not in the server"},
        {list_of(entry("\"name\":\"Main\",\"key\":\"" + std::string(257, 'k') + "\"" + srv)),
         "Main: the stream key must be up to 256 printable characters, without \" or \\"},
        {list_of(entry("\"key\":\"\xC3\xA9\",\"name\":\"Main\"" + srv)),
         "a platform: the stream key must be up to 256 printable characters, without \" or \\"},
        {list_of(entry("\"name\":\"Main\",\"key\":\"a\tb\"" + srv)), "key: text only, without \" or \\"},
        {list_of(entry("\"name\":\"M\\u0041\"" + srv)), "name: text only, without \" or \\"},
        {list_of(entry("\"name\":7" + srv)), "name: text only, without \" or \\"},
        {list_of("{}"), "every platform needs a name"},
        {list_of(entry("\"name\":\"\"" + srv)), "a platform name must be 1 to 48 characters"},
        {list_of(entry("\"name\":\"" + std::string(49, 'n') + "\"" + srv)), "a platform name must be 1 to 48 characters"},
        {list_of(main_entry) + "x", "the platform list is malformed"},
        {"{\"other\":[]}", "the platform list is malformed"},
        {"{\"v\":1.5e3,\"list\":[" + entry("\"name\":\"A\",\"extra\":null,\"enabled\":0.0" + srv) + "]}", ""},
        {"{\"list\":[" + entry("\"name\":\"A\",\"extra\":[1]" + srv) + "]}", "the platform list is malformed"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        qvremote::DestList list;
        std::string error;
        EXPECT_EQ(qvremote::dest_list_parse(c.text, list, error), c.error.empty());
        EXPECT_EQ(error, c.error);
        // A failed parse must leave no entries behind, even when earlier ones were good, as with
        // the second Main.
        if (!c.error.empty()) {
            EXPECT_EQ(list.count, 0);
        }
    }
}

// Follows the values through the reader into their stored form, then through the writer in both of
// its modes.
TEST(Dest, StoredFormsAndTheFullWriter) {
    qvremote::DestList list;
    std::string error;
    // ASSERT, because the checks below index into entries that are only filled in if all three
    // were read.
    ASSERT_TRUE(qvremote::dest_list_parse(
        list_of(main_entry + "," + entry("\"name\":\"Yt\",\"platform\":\"YouTube\",\"server\":\"rtmp://a/live2\","
                                         "\"enabled\":false") +
                "," + entry("\"name\":\"Own\",\"platform\":\"\",\"server\":\"rtmp://h/a\"")),
        list, error))
        << error;
    // Platform types are accepted in any case and stored in lower case, while an empty type is
    // stored as custom.
    EXPECT_EQ(list.entries[1].platform, "youtube");
    EXPECT_EQ(list.entries[2].platform, "custom");
    EXPECT_EQ(list.entries[1].enabled, 0);
    qvremote::DestList one;
    ASSERT_TRUE(qvremote::dest_list_parse(
        list_of(entry("\"name\":\"Main\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app\",\"key\":\"k\"")),
        one, error));
    // With true the writer gives out the stream key itself. The enabled field was not in the
    // input, so its 1 here is the default.
    EXPECT_EQ(qvremote::dest_list_json(one, true),
              "{\"list\":[{\"name\":\"Main\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app\",\"key\":"
              "\"k\",\"enabled\":1}]}");
    // With false the key is replaced by has_key, which tells a reader that a key is stored without
    // giving it away.
    EXPECT_EQ(qvremote::dest_list_json(one, false),
              "{\"list\":[{\"name\":\"Main\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app\","
              "\"has_key\":1,\"enabled\":1}]}");
}

// Covers the rule that finds a stream key pasted into the server address. A true result here is
// what makes the save route ask for the server alone.
TEST(Dest, ServerSecretTable) {
    struct Case {
        const char* server;
        const char* platform;
        bool secret;
    };
    // For twitch, anything after /app counts as a key. For youtube, backup=1 is a normal part of
    // the address but backup=2 is not, and a custom server may have no query at all. Custom paths
    // may have several short parts, but one of 24 characters (a to x) is taken for a key while 23
    // (a to w) is not. The [hidden] mark counts only in an address with a scheme.
    const Case cases[] = {
        {"rtmp://live.twitch.tv/app", "twitch", false},
        {"rtmp://live.twitch.tv/app/x", "twitch", true},
        {"rtmp://a.rtmp.youtube.com/live2?backup=1", "youtube", false},
        {"rtmp://a.rtmp.youtube.com/live2?backup=2", "youtube", true},
        {"rtmp://h/app?backup=1", "custom", true},
        {"rtmp://h/a/b/c", "custom", false},
        {"rtmp://h/abcdefghijklmnopqrstuvwx", "custom", true},
        {"rtmp://h/abcdefghijklmnopqrstuvw", "custom", false},
        {"rtmp://h/app/[hidden]", "custom", true},
        {"h/[hidden]", "custom", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qvremote::qv_dest_server_secret(c.server, c.platform), c.secret) << c.server;
}

// Seals a list under a key and a counter, opens it again, and pins the exact bytes so that both
// ends of the link keep the same format.
TEST(Dest, BlobRoundTrip) {
    std::uint8_t key[32];
    // The largest value is 31 * 7 = 217, so every product fits in a byte and the key is the same
    // on each run.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    const std::string list = "{\"list\":[]}";
    // An empty string is how dest_blob reports refusal: for counter 0, for an empty list and for
    // one of 8193 bytes.
    EXPECT_EQ(qvremote::dest_blob(key, 0, list), "");
    EXPECT_EQ(qvremote::dest_blob(key, 1, ""), "");
    EXPECT_EQ(qvremote::dest_blob(key, 1, std::string(8193, 'x')), "");
    // The result is 54 hex digits, or 27 bytes: the 11 bytes of the list and the 16-byte AES-GCM
    // tag. The nonce is not carried along, so the opener has to know the counter.
    const std::string blob = qvremote::dest_blob(key, 5, list);
    // Computed outside the product (Python: HMAC-SHA256 and AES-GCM of the
    // cryptography package, nonce 'S' 0 0 0 and the counter big-endian).
    EXPECT_EQ(blob, "8cb246567a5f2959bc0053ee9109ecb6e0a7beac79080cbf198fc4");
    std::string back;
    EXPECT_TRUE(qvremote::dest_blob_open(key, 5, blob, back));
    EXPECT_EQ(back, list);
    // Counter 6 gives another nonce than the 5 used for sealing, so the tag does not match and the
    // blob is refused.
    EXPECT_FALSE(qvremote::dest_blob_open(key, 6, blob, back));
}

// The POST route with every hook scripted.
struct SetWorld {
    // These switches are set by a test before it calls hooks(), and each decides what one hook
    // answers. The defaults describe a save that succeeds.
    bool paired = true;
    bool allow = true;
    bool yes = true;
    bool claimed_slot = true;
    // Counts how often the claimed slot is given back: once after a claim that succeeded, and not
    // at all when nothing was claimed.
    int releases = 0;
    std::string question;
    std::string line;  // what the builder sealed, "" = nothing
    // Holds a control byte in its text on purpose. The route must drop it before the text reaches
    // the page, so the expected reply reads "Saved."
    std::string answer = "{\"t\":\"dest.ok\",\"count\":1,\"applied\":1,\"text\":\"Saved\x01.\"}";
    qvlink::Sess sess;

    // The lambdas capture this, so the SetWorld must outlive the hooks made from it. Each test
    // keeps it as a local for the whole call.
    qvremote::DestHooks hooks() {
        qvremote::DestHooks h;
        h.pairing = [this] {
            qvlink::Pairing p;
            p.paired = paired;
            p.host = "192.168.77.2";
            p.name = "STUDIO";
            return p;
        };
        h.claim = [this](bool& claimed) {
            // Two separate results: the return value says whether the save may go on, and claimed
            // says whether a slot was taken that must be released later.
            claimed = allow && claimed_slot;
            return allow;
        };
        h.release = [this] { ++releases; };
        h.confirm = [this](const std::string& text, const std::string& caption) {
            question = text;
            EXPECT_EQ(caption, "Quorvane: Link Stream");
            return yes;
        };
        // Plays the link. It runs the route's builder on a session, as sending would, and keeps
        // the line that comes out for the test to look at.
        h.ask = [this](const std::string&, std::string& reply, std::string&, const qvlink::RequestBuilder& b,
                       const qvlink::Pairing* expected) {
            // The route must name the pairing that the user agreed to, so that the list cannot end
            // up on a PC paired in the meantime.
            EXPECT_NE(expected, nullptr);
            // Must be set before the builder runs, because the builder picks the form of the line
            // from the session's version.
            sess.v3 = sess.v4 = 0;  // a version-2 session signs: the line shows the message
            line = b(sess);
            reply = answer;
            return true;
        };
        return h;
    }
};

// Walks a save through its stages: a full success, a "no" from the user, and refusals that come
// before the user is asked.
TEST(Dest, SaveRoute) {
    {
        SetWorld w;
        int status = 0;
        EXPECT_EQ(qvremote::dest_set_api(list_of(main_entry), status, w.hooks()),
                  "{\"ok\":1,\"count\":1,\"applied\":1,\"text\":\"Saved.\"}");
        EXPECT_EQ(status, 200);
        // The question names both the platforms and the target PC, so the user can see what goes
        // where before anything is sent.
        EXPECT_EQ(w.question,
                  "Save these platforms on your streaming PC?\n\nMain\n\nGo Live will stream to all of them.\n\n"
                  "Streaming PC: STUDIO");
        EXPECT_NE(w.line.find("\"dest.set\""), std::string::npos) << w.line;
        EXPECT_NE(w.line.find("\"c\":1,"), std::string::npos) << w.line;
        // Even on a signed but readable line the key member must not show, because the list
        // travels inside the sealed blob.
        EXPECT_EQ(w.line.find("\"key\""), std::string::npos);
        EXPECT_EQ(w.releases, 1);
    }
    {
        SetWorld w;
        w.yes = false;
        int status = 0;
        EXPECT_EQ(qvremote::dest_set_api("{\"list\":[]}", status, w.hooks()), "{\"error\":\"Not saved\"}");
        EXPECT_EQ(status, 403);
        // The first 33 characters are the whole first sentence. An empty list is valid, but it
        // gets a question of its own because it leaves nothing to stream to.
        EXPECT_EQ(w.question.substr(0, 33), "Save with NO platforms turned on?");
        EXPECT_EQ(w.line, "");
        // A "no" comes after the claim, so the slot has to be given back although nothing was
        // sealed or sent.
        EXPECT_EQ(w.releases, 1);
    }
    struct Case {
        std::string body;
        bool paired, allow;
        int status;
        std::string reply;
    };
    // The two 409 rows fail on the pairing and on the claim, the 400 rows on the list. An address
    // with the [hidden] mark gets its own sentence about pasting it again, while /app/k, one part
    // too many for twitch, gets the one about a key in the address.
    const Case refusals[] = {
        {list_of(main_entry), false, true, 409, "{\"error\":\"Link your PCs first\"}"},
        {list_of(main_entry), true, false, 409, "{\"error\":\"Wait for the Sender to stop, then choose Save again.\"}"},
        {std::string(8193, ' '), true, true, 400, "{\"error\":\"the platform list is malformed\"}"},
        {list_of(entry("\"name\":\"Main\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app/[hidden]\"")),
         true, true, 400,
         "{\"error\":\"Main: paste the server address again (only the server, the key goes in the key box)\"}"},
        {list_of(entry("\"name\":\"Main\",\"platform\":\"twitch\",\"server\":\"rtmp://live.twitch.tv/app/k\"")), true,
         true, 400,
         "{\"error\":\"Main: that server address seems to contain your stream key. Paste only the server, and the "
         "key in the key box\"}"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.reply);
        SetWorld w;
        w.paired = c.paired;
        w.allow = c.allow;
        int status = 0;
        EXPECT_EQ(qvremote::dest_set_api(c.body, status, w.hooks()), c.reply);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(w.line, "");
        // No release is expected in any row: either the claim was refused, or the route stopped
        // before it took the slot.
        EXPECT_EQ(w.releases, 0);
    }
}

// Checks how the Streaming PC's answer is turned into the page's reply, including the answers that
// must not be passed on.
TEST(Dest, ReadRoute) {
    struct Case {
        std::string answer;  // "" = unreachable
        int status;
        std::string reply;
    };
    // A missing unreadable member is filled in as 0, so the page can rely on it. An answer marked
    // inactive becomes 409 even though it holds a valid list. Another message type is taken as an
    // old receiver, while the right type with a nested object is called unreadable.
    const Case cases[] = {
        {"{\"t\":\"dest\",\"list\":[]}", 200, "{\"list\":[],\"unreadable\":0}"},
        {"{\"t\":\"dest\",\"list\":[{\"name\":\"A\",\"has_key\":1}],\"unreadable\":1}", 200,
         "{\"list\":[{\"name\":\"A\",\"has_key\":1}],\"unreadable\":1}"},
        {"{\"t\":\"dest\",\"list\":[],\"inactive\":1}", 409,
         "{\"error\":\"This PC isn't the active gaming PC on your streaming PC. Switch to it there first.\"}"},
        {"{\"t\":\"nope\"}", 502, "{\"error\":\"Update Quorvane Receiver on your streaming PC\"}"},
        {"{\"t\":\"dest\",\"list\":[{\"a\":1}],\"x\":{\"y\":[]}}", 502,
         "{\"error\":\"Your streaming PC sent an unreadable platform list\"}"},
        {"", 502, "{\"error\":\"Can't reach your streaming PC. Is Quorvane Receiver open there?\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        int status = 0;
        EXPECT_EQ(qvremote::dest_get_api(status,
                                         [&](const std::string& request, std::string& reply, std::string& error,
                                             const qvlink::RequestBuilder&, const qvlink::Pairing*) {
                                             EXPECT_EQ(request, "{\"t\":\"dest.get\"}");
                                             // Stands for a failed connection: returning false
                                             // with a sentence set makes the route answer 502 with
                                             // that same sentence.
                                             if (c.answer.empty()) {
                                                 error = "Can't reach your streaming PC. Is Quorvane Receiver open there?";
                                                 return false;
                                             }
                                             reply = c.answer;
                                             return true;
                                         }),
                  c.reply);
        EXPECT_EQ(status, c.status);
    }
}

}  // namespace
}  // namespace qvtest
