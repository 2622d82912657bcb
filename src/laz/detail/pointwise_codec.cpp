// Item coders and the point-wise chunk loop live in one translation unit so the per-record calls inline.
#include "laz/detail/pointwise_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "laz/detail/pointwise_items.hpp"

namespace zavo::laz::detail {
namespace {

// Context tables keyed by [number of returns][return number]. Files that count returns from 0 or mix
// the two fields still get distinct contexts.
constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},   {14, 0, 1, 3, 6, 10, 10, 9},     {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},     {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},  {8, 9, 10, 11, 12, 13, 14, 15},
};
// Entry [n][r] is the distance |n - r| between the two fields, for example n = 3, r = 1 gives 2;
// it picks which of the last_height_ predictors the Z value is coded against.
constexpr std::uint8_t kReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2}, {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0},
};

// Rounds k down to an even number while it is below cap, otherwise returns cap, for example (7,
// 20) gives 6 and (25, 20) gives 20; added to the single-return bit, it forms contexts for the Y
// and Z compressors, which stay inside their 22 and 20 contexts.
inline std::uint32_t even_below(std::uint32_t k, std::uint32_t cap) { return k < cap ? (k & ~1u) : cap; }
// Saturates a predicted byte to 0..255, so -3 becomes 0 and 300 becomes 255.
inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(v <= 0 ? 0 : (v >= 255 ? 255 : v)); }
// Adds through unsigned arithmetic so that overflow wraps in two's complement instead of being
// undefined; coordinate deltas rely on this to round-trip at the ends of the int32 range.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// Wrapping multiply, used for the multiplier-times-difference GPS time predictions, which may
// overflow int32.
inline std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// POINT10 field offsets.
constexpr int kX = 0, kY = 4, kZ = 8, kIntensity = 12, kFlags = 14, kClass = 15, kScanAngle = 16, kUserData = 17,
              kSource = 18;

}  // namespace

// ---------------------------------------------------------------------------------------------- POINT10

Point10Coder::Point10Coder(bool decoding)
    : changed_values_(64, decoding),
      scan_angle_{SymbolModel(256, decoding), SymbolModel(256, decoding)},
      flags_(decoding),
      classification_(decoding),
      user_data_(decoding),
      ic_intensity_(16, 4, decoding),
      ic_point_source_(16, 1, decoding),
      ic_dx_(32, 2, decoding),
      ic_dy_(32, 22, decoding),
      ic_z_(32, 20, decoding) {}

// Resets every model and predictor for a new chunk and takes the raw first record as the base that
// the next record is predicted from; the encoder and decoder must call this on the same record.
void Point10Coder::init(const std::uint8_t* first) {
  for (auto& m : x_diff_median_) m.reset();
  for (auto& m : y_diff_median_) m.reset();
  last_intensity_.fill(0);
  last_height_.fill(0);
  changed_values_.reset();
  for (auto& m : scan_angle_) m.reset();
  flags_.new_chunk();
  classification_.new_chunk();
  user_data_.new_chunk();
  ic_intensity_.reset();
  ic_point_source_.reset();
  ic_dx_.reset();
  ic_dy_.reset();
  ic_z_.reset();
  std::memcpy(last_.data(), first, kSize);
  // The intensity is predicted from last_intensity_, never from the previous record.
  last_[kIntensity] = 0;
  // When the next record's change mask is 0, the decoder copies last_ out whole, so these bytes
  // must equal last_intensity_[m], which starts at 0.
  last_[kIntensity + 1] = 0;
}

// Order of coding is the changed mask, the changed attributes, then X, Y and Z; decode reads them
// in the same order. r is the return number (bits 0-2 of the flags byte), n the number of returns
// (bits 3-5), m picks the intensity and X/Y predictors and l the height predictor.
inline void Point10Coder::encode(ArithmeticEncoder& enc, const std::uint8_t* item) {
  std::uint8_t* last = last_.data();
  const std::uint32_t r = item[kFlags] & 7u;
  const std::uint32_t n = (item[kFlags] >> 3) & 7u;
  const std::uint32_t m = kReturnMap[n][r];
  const std::uint32_t l = kReturnLevel[n][r];
  const auto intensity = load<std::uint16_t>(item + kIntensity);
  const auto source = load<std::uint16_t>(item + kSource);
  const auto last_source = load<std::uint16_t>(last + kSource);

  // Six-bit mask of fields that differ: 32 flags, 16 intensity, 8 classification, 4 scan angle, 2
  // user data, 1 point source. Intensity is compared with the last intensity for this m, not with
  // the previous record.
  const std::uint32_t changed = (static_cast<std::uint32_t>(last[kFlags] != item[kFlags]) << 5) |
                                (static_cast<std::uint32_t>(last_intensity_[m] != intensity) << 4) |
                                (static_cast<std::uint32_t>(last[kClass] != item[kClass]) << 3) |
                                (static_cast<std::uint32_t>(last[kScanAngle] != item[kScanAngle]) << 2) |
                                (static_cast<std::uint32_t>(last[kUserData] != item[kUserData]) << 1) |
                                static_cast<std::uint32_t>(last_source != source);
  enc.encode_symbol(changed_values_, changed);
  if (changed) {
    // The model is chosen by the previous flags byte, so recurring transitions between flag values
    // share statistics.
    if (changed & 32) enc.encode_symbol(flags_.at(last[kFlags]), item[kFlags]);
    if (changed & 16) {
      // Contexts are m for m = 0, 1, 2 and 3 for every larger m, matching the four contexts of
      // ic_intensity_.
      ic_intensity_.compress(enc, last_intensity_[m], intensity, m < 3 ? m : 3);
      last_intensity_[m] = intensity;
    }
    if (changed & 8) enc.encode_symbol(classification_.at(last[kClass]), item[kClass]);
    if (changed & 4) {
      // The scan angle byte is coded as its difference modulo 256, with one model for each value
      // of bit 6 of the new flags byte; the decoder reads that bit after decoding the flags, so
      // both see the same byte.
      enc.encode_symbol(scan_angle_[(item[kFlags] >> 6) & 1u],
                        static_cast<std::uint8_t>(item[kScanAngle] - last[kScanAngle]));
    }
    if (changed & 2) enc.encode_symbol(user_data_.at(last[kUserData]), item[kUserData]);
    if (changed & 1) ic_point_source_.compress(enc, last_source, source, 0);
  }

  const std::int32_t dx = wrap_sub(load<std::int32_t>(item + kX), load<std::int32_t>(last + kX));
  // Predicted from the median of the recent X deltas for this m; context 1 when the point is a
  // single return (n == 1).
  ic_dx_.compress(enc, x_diff_median_[m].get(), dx, n == 1);
  x_diff_median_[m].add(dx);

  const std::int32_t dy = wrap_sub(load<std::int32_t>(item + kY), load<std::int32_t>(last + kY));
  // ic_dx_.k() reflects the X delta just coded, so X must be coded before Y; the decoder follows
  // the same order to get the same context.
  ic_dy_.compress(enc, y_diff_median_[m].get(), dy, (n == 1) + even_below(ic_dx_.k(), 20));
  y_diff_median_[m].add(dy);

  const std::int32_t z = load<std::int32_t>(item + kZ);
  // Z is predicted from the last height at level l, not from a delta median; the context uses the
  // average magnitude of the X and Y corrections.
  ic_z_.compress(enc, last_height_[l], z, (n == 1) + even_below((ic_dx_.k() + ic_dy_.k()) / 2, 18));
  last_height_[l] = z;

  // Keeps the full record as the reference for the next call; last_intensity_ still governs
  // intensity.
  std::memcpy(last, item, kSize);
}

