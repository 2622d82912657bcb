// Layered chunk codec on synthetic records that reach the corners of the format: four scanner
// channels in turn, odd return numbering, interleaved GPS time sequences and awkward doubles, colours
// and extra bytes that change only sometimes; plus refused item lists and damaged chunks.
#include "laz/detail/layered_codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>

namespace zavo::laz {
namespace {

using detail::LayeredChunkDecoder;
using detail::LayeredChunkEncoder;

LazVlr layered_vlr(std::uint16_t version, int color_size, std::uint16_t extra_bytes) {
  LazVlr v;
  v.compressor = 3;
  v.items.push_back({static_cast<std::uint16_t>(ItemType::Point14), 30, version});
  if (color_size == 6) v.items.push_back({static_cast<std::uint16_t>(ItemType::Rgb14), 6, version});
  if (color_size == 8) v.items.push_back({static_cast<std::uint16_t>(ItemType::RgbNir14), 8, version});
  if (extra_bytes) v.items.push_back({static_cast<std::uint16_t>(ItemType::Byte14), extra_bytes, version});
  return v;
}

std::size_t record_size(const LazVlr& v) {
  std::size_t n = 0;
  for (const auto& i : v.items) n += i.size;
  return n;
}

void put(std::vector<std::uint8_t>& r, std::size_t at, const void* v, std::size_t n) {
  std::memcpy(r.data() + at, v, n);
}

// Records in flights of returns over four channels; every field drifts at its own pace.
std::vector<std::uint8_t> synthetic_records(std::size_t count, std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::vector<std::uint8_t> out(count * size);
  std::vector<std::uint8_t> r(size, 0);
  std::int32_t x = 1000, y = -2000, z = 300;
  std::array<double, 4> time{1.0e5, 2.5e5, 7.0e8, -0.0};
  std::array<std::uint16_t, 4> color{100, 100, 100, 40000};
  std::uint8_t channel = 0, r_num = 1, n_ret = 3;
  for (std::size_t i = 0; i < count; ++i) {
    // Channel: mostly stays, sometimes moves to any other channel, seen or not.
    if (pick(10) == 0) channel = static_cast<std::uint8_t>(pick(4));
    // Returns: mostly counting up within a pulse, sometimes odd jumps and numbers above n.
    if (pick(7) == 0) {
      r_num = static_cast<std::uint8_t>(pick(16));
      n_ret = static_cast<std::uint8_t>(pick(16));
    } else if (r_num >= n_ret) {
      r_num = 1;
      n_ret = static_cast<std::uint8_t>(1 + pick(5));
    } else {
      ++r_num;
    }
    x += static_cast<std::int32_t>(pick(200)) - 90;
    y = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) + (pick(3) == 0 ? rng() : pick(50)));
    z += static_cast<std::int32_t>(pick(30)) - 15;
    const auto intensity = static_cast<std::uint16_t>(pick(4) == 0 ? rng() : 500 + pick(10));
    const std::uint8_t returns = static_cast<std::uint8_t>(r_num | (n_ret << 4));
    const std::uint8_t flags = static_cast<std::uint8_t>((pick(8) == 0 ? pick(16) : 0) | (channel << 4) |
                                                         (pick(2) << 6) | (pick(50) == 0 ? 0x80 : 0));
    const std::uint8_t cls = static_cast<std::uint8_t>(pick(5) == 0 ? pick(256) : 2);
    const std::uint8_t user = static_cast<std::uint8_t>(i / 700);
    const auto angle = static_cast<std::int16_t>(pick(3) == 0 ? static_cast<int>(pick(60000)) - 30000 : -5);
    const auto source = static_cast<std::uint16_t>(i / 333 + (pick(40) == 0 ? 60000 : 0));
    // GPS time: a few interleaved sequences, regular steps, big jumps, and awkward doubles.
    const std::uint32_t seq = pick(5) == 0 ? pick(4) : 0;
    const std::uint32_t kind = pick(40);
    if (kind == 0) {
      time[seq] = -time[seq];
    } else if (kind == 1) {
      time[seq] = std::numeric_limits<double>::quiet_NaN();
    } else if (kind == 2) {
      time[seq] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(time[seq]) + 1);  // one ulp
    } else if (kind == 3) {
      time[seq] = 0.0;
    } else if (kind < 20 && std::isfinite(time[seq])) {
      time[seq] += 1e-5 * static_cast<double>(1 + pick(kind < 10 ? 3 : 600));
    } else if (!std::isfinite(time[seq])) {
      time[seq] = 4.0e5;
    }
    // Colour: grey or not, bytes changing separately; near infrared rarely.
    if (pick(3) == 0) color[pick(3)] = static_cast<std::uint16_t>(pick(3) == 0 ? rng() : color[0] + pick(4));
    if (pick(9) == 0) color = {color[0], color[0], color[0], color[3]};
    if (pick(50) == 0) color[3] = static_cast<std::uint16_t>(rng());

