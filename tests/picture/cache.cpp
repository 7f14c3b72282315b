// The picture cache: the record's strict reading, byte-exact writing, and
// writes that a failure or a kill leaves as the previous picture or the new
// one, never as a half-changed one or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/bytes/sha256.h"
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

// What the page and the transfer see: the record, the JPEG's bytes and the thumbnail.
std::string seen(const fs::path& folder) {
    BrbPicMeta m;
    std::string jpeg;
    if (!brb_cache_read(folder, m, &jpeg)) return "none";
    return brb_meta_json(m) + " " + qv::sha256_hex(jpeg) + " " + brb_thumb_data_url(folder);
}

TEST(PictureCache, AFailedWriteChangesNothing) {
    qvtest::TempDir dir;
    BrbPicMeta m;
    ASSERT_TRUE(brb_cache_write(dir.path, picture('a', 100), "a.png", m));
    const std::string first = seen(dir.path);
    ASSERT_NE(first, "none");

    // The JPEG, the thumbnail (disk full after the JPEG) or the record cannot
    // be written: the earlier picture stays whole, thumbnail included.
    for (const char* file : {"brb-picture-cache.jpg.new.tmp", "brb-picture-thumb.jpg.new.tmp", "brb-picture-meta.json.tmp"}) {
        qvplat::fault::set("files.write.fail:" + (dir.path / file).string(), 1);
        EXPECT_FALSE(brb_cache_write(dir.path, picture('b', 200), "b.png", m)) << file;
        qvplat::fault::clear_all();
        EXPECT_FALSE(m.have);
        EXPECT_EQ(seen(dir.path), first) << file;
    }
    EXPECT_EQ(qvtest::folder_names(dir.path),
              (std::vector<std::string>{brb_cache_file, brb_meta_file, brb_thumb_file}));

    // The next pick goes through.
    ASSERT_TRUE(brb_cache_write(dir.path, picture('c', 300), "c.png", m));
    EXPECT_EQ(m.name, "c.png");
    EXPECT_NE(seen(dir.path).find(qv::sha256_hex(std::string(300, 'c'))), std::string::npos);
}

TEST(PictureCache, AWriteStoppedAfterItsRecordKeepsTheNewPicture) {
    qvtest::TempDir dir;
    BrbPicMeta m;
    ASSERT_TRUE(brb_cache_write(dir.path, picture('a', 100), "a.png", m));
    // The new record is in place, but the new JPEG and thumbnail cannot be
    // moved over the old ones: the new picture is the one seen, whole.
    qvplat::fault::set("files.move.denied:" + (dir.path / brb_cache_file).string());
    qvplat::fault::set("files.move.denied:" + (dir.path / brb_thumb_file).string());
    ASSERT_TRUE(brb_cache_write(dir.path, picture('b', 200), "b.png", m));
    const std::string second = seen(dir.path);
    EXPECT_NE(second.find("\"name\":\"b.png\""), std::string::npos) << second;
    EXPECT_NE(second.find(qv::sha256_hex(std::string(200, 'b'))), std::string::npos) << second;
    EXPECT_NE(second.find("data:image/jpeg;base64,YmJiYmJiYmJiYg=="), std::string::npos) << second;

    // The transfer's confirmation rewrites the record; the picture stays.
    BrbPicMeta delivered;
    ASSERT_TRUE(brb_cache_read(dir.path, delivered));
    delivered.rx = delivered.hash;
    qvtest::put(dir.path / brb_meta_file, brb_meta_json(delivered));
    // The next pick first finishes the stopped one, then writes its own.
    qvplat::fault::clear_all();
    qvplat::fault::set("files.write.fail:" + (dir.path / "brb-picture-meta.json.tmp").string(), 1);
    EXPECT_FALSE(brb_cache_write(dir.path, picture('c', 300), "c.png", m));
    BrbPicMeta back;
    std::string jpeg;
    ASSERT_TRUE(brb_cache_read(dir.path, back, &jpeg));
    EXPECT_EQ(back.rx, back.hash);
    EXPECT_EQ(jpeg, std::string(200, 'b'));
    EXPECT_EQ(qvtest::get(dir.path / brb_thumb_file), std::string(10, 'b'));
    EXPECT_EQ(qvtest::folder_names(dir.path),
              (std::vector<std::string>{brb_cache_file, brb_meta_file, brb_thumb_file}));

    // A clear removes every file, those of a stopped write too.
    qvplat::fault::set("files.move.denied:" + (dir.path / brb_cache_file).string());
    ASSERT_TRUE(brb_cache_write(dir.path, picture('d', 400), "d.png", m));
    qvplat::fault::clear_all();
    brb_cache_delete(dir.path);
    EXPECT_TRUE(qvtest::folder_names(dir.path).empty());
    EXPECT_EQ(seen(dir.path), "none");
}

// A pick killed at any moment leaves one whole picture: the earlier one or
// the new one, each with its own thumbnail.
TEST(PictureCache, AWriterKilledAnywhereLeavesOneWholePicture) {
    qvtest::TempDir dir;
    BrbPicMeta m;
    const PreparedPicture pics[2] = {picture('a', 300000), picture('b', 300001)};
    ASSERT_TRUE(brb_cache_write(dir.path, pics[0], "a.png", m));
    std::vector<std::string> whole;
    for (const PreparedPicture& p : pics) {
        qvtest::TempDir one;
        ASSERT_TRUE(brb_cache_write(one.path, p, p.jpeg[0] == 'a' ? "a.png" : "b.png", m));
        whole.push_back(seen(one.path));
    }
    std::minstd_rand spread(20261219);
    for (int round = 0; round < 60; ++round) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(started[0]);
            const char go = 'g';
            (void)!::write(started[1], &go, 1);
            for (int i = round;; ++i) (void)brb_cache_write(dir.path, pics[i % 2], i % 2 ? "b.png" : "a.png", m);
        }
        ::close(started[1]);
        char go = 0;
        ASSERT_EQ(::read(started[0], &go, 1), 1);
        ::close(started[0]);
        // The moment of the kill is spread over a few writes; any moment must do.
        std::this_thread::sleep_for(std::chrono::microseconds(spread() % 20000));
        ::kill(pid, SIGKILL);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        const std::string now = seen(dir.path);
        EXPECT_TRUE(now == whole[0] || now == whole[1]) << "round " << round << ": " << now.substr(0, 200);
    }
}

}  // namespace