// Decodes into last_ in place and copies the result out at the end, so the fields that are not in
// the change mask keep their previous values without extra work.
inline void Point10Coder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  std::uint8_t* last = last_.data();
  const std::uint32_t changed = dec.decode_symbol(changed_values_);
  std::uint32_t r, n, m, l;
  // The flags must be decoded before r, n, m and l are derived, because they select the contexts
  // of everything after them.
  if (changed) {
    if (changed & 32) last[kFlags] = static_cast<std::uint8_t>(dec.decode_symbol(flags_.at(last[kFlags])));
    r = last[kFlags] & 7u;
    n = (last[kFlags] >> 3) & 7u;
    m = kReturnMap[n][r];
    l = kReturnLevel[n][r];
    if (changed & 16) {
      const auto v = static_cast<std::uint16_t>(ic_intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
      last_intensity_[m] = v;
    }
    // Written on every changed record, because a new flags byte can change m and with it the
    // intensity slot to copy; with a mask of 0 the flags, and so m, are unchanged and last_
    // already holds that slot's value.
    store<std::uint16_t>(last + kIntensity, last_intensity_[m]);
    if (changed & 8) last[kClass] = static_cast<std::uint8_t>(dec.decode_symbol(classification_.at(last[kClass])));
    if (changed & 4) {
      const std::uint32_t v = dec.decode_symbol(scan_angle_[(last[kFlags] >> 6) & 1u]);
      // Adding modulo 256 undoes the encoder's wrapped subtraction, for example 250 + 10 gives 4.
      last[kScanAngle] = static_cast<std::uint8_t>(v + last[kScanAngle]);
    }
    if (changed & 2) last[kUserData] = static_cast<std::uint8_t>(dec.decode_symbol(user_data_.at(last[kUserData])));
    if (changed & 1) {
      const auto v = ic_point_source_.decompress(dec, load<std::uint16_t>(last + kSource), 0);
      store<std::uint16_t>(last + kSource, static_cast<std::uint16_t>(v));
    }
  } else {
    r = last[kFlags] & 7u;
    n = (last[kFlags] >> 3) & 7u;
    m = kReturnMap[n][r];
    l = kReturnLevel[n][r];
  }

  const std::int32_t dx = ic_dx_.decompress(dec, x_diff_median_[m].get(), n == 1);
  // The wrapping add mirrors the encoder's wrap_sub, so any int32 X is restored exactly.
  store<std::int32_t>(last + kX, wrap_add(load<std::int32_t>(last + kX), dx));
  x_diff_median_[m].add(dx);

  const std::int32_t dy = ic_dy_.decompress(dec, y_diff_median_[m].get(), (n == 1) + even_below(ic_dx_.k(), 20));
  store<std::int32_t>(last + kY, wrap_add(load<std::int32_t>(last + kY), dy));
  y_diff_median_[m].add(dy);

  const std::int32_t z =
      ic_z_.decompress(dec, last_height_[l], (n == 1) + even_below((ic_dx_.k() + ic_dy_.k()) / 2, 18));
  store<std::int32_t>(last + kZ, z);
  last_height_[l] = z;

  std::memcpy(item, last, kSize);
}

// -------------------------------------------------------------------------------------------- GPSTIME11

