/*
 * Runs one request and answer over a connection opened for that call alone, and encrypts or
 * decrypts single payloads with a key derived from a shared secret. A request works on its own
 * copy of the pairing, whose secret is wiped as soon as the session attempt is over; socket and
 * session keys go at the end, whether or not it succeeded. The cipher handle is the only state
 * kept between calls, shared by all threads.
 */
#include "link/ask.h"

#include <atomic>

#include "link/conn.h"
#include "link/crypto.h"
#include "link/handshake.h"
#include "link/pair_file.h"
#include "link/protocol_constants.h"

namespace qvlink {
namespace {

constexpr const char* txt_unpaired = "Link your PCs first";
constexpr const char* txt_changed = "Your streaming PC changed. Reopen Platforms and review the list before saving.";
constexpr const char* txt_unreachable = "Can't reach your streaming PC. Is Quorvane Receiver open there?";
constexpr const char* txt_unsealed = "Could not secure the request. Try again.";
constexpr const char* txt_no_answer =
    "Your streaming PC didn't answer in time. Check that OBS is open there, then try again.";

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

// The AES-128-GCM handle of media_crypt, opened on first use and kept; a
// thread that loses the race to install it closes its own.
const qvplat::GcmAlg* media_gcm() {
    static std::atomic<qvplat::GcmAlg*> cached{nullptr};
    qvplat::GcmAlg* alg = cached.load(std::memory_order_acquire);
    if (alg) return alg;
    qvplat::GcmAlg* mine = qvplat::gcm_alg_open(128);
    if (!mine) return nullptr;
    qvplat::GcmAlg* expected = nullptr;
    // On failure the exchange writes the winner's handle into expected, which is why that is
    // returned once the spare one is closed.
    if (cached.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    qvplat::gcm_alg_close(mine);
    return expected;
}

}  // namespace

bool ask_streaming_pc(std::string_view request, std::string& reply, std::string* error,
                      const RequestBuilder& builder, const Pairing* expected) {
    reply.clear();
    if (error) error->clear();
    Pairing pairing = current_pairing();
    if (!pairing.paired) return fail(error, txt_unpaired);
    // Compared before any connection is made, so a request prepared for one pairing is not sent to
    // another.
    if (expected && (expected->kid != pairing.kid || expected->host != pairing.host ||
                     expected->control_port != pairing.control_port)) {
        pairing.wipe_secret();
        return fail(error, txt_changed);
    }

    Conn conn;
    Sess sess;
    bool opened = open_session(pairing, conn, sess);
    pairing.wipe_secret();
    bool ok = false;
    // Stands unless a later stage replaces it, so the error text tells how far the call got.
    const char* why = txt_unreachable;
    if (opened) {
        std::string line = builder ? builder(sess) : seal(sess, request);
        if (line.empty()) {
            why = txt_unsealed;
        } else {
            std::string answer;
            // Evaluated left to right, stopping at the first failure: nothing is sent unless the
            // pairing is valid, and reply is written only by open_frame.
            ok = pairing.valid() && conn.send_line(line) && conn.recv_line(answer, ask_reply_ms) &&
                 frame_opened(open_frame(sess, answer, reply), "control link");
            if (!ok) {
                reply.clear();
                why = txt_no_answer;
            }
        }
    }
    close_socket(conn.sock);
    sess.wipe();
    return ok ? true : fail(error, why);
}

bool media_crypt(const std::uint8_t secret[32], std::uint8_t tag, std::uint64_t counter, const std::uint8_t* in,
                 std::size_t len, std::uint8_t* out, std::uint8_t tag_buf[16], bool decrypt) {
    const qvplat::GcmAlg* alg = media_gcm();
    if (!alg || !secret) return false;
    std::uint8_t material[32];
    if (!hmac_label(secret, proto::label_media, material)) {
        wipe(material, sizeof material);
        return false;
    }
    qvplat::GcmKey key;
    // Only the first 16 of the 32 derived bytes form the key, matching the 128-bit handle.
    bool ok = key.make(alg, material, 16);
    wipe(material, sizeof material);
    if (!ok) return false;
    std::uint8_t nonce[12] = {tag, 0, 0, 0};
    // Most significant byte first: counter 0x0102 puts 0x01 in nonce[10] and 0x02 in nonce[11].
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return decrypt ? key.decrypt(nonce, {}, in, len, out, tag_buf) : key.encrypt(nonce, {}, in, len, out, tag_buf);
}

}  // namespace qvlink
