#include "copc/detail/node_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace zavo::copc::detail {
namespace {

// Memory for what grows to megabytes comes straight from the system, zeroed, and goes straight back:
// from the heap, each outgrown table or page would leave a hole that nothing later fits in.
constexpr std::size_t kMapFrom = std::size_t{256} << 10;

void* acquire(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= kMapFrom) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  } else {
    p = std::calloc(bytes, 1);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void give_back(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes >= kMapFrom)
    ::munmap(p, bytes);
  else
    std::free(p);
}

}  // namespace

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
  slots_ = static_cast<std::uint32_t*>(acquire(capacity * sizeof(std::uint32_t)));
  capacity_ = capacity;
  for (std::uint32_t j = 0; j < old_capacity; ++j) {
    if (old[j] == 0) continue;
    std::size_t i = slot_of(old[j]);
    while (slots_[i] != 0) i = i + 1 == capacity_ ? 0 : i + 1;
    slots_[i] = old[j];
  }
  give_back(old, old_capacity * sizeof(std::uint32_t));
}

void CellTable::release() {
  give_back(slots_, capacity_ * sizeof(std::uint32_t));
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
  store_block(block);
  std::memcpy(last, sorted.data() + (count - 1) * len, len);
  packed_count_ += count;
  tail_count_ = 0;
}

void NodeRecords::store_block(const std::vector<std::uint8_t>& block) {
  if (pages_.empty() || pages_.back().used + block.size() > pages_.back().size) {
    // Each page half the size of what the node holds: at most a third of a node's room goes unused.
    constexpr std::uint64_t kSmallest = 2048, kLargest = std::uint64_t{1} << 20;
    const std::uint64_t size = std::max<std::uint64_t>(block.size(), std::clamp(packed_bytes_ / 2, kSmallest, kLargest));
    auto* data = static_cast<std::uint8_t*>(acquire(size + 8));
    pages_.push_back({data, static_cast<std::uint32_t>(size), 0});
  }
  Page& page = pages_.back();
  std::memcpy(page.data + page.used, block.data(), block.size());
  page.used += static_cast<std::uint32_t>(block.size());
  packed_bytes_ += block.size();
}

void NodeRecords::release() {
  for (const Page& page : pages_) give_back(page.data, page.size + 8);
  pages_.clear();
  pages_.shrink_to_fit();
  tail_.reset();
  packed_bytes_ = packed_count_ = 0;
  tail_count_ = 0;
}

void NodeRecords::take_sorted(const RecordPacking& packing, std::vector<std::uint8_t>& out,
                              SortScratch& scratch) {
  const std::size_t len = packing.record_len();
  out.clear();
  out.reserve(count() * len);  // no reallocation below: each block is coded against the record before it
  for (const Page& page : pages_) {
    for (std::uint32_t at = 0; at < page.used;)
      at += static_cast<std::uint32_t>(
          packing.unpack(page.data + at, out.empty() ? nullptr : out.data() + out.size() - len, out));
  }
  if (tail_count_ > 0) out.insert(out.end(), tail_.get(), tail_.get() + tail_count_ * len);
  release();
  sort_records(out, len, scratch);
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
  std::uint8_t* base = records.data();
  auto before = [base, len](const Key& a, const Key& b) {
    if (a.order != b.order) return a.order < b.order;
    return std::memcmp(base + a.index * len, base + b.index * len, len) < 0;
  };
  if (count <= 64) {
    // A tail about to be packed: few records, often nearly in order already.
    for (std::size_t i = 1; i < count; ++i)
      for (std::size_t j = i; j > 0 && before(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
  } else {
    std::sort(keys.begin(), keys.end(), before);
  }
  // Each record to its place, following the cycles of the order: one spare record instead of a second copy
  // of them all (a node can hold millions).
  scratch.bytes.resize(len);
  std::uint8_t* spare = scratch.bytes.data();
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i].index == i) continue;
    std::memcpy(spare, base + i * len, len);
    for (std::size_t j = i;;) {
      const std::size_t from = keys[j].index;
      keys[j].index = static_cast<std::uint32_t>(j);
      if (from == i) {
        std::memcpy(base + j * len, spare, len);
        break;
      }
      std::memcpy(base + j * len, base + from * len, len);
      j = from;
    }
  }
}

}  // namespace zavo::copc::detail
