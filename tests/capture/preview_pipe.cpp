// The preview pipe's frames, its reader and the preview command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture/preview/pipe_format.h"
#include "capture/preview/pipe_writer.h"
#include "capture/preview/preview_args.h"
#include "platform/process/process.h"

namespace {

using qvcap::PreviewMessage;
using qvcap::PreviewPipeParser;

std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    // The loop variable is unsigned because a plain char of 0x80 or more may be negative, and the
    // shift would then index before the digit table.
    for (unsigned char c : bytes) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Everything a writer put into a pipe (the write end is closed first).
std::string drain(qvplat::Pipe& p) {
    // The read loop ends only at end of file, which needs the write end closed. Nothing reads
    // while the writer is at work, so what was written must fit into the pipe's buffer; larger
    // payloads need a reader thread, as in the one mebibyte test.
    p.write.close();
    std::string all;
    char buf[65536];
    for (;;) {
        std::size_t got = 0;
        if (p.read.read(buf, sizeof buf, got) != qvplat::Err::ok || got == 0) break;
        all.append(buf, got);
    }
    return all;
}

// The header is 12 bytes: four of magic, the type, the slot, two reserved zero bytes and the
// payload length as a little-endian 32-bit number. Type and slot are not checked here, which lets
// the parser table build frames that must be refused.
std::string frame(std::uint8_t type, std::uint8_t slot, const std::string& payload) {
    const auto h = qvcap::preview_frame_header(type, slot, static_cast<std::uint32_t>(payload.size()));
    return std::string(h.begin(), h.end()) + payload;
}

// Vectors written out by hand from the frame layout and IEEE 754 singles
// (-6.0 is 0xC0C00000, -120.0 is 0xC2F00000).
TEST(PreviewPipe, FrameVectors) {
    qvplat::Pipe p;
    ASSERT_EQ(qvplat::make_pipe(p), qvplat::Err::ok);
    qvcap::PreviewPipeWriter w(p.write.native_fd());
    w.status(0, "start");
    // A level payload is 8 bytes: the single-precision level, then the flag in byte 4 followed by
    // three zero bytes. -6.0 with false thus gives 00 00 c0 c0 00 00 00 00.
    const auto six = qvcap::preview_level_payload(-6.0f, false);
    w.write(2, 10, six.data(), six.size());
    const auto floor = qvcap::preview_level_payload(-120.0f, true);
    w.write(2, 10, floor.data(), floor.size());
    EXPECT_EQ(hex(drain(p)),
              "51 56 50 56 03 00 00 00 05 00 00 00 73 74 61 72 74 "
              "51 56 50 56 02 0a 00 00 08 00 00 00 00 00 c0 c0 00 00 00 00 "
              "51 56 50 56 02 0a 00 00 08 00 00 00 00 00 f0 c2 01 00 00 00");
}

TEST(PreviewPipe, WriterSendsOneMebibyteAndDropsMore) {
    qvplat::Pipe p;
    ASSERT_EQ(qvplat::make_pipe(p), qvplat::Err::ok);
    // One byte over the limit of 1048576; the second write below leaves off that byte and is
    // exactly at the limit.
    const std::string big(1048577, 'x');
    std::string got;
    // A pipe holds far less than a mebibyte by default, so without a reader running alongside, the
    // large write would block and the test would never reach the close.
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            std::size_t n = 0;
            if (p.read.read(buf, sizeof buf, n) != qvplat::Err::ok || n == 0) break;
            got.append(buf, n);
        }
    });
    {
        qvcap::PreviewPipeWriter w(p.write.native_fd());
        w.write(1, 1, big.data(), big.size());       // dropped
        w.write(1, 2, big.data(), big.size() - 1);   // sent
        w.status(0, "ok");
        // Dropping an oversized payload does not count as a failed write, so the frames after it
        // still go out.
        EXPECT_FALSE(w.failed());
    }
    // Closing the write end ends the reader's loop, and the join must come before got is looked
    // at, since the two threads share it without a lock.
    p.write.close();
    reader.join();
    // Two headers of 12 bytes, the full payload and the two bytes of "ok"; the dropped frame left
    // not even a header behind.
    ASSERT_EQ(got.size(), 12 + 1048576 + 12 + 2);
    // Byte 5 is the slot, so the first frame to arrive is the one from the second write.
    EXPECT_EQ(got[5], 2);
    // 1048576 is 0x00100000, low byte first. The length 4 is given because the literal holds zero
    // bytes that would otherwise end the string.
    EXPECT_EQ(got.substr(8, 4), std::string("\x00\x00\x10\x00", 4));
    EXPECT_EQ(got.substr(got.size() - 2), "ok");
}

