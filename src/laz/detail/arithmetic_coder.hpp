#pragma once
// The LAZ entropy coder: a 32-bit range coder with adaptive binary and multi-symbol models, as the LAZ
// format defines it (every constant below is part of the bit stream and must not change).
//
// The encoder appends to a byte vector owned by the caller, so several independent streams (one per
// layer of a layered chunk) can be written side by side. The decoder reads from a bounded span and
// never touches memory outside it: a read past the end yields zero bytes and raises overrun(), which
// the caller reports as corrupt or truncated data.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zavo::laz::detail {

inline constexpr std::uint32_t kMinLength = 0x01000000u;  // renormalise below this interval length
inline constexpr std::uint32_t kMaxLength = 0xFFFFFFFFu;
inline constexpr std::uint32_t kBitLengthShift = 13;  // bit model probabilities are 13-bit
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
inline constexpr std::uint32_t kSymbolLengthShift = 15;  // symbol model distributions are 15-bit
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;

// Adaptive probability of a single binary decision.
class BitModel {
 public:
  BitModel() { reset(); }
  void reset() {
    bit0_count_ = 1;
    bit_count_ = 2;
    bit0_prob_ = 1u << (kBitLengthShift - 1);
    update_cycle_ = 4;
    until_update_ = 4;
  }

 private:
  friend class ArithmeticEncoder;
  friend class ArithmeticDecoder;
  void update();

  std::uint32_t bit0_count_;
  std::uint32_t bit_count_;
  std::uint32_t bit0_prob_;
  std::uint32_t update_cycle_;
  std::uint32_t until_update_;
};

// Adaptive distribution over `symbols` symbols (2..2048). Storage is allocated once, at construction;
// reset() starts the statistics over without allocating, by copying the starting state that all
// models of the same size share. Decoding models of more than two symbols keep a lookup table, about
// two cells per symbol, that narrows the symbol search to a step or two: the search's branches are
// data-dependent and mispredict, so a finer table pays for its upkeep.
class SymbolModel {
 public:
  // When its storage is made: at once, or by the first reset(), which must then come before any use. A
  // point codec holds thousands of models of which a chunk reaches a few: made at once, they would make
  // every new coder cost megabytes of memory written before it codes anything.
  enum class Storage { now, on_first_reset };

  SymbolModel(std::uint32_t symbols, bool decoding, Storage storage = Storage::now);
  SymbolModel(const SymbolModel& other);
  SymbolModel& operator=(const SymbolModel& other);
  SymbolModel(SymbolModel&& other) noexcept;
  SymbolModel& operator=(SymbolModel&& other) noexcept;
  ~SymbolModel() = default;

  void reset();
  std::uint32_t symbols() const { return symbols_; }
  // What coding `sym` does to the model (encode_symbol is encode_with, then tally): a coder that codes a
  // run of symbols with a model's starting distribution (encode_with, decode_with) can bring the model
  // up to date afterwards, as long as the run ends before the model's first update is due.
  void tally(std::uint32_t sym) {
    ++counts_[sym];
    if (--until_update_ == 0) update();
  }
  // Symbols a model of `symbols` symbols takes before it first updates its distribution, counted from
  // reset().
  static constexpr std::uint32_t first_update_after(std::uint32_t symbols) { return (symbols + 6) >> 1; }

 private:
  friend class ArithmeticEncoder;
  friend class ArithmeticDecoder;
  void update();
  void bind();  // points distribution_, counts_ and table_ into storage_ (null while it is not made)
  std::size_t storage_size() const { return 2 * std::size_t{symbols_} + (table_size_ ? table_size_ + 2 : 0); }
  void initialise();  // computes the starting statistics from scratch


  std::vector<std::uint32_t> storage_;  // distribution | counts | lookup table
  std::uint32_t* distribution_ = nullptr;
  std::uint32_t* counts_ = nullptr;
  std::uint32_t* table_ = nullptr;
  const std::uint32_t* fresh_ = nullptr;  // starting state of storage_, shared, lives as long as the process
  std::uint32_t symbols_ = 0;
  std::uint32_t last_symbol_ = 0;
  std::uint32_t table_size_ = 0;
  std::uint32_t table_shift_ = 0;
  std::uint32_t total_count_ = 0;
  std::uint32_t update_cycle_ = 0;
  std::uint32_t until_update_ = 0;
};

class ArithmeticEncoder {
 public:
  // Starts a fresh stream appended to `out` (existing contents are left alone).
  explicit ArithmeticEncoder(std::vector<std::uint8_t>& out) : out_(&out), start_(out.size()) {}

