// Send and clear over a real sealed session to the in-process stand-in: the
// link version, a Streaming PC that cannot be reached or refuses, and which
// of those keep the local picture.
#include <gtest/gtest.h>

#include "link/crypto.h"
#include "link/pair_file.h"
#include "peer/brbpic_responder.h"
#include "peer/peer.h"
#include "remote/picture/picture_cache.h"
#include "remote/picture/picture_transfer.h"
#include "tests/link/support/link_env.h"

namespace {

using namespace qvremote;

struct PicWorld {
    qvtest::LinkEnv env;
    qvpeer::Peer peer;
    qvpeer::BrbPicResponder pictures;

    PicWorld(qvpeer::LinkKnobs k, qvpeer::BrbPicKnobs pk, bool listening = true)
        : peer(std::move(k)), pictures(std::move(pk)) {
        // The handlers keep a pointer to this object, so a PicWorld has to stay where it was built
        // and must not be copied or moved.
        for (const char* t : {"brbpic.begin", "brbpic.chunk", "brbpic.end", "brbpic.clear"})
            peer.set_handler(t, [this](const std::string& r) { return pictures.answer(r); });
        if (listening) env.serve(peer);
        else env.target("127.0.0.1", 9);  // nothing listens there
        // Built only after serve or target has run, because the host and port are taken from
        // env.pairing.
        std::string record = qvlink::pair_record_text("S", "STUDIO", env.pairing.host, env.pairing.control_port, 9010,
                                                      env.secret.data());
        EXPECT_TRUE(qvlink::write_protected_file(qvlink::pair_file_path(), record));
        // The text contains the pairing secret, so it is erased from memory once the file is
        // written.
        qvlink::wipe(record.data(), record.size());
    }

    // A cached picture, marked as delivered when rx is given.
    void cache(const std::string& rx = "") {
        PreparedPicture p;
        // The bytes are not a real JPEG; sending only moves and hashes them. The length is chosen
        // to need more than one chunk.
        p.jpeg.assign(70000, 0x5A);
        p.thumbnail.assign(5, 1);
        p.width = 64;
        p.height = 32;
        BrbPicMeta m;
        ASSERT_TRUE(brb_cache_write(env.files.data(), p, "p.png", m));
        // Writing the cache fills in the metadata. The delivery mark is then added and the
        // metadata file written again over the first.
        m.rx = rx;
        qvtest::put(env.files.data() / brb_meta_file, brb_meta_json(m));
    }
    bool cached() const { return std::filesystem::exists(env.files.data() / brb_cache_file); }
};

TEST(PictureSession, SendIsCheckedByTheStreamingPc) {
    PicWorld w({}, {});
    w.cache();
    BrbPicMeta m;
    ASSERT_TRUE(brb_cache_read(w.env.files.data(), m));
    EXPECT_EQ(qvbrbpicapi::send_api(), "{\"ok\":true,\"hash\":\"" + m.hash + "\"}");
    EXPECT_EQ(w.pictures.held(), m.hash);
    EXPECT_EQ(w.pictures.held_bytes(), std::string(70000, 0x5A));
    ASSERT_TRUE(brb_cache_read(w.env.files.data(), m));
    // After a confirmed delivery, rx holds the picture's own hash. This is the mark that clear_api
    // goes by later.
    EXPECT_EQ(m.rx, m.hash);
    // The records are read only after the peer has finished its session, so the request count is
    // complete.
    ASSERT_TRUE(w.peer.wait_finished(1, 10000));
    EXPECT_EQ(w.peer.records().at(0).requests.size(), 4u);  // begin, two chunks, end: one session
}

TEST(PictureSession, VersionTwoSendsNothing) {
    qvpeer::LinkKnobs k;
    // With versions 3 and 4 not offered, the link settles on version 2. session() then returns
    // that number without running its callback.
    k.offer_v3 = k.offer_v4 = false;
    PicWorld w(k, {});
    w.cache();
    EXPECT_EQ(qvbrbpicapi::session([](const PicRequest&) { ADD_FAILURE() << "ran on version 2"; }), 2);
    EXPECT_EQ(qvbrbpicapi::send_api(), "{\"ok\":false,\"error\":\"not-v3\"}");
}

TEST(PictureSession, ClearKeepsADeliveredPictureUnlessTheStreamingPcDroppedIt) {
    // Not the hash of the cached picture, yet it counts as delivered: a mark that is present is
    // enough to make clear ask the Streaming PC.
    const std::string rx(64, 'e');
    {
        PicWorld w({}, {}, false);  // unreachable
        w.cache(rx);
        EXPECT_EQ(qvbrbpicapi::clear_api(), "{\"ok\":false,\"error\":\"link\"}");
        EXPECT_TRUE(w.cached());
        w.cache();  // never delivered: removed without asking anyone
        EXPECT_EQ(qvbrbpicapi::clear_api(), "{\"ok\":true}");
        EXPECT_FALSE(w.cached());
    }
    {
        qvpeer::BrbPicKnobs refuse;
        refuse.refuse = "inactive";
        PicWorld w({}, refuse);
        w.cache(rx);
        // A refusal keeps the picture just as a failed link does, but with its own error word.
        EXPECT_EQ(qvbrbpicapi::clear_api(), "{\"ok\":false,\"error\":\"rejected\"}");
        EXPECT_TRUE(w.cached());
    }
    {
        PicWorld w({}, {});
        w.cache(rx);
        std::filesystem::remove(qvlink::pair_file_path());  // unpaired: the Streaming PC is not told
        // The picture is marked as delivered, but without a pairing there is nobody to ask, so it
        // is removed locally.
        EXPECT_EQ(qvbrbpicapi::clear_api(), "{\"ok\":true}");
        EXPECT_FALSE(w.cached());
        // Both the picture and the pairing are gone at this point, and "none" is the answer, so
        // the picture is checked first. Once one is cached again, the missing pairing is reported.
        EXPECT_EQ(qvbrbpicapi::send_api(), "{\"ok\":false,\"error\":\"none\"}");
        w.cache();
        EXPECT_EQ(qvbrbpicapi::send_api(), "{\"ok\":false,\"error\":\"unpaired\"}");
    }
}

}  // namespace
