// quorvane-link-demo: the Gaming-PC side of the link, step by step, for the
// demo script. With the pairing that `quorvane --pair` saved, it opens a
// sealed session and sends one request, saying in plain words what each step
// did.
#include <cstdio>
#include <string>

#include "common/json/json_fields.h"
#include "link/ask.h"
#include "link/conn.h"
#include "link/handshake.h"
#include "link/pair_file.h"
#include "link/session.h"

namespace {

// Hands back 1 so that a caller can write `return fail(...)`; main thus exits with 1 for a failed
// step and 2 for wrong usage.
int fail(const std::string& why) {
    std::printf("  FAILED: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: quorvane-link-demo   (after quorvane --pair CODE --rx HOST:PORT)\n");
        return 2;
    }
    qvlink::Pairing p = qvlink::load_pairing();
    // The later steps need the saved host, port and secret, so a missing pairing ends the run
    // before a connection is tried.
    if (!p.paired) return fail("no saved pairing in " + qvlink::pair_file_path().string());
    std::printf("The pairing is kept, encrypted for this user, in %s\n", qvlink::pair_file_path().string().c_str());
    std::printf("  Read back: streaming PC \"%s\" at %s, control port %d, media port %d, pairing id %s.\n",
                p.name.c_str(), p.host.c_str(), p.control_port, p.media_port, p.kid.c_str());

    std::printf("Opening a sealed session...\n");
    qvlink::Conn conn;
    qvlink::Sess sess;
    int outcome = 0;
    const bool open = qvlink::open_session(p, conn, sess, &outcome);
    // Wiped before the result is looked at, so the secret is gone on the failed path as well as
    // the good one. What follows needs only conn and sess.
    p.wipe_secret();
    if (!open) return fail("the handshake did not complete (outcome " + std::to_string(outcome) + ")");
    std::printf("  Both sides proved they hold the secret; link version %d (ECDH per session, AES-GCM frames).\n",
                sess.version());

    const std::string request = "{\"t\":\"echo\",\"seq\":1}";
    const std::string line = qvlink::seal(sess, request);
    std::printf("Sending one request %s as a sealed line:\n  %s\n", request.c_str(), line.c_str());
    std::string answer_line, answer;
    // The tests run left to right and stop at the first failure: an empty line (nothing was
    // sealed) is not sent, and a reply is opened only once one has arrived within ask_reply_ms.
    if (line.empty() || !conn.send_line(line) || !conn.recv_line(answer_line, qvlink::ask_reply_ms) ||
        qvlink::open_frame(sess, answer_line, answer) != qvlink::FrameErr::ok) {
        return fail("no sealed answer");
    }
    std::printf("  The streaming PC answered (opened from its sealed line): %s\n", answer.c_str());
    qvlink::close_socket(conn.sock);
    sess.wipe();

    std::string reply, error;
    std::printf("Asking once more as the tray does (one request on a session of its own)...\n");
    // Takes neither conn nor sess, both finished with above, so it works although the first
    // session is already wiped.
    if (!qvlink::ask_streaming_pc("{\"t\":\"echo\",\"seq\":2}", reply, &error)) return fail(error);
    std::printf("  Answer: %s\n", reply.c_str());
    return 0;
}