namespace {
// The multi_ alphabet: 0 to 500 are multipliers of the previous difference (500 also standing for
// anything larger), 501 to 509 are the multipliers -1 to -9, 510 stands for -10 and below, then
// the special symbols follow.
constexpr std::int32_t kMulti = 500;             // largest multiplier of the previous difference coded as is
constexpr std::int32_t kMultiMinus = -10;        // most negative one
constexpr std::uint32_t kMultiUnchanged = 511;   // symbol: same time as before
constexpr std::uint32_t kMultiCodeFull = 512;    // symbol: new sequence, full value follows; +1..+3: switch
constexpr std::uint32_t kMultiSymbols = 516;

// Rounds like the format's encoder: a float quotient, half away from zero; out of range gives INT32_MIN
// as the reference platform's conversion does.
inline std::int32_t quantize(float f) {
  // Rounds half away from zero, so 2.5 gives 3 and -2.5 gives -3; NaN fails both comparisons and
  // so also yields INT32_MIN, which takes the most-negative multiplier path.
  const float r = f >= 0 ? f + 0.5f : f - 0.5f;
  if (!(r > -2147483648.0f && r < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(r);
}
// True when the value survives truncation to 32 bits, for example -2^31 fits and 2^31 does not.
inline bool fits_i32(std::int64_t v) { return v == static_cast<std::int64_t>(static_cast<std::int32_t>(v)); }
}  // namespace

GpsTime11Coder::GpsTime11Coder(bool decoding)
    : multi_(kMultiSymbols, decoding), zero_diff_(6, decoding), ic_time_(32, 9, decoding) {}

// Sequence 0 starts at the first record's time and the other three at 0; all differences start at
// 0, so the next time is coded through zero_diff_.
void GpsTime11Coder::init(const std::uint8_t* first) {
  last_ = 0;
  next_ = 0;
  last_diff_.fill(0);
  extreme_count_.fill(0);
  multi_.reset();
  zero_diff_.reset();
  ic_time_.reset();
  last_time_ = {load<std::int64_t>(first), 0, 0, 0};
}

void GpsTime11Coder::encode_value(ArithmeticEncoder& enc, std::int64_t value) {
  // Recursion depth is at most one: a switch lands on a sequence the value fits.
  for (;;) {
    const std::int64_t previous = last_time_[last_];
    // Without a known difference, zero_diff_ symbols mean 0 same time, 1 a difference follows, 2 a
    // new sequence, and 3 to 5 a switch to sequence last_ + 1 to last_ + 3.
    if (last_diff_[last_] == 0) {
      if (value == previous) {
        enc.encode_symbol(zero_diff_, 0);
        return;
      }
      // The difference is taken in unsigned arithmetic, so values far apart wrap instead of
      // overflowing; fits_i32 then decides whether it is usable.
      const std::int64_t diff64 = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(previous));
      if (fits_i32(diff64)) {
        const auto diff = static_cast<std::int32_t>(diff64);
        enc.encode_symbol(zero_diff_, 1);
        ic_time_.compress(enc, 0, diff, 0);
        last_diff_[last_] = diff;
        extreme_count_[last_] = 0;
        last_time_[last_] = value;
        return;
      }
      bool switched = false;
      // Tries the other sequences in rotation order and switches to the first one within 32-bit
      // reach; the next pass of the loop then codes against that sequence, where the value fits,
      // so it never switches twice.
      for (std::uint32_t i = 1; i < 4; ++i) {
        const std::int64_t other = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) -
                                                             static_cast<std::uint64_t>(last_time_[(last_ + i) & 3]));
        if (fits_i32(other)) {
          enc.encode_symbol(zero_diff_, i + 2);
          last_ = (last_ + i) & 3;
          switched = true;
          break;
        }
      }
      if (switched) continue;
      enc.encode_symbol(zero_diff_, 2);
    } else {
      if (value == previous) {
        enc.encode_symbol(multi_, kMultiUnchanged);
        return;
      }
      const std::int64_t diff64 = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(previous));
      if (fits_i32(diff64)) {
        const auto diff = static_cast<std::int32_t>(diff64);
        const std::int32_t last_diff = last_diff_[last_];
        // The ratio of the new difference to the previous one, rounded; last_diff is nonzero in
        // this branch. Example: last_diff 1000 and diff 2980 give 2.98, so multi 3, prediction
        // 3000, context 2.
        const std::int32_t multi = quantize(static_cast<float>(diff) / static_cast<float>(last_diff));
        bool extreme = false;
        // An exact repeat of the difference clears the extreme count but leaves the reference
        // difference as it was.
        if (multi == 1) {
          enc.encode_symbol(multi_, 1);
          ic_time_.compress(enc, last_diff, diff, 1);
          extreme_count_[last_] = 0;
        } else if (multi > 0) {
          if (multi < kMulti) {
            enc.encode_symbol(multi_, static_cast<std::uint32_t>(multi));
            // Context 2 for multipliers 2 to 9 and 3 for 10 to 499.
            ic_time_.compress(enc, wrap_mul(multi, last_diff), diff, multi < 10 ? 2 : 3);
          } else {
            // Multipliers of 500 and above are clamped to 500 and count as extreme.
            enc.encode_symbol(multi_, kMulti);
            ic_time_.compress(enc, wrap_mul(kMulti, last_diff), diff, 4);
            extreme = true;
          }
        } else if (multi < 0) {
          if (multi > kMultiMinus) {
            // Negative multipliers -1 to -9 become symbols 501 to 509 with context 5; -10 and
            // below share symbol 510, context 6, and count as extreme.
            enc.encode_symbol(multi_, static_cast<std::uint32_t>(kMulti - multi));
            ic_time_.compress(enc, wrap_mul(multi, last_diff), diff, 5);
          } else {
            enc.encode_symbol(multi_, static_cast<std::uint32_t>(kMulti - kMultiMinus));
            ic_time_.compress(enc, wrap_mul(kMultiMinus, last_diff), diff, 6);
            extreme = true;
          }
        } else {
          // A multiplier of 0 means the difference is under half of the previous one; it is coded
          // against 0 with context 7 and counts as extreme.
          enc.encode_symbol(multi_, 0);
          ic_time_.compress(enc, 0, diff, 7);
          extreme = true;
        }
        // The fourth extreme code since the count was last cleared makes this difference the new
        // reference, so a lasting change of step is adopted after a few points instead of staying
        // badly predicted.
        if (extreme && ++extreme_count_[last_] > 3) {
          last_diff_[last_] = diff;
          extreme_count_[last_] = 0;
        }
        last_time_[last_] = value;
        return;
      }
      bool switched = false;
      for (std::uint32_t i = 1; i < 4; ++i) {
        const std::int64_t other = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) -
                                                             static_cast<std::uint64_t>(last_time_[(last_ + i) & 3]));
        if (fits_i32(other)) {
          enc.encode_symbol(multi_, kMultiCodeFull + i);
          last_ = (last_ + i) & 3;
          switched = true;
          break;
        }
      }
      if (switched) continue;
      enc.encode_symbol(multi_, kMultiCodeFull);
    }
    // A new sequence: the high half predicted from the current sequence, the low half raw.
    const auto bits = static_cast<std::uint64_t>(value);
    ic_time_.compress(enc, static_cast<std::int32_t>(static_cast<std::uint64_t>(previous) >> 32),
                      static_cast<std::int32_t>(bits >> 32), 8);
    enc.write_int(static_cast<std::uint32_t>(bits));
    // next_ walks 0, 1, 2, 3 and back, so each new sequence overwrites the slot after the last new
    // one and becomes current with no known difference.
    next_ = (next_ + 1) & 3;
    last_ = next_;
    last_diff_[last_] = 0;
    extreme_count_[last_] = 0;
    last_time_[last_] = value;
    return;
  }
}

inline void GpsTime11Coder::encode(ArithmeticEncoder& enc, const std::uint8_t* item) {
  encode_value(enc, load<std::int64_t>(item));
}

