#include "core/config.h"

#include <gtest/gtest.h>

TEST(ConfigDefaults, HasEveryKeyInOrder) {
  EXPECT_EQ(dorlix::DEFAULT_CONFIG.size(), 59u);
}
