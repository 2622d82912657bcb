// Records built to reach the rarely taken branches of the item coders (interleaved GPS time sequences,
// huge jumps, extreme multipliers, NaN and signed zeros, every flag and colour pattern) survive a round trip.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "laz/laz.hpp"

namespace zavo::laz {
namespace {

// Builds count records of 37 bytes each: a 34-byte point (three int32 coordinates, intensity, four
// single bytes, a 16-bit source, a double GPS time and three 16-bit colour channels) followed by
// three extra bytes. A mode from 0 to 9 is drawn per record, and it decides which fields stay
// regular and which take random values. mt19937_64 is deterministic, so one seed always yields the
// same bytes.
std::vector<std::uint8_t> adversarial_records(std::size_t count, std::uint32_t seed) {
  constexpr std::size_t kLen = 34 + 3;
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(count * kLen);
  // Four GPS time sequences, each with its own running value, so a record can resume a sequence it
  // last touched several records back.
  double times[4] = {1000.0, 5.0e8, -3.0, 1.0e-300};
  std::int32_t x = 0, y = 0, z = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* r = out.data() + i * kLen;
    const int mode = static_cast<int>(rng() % 10);
    // Coordinates: small steps, big jumps, and wrap-around at the 32-bit limits.
    const std::int32_t step = mode < 6 ? static_cast<std::int32_t>(rng() % 200) - 100 : static_cast<std::int32_t>(rng());
    // The sum is taken in uint32_t so overflow wraps modulo 2^32 instead of being undefined signed
    // overflow; for example INT32_MAX plus a step of 1 becomes INT32_MIN.
    x = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(step));
    // y moves three times the step, in the opposite direction to x.
    y = static_cast<std::int32_t>(static_cast<std::uint32_t>(y) - static_cast<std::uint32_t>(step) * 3u);
    // Mode 9 pins z to the int32 minimum; otherwise z drifts by rng() % 7 - 3, a step in [-3, 3],
    // again wrapping through unsigned arithmetic.
    z = mode == 9 ? std::numeric_limits<std::int32_t>::min()
                  : static_cast<std::int32_t>(static_cast<std::uint32_t>(z) + static_cast<std::uint32_t>(rng() % 7) - 3u);
    std::memcpy(r, &x, 4);
    std::memcpy(r + 4, &y, 4);
    std::memcpy(r + 8, &z, 4);
    // Modes 0 to 4 hold intensity at a constant 100.
    const std::uint16_t intensity = mode < 5 ? 100 : static_cast<std::uint16_t>(rng());
    std::memcpy(r + 12, &intensity, 2);
    // Modes 0 to 6 write either 0x09 or 0x49 (bit 0x40 added at random), and modes 7 to 9 write
    // any byte.
    r[14] = mode < 7 ? static_cast<std::uint8_t>(0x09 + (rng() % 2) * 0x40) : static_cast<std::uint8_t>(rng());
    r[15] = mode < 8 ? 2 : static_cast<std::uint8_t>(rng());
    // About one record in three gets a random byte here; the rest get 0.
    r[16] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : 0);
    r[17] = mode == 3 ? static_cast<std::uint8_t>(rng()) : 0;
    const std::uint16_t source = mode == 4 ? static_cast<std::uint16_t>(rng()) : 7;
    std::memcpy(r + 18, &source, 2);

    // GPS time: four interleaved sequences with regular, irregular and extreme differences.
    const std::size_t seq = rng() % 5 == 0 ? rng() % 4 : 0;
    // One record in five picks one of the four sequences at random (sequence 0 included); all
    // others continue sequence 0.
    double& t = times[seq];
    // Cases 7 to 11 fall into the default, so about five draws in twelve are the regular 1e-5
    // step.
    switch (rng() % 12) {
      case 0: t += 1e-5; break;
      case 1: t += 1e-5 * static_cast<double>(rng() % 600); break;
      case 2: t -= 1e-5 * static_cast<double>(rng() % 20); break;
      // Reinterprets 64 random bits as a double, so any bit pattern can appear.
      case 3: t = std::bit_cast<double>(rng()); break;  // anything, NaN included
      case 4: t = -t; break;
      case 5: t = (rng() % 2) ? 0.0 : -0.0; break;
      case 6: t += 1e9; break;
      default: t += 1e-5; break;
    }
    std::memcpy(r + 20, &t, 8);