// Mirrors encode_value symbol by symbol and leaves the result in last_time_[last_], which decode
// then stores.
void GpsTime11Coder::decode_value(ArithmeticDecoder& dec) {
  // A corrupt stream could ask to switch sequences forever; a valid one switches at most once.
  for (int guard = 0; guard < 4; ++guard) {
    if (last_diff_[last_] == 0) {
      const std::uint32_t sym = dec.decode_symbol(zero_diff_);
      // Same time as before; decode stores last_time_[last_] as it is.
      if (sym == 0) return;
      if (sym == 1) {
        const std::int32_t diff = ic_time_.decompress(dec, 0, 0);
        last_diff_[last_] = diff;
        last_time_[last_] = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_time_[last_]) +
                                                      static_cast<std::uint64_t>(static_cast<std::int64_t>(diff)));
        extreme_count_[last_] = 0;
        return;
      }
      // Symbols 3 to 5 switch by sym - 2 sequences and reread; symbol 2 falls through to the
      // new-sequence path.
      if (sym > 2) {
        last_ = (last_ + sym - 2) & 3;
        continue;
      }
    } else {
      const std::uint32_t sym = dec.decode_symbol(multi_);
      if (sym == kMultiUnchanged) return;
      // Symbols below 511 are multiplier codes; 511 itself returned above.
      if (sym < kMultiUnchanged) {
        const std::int32_t last_diff = last_diff_[last_];
        std::int32_t diff;
        bool extreme = false;
        if (sym == 1) {
          diff = ic_time_.decompress(dec, last_diff, 1);
          extreme_count_[last_] = 0;
        } else if (sym == 0) {
          diff = ic_time_.decompress(dec, 0, 7);
          extreme = true;
        } else if (sym < static_cast<std::uint32_t>(kMulti)) {
          diff = ic_time_.decompress(dec, wrap_mul(static_cast<std::int32_t>(sym), last_diff), sym < 10 ? 2 : 3);
        } else if (sym == static_cast<std::uint32_t>(kMulti)) {
          diff = ic_time_.decompress(dec, wrap_mul(kMulti, last_diff), 4);
          extreme = true;
        } else {
          // Symbols 501 to 510 map back to multipliers -1 to -10.
          const std::int32_t multi = kMulti - static_cast<std::int32_t>(sym);
          if (multi > kMultiMinus) {
            diff = ic_time_.decompress(dec, wrap_mul(multi, last_diff), 5);
          } else {
            diff = ic_time_.decompress(dec, wrap_mul(kMultiMinus, last_diff), 6);
            extreme = true;
          }
        }
        if (extreme && ++extreme_count_[last_] > 3) {
          last_diff_[last_] = diff;
          extreme_count_[last_] = 0;
        }
        last_time_[last_] = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_time_[last_]) +
                                                      static_cast<std::uint64_t>(static_cast<std::int64_t>(diff)));
        return;
      }
      // Symbols 513 to 515 switch by sym - 512 sequences; 512 falls through to a new sequence.
      if (sym > kMultiCodeFull) {
        last_ = (last_ + sym - kMultiCodeFull) & 3;
        continue;
      }
    }
    // A new sequence.
    const auto high = static_cast<std::uint32_t>(
        ic_time_.decompress(dec, static_cast<std::int32_t>(static_cast<std::uint64_t>(last_time_[last_]) >> 32), 8));
    // The high half is predicted from the current sequence before last_ moves, exactly as the
    // encoder predicted it; the low 32 bits come raw.
    const std::uint64_t bits = (static_cast<std::uint64_t>(high) << 32) | dec.read_int();
    next_ = (next_ + 1) & 3;
    last_ = next_;
    last_time_[last_] = static_cast<std::int64_t>(bits);
    last_diff_[last_] = 0;
    extreme_count_[last_] = 0;
    return;
  }
}

inline void GpsTime11Coder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  decode_value(dec);
  store<std::int64_t>(item, last_time_[last_]);
}

// ------------------------------------------------------------------------------------------------ RGB12

Rgb12Coder::Rgb12Coder(bool decoding)
    : byte_used_(128, decoding),
      diff_{SymbolModel(256, decoding), SymbolModel(256, decoding), SymbolModel(256, decoding),
            SymbolModel(256, decoding), SymbolModel(256, decoding), SymbolModel(256, decoding)} {}

// Keeps the first record's red, green and blue as the 16-bit reference values.
void Rgb12Coder::init(const std::uint8_t* first) {
  byte_used_.reset();
  for (auto& m : diff_) m.reset();
  for (int i = 0; i < 3; ++i) last_[i] = load<std::uint16_t>(first + 2 * i);
}

