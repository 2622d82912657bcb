/*
 * Checks that the arithmetic encoder and decoder, and the integer compressor built on them,
 * round-trip mixed streams and misbehave safely on bad input. Each test encodes through models
 * constructed with `false`, appends to a byte vector and calls `done()`. It then decodes the same
 * bytes through fresh models with identical sizes constructed with `true`, making the calls in
 * exactly the same order. `overrun()` and `consumed()` then report whether the decoder ran past
 * its input and how much of it it used.
 */
#include "laz/detail/arithmetic_coder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "laz/detail/integer_compressor.hpp"

namespace zavo::laz::detail {
namespace {

// One operation of a mixed stream: models, raw bits and integer residuals interleaved, as item coders use them.
struct Op {
  // Selects the call, 0 to 6, made for this operation, as the switches in the round-trip test map
  // it.
  int kind;
  // Bit, symbol, raw bits or 32-bit word for most kinds; for kinds 5 and 6 the last argument
  // passed to the integer compressor.
  std::uint32_t a;
  // Bit count 1 to 32 for kind 3, or the integer value compressed for kinds 5 and 6.
  std::int32_t b;
};

// The fixed seed makes the stream repeatable, so the decoder side can regenerate nothing and
// compare against the same vector.
std::vector<Op> mixed_ops(std::uint32_t seed, int n) {
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  std::int32_t walk = 0;
  for (int i = 0; i < n; ++i) {
    const int kind = static_cast<int>(rng() % 7);
    Op op{kind, 0, 0};
    switch (kind) {
      case 0: op.a = (rng() % 10) < 8 ? 0 : 1; break;  // skewed bit
      case 1: op.a = rng() % 5 == 0 ? rng() % 256 : 7; break;  // skewed 256-symbol
      case 2: op.a = rng() % 12; break;  // small model (no lookup table)
      case 3: op.b = static_cast<std::int32_t>(1 + rng() % 32); op.a = static_cast<std::uint32_t>(rng()); break;
      case 4: op.a = static_cast<std::uint32_t>(rng()); break;
      // A random walk keeps successive values within 1000 of each other, giving small residuals
      // against the previous value; kind 6 instead gives arbitrary jumps.
      case 5: walk += static_cast<std::int32_t>(rng() % 2001) - 1000; op.b = walk; op.a = rng() % 3; break;
      default: op.b = static_cast<std::int32_t>(rng()); op.a = rng() % 3; break;  // any 32-bit value
    }
    ops.push_back(op);
  }
  return ops;
}

TEST(ArithmeticCoder, MixedStreamRoundTripsAndDecoderConsumesExactlyWhatWasWritten) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const auto ops = mixed_ops(seed, 20000);
    // The leading 0xAB checks that the encoder appends after existing content; decoding starts one
    // byte later.
    std::vector<std::uint8_t> bytes{0xAB};  // existing content stays untouched
    {
      BitModel bit;
      SymbolModel big(256, false), small(12, false);
      IntegerCompressor ic(32, 3, false);
      ArithmeticEncoder enc(bytes);
      std::int32_t prev = 0;
      for (const auto& op : ops) {
        switch (op.kind) {
          case 0: enc.encode_bit(bit, op.a); break;
          case 1: enc.encode_symbol(big, op.a); break;
          case 2: enc.encode_symbol(small, op.a); break;
          // Bits above the count are masked off, and a count of 32 passes the value whole because
          // shifting 1u by 32 is undefined.
          case 3: enc.write_bits(static_cast<std::uint32_t>(op.b), op.b == 32 ? op.a : op.a & ((1u << op.b) - 1)); break;
          case 4: enc.write_int(op.a); break;
          default: ic.compress(enc, prev, op.b, op.a); prev = op.b; break;
        }
      }
      // done() flushes the encoder's pending state; without it the tail of the stream would be
      // missing and the last decodes would differ.
      enc.done();
    }
    ASSERT_EQ(bytes[0], 0xAB);
    const std::span<const std::uint8_t> stream(bytes.data() + 1, bytes.size() - 1);
    BitModel bit;
    SymbolModel big(256, true), small(12, true);
    // Decode-side models must mirror the encode side's sizes and argument, otherwise probabilities
    // diverge and every later value is wrong.
    IntegerCompressor ic(32, 3, true);
    ArithmeticDecoder dec;
    dec.init(stream);
    std::int32_t prev = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto& op = ops[i];
      switch (op.kind) {
        case 0: ASSERT_EQ(dec.decode_bit(bit), op.a) << i; break;
        case 1: ASSERT_EQ(dec.decode_symbol(big), op.a) << i; break;
        case 2: ASSERT_EQ(dec.decode_symbol(small), op.a) << i; break;
        case 3: {
          const std::uint32_t want = op.b == 32 ? op.a : op.a & ((1u << op.b) - 1);
          ASSERT_EQ(dec.read_bits(static_cast<std::uint32_t>(op.b)), want) << i;
          break;
        }
        case 4: ASSERT_EQ(dec.read_int(), op.a) << i; break;
        default: ASSERT_EQ(ic.decompress(dec, prev, op.a), op.b) << i; prev = op.b; break;
      }
    }
    EXPECT_FALSE(dec.overrun());
    // Equality proves the decoder reads exactly the bytes written, so a following stream could
    // start right after it.
    EXPECT_EQ(dec.consumed(), stream.size());
  }
}