  [[gnu::always_inline]] void encode_bit(BitModel& m, std::uint32_t bit) {
    const std::uint32_t x = m.bit0_prob_ * (length_ >> kBitLengthShift);
    if (bit == 0) {
      length_ = x;
      ++m.bit0_count_;
    } else {
      const std::uint32_t before = base_;
      base_ += x;
      length_ -= x;
      if (before > base_) propagate_carry();
    }
    if (length_ < kMinLength) renormalize();
    if (--m.until_update_ == 0) m.update();
  }

  [[gnu::always_inline]] void encode_symbol(SymbolModel& m, std::uint32_t sym) {
    encode_with(m, sym);
    ++m.counts_[sym];
    if (--m.until_update_ == 0) m.update();
  }

  // Codes `sym` with the model's distribution as it stands, leaving the model untouched (see
  // SymbolModel::tally).
  [[gnu::always_inline]] void encode_with(const SymbolModel& m, std::uint32_t sym) {
    const std::uint32_t before = base_;
    if (sym == m.last_symbol_) {
      const std::uint32_t x = m.distribution_[sym] * (length_ >> kSymbolLengthShift);
      base_ += x;
      length_ -= x;
    } else {
      length_ >>= kSymbolLengthShift;
      const std::uint32_t x = m.distribution_[sym] * length_;
      base_ += x;
      length_ = m.distribution_[sym + 1] * length_ - x;
    }
    if (before > base_) propagate_carry();
    if (length_ < kMinLength) renormalize();
  }

  void write_bit(std::uint32_t bit) { write_scaled(bit, 1); }
  // Writes the low `bits` bits (1..32) of value with equal probabilities.
  void write_bits(std::uint32_t bits, std::uint32_t value) {
    if (bits > 19) {
      write_short(static_cast<std::uint16_t>(value & 0xFFFFu));
      value >>= 16;
      bits -= 16;
    }
    write_scaled(value, bits);
  }
  void write_byte(std::uint8_t value) { write_scaled(value, 8); }
  void write_short(std::uint16_t value) { write_scaled(value, 16); }
  void write_int(std::uint32_t value) {
    write_short(static_cast<std::uint16_t>(value & 0xFFFFu));
    write_short(static_cast<std::uint16_t>(value >> 16));
  }
  void write_int64(std::uint64_t value) {
    write_int(static_cast<std::uint32_t>(value));
    write_int(static_cast<std::uint32_t>(value >> 32));
  }

  // Flushes the interval and pads so that a decoder reads exactly the bytes written.
  void done();

 private:
  void write_scaled(std::uint32_t value, std::uint32_t shift) {
    const std::uint32_t before = base_;
    length_ >>= shift;
    base_ += value * length_;
    if (before > base_) propagate_carry();
    if (length_ < kMinLength) renormalize();
  }
  void renormalize() {
    do {
      out_->push_back(static_cast<std::uint8_t>(base_ >> 24));
      base_ <<= 8;
    } while ((length_ <<= 8) < kMinLength);
  }
  void propagate_carry();

  std::vector<std::uint8_t>* out_;
  std::size_t start_;
  std::uint32_t base_ = 0;
  std::uint32_t length_ = kMaxLength;
};

class ArithmeticDecoder {
 public:
  ArithmeticDecoder() = default;
  // Starts decoding the stream at bytes[0]; reads its first four bytes.
  void init(std::span<const std::uint8_t> bytes) {
    data_ = bytes.data();
    size_ = bytes.size();
    pos_ = 0;
    overrun_ = false;
    length_ = kMaxLength;
    value_ = 0;
    for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | next_byte();
  }

  [[gnu::always_inline]] std::uint32_t decode_bit(BitModel& m) {
    const std::uint32_t x = m.bit0_prob_ * (length_ >> kBitLengthShift);
    std::uint32_t bit;
    if (value_ < x) {
      bit = 0;
      length_ = x;
      ++m.bit0_count_;
    } else {
      bit = 1;
      value_ -= x;
      length_ -= x;
    }
    normalize();
    if (--m.until_update_ == 0) m.update();
    return bit;
  }

  [[gnu::always_inline]] std::uint32_t decode_symbol(SymbolModel& m) {
    const std::uint32_t sym = decode_with(m);
    ++m.counts_[sym];
    if (--m.until_update_ == 0) m.update();
    return sym;
  }

