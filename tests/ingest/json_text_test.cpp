#include "ingest/JsonText.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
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

// Whole doubles (a player's object ids and times) take a path of their own; it must write what
// the shortest form writes, also where that form is the exponent one (trailing zeros) or the
// number is negative, past 32 bits, or at the edge of plain digits.
TEST(JsonText, WholeDoublesAsTheShortestFormWritesThem) {
  const double values[] = {1, -1, 7, 10, 100, 1000, 7000, 70000, 700000, -700000, 120000, 1200000, 1230000,
                           12300000, 2147418112, 2147418120, 4294967296.0, 4294967300.0, 1e14, 123456789012345.0,
                           999999999999999.0, 1e15, 1e16, -123456789012340.0, 0.0, -0.0, 0.5, 1e15 - 0.5};
  for (double d : values) {
    char buf[64];
    auto r = std::fabs(d) >= 1e15 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                                  : std::to_chars(buf, buf + sizeof buf, d);
    ingest::JsonText t;
    t.number(d);
    EXPECT_EQ(t.str(), std::string(buf, r.ptr)) << d;
  }
}
