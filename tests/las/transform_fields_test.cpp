// Headers whose scale or offset would destroy every coordinate are refused when the file is opened.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "las/reader.hpp"
#include "support/test_support.hpp"

namespace zavo::las {
namespace {

// Each case overwrites one 8-byte double of a valid header: x, y and z scale at 131, 139 and 147,
// and the offsets at 155, 163 and 171. Opening must fail with a message naming the field and its
// value. Scales must be finite and nonzero, while offsets need only be finite.
TEST(HeaderTransforms, ScalesAndOffsetsThatLoseEveryCoordinateAreRefused) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::size_t at;
    double value;
    const char* message;
  } cases[] = {
      {131, nan, "the x scale factor is nan, not a finite number other than 0"},
      {139, 0.0, "the y scale factor is 0, not a finite number other than 0"},
      {147, -inf, "the z scale factor is -inf, not a finite number other than 0"},
      {155, nan, "the x offset is nan, not a finite number"},
      {163, inf, "the y offset is inf, not a finite number"},
      {171, nan, "the z offset is nan, not a finite number"},
  };
  const auto good = test::read_bytes(test::testdata("pdal/simple.las"));
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh copy per case keeps just one field bad at a time.
    auto bytes = good;
    std::memcpy(bytes.data() + c.at, &c.value, sizeof c.value);
    test::write_bytes(dir / "bad.las", bytes);
    auto reader = LasReader::open(dir / "bad.las");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message, c.message);
  }
  // A negative scale still maps every stored integer to its own coordinate.
  auto negative = good;
  const double minus = -0.01;
  // Only the x scale is replaced, and open must succeed.
  std::memcpy(negative.data() + 131, &minus, sizeof minus);
  test::write_bytes(dir / "negative.las", negative);
  EXPECT_TRUE(LasReader::open(dir / "negative.las"));
}

}  // namespace
}  // namespace zavo::las
