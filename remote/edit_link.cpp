/*
 * Carries single JSON texts over one sealed session, which open builds and close tears down. open
 * always starts from a closed state, and its later failures close again, so no half-open session
 * remains. After that, send and recv seal and unseal with the same session state and return false
 * without a valid socket.
 */
#include "remote/edit_link.h"

#include "link/handshake.h"

namespace qvedplay {

QvLink::QvLink(PairingProvider provider) : provider_(std::move(provider)) {}

QvLink::~QvLink() { close(); }

bool QvLink::open(std::string& why) {
    close();
    qvlink::Pairing pairing = provider_ ? provider_() : qvlink::Pairing();
    if (!pairing.paired) {
        pairing.wipe_secret();
        why = why_not_paired;
        return false;
    }
    const bool opened = qvlink::open_session(pairing, conn_, sess_);
    // The secret is needed only for the handshake, so it is wiped before the result is looked at.
    pairing.wipe_secret();
    if (!opened) {
        close();
        why = why_unreachable;
        return false;
    }
    if (!sess_.v4) {
        close();
        why = why_old_link;
        return false;
    }
    return true;
}

bool QvLink::send(const std::string& json) {
    if (!conn_.sock.valid()) return false;
    std::string line = qvlink::seal(sess_, json);
    if (line.empty()) return false;
    return conn_.send_line(line);
}

bool QvLink::recv(std::string& json, int timeout_ms) {
    if (!conn_.sock.valid()) return false;
    std::string line;
    return conn_.recv_line(line, timeout_ms) &&
           qvlink::frame_opened(qvlink::open_frame(sess_, line, json), "edit link");
}

void QvLink::close() {
    qvlink::close_socket(conn_.sock);
    conn_.rbuf.clear();
    sess_.wipe();
}

}  // namespace qvedplay
