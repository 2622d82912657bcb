/*
 * Implements the out-of-line parts of the LAZ range coder: adaptive updates of bit and symbol
 * models, symbol-model storage and copying, and the encoder's carry and final flush. Symbol models
 * of one size and kind share a process-wide starting image, built once under a mutex, which
 * construction and reset() copy. A model's distribution, counts and table pointers aim into its
 * own storage_, so every copy, move or allocation calls bind() again.
 */
#include "laz/detail/arithmetic_coder.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace zavo::laz::detail {

namespace {

// The starting storage of models of one size and kind, computed by the first such model and kept for
// the life of the process (map nodes never move, so the pointers handed out stay valid). `compute` gives it
// when no model of that kind was made before.
template <class Compute>
const std::uint32_t* shared_fresh_image(std::uint32_t symbols, bool table, Compute&& compute) {
  static std::mutex mutex;
  static std::map<std::uint32_t, const std::vector<std::uint32_t>> images;
  const std::lock_guard lock(mutex);
  // For example, 300 symbols give key 601 with a lookup table and 600 without.
  const std::uint32_t key = symbols * 2 + (table ? 1u : 0u);
  auto it = images.find(key);
  if (it == images.end()) it = images.emplace(key, compute()).first;
  return it->second.data();
}

}  // namespace

void BitModel::update() {
  // Halve the counts once they reach the limit, so the model keeps adapting.
  if ((bit_count_ += update_cycle_) > kBitMaxCount) {
    bit_count_ = (bit_count_ + 1) >> 1;
    bit0_count_ = (bit0_count_ + 1) >> 1;
    if (bit0_count_ == bit_count_) ++bit_count_;
  }
  // The probability of 0 in 13-bit fixed point: counts of 1 out of 2 give 4096.
  const std::uint32_t scale = 0x80000000u / bit_count_;
  bit0_prob_ = (bit0_count_ * scale) >> (31 - kBitLengthShift);
  // The cycle grows by a quarter per update, capped at 64: 4, 5, 6, 7, 8, 10.
  update_cycle_ = (5 * update_cycle_) >> 2;
  if (update_cycle_ > 64) update_cycle_ = 64;
  until_update_ = update_cycle_;
}

SymbolModel::SymbolModel(std::uint32_t symbols, bool decoding, Storage storage) : symbols_(symbols) {
  if (symbols_ < 2) symbols_ = 2;
  if (symbols_ > 2048) symbols_ = 2048;
  last_symbol_ = symbols_ - 1;
  if (decoding && symbols_ > 2) {
    std::uint32_t table_bits = 2;
    while ((1u << table_bits) < 2 * symbols_ && table_bits < kSymbolLengthShift) ++table_bits;
    table_size_ = 1u << table_bits;
    table_shift_ = kSymbolLengthShift - table_bits;
  }
  // The lambda builds the image in this model's own storage, so bind() must aim the pointers there
  // before initialise() writes through them.
  fresh_ = shared_fresh_image(symbols_, table_size_ != 0, [this] {
    storage_.assign(storage_size(), 0);
    bind();
    initialise();
    return storage_;
  });
  if (storage == Storage::now) {
    storage_.assign(fresh_, fresh_ + storage_size());
  } else {
    storage_ = {};
  }
  bind();
  // The statistics initialise() leaves, which reset() restores.
  total_count_ = symbols_;
  update_cycle_ = first_update_after(symbols_);
  until_update_ = update_cycle_;
}

void SymbolModel::bind() {
  if (storage_.empty()) {
    distribution_ = counts_ = table_ = nullptr;
    return;
  }
  distribution_ = storage_.data();
  counts_ = distribution_ + symbols_;
  table_ = table_size_ ? counts_ + symbols_ : nullptr;
}

SymbolModel::SymbolModel(const SymbolModel& other)
    : storage_(other.storage_),
      fresh_(other.fresh_),
      symbols_(other.symbols_),
      last_symbol_(other.last_symbol_),
      table_size_(other.table_size_),
      table_shift_(other.table_shift_),
      total_count_(other.total_count_),
      update_cycle_(other.update_cycle_),
      until_update_(other.until_update_) {
  // storage_ was copied, so the pointers must be re-aimed at this vector rather than the source's.
  bind();
}

