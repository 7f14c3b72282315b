// Prints a signed update feed (test feed key 1) on standard output.
//
//   qv-make-feed [--version 1.2.0] [--seq 7] [--notes TEXT] [--bad-signature]
//
// --bad-signature signs other bytes than the payload, so the envelope is
// well formed and its signature does not verify.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/update/support/feeds.h"

int main(int argc, char** argv) {
    qvupdate_test::FeedSpec spec;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--version" && has_value) {
            spec.version = argv[++i];
        } else if (a == "--seq" && has_value) {
            spec.seq = std::atoll(argv[++i]);
        } else if (a == "--notes" && has_value) {
            spec.notes = argv[++i];
        } else if (a == "--bad-signature") {
            bad = true;
        } else {
            std::fprintf(stderr, "usage: qv-make-feed [--version V] [--seq N] [--notes TEXT] [--bad-signature]\n");
            return 2;
        }
    }
    const std::string payload = qvupdate_test::payload_of(spec);
    const std::string feed = bad ? qvupdate_test::envelope(payload, 1, payload + " ") : qvupdate_test::envelope(payload);
    if (qvupdate_test::sign(payload, 1).empty()) {
        std::fprintf(stderr, "qv-make-feed: the test feed key is missing (a build with test material makes it)\n");
        return 1;
    }
    std::fwrite(feed.data(), 1, feed.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