inline void Rgb12Coder::encode(ArithmeticEncoder& enc, const std::uint8_t* item) {
  const std::uint16_t c[3] = {load<std::uint16_t>(item), load<std::uint16_t>(item + 2), load<std::uint16_t>(item + 4)};
  const auto lo = [](std::uint16_t v) { return static_cast<std::int32_t>(v & 0xFFu); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::int32_t>(v >> 8); };
  // Bits 2i and 2i+1 say whether the low and high byte of channel i (0 red, 1 green, 2 blue)
  // differ from the previous record.
  std::uint32_t sym = 0;
  for (int i = 0; i < 3; ++i) {
    sym |= static_cast<std::uint32_t>(lo(last_[i]) != lo(c[i])) << (2 * i);
    sym |= static_cast<std::uint32_t>(hi(last_[i]) != hi(c[i])) << (2 * i + 1);
  }
  // Bit 6: green and blue differ from red (otherwise they are copies of it).
  sym |= static_cast<std::uint32_t>(lo(c[0]) != lo(c[1]) || lo(c[0]) != lo(c[2]) || hi(c[0]) != hi(c[1]) ||
                                    hi(c[0]) != hi(c[2]))
         << 6;
  enc.encode_symbol(byte_used_, sym);
  std::int32_t diff_l = 0;
  std::int32_t diff_h = 0;
  if (sym & 1u) {
    diff_l = lo(c[0]) - lo(last_[0]);
    // Red bytes are coded as plain differences modulo 256; diff_l and diff_h stay 0 for an
    // unchanged byte and then feed the green and blue predictions.
    enc.encode_symbol(diff_[0], static_cast<std::uint8_t>(diff_l));
  }
  if (sym & 2u) {
    diff_h = hi(c[0]) - hi(last_[0]);
    enc.encode_symbol(diff_[1], static_cast<std::uint8_t>(diff_h));
  }
  // Symbols go out in the order green low, blue low, green high, blue high; the decoder reads them
  // in the same order, so the two must change together.
  if (sym & 64u) {
    if (sym & 4u) {
      // Green is predicted as its previous value moved by red's change, clamped. Example: red low
      // 100 to 110 and green low previously 250 give a prediction of 255; an actual 252 is coded
      // as 253 (-3 modulo 256).
      enc.encode_symbol(diff_[2], static_cast<std::uint8_t>(lo(c[1]) - clamp_byte(diff_l + lo(last_[1]))));
    }
    if (sym & 16u) {
      // Blue's predicted change is the average of red's and green's changes, with integer division
      // truncating toward zero.
      diff_l = (diff_l + lo(c[1]) - lo(last_[1])) / 2;
      enc.encode_symbol(diff_[4], static_cast<std::uint8_t>(lo(c[2]) - clamp_byte(diff_l + lo(last_[2]))));
    }
    if (sym & 8u) {
      enc.encode_symbol(diff_[3], static_cast<std::uint8_t>(hi(c[1]) - clamp_byte(diff_h + hi(last_[1]))));
    }
    if (sym & 32u) {
      diff_h = (diff_h + hi(c[1]) - hi(last_[1])) / 2;
      enc.encode_symbol(diff_[5], static_cast<std::uint8_t>(hi(c[2]) - clamp_byte(diff_h + hi(last_[2]))));
    }
  }
  // Stored even when bit 6 is clear; the decoder then reconstructs green and blue as copies of
  // red, which equal these values.
  last_ = {c[0], c[1], c[2]};
}

inline void Rgb12Coder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  const auto lo = [](std::uint32_t v) { return static_cast<std::int32_t>(v & 0xFFu); };
  const auto hi = [](std::uint32_t v) { return static_cast<std::int32_t>(v >> 8); };
  const std::uint32_t sym = dec.decode_symbol(byte_used_);
  std::uint32_t c[3];
  // Each red byte is the decoded difference added to the previous byte, or the previous byte when
  // its bit is clear.
  c[0] = (sym & 1u) ? ((dec.decode_symbol(diff_[0]) + lo(last_[0])) & 0xFFu) : static_cast<std::uint32_t>(lo(last_[0]));
  c[0] |= ((sym & 2u) ? ((dec.decode_symbol(diff_[1]) + hi(last_[0])) & 0xFFu) : static_cast<std::uint32_t>(hi(last_[0])))
          << 8;
  if (sym & 64u) {
    // Recomputed from the decoded red, this equals the encoder's diff_l in both cases, since an
    // unchanged byte gives 0 either way.
    std::int32_t diff = lo(c[0]) - lo(last_[0]);
    if (sym & 4u) {
      c[1] = (dec.decode_symbol(diff_[2]) + clamp_byte(diff + lo(last_[1]))) & 0xFFu;
    } else {
      c[1] = static_cast<std::uint32_t>(lo(last_[1]));
    }
    if (sym & 16u) {
      const std::uint32_t corr = dec.decode_symbol(diff_[4]);
      diff = (diff + lo(c[1]) - lo(last_[1])) / 2;
      c[2] = (corr + clamp_byte(diff + lo(last_[2]))) & 0xFFu;
    } else {
      c[2] = static_cast<std::uint32_t>(lo(last_[2]));
    }
    diff = hi(c[0]) - hi(last_[0]);
    if (sym & 8u) {
      c[1] |= ((dec.decode_symbol(diff_[3]) + clamp_byte(diff + hi(last_[1]))) & 0xFFu) << 8;
    } else {
      c[1] |= static_cast<std::uint32_t>(hi(last_[1])) << 8;
    }
    if (sym & 32u) {
      const std::uint32_t corr = dec.decode_symbol(diff_[5]);
      diff = (diff + hi(c[1]) - hi(last_[1])) / 2;
      c[2] |= ((corr + clamp_byte(diff + hi(last_[2]))) & 0xFFu) << 8;
    } else {
      c[2] |= static_cast<std::uint32_t>(hi(last_[2])) << 8;
    }
  } else {
    // With bit 6 clear the encoder found green and blue equal to red and sent nothing for them.
    c[1] = c[0];
    c[2] = c[0];
  }
  for (int i = 0; i < 3; ++i) {
    last_[i] = static_cast<std::uint16_t>(c[i]);
    store<std::uint16_t>(item + 2 * i, last_[i]);
  }
}

// ------------------------------------------------------------------------------------------------- BYTE

ByteCoder::ByteCoder(std::uint16_t size, bool decoding)
    : last_(size, 0), start_(256, decoding), early_limit_(SymbolModel::first_update_after(256)) {}
// first_update_after(256) plus one must equal kModelFreeByteChunk; the build fails if the two
// drift apart.
static_assert(SymbolModel::first_update_after(256) + 1 == kModelFreeByteChunk);

// early_ counts the records coded with the shared start model in this chunk; clearing
// models_current_ forces the per-byte models to be rebuilt once that phase ends.
void ByteCoder::init(const std::uint8_t* first) {
  early_ = 0;
  models_current_ = false;
  std::memcpy(last_.data(), first, last_.size());
}

// Each per-byte model is reset and then fed the early symbols recorded for its byte position, laid
// out as record r, byte i at r * size + i, so encoder and decoder arrive at identical counts.
// models_ is filled with copies of start_ only on first use.
void ByteCoder::build_models() {
  const std::size_t size = last_.size();
  if (models_.empty()) models_.assign(size, start_);
  for (std::size_t i = 0; i < size; ++i) {
    SymbolModel& m = models_[i];
    m.reset();
    for (std::uint32_t r = 0; r < early_; ++r) m.tally(early_symbols_[r * size + i]);
  }
  models_current_ = true;
}

