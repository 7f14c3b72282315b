/*
 * Checks the text made from a caught exception and the log line built on it. Both functions take
 * no exception argument and read the one being handled, so they have to be called inside a catch
 * block.
 */
#include "common/caught.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/com_error.h"

namespace {

template <typename E>
std::string text_of(E e) {
    try {
        throw e;
    } catch (...) {
        return qv::caught_text();
    }
}

}  // namespace

TEST(Caught, NamesTheReasonOfEachKind) {
    EXPECT_EQ(text_of(std::runtime_error("disk gone")), "disk gone");
    EXPECT_EQ(text_of(qvplat::ComError(0x80070005u, "denied")), "error 0x80070005: denied");
    // Without a message the colon is left out too.
    EXPECT_EQ(text_of(qvplat::ComError(0x80004005u)), "error 0x80004005");
    EXPECT_EQ(text_of(42), "unknown exception");
}

TEST(Caught, LogsWhereAndWhyOnOneLine) {
    testing::internal::CaptureStderr();
    try {
        throw std::logic_error("bad state");
    } catch (...) {
        qv::log_caught("ui request");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ui request: bad state\n");
}