  // Decodes a symbol with the model's distribution as it stands, leaving the model untouched (see
  // SymbolModel::tally).
  [[gnu::always_inline]] std::uint32_t decode_with(const SymbolModel& m) {
    std::uint32_t sym;
    std::uint32_t x;
    std::uint32_t y = length_;
    length_ >>= kSymbolLengthShift;
    if (m.table_) {
      const std::uint32_t dv = value_ / length_;
      std::uint32_t t = dv >> m.table_shift_;
      if (t > m.table_size_) t = m.table_size_;  // only a corrupt stream gets here
      sym = m.table_[t];
      std::uint32_t n = m.table_[t + 1] + 1;
      while (n > sym + 1) {
        const std::uint32_t k = (sym + n) >> 1;
        if (m.distribution_[k] > dv) {
          n = k;
        } else {
          sym = k;
        }
      }
      x = m.distribution_[sym] * length_;
      if (sym != m.last_symbol_) y = m.distribution_[sym + 1] * length_;
    } else {
      sym = 0;
      x = 0;
      std::uint32_t n = m.symbols_;
      std::uint32_t k = n >> 1;
      do {
        const std::uint32_t z = length_ * m.distribution_[k];
        if (z > value_) {
          n = k;
          y = z;
        } else {
          sym = k;
          x = z;
        }
      } while ((k = (sym + n) >> 1) != sym);
    }
    value_ -= x;
    length_ = y - x;
    normalize();
    return sym;
  }

  std::uint32_t read_bit() { return read_scaled(1); }
  std::uint32_t read_bits(std::uint32_t bits) {
    if (bits > 19) {
      const std::uint32_t low = read_short();
      const std::uint32_t high = read_scaled(bits - 16);
      return (high << 16) | low;
    }
    return read_scaled(bits);
  }
  std::uint8_t read_byte() { return static_cast<std::uint8_t>(read_scaled(8)); }
  std::uint16_t read_short() { return static_cast<std::uint16_t>(read_scaled(16)); }
  std::uint32_t read_int() {
    const std::uint32_t low = read_short();
    const std::uint32_t high = read_short();
    return (high << 16) | low;
  }
  std::uint64_t read_int64() {
    const std::uint64_t low = read_int();
    const std::uint64_t high = read_int();
    return (high << 32) | low;
  }

  // True once the decoder has wanted a byte past the end of its span.
  bool overrun() const { return overrun_; }
  // Bytes of the span the decoder has taken in (what the matching encoder wrote for a valid stream).
  std::size_t consumed() const { return pos_ < size_ ? pos_ : size_; }

 private:
  std::uint32_t read_scaled(std::uint32_t shift) {
    length_ >>= shift;
    std::uint32_t sym = value_ / length_;
    // A corrupt stream can leave value >= length: keep the result in range all the same.
    if (sym >= (1u << shift)) sym = (1u << shift) - 1u;
    value_ -= length_ * sym;
    if (length_ < kMinLength) renormalize();
    return sym;
  }
  std::uint32_t next_byte() {
    if (pos_ < size_) return data_[pos_++];
    overrun_ = true;
    return 0;
  }
  void renormalize() {
    do {
      value_ = (value_ << 8) | next_byte();
    } while ((length_ <<= 8) < kMinLength);
  }
  // renormalize() when needed, without a branch on it where four bytes are left to peek at: whether
  // and how far to renormalise depends on the data and mispredicts often. The bytes taken in are the
  // leading zero bytes of the length, as many as renormalize() would take one by one.
  [[gnu::always_inline]] void normalize() {
    if (size_ - pos_ >= 4) [[likely]] {  // pos_ never passes size_
      // length_ | 1: the same count for any length the models can leave, and no special case for 0.
      const std::uint32_t shift = static_cast<std::uint32_t>(__builtin_clz(length_ | 1u)) & ~7u;  // 0..24
      std::uint32_t word;
      std::memcpy(&word, data_ + pos_, 4);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
      const std::uint64_t ahead = word;
      value_ = static_cast<std::uint32_t>((std::uint64_t{value_} << shift) | (ahead >> (32 - shift)));
      length_ = static_cast<std::uint32_t>(std::uint64_t{length_} << shift);
      pos_ += shift >> 3;
    } else if (length_ < kMinLength) {
      renormalize();
    }
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool overrun_ = false;
  std::uint32_t value_ = 0;
  std::uint32_t length_ = kMaxLength;
};

}  // namespace zavo::laz::detail