inline void ByteCoder::encode(ArithmeticEncoder& enc, const std::uint8_t* item) {
  const std::size_t size = last_.size();
  // For the first early_limit_ records every byte position uses the single start_ model, and the
  // symbols are kept for build_models.
  if (early_ < early_limit_) {
    early_symbols_.resize((early_ + 1) * size);
    std::uint8_t* symbols = early_symbols_.data() + early_ * size;
    for (std::size_t i = 0; i < size; ++i) {
      symbols[i] = static_cast<std::uint8_t>(item[i] - last_[i]);
      enc.encode_with(start_, symbols[i]);
    }
    std::memcpy(last_.data(), item, size);
    ++early_;
    return;
  }
  // Runs once per chunk, at the first record after the early phase.
  if (!models_current_) build_models();
  for (std::size_t i = 0; i < size; ++i) {
    enc.encode_symbol(models_[i], static_cast<std::uint8_t>(item[i] - last_[i]));
    last_[i] = item[i];
  }
}

inline void ByteCoder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  const std::size_t size = last_.size();
  if (early_ < early_limit_) {
    early_symbols_.resize((early_ + 1) * size);
    std::uint8_t* symbols = early_symbols_.data() + early_ * size;
    for (std::size_t i = 0; i < size; ++i) {
      // The decoder records the same symbols as the encoder so that build_models yields identical
      // models on both sides.
      symbols[i] = static_cast<std::uint8_t>(dec.decode_with(start_));
      last_[i] = static_cast<std::uint8_t>(last_[i] + symbols[i]);
    }
    std::memcpy(item, last_.data(), size);
    ++early_;
    return;
  }
  if (!models_current_) build_models();
  for (std::size_t i = 0; i < size; ++i) {
    last_[i] = static_cast<std::uint8_t>(last_[i] + dec.decode_symbol(models_[i]));
    item[i] = last_[i];
  }
}

// ------------------------------------------------------------------------------------- version 1 items

namespace {
// Middle of three values. Example {5, 1, 3}: 5 < 1 fails, 5 < 3 fails, 1 < 3 holds, so 3 is
// returned.
inline std::int32_t median3(const std::array<std::int32_t, 3>& v) {
  if (v[0] < v[1]) {
    if (v[1] < v[2]) return v[1];
    return v[0] < v[2] ? v[2] : v[0];
  }
  if (v[0] < v[2]) return v[0];
  return v[1] < v[2] ? v[2] : v[1];
}
}  // namespace

Point10V1Decoder::Point10V1Decoder()
    : changed_values_(64, true),
      flags_(true),
      classification_(true),
      user_data_(true),
      ic_dx_(32, 1, true),
      ic_dy_(32, 20, true),
      ic_z_(32, 20, true),
      ic_intensity_(16, 1, true),
      ic_scan_angle_(8, 2, true),
      ic_point_source_(16, 1, true) {}

// Resets the version 1 predictors, including the three-entry delta rings, and takes the first
// 20-byte record as the reference.
void Point10V1Decoder::init(const std::uint8_t* first) {
  last_x_diff_.fill(0);
  last_y_diff_.fill(0);
  last_incr_ = 0;
  ic_dx_.reset();
  ic_dy_.reset();
  ic_z_.reset();
  ic_intensity_.reset();
  ic_scan_angle_.reset();
  ic_point_source_.reset();
  changed_values_.reset();
  flags_.new_chunk();
  classification_.new_chunk();
  user_data_.new_chunk();
  std::memcpy(last_.data(), first, 20);
}

// Version 1 codes the coordinates first and the change mask after them, the reverse of version 2;
// X and Y are predicted from the median of the last three deltas.
inline void Point10V1Decoder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  const std::uint8_t* last = last_.data();
  std::memcpy(item, last, 20);
  const std::int32_t dx = ic_dx_.decompress(dec, median3(last_x_diff_), 0);
  store<std::int32_t>(item + kX, wrap_add(load<std::int32_t>(item + kX), dx));
  std::uint32_t k = ic_dx_.k();
  // Contexts are capped at 19, within ic_dy_'s 20; after this line k becomes the average of the X
  // and Y magnitudes, which also chooses the Z and scan angle contexts.
  const std::int32_t dy = ic_dy_.decompress(dec, median3(last_y_diff_), k < 19 ? k : 19);
  store<std::int32_t>(item + kY, wrap_add(load<std::int32_t>(item + kY), dy));
  k = (k + ic_dy_.k()) / 2;
  store<std::int32_t>(item + kZ, ic_z_.decompress(dec, load<std::int32_t>(last + kZ), k < 19 ? k : 19));

  // In version 1, bit 32 is intensity and 16 is flags, the opposite of version 2.
  const std::uint32_t changed = dec.decode_symbol(changed_values_);
  if (changed) {
    if (changed & 32) {
      store<std::uint16_t>(item + kIntensity, static_cast<std::uint16_t>(ic_intensity_.decompress(
                                                  dec, load<std::uint16_t>(last + kIntensity), 0)));
    }
    if (changed & 16) item[kFlags] = static_cast<std::uint8_t>(dec.decode_symbol(flags_.at(last[kFlags])));
    if (changed & 8) item[kClass] = static_cast<std::uint8_t>(dec.decode_symbol(classification_.at(last[kClass])));
    // Context 1 when the averaged k is below 3, otherwise 0, matching ic_scan_angle_'s two
    // contexts.
    if (changed & 4) item[kScanAngle] = static_cast<std::uint8_t>(ic_scan_angle_.decompress(dec, last[kScanAngle], k < 3));
    if (changed & 2) item[kUserData] = static_cast<std::uint8_t>(dec.decode_symbol(user_data_.at(last[kUserData])));
    if (changed & 1) {
      store<std::uint16_t>(item + kSource, static_cast<std::uint16_t>(ic_point_source_.decompress(
                                               dec, load<std::uint16_t>(last + kSource), 0)));
    }
  }
  // The last three deltas sit in a ring; last_incr_ cycles 0, 1, 2.
  last_x_diff_[last_incr_] = dx;
  last_y_diff_[last_incr_] = dy;
  last_incr_ = last_incr_ == 2 ? 0 : last_incr_ + 1;
  std::memcpy(last_.data(), item, 20);
}

namespace {
// Multiplier symbols run 0 to 508, 509 is the largest multiplier and counts as extreme, 510 means
// a raw 64-bit time follows, and 511 means the time is unchanged.
constexpr std::uint32_t kV1MultiMax = 512;
}

