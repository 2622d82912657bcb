#pragma once
// Integer residual coding of the LAZ format: the difference between a value and its prediction is
// coded as a bit-length class k (one symbol model per context), then the k-bit offset inside that
// class (one symbol model per k, the bits above `bits_high` sent raw).
#include <bit>
#include <cstdint>
#include <vector>

#include "laz/detail/arithmetic_coder.hpp"

namespace zavo::laz::detail {

class IntegerCompressor {
 public:
  // `bits`: width of the coded values (wrap-around range 2^bits; 32 means plain 32-bit wrap).
  // `range`, when non-zero, replaces 2^bits as the wrap-around range.
  IntegerCompressor(std::uint32_t bits, std::uint32_t contexts, bool decoding, std::uint32_t bits_high = 8,
                    std::uint32_t range = 0);

  // Back to the initial statistics (start of a chunk). Cheap: each symbol model is reset when it is
  // first used after this, so a small chunk pays only for the models its values reach.
  void reset();

  void compress(ArithmeticEncoder& enc, std::int32_t pred, std::int32_t real, std::uint32_t context) {
    std::int32_t corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(pred));
    if (corr < corr_min_) {
      corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) + corr_range_);
    } else if (corr > corr_max_) {
      corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) - corr_range_);
    }
    write_corrector(enc, corr, class_model(context));
  }

  std::int32_t decompress(ArithmeticDecoder& dec, std::int32_t pred, std::uint32_t context) {
    std::int32_t real = static_cast<std::int32_t>(static_cast<std::uint32_t>(pred) +
                                                  static_cast<std::uint32_t>(read_corrector(dec, class_model(context))));
    if (real < 0) {
      real = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) + corr_range_);
    } else if (static_cast<std::uint32_t>(real) >= corr_range_ && corr_range_ != 0) {
      real = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - corr_range_);
    }
    return real;
  }

  // Bit-length class of the last coded residual (other fields take it as context).
  std::uint32_t k() const { return k_; }
  std::uint32_t contexts() const { return static_cast<std::uint32_t>(class_models_.size()); }

 private:
  SymbolModel& class_model(std::uint32_t context) {
    SymbolModel& m = class_models_[context];
    if (context < 64) {
      const std::uint64_t bit = std::uint64_t{1} << context;
      if ((class_live_ & bit) == 0) [[unlikely]] {
        m.reset();
        class_live_ |= bit;
      }
    }
    return m;
  }
  SymbolModel& corrector(std::uint32_t k) {
    SymbolModel& m = correctors_[k];
    const std::uint64_t bit = std::uint64_t{1} << k;
    if ((corrector_live_ & bit) == 0) [[unlikely]] {
      m.reset();
      corrector_live_ |= bit;
    }
    return m;
  }

  void write_corrector(ArithmeticEncoder& enc, std::int32_t c, SymbolModel& class_model) {
    // The smallest k with c in [-(2^k - 1), 2^k].
    const std::uint32_t c1 = c <= 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c) - 1u;
    const auto k = static_cast<std::uint32_t>(std::bit_width(c1));
    k_ = k;
    enc.encode_symbol(class_model, k);
    if (k == 0) {
      enc.encode_bit(corrector0_, static_cast<std::uint32_t>(c));
      return;
    }
    if (k >= 32) return;
    // Map c onto [0, 2^k - 1].
    // Without a branch on the sign, which is anyone's guess.
    const std::uint32_t negative = c < 0 ? 1u : 0u;
    const std::uint32_t u = static_cast<std::uint32_t>(c) - 1u + (negative << k);
    if (k <= bits_high_) {
      enc.encode_symbol(corrector(k), u);
    } else {
      const std::uint32_t low_bits = k - bits_high_;
      enc.encode_symbol(corrector(k), u >> low_bits);
      enc.write_bits(low_bits, u & ((1u << low_bits) - 1u));
    }
  }

  std::int32_t read_corrector(ArithmeticDecoder& dec, SymbolModel& class_model) {
    const std::uint32_t k = dec.decode_symbol(class_model);
    k_ = k;
    if (k == 0) return static_cast<std::int32_t>(dec.decode_bit(corrector0_));
    if (k >= 32) return corr_min_;
    std::uint32_t u;
    if (k <= bits_high_) {
      u = dec.decode_symbol(corrector(k));
    } else {
      const std::uint32_t low_bits = k - bits_high_;
      u = dec.decode_symbol(corrector(k));
      u = (u << low_bits) | dec.read_bits(low_bits);
    }
    // u in the lower half of [0, 2^k) codes the negative c = u - (2^k - 1), else c = u + 1; chosen
    // arithmetically, as the sign of a residual is anyone's guess.
    const std::uint32_t negative = u < (1u << (k - 1)) ? 1u : 0u;
    return static_cast<std::int32_t>(u + 1u - (negative << k));
  }

  std::uint32_t corr_bits_ = 0;
  std::uint32_t corr_range_ = 0;
  std::int32_t corr_min_ = 0;
  std::int32_t corr_max_ = 0;
  std::uint32_t bits_high_ = 8;
  std::uint32_t k_ = 0;
  std::vector<SymbolModel> class_models_;  // per context: k in 0..corr_bits
  BitModel corrector0_;
  std::vector<SymbolModel> correctors_;  // index k in 1..corr_bits (0 unused)
  // Models reset since the last reset(): bit c of class_live_ for class_models_[c] (contexts from 64
  // on are reset eagerly), bit k of corrector_live_ for correctors_[k].
  std::uint64_t class_live_ = 0;
  std::uint64_t corrector_live_ = 0;
};

}  // namespace zavo::laz::detail
