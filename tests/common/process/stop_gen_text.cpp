/*
 * Checks how a stop generation is read from text and then compared with the one known at the
 * start, with -1 for refusal in both steps.
 */
#include "common/process/stop_gen_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Blanks and line ends are dropped only at the end. Leading zeros are fine up to 18 digits, but
// the value may not pass 999999999999999.
TEST(StopGenText, Parse) {
    struct Row { std::string text; std::int64_t want; };
    const Row rows[] = {
        {"00123", 123}, {"123\r\n", 123}, {"123 \n ", 123}, {"0", 0},
        {"12a", -1}, {"", -1}, {"\r\n", -1}, {" 12", -1}, {"-1", -1},
        {"999999999999999", 999999999999999}, {"1000000000000000", -1},
        {"000000000000000001", 1}, {"0000000000000000001", -1},
        {"1234567890123456789", -1},
    };
    for (const auto& r : rows) EXPECT_EQ(qv::parse_stop_gen(r.text), r.want) << r.text;
}

// An absent file counts as generation 0, so it passes only for a start of 0.
TEST(StopGenText, Check) {
    struct Row { int state; std::string text; std::int64_t start; std::int64_t want; };
    const Row rows[] = {
        {qv::stop_gen_unreadable, "5", 0, -1},
        {qv::stop_gen_absent, "", 0, 0},
        {qv::stop_gen_absent, "", 7, -1},
        {qv::stop_gen_read, "7", 7, 7},
        {qv::stop_gen_read, "8", 7, 8},
        {qv::stop_gen_read, "6", 7, -1},
        {qv::stop_gen_read, "x", 0, -1},
    };
    for (const auto& r : rows) EXPECT_EQ(qv::check_stop_gen(r.state, r.text, r.start), r.want) << r.text;
}

}  // namespace
