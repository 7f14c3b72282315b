// The signed update feed: envelopes signed with the build's test feed keys,
// then one change at a time, each refused with its own text.
#include <gtest/gtest.h>
#include <string>

#include "common/bytes/base64.h"
#include "common/build_settings.h"
#include "tests/update/support/feeds.h"
#include "update/feed.h"

namespace {

using qvupdate_test::envelope;
using qvupdate_test::sign;

std::string url(const std::string& file) { return qvupdate::download_prefix() + file; }

// Has the right form for a SHA-256 in hex. The feed reader sees no package file, so the form is
// all it can check.
const std::string kHash(64, 'a');

// seq and expires go in as raw JSON text, which lets a test write 007, 1.0 or 1e3. extra is
// spliced in after a complete member and has to bring its own leading comma. play, if given,
// replaces the whole package entry. The live entry isn't shaped like a package at all, and the
// feed is still accepted: its content has no say in what this PC is offered.
std::string payload(const std::string& seq = "7", const std::string& extra = "",
                    const std::string& play = "", const std::string& expires = "2000000000") {
    const std::string entry = play.empty()
        ? "{\"url\":\"" + url("Quorvane-1.4.2.exe") + "\",\"sha256\":\"" + kHash + "\",\"size\":1048576}"
        : play;
    return "{\"product\":\"varnel\",\"channel\":\"beta\",\"version\":\"1.4.2\",\"seq\":" + seq +
           ",\"build_unix\":1700000000,\"expires_unix\":" + expires + extra +
           ",\"packages\":{\"play\":" + entry + ",\"live\":{\"anything\":[1,2]}}}";
}

// size is raw JSON text as well: 5 makes a number, and a 5 within quotes makes a string, which has
// to be refused.
std::string entry(const std::string& u, const std::string& hash, const std::string& size) {
    return "{\"url\":\"" + u + "\",\"sha256\":\"" + hash + "\",\"size\":" + size + "}";
}

// Lies between payload()'s build time of 1700000000 and its expiry of 2000000000, so an unchanged
// payload is current.
constexpr std::int64_t kNow = 1800000000;

TEST(SignedFeed, GoodFeedGivesThisPcsPackage) {
    // Without the key no envelope could be signed, and every test here would fail with a
    // misleading text. This stops first and says why.
    ASSERT_FALSE(sign("x", 1).empty()) << "the build's test feed key is missing";
    const auto r = qvupdate::read_signed_feed(envelope(payload("7", ",\"notes\":\"Faster start\"")), 0, kNow);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.version, "1.4.2");
    EXPECT_EQ(r.url, url("Quorvane-1.4.2.exe"));
    EXPECT_EQ(r.sha256, kHash);
    EXPECT_EQ(r.size, 1048576u);
    EXPECT_EQ(r.seq, 7);
    EXPECT_EQ(r.build_unix, 1700000000);
    EXPECT_EQ(r.expires_unix, 2000000000);
    EXPECT_EQ(r.notes, "Faster start");
    EXPECT_EQ(r.digest.size(), 64u);
    // The second pinned key signs too.
    EXPECT_TRUE(qvupdate::read_signed_feed(envelope(payload(), 2), 0, kNow).ok);
}

