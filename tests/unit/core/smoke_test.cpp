#include <gtest/gtest.h>

#include "brimlet/send.hpp"

TEST(Send, LoggerAcceptsAnything) { EXPECT_FALSE(brimlet::Send("logger://", "hello")); }
