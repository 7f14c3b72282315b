#pragma once
// The Streaming-PC stand-in, control-link side: listens, sends the hello for
// the versions it is told to offer, checks auth2 (versions 2, 3 and 4),
// demands an upgrade when told to, answers auth2.ok and then runs a sealed
// request/answer loop with one handler per message type. It records what it
// received so that tests can look at it, and its knobs reach the failure
// paths of the connecting side.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/pair_responder.h"
#include "platform/net/sockets.h"

namespace qvlink {
struct Conn;
struct Sess;
}

namespace qvpeer {

struct LinkKnobs {
    bool offer_v3 = true;
    bool offer_v4 = true;
    bool pairing_code = false;       // the hello says "pairing":1
    bool require_v4 = false;         // answer auth2 below version 4 with an upgrade demand
    bool corrupt_upgrade_mac = false;
    bool corrupt_ok_mac = false;     // flip one bit of the auth2.ok MAC
    bool silent = false;             // accept and never speak
    // How long the peer waits for each line before a session is open (auth2,
    // or each message of a pairing attempt); a client silent for longer is
    // dropped.
    int line_wait_ms = 5000;
    bool silent_after_auth2 = false; // read auth2 and never answer
    bool close_on_bad_frame = true;
    // Frames of the answers, counted from 1 per connection; 0 = never.
    std::uint64_t corrupt_reply_at = 0;  // flip one bit of that sealed answer
    std::uint64_t replay_reply_at = 0;   // send the previous answer's line again instead
    std::uint64_t skip_reply_at = 0;     // seal and drop one frame before that answer
    // Test edits of the lines as built (the identity when unset).
    std::function<std::string(const std::string&)> edit_hello;
    std::function<std::string(const std::string&)> edit_ok;
};

// What one connection did.
struct ConnRecord {
    std::uint32_t peer_addr = 0;
    std::string hello;                  // the line sent
    std::string auth2;                  // the line received
    int version = 0;                    // the session's version once auth2 checked out
    std::string result;                 // "open", "closed", "upgrade", "bad-auth2", "unknown-kid",
                                        // "bad-mac", "bad-frame", "silent", "no-auth2"
    std::vector<std::string> requests;  // opened request objects, in order
};

// A handler answers one opened request with a plain JSON object, or nothing;
// several objects separated by line feeds go out as one frame each.
using Handler = std::function<std::optional<std::string>(const std::string& request)>;
// The same with the session the request came on (its keys and counters as
// they stand right after the request was opened).
using SessionHandler =
    std::function<std::optional<std::string>(const std::string& request, const qvlink::Sess& session)>;
// The same with what is known of the connection: the session, the Gaming
// PC's address (IPv4, host order) and the link version.
struct RequestContext {
    const qvlink::Sess& session;
    std::uint32_t peer_addr;
    int version;
};
using ContextHandler = std::function<std::optional<std::string>(const std::string& request, const RequestContext&)>;

class Peer {
public:
    explicit Peer(LinkKnobs knobs = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // A pairing secret the peer accepts (found by its kid in auth2).
    void add_pairing(const std::uint8_t secret[32]);
    void set_knobs(LinkKnobs knobs);
    // Handler for requests whose "t" is type; the fallback serves other types.
    // Without either, the answer is {"t":"ack","of":"<type>"}.
    void set_handler(const std::string& type, Handler h);
    void set_fallback(Handler h);
    void set_session_handler(const std::string& type, SessionHandler h);
    // Handler for every type that begins with prefix (e.g. "edit."); exact
    // type handlers come first.
    void set_prefix_handler(const std::string& prefix, ContextHandler h);

    // The pairing side. A connection whose first line is p2.start is handed to
    // it; a completed pairing is added with add_pairing. The hello offers
    // pairing while the knob pairing_code is set.
    PairResponder& pairing() { return pairing_; }

    // Listens on addr:port (0: a free port) and serves in the background.
    bool start(const std::string& addr = "127.0.0.1", std::uint16_t port = 0);
    std::uint16_t port() const { return port_; }
    // Ends the listener and every connection, and joins their threads.
    void stop();

    std::size_t connections() const;
    std::vector<ConnRecord> records() const;
    // Waits until n connections have ended.
    bool wait_finished(std::size_t n, int timeout_ms) const;

private:
    struct Slot;
    void accept_loop();
    void serve(std::size_t index, qvlink::Conn& c, std::string& result);
    bool find_secret(const std::string& kid, std::array<std::uint8_t, 32>& out) const;
    LinkKnobs knobs() const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    LinkKnobs knobs_;
    std::map<std::string, std::array<std::uint8_t, 32>> secrets_;  // kid -> secret
    std::map<std::string, Handler> handlers_;
    std::map<std::string, SessionHandler> session_handlers_;
    std::map<std::string, ContextHandler> prefix_handlers_;
    Handler fallback_;
    std::vector<ConnRecord> records_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t finished_ = 0;
    bool stopping_ = false;
    qvplat::Socket listener_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    PairResponder pairing_;
};

}  // namespace qvpeer