SymbolModel& SymbolModel::operator=(const SymbolModel& other) {
  if (this != &other) {
    SymbolModel copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SymbolModel::SymbolModel(SymbolModel&& other) noexcept
    : storage_(std::move(other.storage_)),
      fresh_(other.fresh_),
      symbols_(other.symbols_),
      last_symbol_(other.last_symbol_),
      table_size_(other.table_size_),
      table_shift_(other.table_shift_),
      total_count_(other.total_count_),
      update_cycle_(other.update_cycle_),
      until_update_(other.until_update_) {
  bind();
  other.bind();
}

SymbolModel& SymbolModel::operator=(SymbolModel&& other) noexcept {
  storage_ = std::move(other.storage_);
  fresh_ = other.fresh_;
  symbols_ = other.symbols_;
  last_symbol_ = other.last_symbol_;
  table_size_ = other.table_size_;
  table_shift_ = other.table_shift_;
  total_count_ = other.total_count_;
  update_cycle_ = other.update_cycle_;
  until_update_ = other.until_update_;
  bind();
  other.bind();
  return *this;
}

void SymbolModel::reset() {
  // What initialise() computes: every count 1, so the total is the symbol count.
  if (storage_.empty()) [[unlikely]] {
    storage_.assign(fresh_, fresh_ + storage_size());
    bind();
  } else {
    std::memcpy(storage_.data(), fresh_, storage_.size() * sizeof(std::uint32_t));
  }
  total_count_ = symbols_;
  update_cycle_ = first_update_after(symbols_);
  until_update_ = update_cycle_;
}

void SymbolModel::initialise() {
  total_count_ = 0;
  // A first cycle of symbols_ makes update() start the total at the symbol count, matching the
  // counts of 1.
  update_cycle_ = symbols_;
  for (std::uint32_t k = 0; k < symbols_; ++k) counts_[k] = 1;
  update();
  update_cycle_ = first_update_after(symbols_);
  until_update_ = update_cycle_;
}

void SymbolModel::update() {
  // Halving with rounding up keeps every count at least 1, so no symbol loses its interval.
  if ((total_count_ += update_cycle_) > kSymbolMaxCount) {
    total_count_ = 0;
    for (std::uint32_t n = 0; n < symbols_; ++n) {
      counts_[n] = (counts_[n] + 1) >> 1;
      total_count_ += counts_[n];
    }
  }
  // Each distribution entry is the count before k, scaled to 15 bits; four equal counts give 0,
  // 8192, 16384 and 24576.
  const std::uint32_t scale = 0x80000000u / total_count_;
  std::uint32_t sum = 0;
  if (table_ == nullptr) {
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += counts_[k];
    }
  } else {
    // table_[i]: the last symbol whose interval starts below i << table_shift_.
    std::uint32_t s = 0;
    for (std::uint32_t k = 0; k < symbols_; ++k) {
      distribution_[k] = (scale * sum) >> (31 - kSymbolLengthShift);
      sum += counts_[k];
      // Fills every table cell after the last filled one, up to the cell of this symbol's start,
      // with the symbol before it.
      const std::uint32_t w = distribution_[k] >> table_shift_;
      while (s < w) table_[++s] = k - 1;
    }
    table_[0] = 0;
    while (s <= table_size_) table_[++s] = symbols_ - 1;
  }
  update_cycle_ = (5 * update_cycle_) >> 2;
  const std::uint32_t max_cycle = (symbols_ + 6) << 3;
  if (update_cycle_ > max_cycle) update_cycle_ = max_cycle;
  until_update_ = update_cycle_;
}

void ArithmeticEncoder::propagate_carry() {
  auto& out = *out_;
  std::size_t p = out.size();
  // Only this stream's bytes, from start_ on, take the carry; earlier streams in the shared vector
  // stay untouched.
  while (p > start_) {
    --p;
    if (out[p] != 0xFFu) {
      ++out[p];
      return;
    }
    out[p] = 0;
  }
}

void ArithmeticEncoder::done() {
  const std::uint32_t before = base_;
  bool another_byte = true;
  // Either branch leaves four bytes after renormalize and padding. A wide interval gives one
  // flushed byte and three zeros; a narrow one gives two flushed bytes and two zeros.
  if (length_ > 2 * kMinLength) {
    base_ += kMinLength;
    length_ = kMinLength >> 1;
  } else {
    base_ += kMinLength >> 1;
    length_ = kMinLength >> 9;
    another_byte = false;
  }
  // base_ wrapping around means the addition carried into bytes already written.
  if (before > base_) propagate_carry();
  renormalize();
  // The decoder reads four bytes ahead; pad so it consumes exactly what was written.
  out_->push_back(0);
  out_->push_back(0);
  if (another_byte) out_->push_back(0);
}

}  // namespace zavo::laz::detail