    put(r, 0, &x, 4);
    put(r, 4, &y, 4);
    put(r, 8, &z, 4);
    put(r, 12, &intensity, 2);
    r[14] = returns;
    r[15] = flags;
    r[16] = cls;
    r[17] = user;
    put(r, 18, &angle, 2);
    put(r, 20, &source, 2);
    put(r, 22, &time[seq], 8);
    // Whatever follows the core gets colour words first, then bytes (one of them constant).
    std::size_t at = 30;
    for (; at + 2 <= size && at < 38; at += 2) {
      const std::uint16_t c = color[(at - 30) / 2];
      put(r, at, &c, 2);
    }
    for (; at < size; ++at) r[at] = static_cast<std::uint8_t>(at == size - 1 ? 7 : (i / 100 + at * pick(2)));
    std::memcpy(out.data() + i * size, r.data(), size);
  }
  return out;
}

struct Shape {
  std::string name;
  std::uint16_t version;
  int color;  // 0, 6 (RGB) or 8 (RGB and near infrared)
  std::uint16_t extra;
};
void PrintTo(const Shape& s, std::ostream* os) {
  *os << s.name;
}

class LayeredRoundTrip : public ::testing::TestWithParam<Shape> {};

// Records come back bit for bit from chunks of every length class, including one and two points.
TEST_P(LayeredRoundTrip, RecordsComeBackExactly) {
  const Shape shape = GetParam();
  const LazVlr vlr = layered_vlr(shape.version, shape.color, shape.extra);
  const std::size_t size = record_size(vlr);
  auto encoder = LayeredChunkEncoder::create(vlr);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
  auto decoder = LayeredChunkDecoder::create(vlr);
  ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
  auto coordinates = LayeredChunkDecoder::create(vlr, true);
  ASSERT_TRUE(coordinates.has_value()) << coordinates.error().message;

  for (const std::size_t count : {1u, 2u, 17u, 5000u}) {
    SCOPED_TRACE(count);
    const auto records = synthetic_records(count, size, static_cast<std::uint32_t>(count * 31 + shape.extra));
    std::vector<std::uint8_t> chunk{0xAB};  // compress appends
    encoder->compress(records, chunk);
    std::vector<std::uint8_t> back(records.size());
    chunk.push_back(0xCD);  // a chunk may be followed by anything
    auto used = decoder->decompress(std::span<const std::uint8_t>(chunk).subspan(1), count, back);
    ASSERT_TRUE(used.has_value()) << used.error().message;
    EXPECT_EQ(*used, chunk.size() - 2);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(0, std::memcmp(back.data() + i * size, records.data() + i * size, size)) << "record " << i;
    }
    // Decoding the coordinates alone gives the same X, Y and Z and the chunk's same length.
    std::vector<std::uint8_t> xyz(records.size());
    used = coordinates->decompress(std::span<const std::uint8_t>(chunk).subspan(1), count, xyz);
    ASSERT_TRUE(used.has_value()) << used.error().message;
    EXPECT_EQ(*used, chunk.size() - 2);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(0, std::memcmp(xyz.data() + i * size, records.data() + i * size, 12)) << "record " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LayeredRoundTrip,
                         ::testing::Values(Shape{"point_v3", 3, 0, 0}, Shape{"rgb_v3", 3, 6, 0},
                                           Shape{"rgbnir_v3", 3, 8, 0}, Shape{"rgb_bytes_v3", 3, 6, 3},
                                           Shape{"bytes_v3", 3, 0, 1}, Shape{"point_v4", 4, 0, 0},
                                           Shape{"rgbnir_bytes_v4", 4, 8, 5}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(LayeredChunk, EmptyInputWritesAndReadsNothing) {
  const LazVlr vlr = layered_vlr(3, 6, 0);
  auto encoder = LayeredChunkEncoder::create(vlr);
  auto decoder = LayeredChunkDecoder::create(vlr);
  std::vector<std::uint8_t> out;
  encoder->compress({}, out);
  EXPECT_TRUE(out.empty());
  auto used = decoder->decompress({}, 0, {});
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, 0u);
}

// Unchanging fields leave their layers out: a chunk of identical records holds only the raw first
// record, the count, the layer sizes and the two layers that are always written (X/Y, Z).
TEST(LayeredChunk, ConstantFieldsLeaveTheirLayersOut) {
  const LazVlr vlr = layered_vlr(3, 8, 2);
  const std::size_t size = record_size(vlr);
  std::vector<std::uint8_t> one = synthetic_records(1, size, 5);
  // Grey: a colour whose channels differ counts as a change in every point (the format's rule).
  std::memcpy(one.data() + 32, one.data() + 30, 2);
  std::memcpy(one.data() + 34, one.data() + 30, 2);
  std::vector<std::uint8_t> records;
  for (int i = 0; i < 100; ++i) records.insert(records.end(), one.begin(), one.end());
  std::vector<std::uint8_t> chunk;
  LayeredChunkEncoder::create(vlr)->compress(records, chunk);
  const std::size_t layers = 9 + 2 + 2;
  std::uint32_t sizes[layers];
  std::memcpy(sizes, chunk.data() + size + 4, sizeof(sizes));
  for (std::size_t i = 2; i < layers; ++i) EXPECT_EQ(sizes[i], 0u) << "layer " << i;
  EXPECT_GT(sizes[0], 0u);
  EXPECT_GT(sizes[1], 0u);
  std::uint32_t count;
  std::memcpy(&count, chunk.data() + size, 4);
  EXPECT_EQ(count, 100u);

  std::vector<std::uint8_t> back(records.size());
  ASSERT_TRUE(LayeredChunkDecoder::create(vlr)->decompress(chunk, 100, back).has_value());
  EXPECT_EQ(back, records);
}

// GPS times are compared as bit patterns: a -0.0 after a +0.0, or a NaN after a NaN with another
// payload, is a change that must be kept.
TEST(LayeredChunk, GpsTimesKeepTheirBitPatterns) {
  const LazVlr vlr = layered_vlr(3, 0, 0);
  const std::uint64_t patterns[] = {0x0000000000000000ull, 0x8000000000000000ull, 0x7FF8000000000000ull,
                                    0x7FF8000000000001ull, 0x7FF8000000000001ull, 0xFFF0000000000000ull,
                                    0x0000000000000000ull, 0x8000000000000000ull};
  std::vector<std::uint8_t> records(std::size(patterns) * 30, 0);
  for (std::size_t i = 0; i < std::size(patterns); ++i) {
    records[i * 30 + 14] = 0x11;
    std::memcpy(records.data() + i * 30 + 22, &patterns[i], 8);
  }
  std::vector<std::uint8_t> chunk;
  LayeredChunkEncoder::create(vlr)->compress(records, chunk);
  std::vector<std::uint8_t> back(records.size());
  ASSERT_TRUE(LayeredChunkDecoder::create(vlr)->decompress(chunk, std::size(patterns), back).has_value());
  EXPECT_EQ(back, records);
}

TEST(LayeredChunk, RefusesItemListsItCannotCode) {
  struct Case {
    std::string what;
    LazVlr vlr;
    std::string message;
  };
  LazVlr wave = layered_vlr(3, 6, 0);
  wave.items.push_back({static_cast<std::uint16_t>(ItemType::Wavepacket14), 29, 3});
  LazVlr point10 = layered_vlr(3, 0, 0);
  point10.items[0] = {static_cast<std::uint16_t>(ItemType::Point10), 20, 2};
  LazVlr bad_rgb = layered_vlr(3, 6, 0);
  bad_rgb.items[1].size = 8;
  LazVlr pointwise = layered_vlr(3, 0, 0);
  pointwise.compressor = 2;
  LazVlr version5 = layered_vlr(5, 0, 0);
  LazVlr bytes_first = layered_vlr(3, 6, 2);
  std::swap(bytes_first.items[1], bytes_first.items[2]);
  const Case cases[] = {
      {"wave packets", wave, "wave packet"},     {"POINT10 first", point10, "POINT14"},
      {"RGB14 of 8 bytes", bad_rgb, "size 8"},   {"compressor 2", pointwise, "compressor 2"},
      {"item version 5", version5, "version 5"}, {"BYTE14 before RGB14", bytes_first, "item type 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = LayeredChunkEncoder::create(c.vlr);
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message.find(c.message), std::string::npos) << e.error().message;
    EXPECT_FALSE(LayeredChunkDecoder::create(c.vlr).has_value());
  }
}

class LayeredDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    vlr_ = layered_vlr(3, 8, 2);
    size_ = record_size(vlr_);
    records_ = synthetic_records(count_, size_, 99);
    LayeredChunkEncoder::create(vlr_)->compress(records_, chunk_);
  }
  Result<std::size_t> decode(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(records_.size());
    return LayeredChunkDecoder::create(vlr_)->decompress(bytes, count_, out);
  }

  LazVlr vlr_;
  std::size_t size_ = 0;
  const std::size_t count_ = 3000;
  std::vector<std::uint8_t> records_;
  std::vector<std::uint8_t> chunk_;
};

