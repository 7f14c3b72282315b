// The update feed reader: whole envelopes, and the payload steps on their own
// (a fuzzer cannot forge the signature that guards them).
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)qvupdate::read_signed_feed(text, 0, 1800000000);
    try {
        (void)qvupdate::read_feed_payload(qvupdate::FeedRecord{}, text, 0, 0);
    } catch (...) {
        // A thrown error is an allowed answer to bad bytes: only a crash is a finding.
    }
    return 0;
}