GpsTime11V1Decoder::GpsTime11V1Decoder() : multi_(kV1MultiMax, true), zero_diff_(3, true), ic_time_(32, 6, true) {}

void GpsTime11V1Decoder::init(const std::uint8_t* first) {
  last_diff_ = 0;
  extreme_count_ = 0;
  multi_.reset();
  zero_diff_.reset();
  ic_time_.reset();
  last_time_ = load<std::int64_t>(first);
}

inline void GpsTime11V1Decoder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  const auto advance = [&](std::int32_t diff) {
    last_time_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_time_) +
                                           static_cast<std::uint64_t>(static_cast<std::int64_t>(diff)));
  };
  if (last_diff_ == 0) {
    const std::uint32_t sym = dec.decode_symbol(zero_diff_);
    // zero_diff_ symbols: 0 unchanged, 1 a difference follows, 2 a raw 64-bit time.
    if (sym == 1) {
      last_diff_ = ic_time_.decompress(dec, 0, 0);
      advance(last_diff_);
    } else if (sym == 2) {
      last_time_ = static_cast<std::int64_t>(dec.read_int64());
    }
  } else {
    const std::uint32_t multi = dec.decode_symbol(multi_);
    if (multi < kV1MultiMax - 2) {
      std::int32_t diff;
      if (multi == 1) {
        diff = ic_time_.decompress(dec, last_diff_, 1);
        // Unlike version 2, a repeated difference here replaces the reference difference.
        last_diff_ = diff;
        extreme_count_ = 0;
      } else if (multi == 0) {
        // Multiplier 0 predicts a quarter of the previous difference, context 2, and counts toward
        // the extreme limit.
        diff = ic_time_.decompress(dec, last_diff_ / 4, 2);
        if (++extreme_count_ > 3) {
          last_diff_ = diff;
          extreme_count_ = 0;
        }
      } else {
        // Contexts 3 below 10, 4 below 50, 5 above; only multiplier 509 counts as extreme here.
        const std::uint32_t context = multi < 10 ? 3 : (multi < 50 ? 4 : 5);
        diff = ic_time_.decompress(dec, wrap_mul(static_cast<std::int32_t>(multi), last_diff_), context);
        if (multi == kV1MultiMax - 3 && ++extreme_count_ > 3) {
          last_diff_ = diff;
          extreme_count_ = 0;
        }
      }
      advance(diff);
    } else if (multi < kV1MultiMax - 1) {
      last_time_ = static_cast<std::int64_t>(dec.read_int64());
    }
  }
  store<std::int64_t>(item, last_time_);
}

Rgb12V1Decoder::Rgb12V1Decoder() : byte_used_(64, true), ic_rgb_(8, 6, true) {}

void Rgb12V1Decoder::init(const std::uint8_t* first) {
  byte_used_.reset();
  ic_rgb_.reset();
  std::memcpy(last_.data(), first, 6);
}

inline void Rgb12V1Decoder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  // Each of the six bytes (low then high of red, green, blue) is either kept or coded against itself.
  const std::uint32_t sym = dec.decode_symbol(byte_used_);
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Byte i uses context i of ic_rgb_'s six contexts.
    item[i] = (sym & (1u << i)) ? static_cast<std::uint8_t>(ic_rgb_.decompress(dec, last_[i], i)) : last_[i];
  }
  std::memcpy(last_.data(), item, 6);
}

ByteV1Decoder::ByteV1Decoder(std::uint16_t size) : last_(size, 0), ic_byte_(8, size, true) {}

void ByteV1Decoder::init(const std::uint8_t* first) {
  ic_byte_.reset();
  std::memcpy(last_.data(), first, last_.size());
}

inline void ByteV1Decoder::decode(ArithmeticDecoder& dec, std::uint8_t* item) {
  for (std::size_t i = 0; i < last_.size(); ++i) {
    // Each byte position is its own context, so ic_byte_ was created with size contexts.
    item[i] = static_cast<std::uint8_t>(ic_byte_.decompress(dec, last_[i], static_cast<std::uint32_t>(i)));
    last_[i] = item[i];
  }
}

// ----------------------------------------------------------------------------------------------- chunks

PointwiseCodec::~PointwiseCodec() = default;

// Builds one coder per listed item, in list order, and records each item's byte offset; the record
// size is the sum of the item sizes. Version 1 items are accepted only for decoding.
Result<std::unique_ptr<PointwiseCodec>> PointwiseCodec::create(const LazVlr& vlr, bool decoding) {
  std::unique_ptr<PointwiseCodec> codec(new PointwiseCodec());
  PointwiseCodec& c = *codec;
  std::uint32_t offset = 0;
  for (const auto& item : vlr.items) {
    const auto type = static_cast<ItemType>(item.type);
    const bool known_type = type == ItemType::Point10 || type == ItemType::GpsTime11 || type == ItemType::Rgb12 ||
                            type == ItemType::Byte;
    if (!known_type) {
      return std::unexpected(
          LazError{fmt::format("LAZ item type {} is not supported in point-wise chunks", item.type)});
    }
    if (item.version != 2 && !(item.version == 1 && decoding)) {
      return std::unexpected(LazError{fmt::format("LAZ item type {} at version {} is not supported{}", item.type,
                                                  item.version, decoding ? "" : " for writing")});
    }
    const bool v1 = item.version == 1;
    // POINT10, GPSTIME11 and RGB12 have fixed sizes; 0 here means any size is accepted, which only
    // BYTE can get, so the next check can only reject a BYTE item.
    const std::uint16_t want = type == ItemType::Point10 ? 20 : type == ItemType::GpsTime11 ? 8 : type == ItemType::Rgb12 ? 6 : 0;
    if (want != 0 && item.size != want) {
      return std::unexpected(
          LazError{fmt::format("LAZ item type {} has size {}, expected {}", item.type, item.size, want)});
    }
    if (item.size == 0) return std::unexpected(LazError{"LAZ BYTE item of size 0"});
    // The codec holds one coder pointer per type, so a type may appear once whichever version it
    // has.
    const bool duplicate = (type == ItemType::Point10 && (c.point10_ || c.point10_v1_)) ||
                           (type == ItemType::GpsTime11 && (c.gps_time_ || c.gps_time_v1_)) ||
                           (type == ItemType::Rgb12 && (c.rgb_ || c.rgb_v1_)) ||
                           (type == ItemType::Byte && (c.bytes_ || c.bytes_v1_));
    if (duplicate) return std::unexpected(LazError{fmt::format("LAZ items list type {} twice", item.type)});
    Kind kind = Kind::Byte;
    switch (type) {
      case ItemType::Point10:
        if (v1) {
          c.point10_v1_ = std::make_unique<Point10V1Decoder>();
          kind = Kind::Point10V1;
        } else {
          c.point10_ = std::make_unique<Point10Coder>(decoding);
          kind = Kind::Point10;
        }
        break;
      case ItemType::GpsTime11:
        if (v1) {
          c.gps_time_v1_ = std::make_unique<GpsTime11V1Decoder>();
          kind = Kind::GpsTime11V1;
        } else {
          c.gps_time_ = std::make_unique<GpsTime11Coder>(decoding);
          kind = Kind::GpsTime11;
        }
        break;
      case ItemType::Rgb12:
        if (v1) {
          c.rgb_v1_ = std::make_unique<Rgb12V1Decoder>();
          kind = Kind::Rgb12V1;
        } else {
          c.rgb_ = std::make_unique<Rgb12Coder>(decoding);
          kind = Kind::Rgb12;
        }
        break;
      default:
        if (v1) {
          c.bytes_v1_ = std::make_unique<ByteV1Decoder>(item.size);
          kind = Kind::ByteV1;
        } else {
          c.bytes_ = std::make_unique<ByteCoder>(item.size, decoding);
          kind = Kind::Byte;
        }
        break;
    }
    // Slot order is the coding order within each record, which must match between writer and
    // reader.
    c.slots_.push_back(Slot{kind, offset});
    offset += item.size;
  }
  if (c.slots_.empty()) return std::unexpected(LazError{"LAZ record lists no items"});
  c.record_size_ = offset;
  return codec;
}

