/*
 * Probes Setup just below and just above its port range, installing no emulated PC first.
 */
#include <gtest/gtest.h>

#include "ds1820.h"

TEST(Setup, RefusesPortsOutsideOneToFour) {
  EXPECT_EQ(quillmar::Setup(0), -1);
  EXPECT_EQ(quillmar::Setup(5), -1);
}