// A faulty payload is signed as it stands, so its signature holds and the refusal comes from the
// payload check the row is about. The rows that change the kid leave the signature alone: when 2
// becomes 1, a known key is named, but not the one that signed.
TEST(SignedFeed, RefusalsInOrder) {
    // The rows edit this text by searching for pieces of it. If payload() is worded differently,
    // find() returns npos and replace() throws instead of building the row.
    const std::string good = payload();
    struct Case {
        const char* name;
        std::string document;
        // 0 switches the expiry check off, as for a saved record. Otherwise a feed is already
        // expired in the second it names: expires equal to kNow is refused at kNow and accepted at
        // 0.
        std::int64_t now;
        // An empty text means that the document must be accepted. Limits come in pairs, the last
        // good value and the first bad one: notes of 240 and 241 characters, a package of
        // 536870912 bytes and one more. seq runs from 1 to 2^53; 2^53 + 1 has no exact double and
        // would round down to the accepted value, so it can't be judged after such a conversion.
        const char* error;
    } cases[] = {
        {"too big", envelope(good) + std::string(qvupdate::kFeedMaxBytes, ' '), kNow, "feed too big"},
        {"format", "{\"format\":\"qv-signed-feed-2\"}", kNow, "not a signed feed"},
        {"kid as text", [&] { auto d = envelope(good); d.replace(d.find("\"kid\":1"), 7, "\"kid\":\"1\""); return d; }(),
         kNow, "signed with an unknown key"},
        {"unknown kid", envelope(good, 1).replace(envelope(good, 1).find("\"kid\":1"), 7, "\"kid\":3"), kNow,
         "signed with an unknown key"},
        {"bad base64", "{\"format\":\"qv-signed-feed-1\",\"kid\":1,\"payload\":\"@@\",\"sig\":\"AA\"}", kNow,
         "malformed feed"},
        {"signed base64 text", envelope(good, 1, qv::base64_encode(good)), kNow, "bad signature"},
        {"other key", [&] { auto d = envelope(good, 2); d.replace(d.find("\"kid\":2"), 7, "\"kid\":1"); return d; }(),
         kNow, "bad signature"},
        {"trailing text", envelope(good + " x"), kNow, "malformed feed"},
        {"trailing space ok", envelope(good + " \r\n\t"), kNow, ""},
        {"extra member", envelope(payload("7", ",\"extra\":1")), kNow, "malformed feed"},
        {"product", envelope([&] { auto p = good; p.replace(p.find("varnel"), 6, "other"); return p; }()), kNow,
         "not a Quorvane Varnel feed"},
        {"channel", envelope([&] { auto p = good; p.replace(p.find("beta"), 4, "stable"); return p; }()), kNow,
         "another channel"},
        {"notes 240", envelope(payload("7", ",\"notes\":\"" + std::string(240, 'n') + "\"")), kNow, ""},
        {"notes 241", envelope(payload("7", ",\"notes\":\"" + std::string(241, 'n') + "\"")), kNow, "malformed feed"},
        {"seq 007", envelope(payload("007")), kNow, "malformed feed"},
        {"seq 1.0", envelope(payload("1.0")), kNow, "malformed feed"},
        {"seq 1e3", envelope(payload("1e3")), kNow, "malformed feed"},
        {"seq 0", envelope(payload("0")), kNow, "malformed feed"},
        {"seq 2^53", envelope(payload("9007199254740992")), kNow, ""},
        {"seq 2^53+1", envelope(payload("9007199254740993")), kNow, "malformed feed"},
        {"version", envelope([&] { auto p = good; p.replace(p.find("1.4.2"), 5, "1.4"); return p; }()), kNow,
         "malformed feed"},
        {"expired now", envelope(payload("7", "", "", std::to_string(kNow))), kNow, "expired feed"},
        {"saved record", envelope(payload("7", "", "", std::to_string(kNow))), 0, ""},
        {"third package", envelope([&] { auto p = good; p.replace(p.find(",\"live\""), 0, ",\"more\":{}"); return p; }()),
         kNow, "malformed feed"},
        {"fourth member", envelope(payload("7", "", entry(url("Quorvane.exe"), kHash, "5").replace(1, 0, "\"x\":1,"))),
         kNow, "no package for this PC"},
        {"size as text", envelope(payload("7", "", entry(url("Quorvane.exe"), kHash, "\"5\""))), kNow,
         "no package for this PC"},
        {"query", envelope(payload("7", "", entry(url("Quorvane.exe?x=1"), kHash, "5"))), kNow,
         "the package isn't in Quorvane's download folder"},
        {"subfolder", envelope(payload("7", "", entry(url("old/Quorvane.exe"), kHash, "5"))), kNow,
         "the package isn't in Quorvane's download folder"},
        {"upper .EXE", envelope(payload("7", "", entry(url("Quorvane.EXE"), kHash, "5"))), kNow,
         "the package isn't in Quorvane's download folder"},
        {"only .exe", envelope(payload("7", "", entry(url(".exe"), kHash, "5"))), kNow,
         "the package isn't in Quorvane's download folder"},
        {"five chars", envelope(payload("7", "", entry(url("a.exe"), kHash, "5"))), kNow, ""},
        {"other host", envelope(payload("7", "", entry("https://example.test/quorvane/download/Q.exe", kHash, "5"))),
         kNow, "the package isn't in Quorvane's download folder"},
        {"upper hash", envelope(payload("7", "", entry(url("Quorvane.exe"), std::string(64, 'A'), "5"))), kNow,
         "malformed package hash"},
        {"short hash", envelope(payload("7", "", entry(url("Quorvane.exe"), std::string(63, 'a'), "5"))), kNow,
         "malformed package hash"},
        {"size 0", envelope(payload("7", "", entry(url("Quorvane.exe"), kHash, "0"))), kNow, "malformed package size"},
        {"size max", envelope(payload("7", "", entry(url("Quorvane.exe"), kHash, "536870912"))), kNow, ""},
        {"size max+1", envelope(payload("7", "", entry(url("Quorvane.exe"), kHash, "536870913"))), kNow,
         "malformed package size"},
    };
    for (const auto& c : cases) {
        const auto r = qvupdate::read_signed_feed(c.document, 0, c.now);
        // The whole text is compared, so a row that is refused for a reason other than its own
        // fails as well. EXPECT lets the remaining rows run.
        EXPECT_EQ(r.error, c.error) << c.name;
        // ok and error have to agree: an accepted feed has no text, and a refused one always has
        // some.
        EXPECT_EQ(r.ok, std::string(c.error).empty()) << c.name;
    }
}

TEST(SignedFeed, Helpers) {
    // Exactly three parts of digits with single dots between them, each part one to five digits
    // long: 12345 passes and 123456 doesn't.
    struct V {
        const char* text;
        bool ok;
    } versions[] = {{"1.2.3", true}, {"0.0.0", true}, {"10.20.3000", true}, {"1.2", false}, {"1.2.3.4", false},
                    {"1..2", false}, {"1.2.", false}, {".1.2", false}, {"1.2.a", false}, {"12345.12345.12", true}, {"123456.12345.12", false},
                    {"", false}};
    for (const auto& v : versions) EXPECT_EQ(qvupdate::is_plain_version(v.text), v.ok) << v.text;

    const auto obj = qv::json_parse("{\"a\":1}");
    // The first list holds the members that may appear, and a is not on it.
    EXPECT_FALSE(qvupdate::json_keys_allowed(obj, {}, {}));
    // An empty object passes when nothing is required.
    EXPECT_TRUE(qvupdate::json_keys_allowed(qv::json_parse("{}"), {}, {}));
    // Only an object can pass. An empty array is refused although it has no member that breaks the
    // lists.
    EXPECT_FALSE(qvupdate::json_keys_allowed(qv::json_parse("[]"), {"a"}, {}));
    // The second list holds the members that must appear. a is allowed and present, but b is
    // missing.
    EXPECT_FALSE(qvupdate::json_keys_allowed(obj, {"a"}, {"a", "b"}));
}

}  // namespace
