#include "ingest/JsonText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

// Digit counts come from bit lengths: every power of ten, and its neighbours, must come out whole.
TEST(JsonText, IntegersAroundEveryPowerOfTen) {
  std::int64_t values[] = {0, 1, 7, 8, 9, std::numeric_limits<std::int32_t>::max(), 4294967295ll, 4294967296ll,
                           -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t v : values) {
    ingest::JsonText t;
    t.integer(v);
    EXPECT_EQ(t.str(), std::to_string(v));
  }
  for (std::int64_t p = 10; p <= 10000000000ll; p *= 10)
    for (std::int64_t v : {p - 1, p, p + 1}) {
      ingest::JsonText t;
      t.integer(v);
      if (v <= std::numeric_limits<std::int32_t>::max()) {
        t.put(',');
        t.int32(static_cast<std::int32_t>(v));
        t.put(',');
        t.int32(static_cast<std::int32_t>(-v));
        EXPECT_EQ(t.str(), std::to_string(v) + "," + std::to_string(v) + "," + std::to_string(-v));
      } else {
        EXPECT_EQ(t.str(), std::to_string(v));
      }
    }
}