// Any cut of the chunk is reported, whether it falls in the header, the sizes or a layer.
TEST_F(LayeredDamage, TruncatedChunksAreErrors) {
  for (std::size_t cut = 0; cut < chunk_.size(); cut += (cut < 200 ? 1 : 61)) {
    auto r = decode(std::span<const std::uint8_t>(chunk_).first(cut));
    ASSERT_FALSE(r.has_value()) << "cut at " << cut;
    EXPECT_NE(r.error().message.find("truncated"), std::string::npos) << r.error().message;
  }
}

// Layer sizes that promise more than the bytes hold, or that leave a layer short, are errors; flipped
// bits inside layers never crash or read outside the chunk (each layer's decoder is bounded).
TEST_F(LayeredDamage, CorruptSizesAndBytesAreContained) {
  std::vector<std::uint8_t> bad = chunk_;
  bad[size_ + 4 + 3] = 0xFF;  // first layer claims 4 GB
  EXPECT_FALSE(decode(bad).has_value());

  bad = chunk_;
  std::uint32_t xy;
  std::memcpy(&xy, bad.data() + size_ + 4, 4);
  xy /= 2;  // X/Y layer cut in half, the rest shifted: the X/Y decoder runs dry
  std::memcpy(bad.data() + size_ + 4, &xy, 4);
  auto r = decode(bad);
  EXPECT_FALSE(r.has_value());

  std::mt19937 rng(7);
  const std::size_t header = size_ + 4 + 4 * 13;
  for (int round = 0; round < 200; ++round) {
    bad = chunk_;
    for (int k = 0; k < 4; ++k)
      bad[header + rng() % (bad.size() - header)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // Give the damaged chunk no slack: reads past its end would leave the vector.
    std::vector<std::uint8_t> exact(bad.begin(), bad.end());
    (void)decode(exact);
  }
}

TEST_F(LayeredDamage, OutputTooSmallIsAnError) {
  std::vector<std::uint8_t> out(records_.size() - 1);
  auto r = LayeredChunkDecoder::create(vlr_)->decompress(chunk_, count_, out);
  ASSERT_FALSE(r.has_value());
}

// Decoders on different threads share nothing.
TEST(LayeredChunk, IndependentDecodersRunInParallel) {
  const LazVlr vlr = layered_vlr(3, 6, 1);
  const std::size_t size = record_size(vlr);
  constexpr int kChunks = 8;
  std::vector<std::vector<std::uint8_t>> records(kChunks);
  std::vector<std::vector<std::uint8_t>> chunks(kChunks);
  auto encoder = LayeredChunkEncoder::create(vlr);
  for (int i = 0; i < kChunks; ++i) {
    records[i] = synthetic_records(4000, size, static_cast<std::uint32_t>(i));
    encoder->compress(records[i], chunks[i]);
  }
  std::vector<std::vector<std::uint8_t>> back(kChunks);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kChunks; ++i) {
      threads.emplace_back([&, i] {
        back[i].resize(records[i].size());
        auto d = LayeredChunkDecoder::create(vlr);
        if (!d->decompress(chunks[i], 4000, back[i])) back[i].clear();
      });
    }
  }
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(back[i], records[i]) << "chunk " << i;
}

