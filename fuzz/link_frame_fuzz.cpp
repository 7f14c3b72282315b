// Fuzz target: a received control-link line, opened by sessions of each link
// version; and the same bytes sealed as a plain object, which must open again
// to exactly what was sealed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/protocol_constants.h"
#include "link/session.h"

namespace {

void make(qvlink::Sess& s, int version, std::uint8_t own, std::uint8_t peer) {
    std::uint8_t k[32], nr[16] = {1}, ns[16] = {2}, er[64] = {3}, es[64] = {4};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
    if (version == 4) s.derive_v4(k, k, nr, ns, er, es, own, peer);
    else
        for (int i = 0; i < 32; ++i) s.key[i] = k[i];
    s.own_role = own;
    s.peer_role = peer;
    s.v3 = version >= 3;
    s.v4 = version == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int version = 2; version <= 4; ++version) {
        qvlink::Sess rx, tx, rx2;
        make(rx, version, qvlink::proto::role_receiver, qvlink::proto::role_sender);
        make(tx, version, qvlink::proto::role_sender, qvlink::proto::role_receiver);
        make(rx2, version, qvlink::proto::role_receiver, qvlink::proto::role_sender);
        std::string out;
        if (qvlink::open_frame(rx, input, out) == qvlink::FrameErr::ok && (out.empty() || out[0] != '{')) std::abort();
        const std::string line = qvlink::seal(tx, input);
        if (line.empty()) continue;
        if (line.size() > qvlink::max_line && version >= 3) std::abort();
        if (version >= 3) {
            if (qvlink::open_frame(rx2, line, out) != qvlink::FrameErr::ok || out != input) std::abort();
        }
    }
    return 0;
}
