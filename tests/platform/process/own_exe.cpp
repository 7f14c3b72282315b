/*
 * Checks that own_exe_path() agrees with the test support's self_exe().
 */
#include "platform/process/own_exe.h"

#include <gtest/gtest.h>

#include "tests/support/self.h"

TEST(OwnExe, IsThisProgram) { EXPECT_EQ(qvplat::own_exe_path().string(), qvtest::self_exe()); }