// A codec that has coded a busy chunk codes the next, small one exactly as a fresh codec would, and
// decodes it right: nothing learnt in one chunk survives into the next, also in the models the small
// chunk never touches or touches for the first time. Point-wise and layered.
TEST(ChunkCodecs, ReuseLeavesNoTraceInTheNextChunk) {
  for (const std::uint8_t format : {3, 7}) {
    SCOPED_TRACE(format);
    const auto vlr = LazVlr::for_point_format(format, 0, 50000);
    ASSERT_TRUE(vlr);
    const std::size_t size = vlr->record_size();
    const auto busy = synthetic_records(3000, size, 11);
    const auto small = synthetic_records(40, size, 12);

    auto fresh = ChunkCompressor::create(*vlr);
    auto reused = ChunkCompressor::create(*vlr);
    ASSERT_TRUE(fresh && reused);
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    fresh->compress(small, expected);
    reused->compress(busy, first);
    reused->compress(small, second);
    EXPECT_EQ(second, expected);

    auto decoder = ChunkDecompressor::create(*vlr);
    ASSERT_TRUE(decoder);
    std::vector<std::uint8_t> out(busy.size());
    ASSERT_TRUE(decoder->decompress(first, 3000, out));
    EXPECT_EQ(out, busy);
    out.assign(small.size(), 0);
    ASSERT_TRUE(decoder->decompress(expected, 40, out));
    EXPECT_EQ(out, small);
  }
}

}  // namespace
}  // namespace zavo::laz