TEST(IntegerCompressor, NarrowRangesWrapAround) {
  // 16-bit values: a jump from 65535 to 0 is a residual of +1 after wrapping.
  const std::vector<std::int32_t> values{0, 65535, 0, 1, 40000, 3, 65535, 32768, 32767};
  std::vector<std::uint8_t> bytes;
  {
    IntegerCompressor ic(16, 1, false);
    ArithmeticEncoder enc(bytes);
    std::int32_t prev = 0;
    for (auto v : values) {
      ic.compress(enc, prev, v, 0);
      prev = v;
    }
    enc.done();
  }
  IntegerCompressor ic(16, 1, true);
  ArithmeticDecoder dec;
  dec.init(bytes);
  std::int32_t prev = 0;
  for (auto v : values) {
    prev = ic.decompress(dec, prev, 0);
    EXPECT_EQ(prev, v);
  }
  EXPECT_FALSE(dec.overrun());
}

TEST(ArithmeticDecoder, TruncatedOrGarbageInputStaysInBoundsAndIsFlagged) {
  std::vector<std::uint8_t> bytes;
  {
    SymbolModel m(256, false);
    ArithmeticEncoder enc(bytes);
    for (int i = 0; i < 5000; ++i) enc.encode_symbol(m, static_cast<std::uint32_t>(i * 37 % 256));
    enc.done();
  }
  // Only the first half of the stream is kept, so most of the 5000 decodes run past the end of the
  // input.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  SymbolModel m(256, true);
  ArithmeticDecoder dec;
  dec.init(cut);
  // Past the end the decoder must still return in-range symbols instead of reading out of bounds,
  // and report this through overrun().
  for (int i = 0; i < 5000; ++i) ASSERT_LT(dec.decode_symbol(m), 256u);
  EXPECT_TRUE(dec.overrun());

  std::mt19937 rng(7);
  std::vector<std::uint8_t> garbage(64);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
  SymbolModel g(300, true);
  IntegerCompressor ic(32, 1, true);
  // init() restarts the same decoder on new input; the 300-symbol model and the 32-bit compressor
  // are driven by random bytes until they run past the 64 available.
  dec.init(garbage);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_LT(dec.decode_symbol(g), 300u);
    (void)ic.decompress(dec, 0, 0);
  }
  EXPECT_TRUE(dec.overrun());
}

}  // namespace
}  // namespace zavo::laz::detail
