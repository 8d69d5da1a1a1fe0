#include <gtest/gtest.h>
TEST(OddchunkCheck, Nothing) {}
