/*
 * Sets up a tray that is paired from its first moment. The constructor draws a random secret,
 * starts a peer that holds it, writes the same secret with the peer's port to the pairing file and
 * only then starts the tray. When the peer does not listen or the file cannot be written, it
 * returns early and ready() stays false. Later calls go to the running tray, and their answers
 * pile up in one string.
 */
#include "tests/e2e/support/paired_tray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/bytes/hex.h"
#include "link/crypto.h"
#include "link/pair_file.h"

namespace qvtest {

bool in_private_netns() {
    const char* v = std::getenv("QV_IN_NETNS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

PairedTray::PairedTray(const std::string& addr, std::vector<std::string> peer_args,
                       const qvplat::sim::Machine& machine)
    : tray_(machine) {
    std::uint8_t secret[32];
    qvlink::random_bytes(secret, sizeof secret);
    std::vector<std::string> argv{std::string(QV_BIN_DIR) + "/quorvane-peer", "--listen", addr + ":0"};
    argv.insert(argv.end(), peer_args.begin(), peer_args.end());
    peer_ = std::make_unique<Proc>(argv, EnvChanges{{"QUORVANE_PEER_SECRETS", qv::hex_lower(secret, 32)}}, true);
    if (!peer_->wait_for("listening ", 10)) {
        qvlink::wipe(secret, sizeof secret);
        return;
    }
    const std::string t = peer_->text();
    // The peer was given port 0, so its real port is known only from its output; 10 is the length
    // of "listening ".
    const int port = std::atoi(t.c_str() + t.find("listening ") + 10);
    std::string record = qvlink::pair_record_text("S", "STUDIO-PC", addr, port, 9010, secret);
    qvlink::wipe(secret, sizeof secret);
    const bool saved = qvlink::write_protected_file(qvlink::pair_file_path(), record);
    // The record holds the secret too, so it is wiped whether or not it was saved.
    qvlink::wipe(record.data(), record.size());
    if (!saved) return;
    tray_pid_ = tray_.start_tray().pid();
    ready_ = tray_.wait_server();
}

ApiAnswer PairedTray::api(const std::string& method, const std::string& path, const std::string& body) {
    ApiAnswer a = tray_.api(method, path, body);
    bodies_ += a.body + "\n";
    return a;
}

qv::JsonValue PairedTray::call(const std::string& method, const std::string& path, const std::string& body) {
    const ApiAnswer a = api(method, path, body);
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    return qv::json_parse_or_null(a.body);
}

bool PairedTray::quit(int ms) {
    put(tray_.sim() / ("quit-" + std::to_string(tray_pid_)), "");
    qvplat::Process& t = tray_.tray(0);
    return t.wait(ms) && t.exit_code() == 0;
}

}  // namespace qvtest
