#pragma once
// The two ends of the media link without a sender: quorvane-media-driver,
// which pushes pictures and tones through the sender's media path, and
// quorvane-peer --media, which reports what arrives.
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/support/sender_world.h"

namespace qvtest {

// quorvane-peer --media on `port` holding the pairing secrets `secrets_hex`,
// waited for until it listens.
std::unique_ptr<Proc> media_listener(int port, const std::string& secrets_hex);
// quorvane-media-driver with `args`, sending with the secret `secret_hex`;
// its standard input is a pipe, so "--hold" closes on say("close").
std::unique_ptr<Proc> media_driver(std::vector<std::string> args, const std::string& secret_hex);

}  // namespace qvtest
