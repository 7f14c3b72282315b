// The picture cache: the record's strict reading, byte-exact writing, and
// writes that a failure leaves as the previous picture or as none, never as
// a half-changed one.
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "platform/fault.h"
#include "remote/picture/picture_cache.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qvremote;
namespace fs = std::filesystem;

const std::string h64(64, 'a');

std::string meta(const std::string& members) { return "{" + members + "}"; }

PreparedPicture picture(char fill, std::size_t size) {
    PreparedPicture p;
    p.jpeg.assign(size, static_cast<std::uint8_t>(fill));
    p.thumbnail.assign(10, static_cast<std::uint8_t>(fill));
    p.width = 320;
    p.height = 200;
    return p;
}

TEST(PictureCache, RecordIsReadStrictly) {
    struct Case {
        std::string text;
        bool ok;
        std::string rx;
    };
    const std::string base = "\"name\":\"a.png\",\"w\":1920,\"h\":1080,\"bytes\":4,\"hash\":\"" + h64 + "\"";
    for (const Case& c : std::vector<Case>{
             {meta(base + ",\"rx\":\"" + std::string(64, 'b') + "\""), true, std::string(64, 'b')},
             {meta(base), true, ""},
             {meta(base + ",\"rx\":\"" + std::string(63, 'b') + "\""), true, ""},
             {meta(base + ",\"rx\":\"" + std::string(64, 'B') + "\""), true, ""},
             {meta("\"name\":\"a\",\"w\":1921,\"h\":1,\"bytes\":4,\"hash\":\"" + h64 + "\""), false, ""},
             {meta("\"name\":\"a\",\"w\":1,\"h\":0,\"bytes\":4,\"hash\":\"" + h64 + "\""), false, ""},
             {meta("\"name\":\"a\",\"w\":1,\"h\":1,\"bytes\":3,\"hash\":\"" + h64 + "\""), false, ""},
             {meta("\"name\":\"a\",\"w\":1,\"h\":1,\"bytes\":1536001,\"hash\":\"" + h64 + "\""), false, ""},
             {meta("\"name\":\"a\\\"b\",\"w\":1,\"h\":1,\"bytes\":4,\"hash\":\"" + h64 + "\""), false, ""},
             {meta("\"name\":\"a\",\"w\":1,\"w\":1,\"h\":1,\"bytes\":4,\"hash\":\"" + h64 + "\""), false, ""},
             {meta("\"name\":\"a\",\"w\":1,\"h\":1,\"bytes\":4,\"hash\":\"" + std::string(64, 'A') + "\""), false, ""},
             {meta("\"name\":\"" + std::string(81, 'n') + "\",\"w\":1,\"h\":1,\"bytes\":4,\"hash\":\"" + h64 + "\""), false, ""},
             // A file may be named like another key; the name is read where it stands.
             {meta("\"name\":\"w\",\"w\":1,\"h\":1,\"bytes\":4,\"hash\":\"" + h64 + "\""), true, ""},
             {meta("\"name\":\"hash\"," + base.substr(base.find("\"w\""))), true, ""},
             {meta("\"name\":\"rx\"," + base.substr(base.find("\"w\"")) + ",\"rx\":\"" + std::string(64, 'b') + "\""), true, std::string(64, 'b')},
             {meta("\"w\":1,\"name\":\"a\",\"h\":1,\"bytes\":4,\"hash\":\"" + h64 + "\""), false, ""},
             {meta(base + ",\"name\":\"b\""), false, ""},
         }) {
        BrbPicMeta m;
        EXPECT_EQ(brb_meta_parse(c.text, m), c.ok) << c.text;
        EXPECT_EQ(m.have, c.ok) << c.text;
        EXPECT_EQ(m.rx, c.rx) << c.text;
    }
}

TEST(PictureCache, WritesThreeFilesAndReadsThemBack) {
    qvtest::TempDir dir;
    BrbPicMeta m;
    const PreparedPicture p = picture('x', 1000);
    ASSERT_TRUE(brb_cache_write(dir.path, p, "Beach.png", m));
    const std::string hash = qv::sha256_hex(std::string(1000, 'x'));
    EXPECT_EQ(qvtest::get(dir.path / brb_meta_file),
              "{\"name\":\"Beach.png\",\"w\":320,\"h\":200,\"bytes\":1000,\"hash\":\"" + hash + "\",\"rx\":\"\"}");
    BrbPicMeta back;
    std::string jpeg;
    ASSERT_TRUE(brb_cache_read(dir.path, back, &jpeg));
    EXPECT_EQ(brb_meta_json(back), brb_meta_json(m));
    EXPECT_EQ(jpeg, std::string(1000, 'x'));
    EXPECT_EQ(brb_thumb_data_url(dir.path), "data:image/jpeg;base64,eHh4eHh4eHh4eA==");

    // One changed byte, or a JPEG of another length, reads as no picture.
    qvtest::put(dir.path / brb_cache_file, std::string(999, 'x') + "y");
    EXPECT_FALSE(brb_cache_read(dir.path, back));
    EXPECT_FALSE(back.have);
    qvtest::put(dir.path / brb_cache_file, std::string(1001, 'x'));
    EXPECT_FALSE(brb_cache_read(dir.path, back));
    // The thumbnail is read on its own, up to its size limit.
    qvtest::put(dir.path / brb_thumb_file, std::string(262145, 't'));
    EXPECT_EQ(brb_thumb_data_url(dir.path), "");
    brb_cache_delete(dir.path);
    EXPECT_TRUE(qvtest::folder_names(dir.path).empty());
}

TEST(PictureCache, AFailedWriteLeavesThePreviousPictureOrNone) {
    qvtest::TempDir dir;
    BrbPicMeta m;
    ASSERT_TRUE(brb_cache_write(dir.path, picture('a', 100), "a.png", m));
    const std::string first = brb_meta_json(m);

    // The new JPEG cannot be written: the earlier picture stays whole.
    qvplat::fault::set("files.write.fail:" + (dir.path / "brb-picture-cache.jpg.tmp").string(), 1);
    EXPECT_FALSE(brb_cache_write(dir.path, picture('b', 200), "b.png", m));
    EXPECT_FALSE(m.have);
    BrbPicMeta back;
    ASSERT_TRUE(brb_cache_read(dir.path, back));
    EXPECT_EQ(brb_meta_json(back), first);

    // The record cannot be written after the JPEG was replaced: no picture.
    qvplat::fault::set("files.write.fail:" + (dir.path / "brb-picture-meta.json.tmp").string(), 1);
    EXPECT_FALSE(brb_cache_write(dir.path, picture('c', 300), "c.png", m));
    EXPECT_FALSE(brb_cache_read(dir.path, back));
    qvplat::fault::clear_all();
    for (const std::string& name : qvtest::folder_names(dir.path)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

}  // namespace