void PointwiseCodec::init_items(const std::uint8_t* first) {
  for (const auto& s : slots_) {
    switch (s.kind) {
      case Kind::Point10: point10_->init(first + s.offset); break;
      case Kind::GpsTime11: gps_time_->init(first + s.offset); break;
      case Kind::Rgb12: rgb_->init(first + s.offset); break;
      case Kind::Byte: bytes_->init(first + s.offset); break;
      case Kind::Point10V1: point10_v1_->init(first + s.offset); break;
      case Kind::GpsTime11V1: gps_time_v1_->init(first + s.offset); break;
      case Kind::Rgb12V1: rgb_v1_->init(first + s.offset); break;
      case Kind::ByteV1: bytes_v1_->init(first + s.offset); break;
    }
  }
}

// Writes the first record raw and arithmetic-codes the rest; trailing bytes that do not make a
// whole record are ignored. Example: 25 bytes with 20-byte records code one record, which goes out
// raw; fewer than one record appends nothing.
void PointwiseCodec::compress(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& out) {
  const std::size_t count = records.size() / record_size_;
  if (count == 0) return;
  const std::uint8_t* rec = records.data();
  out.insert(out.end(), rec, rec + record_size_);
  init_items(rec);
  ArithmeticEncoder enc(out);
  for (std::size_t i = 1; i < count; ++i) {
    rec += record_size_;
    for (const auto& s : slots_) {
      switch (s.kind) {
        case Kind::Point10: point10_->encode(enc, rec + s.offset); break;
        case Kind::GpsTime11: gps_time_->encode(enc, rec + s.offset); break;
        case Kind::Rgb12: rgb_->encode(enc, rec + s.offset); break;
        case Kind::Byte: bytes_->encode(enc, rec + s.offset); break;
        default: break;  // version 1 items are never written (create refuses them)
      }
    }
  }
  enc.done();
}

// Only keeps a view of the chunk; decoding starts at the first read, so the bytes must stay valid
// until reading is done.
Result<void> PointwiseCodec::begin(std::span<const std::uint8_t> bytes) {
  chunk_ = bytes;
  first_pending_ = true;
  started_ = true;
  return {};
}

// May be called repeatedly to read a chunk in pieces; the first call copies the raw first record,
// starts the items on it and starts the decoder on the bytes after it. Bytes of out beyond whole
// records are left untouched.
Result<void> PointwiseCodec::read(std::span<std::uint8_t> out) {
  if (!started_) return std::unexpected(LazError{"LAZ chunk read before begin"});
  const std::size_t count = out.size() / record_size_;
  std::uint8_t* rec = out.data();
  std::size_t i = 0;
  if (count > 0 && first_pending_) {
    if (chunk_.size() < record_size_) return std::unexpected(LazError{"LAZ chunk is truncated"});
    std::memcpy(rec, chunk_.data(), record_size_);
    init_items(rec);
    dec_.init(chunk_.subspan(record_size_));
    first_pending_ = false;
    rec += record_size_;
    i = 1;
  }
  for (; i < count; ++i, rec += record_size_) {
    for (const auto& s : slots_) {
      switch (s.kind) {
        case Kind::Point10: point10_->decode(dec_, rec + s.offset); break;
        case Kind::GpsTime11: gps_time_->decode(dec_, rec + s.offset); break;
        case Kind::Rgb12: rgb_->decode(dec_, rec + s.offset); break;
        case Kind::Byte: bytes_->decode(dec_, rec + s.offset); break;
        case Kind::Point10V1: point10_v1_->decode(dec_, rec + s.offset); break;
        case Kind::GpsTime11V1: gps_time_v1_->decode(dec_, rec + s.offset); break;
        case Kind::Rgb12V1: rgb_v1_->decode(dec_, rec + s.offset); break;
        case Kind::ByteV1: bytes_v1_->decode(dec_, rec + s.offset); break;
      }
    }
    // Stops after the first record during which the decoder overran; that record may hold partial
    // values and the call reports an error.
    if (dec_.overrun()) break;
  }
  if (dec_.overrun()) return std::unexpected(LazError{"LAZ point data is truncated or corrupt"});
  return {};
}

// 0 until the first record has been read; after that, the raw record plus whatever the arithmetic
// decoder has used.
std::size_t PointwiseCodec::consumed() const {
  if (!started_ || first_pending_) return 0;
  return record_size_ + dec_.consumed();
}

}  // namespace zavo::laz::detail
