#pragma once
// GET /api/dest reads the Streaming PC's platform list (never its keys);
// POST /api/dest asks the user, then writes a new list with its keys, sealed
// twice, to the Streaming PC.
#include <functional>
#include <string>

#include "link/ask.h"
#include "link/pairing.h"

namespace qvremote {

// One request on a fresh session, with an optional line builder and
// expected pairing (ask_streaming_pc's shape).
using DestAsk = std::function<bool(const std::string& request, std::string& reply, std::string& error,
                                   const qvlink::RequestBuilder& builder, const qvlink::Pairing* expected)>;

struct DestHooks {
    std::function<qvlink::Pairing()> pairing;  // the current pairing
    // The link-change slot for a platform change: false refuses; claimed tells
    // whether the slot must be released afterwards.
    std::function<bool(bool& claimed)> claim;
    std::function<void()> release;
    // The question to the user: true for Yes.
    std::function<bool(const std::string& text, const std::string& caption)> confirm;
    DestAsk ask;
};

std::string dest_get_api(int& status, const DestAsk& ask);
std::string dest_set_api(const std::string& body, int& status, const DestHooks& hooks);

// ask_streaming_pc itself.
bool dest_ask(const std::string& request, std::string& reply, std::string& error,
              const qvlink::RequestBuilder& builder, const qvlink::Pairing* expected);

}  // namespace qvremote
