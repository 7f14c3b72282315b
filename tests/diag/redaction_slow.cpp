// The support pass over more than one chunk.
#include <gtest/gtest.h>

#include <string>

#include "diag/redaction.h"

namespace {

// A secret across a chunk's end is still found: the literal pass runs over the whole text.
TEST(RedactionSlow, SecretAfterTheFirstChunk) {
    std::string big(16 * 1024 - 3, 'x');
    big += "\ns3cr3tvalue";
    const std::string out = qvdiag::redact_support_text({"s3cr3tvalue"}, big);
    EXPECT_EQ(out.substr(out.size() - 10), "<redacted>");
}

}  // namespace
