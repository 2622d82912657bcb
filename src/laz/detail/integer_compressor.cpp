/*
 * Sets the range that IntegerCompressor wraps residuals into and builds its symbol models, then
 * puts them back in their chunk-start state on reset(). Models for contexts below 64, and every k
 * corrector, are reset lazily: class_model or corrector resets one the first time it is touched
 * after reset() cleared its bit in class_live_ or corrector_live_.
 */
#include "laz/detail/integer_compressor.hpp"

#include <algorithm>
#include <limits>

namespace zavo::laz::detail {

IntegerCompressor::IntegerCompressor(std::uint32_t bits, std::uint32_t contexts, bool decoding,
                                     std::uint32_t bits_high, std::uint32_t range)
    : bits_high_(bits_high) {
  if (range != 0) {
    corr_range_ = range;
    corr_bits_ = 0;
    while (range) {
      range >>= 1;
      ++corr_bits_;
    }
    // A range that is an exact power of two needs one bit fewer. Range 256 leaves corr_bits_ at 9
    // after the loop and is cut to 8 here, so residuals wrap into -128..127.
    if (corr_range_ == (1u << (corr_bits_ - 1))) --corr_bits_;
    corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
    corr_max_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr_min_) + corr_range_ - 1u);
  } else if (bits > 0 && bits < 32) {
    corr_bits_ = bits;
    corr_range_ = 1u << bits;
    corr_min_ = -static_cast<std::int32_t>(corr_range_ / 2);
    corr_max_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr_min_) + corr_range_ - 1u);
  } else {
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = std::numeric_limits<std::int32_t>::min();
    corr_max_ = std::numeric_limits<std::int32_t>::max();
  }
  class_models_.reserve(std::max(contexts, 1u));
  // The models a first use resets (see class_model and corrector) get their storage only then.
  constexpr auto lazy = SymbolModel::Storage::on_first_reset;
  for (std::uint32_t i = 0; i < std::max(contexts, 1u); ++i)
    class_models_.emplace_back(corr_bits_ + 1, decoding, i < 64 ? lazy : SymbolModel::Storage::now);
  correctors_.reserve(corr_bits_ + 1);
  correctors_.emplace_back(2, decoding, lazy);  // placeholder for k = 0, which codes with corrector0_
  for (std::uint32_t k = 1; k <= corr_bits_; ++k) {
    correctors_.emplace_back(k <= bits_high_ ? (1u << k) : (1u << bits_high_), decoding, lazy);
  }
}

void IntegerCompressor::reset() {
  k_ = 0;
  class_live_ = 0;
  corrector_live_ = 0;
  for (std::size_t c = 64; c < class_models_.size(); ++c) class_models_[c].reset();
  corrector0_.reset();
}

}  // namespace zavo::laz::detail
