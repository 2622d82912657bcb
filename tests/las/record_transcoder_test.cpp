// Rewriting records between formats and transforms must give exactly what decoding and encoding give.
#include "las/record_transcoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "las/file_io.hpp"

namespace zavo::las {
namespace {

// The expected bytes come from decode_point then encode_point; the transcoder must match them byte
// for byte or fail with the same message. The cases cover the same format with equal or finer
// target scales and legacy-to-extended conversions, with and without extra bytes.
TEST(RecordTranscoder, GivesWhatDecodingAndEncodingGive) {
  struct Case {
    std::uint8_t from, to;
    std::uint16_t extra;
    Transforms from_t, to_t;
  };
  const Transforms metres{{0.01, 500000}, {0.01, 4600000}, {0.001, -100}};
  const Transforms finer{{0.001, 499000}, {0.001, 4600000}, {0.001, -100}};
  const Case cases[] = {
      {6, 6, 0, metres, metres}, {7, 7, 3, metres, metres},
      {8, 8, 0, metres, finer},  {10, 10, 2, metres, metres},  // the waveform's floats too
      {1, 6, 2, metres, metres}, {3, 7, 0, metres, finer},
  };
  // The fixed seed makes the 2000 random records per case repeatable.
  std::mt19937_64 random(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to) << " +" << c.extra);
    PointFormat from = *PointFormat::from_number(c.from), to = *PointFormat::from_number(c.to);
    from.extra_bytes = to.extra_bytes = c.extra;
    from.is_compressed = true;  // a LAZ input's format: the records are the same
    RecordTranscoder transcoder(from, c.from_t, to, c.to_t);
    std::vector<std::uint8_t> in(from.len()), expected(to.len()), got(to.len());
    for (int i = 0; i < 2000; ++i) {
      for (auto& b : in) b = static_cast<std::uint8_t>(random());
      // Coordinates that both transforms hold; every other byte at random (NaN times included).
      for (int axis = 0; axis < 3; ++axis)
        io::store_le(in.data() + 4 * axis, static_cast<std::int32_t>(random() % 2000001) - 1000000);
      const auto point = decode_point(in, from, c.from_t);
      const auto encoded = encode_point(point, to, c.to_t, expected);
      const auto done = transcoder.transcode(in, got.data());
      // Both paths must agree on whether a record fails before their outputs are compared.
      ASSERT_EQ(done.has_value(), encoded.has_value());
      if (!done) {
        EXPECT_EQ(done.error().message, encoded.error().message);
        continue;
      }
      // The iteration index identifies which random record differs.
      ASSERT_EQ(got, expected) << i;
    }
  }
}

// 5000 under scale 1 becomes 5000 / 1e-6 = 5e9 under the narrow x scale, above INT32_MAX. The
// transcoder must report the same message encode_point gives.
TEST(RecordTranscoder, CoordinatesTheOutputCannotHoldFailAsEncodingDoes) {
  const PointFormat f = *PointFormat::from_number(6);
  const Transforms wide{{1, 0}, {1, 0}, {1, 0}}, narrow{{1e-6, 0}, {1, 0}, {1, 0}};
  std::vector<std::uint8_t> in(f.len(), 0), out(f.len());
  io::store_le(in.data(), std::int32_t{5000});  // 5000 / 1e-6 does not fit 32 bits
  RecordTranscoder transcoder(f, wide, f, narrow);
  const auto done = transcoder.transcode(in, out.data());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, encode_point(decode_point(in, f, wide), f, narrow, out).error().message);
}

}  // namespace
}  // namespace zavo::las