TEST(PreviewPipe, NothingAfterAFailedWrite) {
    ::signal(SIGPIPE, SIG_IGN);
    qvplat::Pipe p;
    ASSERT_EQ(qvplat::make_pipe(p), qvplat::Err::ok);
    // With no read end left, the next write fails with EPIPE. SIGPIPE is ignored above, as the
    // signal would otherwise end the whole test program.
    p.read.close();
    qvcap::PreviewPipeWriter w(p.write.native_fd());
    w.status(0, "start");
    EXPECT_TRUE(w.failed());
    // A fresh reader on the same descriptor sees nothing more from this writer.
    qvplat::Pipe q;
    ASSERT_EQ(qvplat::make_pipe(q), qvplat::Err::ok);
    // The writer keeps using its descriptor number, which now leads into q. Anything it still sent
    // after the failure would turn up there.
    ASSERT_GE(::dup2(q.write.native_fd(), p.write.native_fd()), 0);
    w.status(0, "stop:write");
    ::close(p.write.native_fd());
    p.write = qvplat::PipeEnd();
    // The duplicate has been closed by now and drain closes q's own write end, so the read can
    // reach end of file.
    EXPECT_EQ(drain(q), "");
}

// Each case fed whole and byte by byte: what comes out, and whether the
// stream is broken.
struct ParserCase {
    const char* name;
    std::string bytes;
    int messages;
    bool broken;
};

TEST(PreviewPipe, ParserTable) {
    std::string bad_magic = frame(3, 0, "ok");
    bad_magic[0] = 'X';
    std::string reserved = frame(3, 0, "ok");
    // Byte 7 is the second of the two reserved header bytes; a value other than 0 breaks the
    // stream.
    reserved[7] = 1;
    const std::string jpeg = "\xFF\xD8\x01\x02\xFF\xD9";
    // The cases sit on both sides of the limits: pictures pass on slots 1 and 9 but not on 0 or
    // 10, a level passes on 10 but not on 9, and a status passes with 0 to 32 bytes. The partial
    // frame gives 14 of 17 bytes, which is incomplete but not broken.
    const std::vector<ParserCase> cases = {
        {"status, picture and level", frame(3, 0, "start") + frame(1, 1, jpeg) + frame(2, 10, std::string(8, '\0')), 3,
         false},
        {"empty status", frame(3, 4, ""), 1, false},
        {"status of 32 bytes", frame(3, 10, std::string(32, 'a')), 1, false},
        {"status of 33 bytes", frame(3, 10, std::string(33, 'a')), 0, true},
        {"picture of 3 bytes", frame(1, 1, "abc"), 0, true},
        {"picture on slot 10", frame(1, 10, jpeg), 0, true},
        {"picture on slot 0", frame(1, 0, jpeg), 0, true},
        {"camera picture", frame(1, 9, jpeg), 1, false},
        {"level on slot 9", frame(2, 9, std::string(8, '\0')), 0, true},
        {"level of 7 bytes", frame(2, 10, std::string(7, '\0')), 0, true},
        {"status on slot 11", frame(3, 11, "ok"), 0, true},
        {"type 4", frame(4, 0, "ok"), 0, true},
        {"wrong magic", bad_magic, 0, true},
        {"reserved byte set", reserved, 0, true},
        {"good then broken", frame(3, 0, "start") + frame(9, 0, "") + frame(3, 0, "late"), 1, true},
        {"partial frame waits", frame(3, 0, "start").substr(0, 14), 0, false},
    };
    for (const auto& c : cases) {
        // Reads from a pipe can split a frame anywhere, so the result must not depend on how the
        // bytes are portioned.
        for (bool bytewise : {false, true}) {
            PreviewPipeParser parser;
            std::vector<PreviewMessage> out;
            if (bytewise) {
                for (char ch : c.bytes) parser.feed(&ch, 1, out);
            } else {
                parser.feed(c.bytes.data(), c.bytes.size(), out);
            }
            EXPECT_EQ(static_cast<int>(out.size()), c.messages) << c.name << (bytewise ? " (byte by byte)" : "");
            EXPECT_EQ(parser.broken(), c.broken) << c.name << (bytewise ? " (byte by byte)" : "");
            if (c.broken) {
                // Once broken, the parser holds no bytes back, so a bad stream cannot make its
                // buffer grow.
                EXPECT_EQ(parser.held(), 0u) << c.name;
            }
        }
    }
}

