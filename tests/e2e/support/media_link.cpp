/*
 * Starts the receiving and the sending end of the media link as child processes, each with its
 * secret in an environment variable and its standard input on a pipe.
 */
#include "tests/e2e/support/media_link.h"

#include <gtest/gtest.h>

namespace qvtest {

std::unique_ptr<Proc> media_listener(int port, const std::string& secrets_hex) {
    auto p = std::make_unique<Proc>(std::vector<std::string>{std::string(QV_BIN_DIR) + "/quorvane-peer", "--media",
                                                             std::to_string(port), "--passphrase-from-pairing"},
                                    EnvChanges{{"QUORVANE_PEER_SECRETS", secrets_hex}}, true);
    // EXPECT notes a failure and goes on, so the caller gets a non-null child even when it did not
    // start.
    EXPECT_TRUE(p->ok());
    EXPECT_TRUE(p->wait_for("listening " + std::to_string(port), 10));
    return p;
}

std::unique_ptr<Proc> media_driver(std::vector<std::string> args, const std::string& secret_hex) {
    args.insert(args.begin(), std::string(QV_BIN_DIR) + "/quorvane-media-driver");
    auto d = std::make_unique<Proc>(std::move(args), EnvChanges{{"QUORVANE_DRIVER_SECRET", secret_hex}}, true);
    EXPECT_TRUE(d->ok());
    return d;
}

}  // namespace qvtest
