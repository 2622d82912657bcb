#include "copc/detail/node_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zavo::copc::detail {

// --- cells ---

std::size_t CellTable::slot_of(std::uint32_t stored) const {
  std::uint32_t h = stored * 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x85EBCA77u;
  h ^= h >> 13;
  // Onto a table of any size without a modulo.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * capacity_) >> 32);
}

bool CellTable::contains(std::uint32_t local) const {
  if (capacity_ == 0) return false;
  const std::uint32_t stored = local + 1;
  for (std::size_t i = slot_of(stored);; i = i + 1 == capacity_ ? 0 : i + 1) {
    if (slots_[i] == stored) return true;
    if (slots_[i] == 0) return false;
  }
}

bool CellTable::insert(std::uint32_t local) {
  if ((size_ + 1) * 5ull > capacity_ * 4ull) grow();
  const std::uint32_t stored = local + 1;
  for (std::size_t i = slot_of(stored);; i = i + 1 == capacity_ ? 0 : i + 1) {
    if (slots_[i] == stored) return false;
    if (slots_[i] == 0) {
      slots_[i] = stored;
      ++size_;
      return true;
    }
  }
}

void CellTable::grow() {
  const std::uint32_t old_capacity = capacity_;
  std::uint32_t* old = slots_;
  const std::uint32_t capacity = old_capacity == 0 ? 16 : old_capacity + old_capacity / 2;
  auto* slots = static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t)));
  if (slots == nullptr) throw std::bad_alloc();
  slots_ = slots;
  capacity_ = capacity;
  for (std::uint32_t j = 0; j < old_capacity; ++j) {
    if (old[j] == 0) continue;
    std::size_t i = slot_of(old[j]);
    while (slots_[i] != 0) i = i + 1 == capacity_ ? 0 : i + 1;
    slots_[i] = old[j];
  }
  std::free(old);
}

void CellTable::release() {
  std::free(slots_);
  slots_ = nullptr;
  capacity_ = size_ = 0;
}

// --- records ---

void NodeRecords::append(const std::uint8_t* record, const RecordPacking& packing) {
  const std::size_t len = packing.record_len();
  if (!tail_) tail_ = std::make_unique_for_overwrite<std::uint8_t[]>((RecordPacking::kBlockRecords + 1) * len);
  std::memcpy(tail_.get() + tail_count_ * len, record, len);
  if (++tail_count_ == RecordPacking::kBlockRecords) pack_tail(packing);
}

void NodeRecords::pack_tail(const RecordPacking& packing) {
  const std::size_t len = packing.record_len();
  const std::size_t count = tail_count_;
  // Sorted, neighbours in time are neighbours in the scan, so the differences stay small.
  thread_local std::vector<std::uint8_t> sorted;
  thread_local SortScratch scratch;  // (a block's worth)
  sorted.assign(tail_.get(), tail_.get() + count * len);
  sort_records(sorted, len, scratch);
  std::uint8_t* last = tail_.get() + RecordPacking::kBlockRecords * len;
  thread_local std::vector<std::uint8_t> block;
  block.clear();
  packing.pack(sorted.data(), count, packed_count_ == 0 ? nullptr : last, block);
  // Grow by a quarter at a time: a node's records may stay here until the file closes.
  if (packed_.capacity() < packed_.size() + block.size())
    packed_.reserve(std::max(packed_.size() + block.size(), packed_.size() + packed_.size() / 4));
  packed_.insert(packed_.end(), block.begin(), block.end());
  std::memcpy(last, sorted.data() + (count - 1) * len, len);
  packed_count_ += count;
  tail_count_ = 0;
}

void NodeRecords::take_sorted(const RecordPacking& packing, std::vector<std::uint8_t>& out,
                              SortScratch& scratch) {
  const std::size_t len = packing.record_len();
  out.clear();
  out.reserve(count() * len);
  packed_.resize(packed_.size() + 8);  // the unpacking reads whole words
  const std::uint8_t* in = packed_.data();
  for (std::uint64_t unpacked = 0; unpacked < packed_count_;) {
    const std::size_t before = out.size();
    in += packing.unpack(in, before == 0 ? nullptr : out.data() + before - len, out);
    unpacked += (out.size() - before) / len;
  }
  if (tail_count_ > 0) out.insert(out.end(), tail_.get(), tail_.get() + tail_count_ * len);
  std::vector<std::uint8_t>().swap(packed_);
  tail_.reset();
  packed_count_ = tail_count_ = 0;
  sort_records(out, len, scratch);
}

std::size_t NodeRecords::memory_bytes(const RecordPacking& packing) const {
  return packed_.capacity() + (tail_ ? (RecordPacking::kBlockRecords + 1) * packing.record_len() : 0);
}

void sort_records(std::vector<std::uint8_t>& records, std::size_t len, SortScratch& scratch) {
  using Key = SortScratch::Key;
  const std::size_t count = len == 0 ? 0 : records.size() / len;
  auto& keys = scratch.keys;
  keys.resize(count);
  bool ascending = true;  // strictly: equal times need their bytes compared
  for (std::size_t i = 0; i < count; ++i) {
    keys[i] = {gps_order_key(records.data() + i * len), static_cast<std::uint32_t>(i)};
    if (i > 0 && keys[i].order <= keys[i - 1].order) ascending = false;
  }
  if (ascending) return;
  const std::uint8_t* base = records.data();
  std::sort(keys.begin(), keys.end(), [base, len](const Key& a, const Key& b) {
    if (a.order != b.order) return a.order < b.order;
    return std::memcmp(base + a.index * len, base + b.index * len, len) < 0;
  });
  scratch.bytes.resize(records.size());
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(scratch.bytes.data() + i * len, base + keys[i].index * len, len);
  records.swap(scratch.bytes);
}

}  // namespace zavo::copc::detail