TEST(PreviewPipe, ParserKeepsTypeSlotPayloadAndIgnoresAllAfterBreaking) {
    PreviewPipeParser parser;
    std::vector<PreviewMessage> out;
    // Both frames arrive in one feed, which has to deliver them in order.
    const std::string two = frame(3, 2, "screen_busy") + frame(1, 2, "\xFF\xD8..\xFF\xD9");
    EXPECT_TRUE(parser.feed(two.data(), two.size(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, 3);
    EXPECT_EQ(out[0].slot, 2);
    EXPECT_EQ(out[0].payload, "screen_busy");
    EXPECT_EQ(out[1].payload, "\xFF\xD8..\xFF\xD9");
    // 16 bytes are more than a whole header, so the wrong magic is found at once rather than
    // waited on.
    EXPECT_FALSE(parser.feed("junkjunkjunkjunk", 16, out));
    // There is no search for the next good header: after a break even a valid frame is refused and
    // adds no message.
    const std::string good = frame(3, 0, "start");
    EXPECT_FALSE(parser.feed(good.data(), good.size(), out));
    EXPECT_EQ(out.size(), 2u);
}

TEST(PreviewArgs, Table) {
    const std::string cam(64, 'a');
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<int> screens;
        int width;
        bool camera;
        std::string mic;
    };
    // Screens keep their first-seen order, drop repeats and skip digits outside 1 to 8, so "3318"
    // gives 3, 1, 8. The width is held between 160 and 320 and read from the leading digits:
    // "250px" is 250, "abc" falls to 160. A device id must be 64 lowercase hex digits; an empty
    // camera id means no camera, and an unknown option or stray word fails the parse.
    const std::vector<Case> cases = {
        {{"--preview"}, true, {}, 320, false, ""},
        {{"--preview", "--screens", "3318"}, true, {3, 1, 8}, 320, false, ""},
        {{"--screens", "90"}, true, {}, 320, false, ""},
        {{"--screens", "87654321"}, true, {8, 7, 6, 5, 4, 3, 2, 1}, 320, false, ""},
        {{"--screens"}, true, {}, 320, false, ""},
        {{"--w", "1000"}, true, {}, 320, false, ""},
        {{"--w", "100"}, true, {}, 160, false, ""},
        {{"--w", "abc"}, true, {}, 160, false, ""},
        {{"--w"}, true, {}, 160, false, ""},
        {{"--w", "250px"}, true, {}, 250, false, ""},
        {{"--w", "-300"}, true, {}, 160, false, ""},
        {{"--w", "99999999999999999999999"}, true, {}, 320, false, ""},
        {{"--camera", cam}, true, {}, 320, true, ""},
        {{"--camera", ""}, true, {}, 320, false, ""},
        {{"--camera", std::string(63, 'a')}, false, {}, 320, false, ""},
        {{"--camera", std::string(64, 'A')}, false, {}, 320, false, ""},
        {{"--mic", cam}, true, {}, 320, false, cam},
        {{"--mic", std::string(65, 'a')}, false, {}, 320, false, ""},
        {{"--mic", cam.substr(0, 63) + "g"}, false, {}, 320, false, ""},
        {{"--fps", "30"}, false, {}, 320, false, ""},
        {{"stray"}, false, {}, 320, false, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        // Arguments are cut to 12 characters so that the 64-digit ids do not swamp a failure
        // message.
        for (const auto& a : c.args) name += a.substr(0, 12) + " ";
        qvcap::PreviewArgs a;
        ASSERT_EQ(qvcap::parse_preview_args(c.args, a), c.ok) << name;
        // After a refused command line the fields are not looked at; only the refusal counts.
        if (!c.ok) continue;
        EXPECT_EQ(a.screens, c.screens) << name;
        EXPECT_EQ(a.width, c.width) << name;
        EXPECT_EQ(a.camera_requested, c.camera) << name;
        EXPECT_EQ(a.mic, c.mic) << name;
    }
}

}  // namespace
