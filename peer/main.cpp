// quorvane-peer: the Streaming-PC stand-in as a program.
//
//   quorvane-peer --secret HEX64 [--listen ADDR[:PORT]] [--offer v2|v3|v4]
//                 [--require-v4] [--corrupt-ok-mac] [--corrupt-upgrade-mac]
//                 [--silent] [--silent-after-auth2]
//                 [--corrupt-reply N] [--replay-reply N] [--skip-reply N]
//
// Prints "listening <port>" once it listens, serves until its standard input
// ends, then prints one line per connection:
//   conn <n> version <v> result <result> requests <count>
// Requests of type "echo" are answered {"t":"echo","seq":<their seq>};
// others {"t":"ack","of":"<type>"}.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/hex.h"
#include "common/json_fields.h"
#include "link/crypto.h"
#include "peer/peer.h"

namespace {

int usage(const std::string& why) {
    std::fprintf(stderr, "quorvane-peer: %s\n", why.c_str());
    return 2;
}

bool parse_count(const char* text, std::uint64_t& out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qvpeer::LinkKnobs knobs;
    std::string addr = "127.0.0.1";
    std::uint16_t port = 0;
    qvpeer::Peer peer;
    int secrets = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--secret") {
            const char* v = value();
            std::uint8_t secret[32];
            if (v == nullptr || !qv::hex_to_bytes(v, secret, 32)) return usage("--secret needs 64 hex digits");
            peer.add_pairing(secret);
            qvlink::wipe(secret, sizeof secret);
            ++secrets;
        } else if (a == "--listen") {
            const char* v = value();
            if (v == nullptr) return usage("--listen needs ADDR[:PORT]");
            std::string s = v;
            const std::size_t colon = s.find(':');
            addr = s.substr(0, colon);
            if (colon != std::string::npos) {
                std::uint64_t p = 0;
                if (!parse_count(s.c_str() + colon + 1, p) || p > 65535) return usage("bad port");
                port = static_cast<std::uint16_t>(p);
            }
        } else if (a == "--offer") {
            const char* v = value();
            const std::string o = v != nullptr ? v : "";
            if (o == "v2") {
                knobs.offer_v3 = false;
                knobs.offer_v4 = false;
            } else if (o == "v3") {
                knobs.offer_v3 = true;
                knobs.offer_v4 = false;
            } else if (o == "v4") {
                knobs.offer_v3 = true;
                knobs.offer_v4 = true;
            } else {
                return usage("--offer takes v2, v3 or v4");
            }
        } else if (a == "--require-v4") {
            knobs.require_v4 = true;
        } else if (a == "--corrupt-ok-mac") {
            knobs.corrupt_ok_mac = true;
        } else if (a == "--corrupt-upgrade-mac") {
            knobs.corrupt_upgrade_mac = true;
        } else if (a == "--silent") {
            knobs.silent = true;
        } else if (a == "--silent-after-auth2") {
            knobs.silent_after_auth2 = true;
        } else if (a == "--corrupt-reply" || a == "--replay-reply" || a == "--skip-reply") {
            const char* v = value();
            std::uint64_t n = 0;
            if (v == nullptr || !parse_count(v, n)) return usage(a + " needs a frame number");
            (a == "--corrupt-reply" ? knobs.corrupt_reply_at : a == "--replay-reply" ? knobs.replay_reply_at
                                                                                     : knobs.skip_reply_at) = n;
        } else {
            return usage("unknown option " + a);
        }
    }
    if (secrets == 0) return usage("give at least one --secret");

    peer.set_knobs(knobs);
    peer.set_handler("echo", [](const std::string& request) -> std::optional<std::string> {
        return "{\"t\":\"echo\",\"seq\":" + std::to_string(qv::json_field_int(request, "seq")) + "}";
    });
    if (!peer.start(addr, port)) return usage("cannot listen on " + addr + ":" + std::to_string(port));
    std::printf("listening %u\n", static_cast<unsigned>(peer.port()));
    std::fflush(stdout);

    // Serve until the parent closes our standard input.
    char c;
    while (std::cin.get(c)) {
    }
    peer.stop();
    const auto records = peer.records();
    for (std::size_t i = 0; i < records.size(); ++i)
        std::printf("conn %zu version %d result %s requests %zu\n", i + 1, records[i].version,
                    records[i].result.c_str(), records[i].requests.size());
    std::fflush(stdout);
    return 0;
}
