#include "copc/detail/node_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zavo::copc::detail {
constexpr std::size_t kMapFrom = std::size_t{256} << 10;

void* acquire_zeroed(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= kMapFrom) {
    // Faulted in writable at once: a table is read before it is written, and a page first read is the shared
    // zero page, whose copy on the first write costs every thread of the process a TLB flush.
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  } else {
    // Written, not calloc'ed: calloc may hand out fresh pages unwritten, with the cost above. (The empty
    // asm keeps the compiler from making the two calls one calloc.)
    p = std::malloc(bytes);
    asm volatile("" : : "r"(p) : "memory");
    if (p != nullptr) std::memset(p, 0, bytes);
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

// --- records ---

void NodeRecords::append(const std::uint8_t* record, const RecordPacking& packing) {
  const std::size_t len = packing.record_len();
  if (!tail_)
    tail_ = std::make_unique_for_overwrite<std::uint8_t[]>((RecordPacking::kBlockRecords + 1) * len);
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
    // Each page an eighth of what the node holds: at most a ninth of a node's room goes unused.
    constexpr std::uint64_t kSmallest = 2048, kLargest = std::uint64_t{1} << 20;
    const std::uint64_t size =
        std::max<std::uint64_t>(block.size(), std::clamp(packed_bytes_ / 8, kSmallest, kLargest));
    auto* data = static_cast<std::uint8_t*>(acquire_zeroed(size + 8));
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