    // Colour: grey, independent channels, or unchanged.
    const std::uint16_t red = static_cast<std::uint16_t>(rng());
    const bool grey = rng() % 3 == 0;
    const std::uint16_t green = grey ? red : static_cast<std::uint16_t>(red + rng() % 512);
    const std::uint16_t blue = grey ? red : static_cast<std::uint16_t>(rng());
    // Three records in four get fresh colours; otherwise the previous record's six colour bytes
    // are copied, making the colour repeat exactly, and the first record keeps the zeros from the
    // vector's initialisation.
    if (rng() % 4 != 0) {
      std::memcpy(r + 28, &red, 2);
      std::memcpy(r + 30, &green, 2);
      std::memcpy(r + 32, &blue, 2);
    } else if (i > 0) {
      std::memcpy(r + 28, r + 28 - kLen, 6);
    }
    // The first extra byte is the low 8 bits of the record index; the other two are random.
    for (int b = 0; b < 3; ++b) r[34 + b] = static_cast<std::uint8_t>(b == 0 ? i : rng());
  }
  return out;
}

// Encodes each seed's records in chunks of 1, 2, 777 and 20000 records, notes where each chunk
// starts and how many records it holds, then decodes every chunk on its own and compares record by
// record.
TEST(PointwiseChunks, AdversarialRecordsRoundTripInChunksOfAnySize) {
  auto vlr = LazVlr::for_point_format(3, 3, 50000);
  ASSERT_TRUE(vlr);
  auto enc = ChunkCompressor::create(*vlr);
  auto dec = ChunkDecompressor::create(*vlr);
  ASSERT_TRUE(enc && dec);
  const std::size_t len = vlr->record_size();
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const auto all = adversarial_records(20000, seed);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{777}, std::size_t{20000}}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " chunk " << chunk);
      // Every chunk starts its models over, so tiny chunks get a shorter run.
      const auto records = std::span(all).first(chunk < 10 ? 500 * len : all.size());
      std::vector<std::uint8_t> bytes;
      std::vector<std::pair<std::size_t, std::size_t>> chunks;
      // The last chunk may be short: 20000 records in chunks of 777 make 25 full chunks plus one
      // of 575.
      for (std::size_t at = 0; at < records.size(); at += chunk * len) {
        const std::size_t n = std::min(chunk * len, records.size() - at);
        // Each entry is the chunk's start offset in the shared byte buffer and its record count;
        // compress appends to bytes.
        chunks.emplace_back(bytes.size(), n / len);
        enc->compress(records.subspan(at, n), bytes);
      }
      std::vector<std::uint8_t> out(records.size());
      std::size_t pos = 0;
      for (std::size_t c = 0; c < chunks.size(); ++c) {
        // A chunk ends where the next one starts, and the last one ends at the end of the buffer.
        const std::size_t end = c + 1 < chunks.size() ? chunks[c + 1].first : bytes.size();
        auto used = dec->decompress(std::span(bytes).subspan(chunks[c].first, end - chunks[c].first),
                                    chunks[c].second, std::span(out).subspan(pos));
        ASSERT_TRUE(used) << used.error().message;
        // The decoder must report that it consumed exactly the chunk's bytes, no fewer.
        ASSERT_EQ(*used, end - chunks[c].first);
        pos += chunks[c].second * len;
      }
      // Comparing per record lets the failure message name the first record that differs.
      for (std::size_t i = 0; i < records.size(); i += len) {
        ASSERT_EQ(0, std::memcmp(records.data() + i, out.data() + i, len)) << "record " << i / len;
      }
    }
  }
}

}  // namespace
}  // namespace zavo::laz
