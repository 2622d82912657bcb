#include "copc/detail/node_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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

void NodeRecords::append(const std::uint8_t* record, const RecordPacking& packing, RecordSpill* spill) {
  const std::size_t len = packing.record_len();
  if (!tail_) {
    tail_ = std::make_unique_for_overwrite<std::uint8_t[]>((RecordPacking::kBlockRecords + 1) * len);
    spill_ = spill;
  }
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
    if (!pages_.empty() && spill_ != nullptr && spill_->over_budget()) spill_page(pages_.back());
    // Each page an eighth of what the node holds: at most a ninth of a node's room goes unused.
    constexpr std::uint64_t kSmallest = 2048, kLargest = std::uint64_t{1} << 20;
    const std::uint64_t size =
        std::max<std::uint64_t>(block.size(), std::clamp(packed_bytes_ / 8, kSmallest, kLargest));
    pages_.push_back({new_page(size), static_cast<std::uint32_t>(size), 0});
  }
  Page& page = pages_.back();
  std::memcpy(page.data + page.used, block.data(), block.size());
  page.used += static_cast<std::uint32_t>(block.size());
  packed_bytes_ += block.size();
}

std::uint8_t* NodeRecords::new_page(std::size_t bytes) {
  auto* data = static_cast<std::uint8_t*>(acquire_zeroed(bytes + 8));
  if (spill_ != nullptr) spill_->held(bytes + 8);
  return data;
}

void NodeRecords::drop_page(Page& page) {
  if (page.data == nullptr) return;
  give_back(page.data, page.size + 8);
  if (spill_ != nullptr) spill_->dropped(page.size + 8);
  page.data = nullptr;
}

void NodeRecords::spill_page(Page& page) {
  const auto at = spill_->write(page.data, page.used);
  if (!at) return;  // it stays here
  drop_page(page);
  page.spilled_at = *at;
}

std::expected<void, std::string> NodeRecords::bring_back() {
  for (Page& page : pages_) {
    if (page.data != nullptr) continue;
    page.data = new_page(page.size);
    if (auto read = spill_->read(page.spilled_at, page.data, page.used); !read) {
      release();
      return std::unexpected("cannot read placed records back from the temporary file: " + read.error());
    }
  }
  return {};
}

void NodeRecords::release() {
  for (Page& page : pages_) drop_page(page);
  pages_.clear();
  pages_.shrink_to_fit();
  tail_.reset();
  packed_bytes_ = packed_count_ = 0;
  tail_count_ = 0;
}

namespace {

using Key = SortScratch::Key;

// Stable by the keys' order alone: least significant byte first, skipping bytes that all keys share (the
// top bytes of a node's times mostly are).
void radix_by_order(std::vector<Key>& keys, std::vector<Key>& spare) {
  const std::size_t n = keys.size();
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (const Key& k : keys)
    for (unsigned d = 0; d < 8; ++d) ++counts[d][(k.order >> (8 * d)) & 0xFF];
  spare.resize(n);
  Key* from = keys.data();
  Key* to = spare.data();
  for (unsigned d = 0; d < 8; ++d) {
    auto& c = counts[d];
    if (c[(from[0].order >> (8 * d)) & 0xFF] == n) continue;
    std::uint32_t at = 0;
    for (auto& bucket : c) at += std::exchange(bucket, at);
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i].order >> (8 * d)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys.data()) keys.swap(spare);
}

// Above this many records a node's keys are sorted in place (std::sort) rather than through a second array.
constexpr std::size_t kRadixUpTo = std::size_t{1} << 20;

// Sorts `count` records of `len` bytes in place by their bytes.
void sort_by_bytes(std::uint8_t* records, std::size_t count, std::size_t len, SortScratch& scratch) {
  auto& spare = scratch.bytes;
  spare.resize(count <= 16 ? len : count * len);
  if (count <= 16) {
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = i; j > 0 && std::memcmp(records + j * len, records + (j - 1) * len, len) < 0;
           --j) {
        std::memcpy(spare.data(), records + j * len, len);
        std::memcpy(records + j * len, records + (j - 1) * len, len);
        std::memcpy(records + (j - 1) * len, spare.data(), len);
      }
    }
    return;
  }
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(records + a * len, records + b * len, len) < 0;
  });
  for (std::size_t i = 0; i < count; ++i) std::memcpy(spare.data() + i * len, records + order[i] * len, len);
  std::memcpy(records, spare.data(), count * len);
}

}  // namespace

void sort_records(std::vector<std::uint8_t>& records, std::size_t len, SortScratch& scratch) {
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
  auto bytes_before = [base, len](const Key& a, const Key& b) {
    return std::memcmp(base + a.index * len, base + b.index * len, len) < 0;
  };
  auto before = [&](const Key& a, const Key& b) {
    return a.order != b.order ? a.order < b.order : bytes_before(a, b);
  };
  auto insertion_sort = [](Key* first, Key* last, const auto& less) {
    for (Key* i = first + 1; i < last; ++i)
      for (Key* j = i; j > first && less(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
  };
  if (count <= 64) {
    // A tail about to be packed: few records, often nearly in order already.
    insertion_sort(keys.data(), keys.data() + count, before);
  } else {
    radix_by_order(keys, scratch.spare_keys);
    // Equal times (the returns of one pulse, say) by their bytes.
    for (std::size_t i = 0; i < count;) {
      std::size_t j = i + 1;
      while (j < count && keys[j].order == keys[i].order) ++j;
      if (j - i <= 16)
        insertion_sort(keys.data() + i, keys.data() + j, bytes_before);
      else
        std::sort(keys.data() + i, keys.data() + j, bytes_before);
      i = j;
    }
  }
  // The records gathered in their order into the spare buffer, which then takes their place: reads that
  // do not wait for each other, where moving them in place along the order's cycles waits on every one.
  auto& sorted = scratch.bytes;
  sorted.resize(records.size());
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(sorted.data() + i * len, base + keys[i].index * len, len);
  records.swap(sorted);
}

template <class Visit>
void NodeRecords::each_record(const RecordPacking& packing, std::vector<std::uint8_t>& block,
                              Visit&& visit) const {
  const std::size_t len = packing.record_len();
  // Each block is coded against the record before it, the last one of the block before: kept where
  // pack_tail keeps the last packed record, which is what that room holds again once every block is read.
  std::uint8_t* before = tail_.get() + RecordPacking::kBlockRecords * len;
  bool first = true;
  for (const Page& page : pages_) {
    for (std::uint32_t at = 0; at < page.used;) {
      block.clear();
      at += static_cast<std::uint32_t>(packing.unpack(page.data + at, first ? nullptr : before, block));
      first = false;
      for (std::size_t r = 0; r < block.size(); r += len) visit(block.data() + r);
      std::memcpy(before, block.data() + block.size() - len, len);
    }
  }
  for (std::uint32_t r = 0; r < tail_count_; ++r) visit(tail_.get() + r * len);
}

// The records are unpacked twice: once for their sort keys, once to be copied straight to their places.
// Sorting them where they lie instead waits on a cache miss per record (their order is random), and a
// second copy of a node of millions of records costs far more memory than unpacking again costs time.
std::expected<void, std::string> NodeRecords::take_sorted(const RecordPacking& packing,
                                                         std::vector<std::uint8_t>& out, SortScratch& scratch) {
  const std::size_t len = packing.record_len();
  const std::size_t n = count();
  out.clear();
  if (n == 0) return {};
  if (auto back = bring_back(); !back) return back;
  auto& keys = scratch.keys;
  keys.clear();
  keys.reserve(n);
  bool ascending = true;  // strictly: equal times need their bytes compared
  each_record(packing, scratch.block, [&](const std::uint8_t* record) {
    const std::uint64_t order = gps_order_key(record);
    if (!keys.empty() && order <= keys.back().order) ascending = false;
    keys.push_back({order, static_cast<std::uint32_t>(keys.size())});
  });
  out.resize(n * len);
  if (ascending) {
    std::size_t at = 0;
    each_record(packing, scratch.block, [&](const std::uint8_t* record) {
      std::memcpy(out.data() + at, record, len);
      at += len;
    });
    release();
    return {};
  }
  if (n <= kRadixUpTo)
    radix_by_order(keys, scratch.spare_keys);
  else
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.order < b.order; });
  auto& ranks = scratch.ranks;
  ranks.resize(n);
  for (std::size_t p = 0; p < n; ++p) ranks[keys[p].index] = static_cast<std::uint32_t>(p);
  std::size_t i = 0;
  each_record(packing, scratch.block, [&](const std::uint8_t* record) {
    std::memcpy(out.data() + std::size_t{ranks[i++]} * len, record, len);
  });
  release();
  // Equal times (the returns of one pulse, say) by their bytes.
  for (std::size_t p = 0; p < n;) {
    std::size_t q = p + 1;
    while (q < n && keys[q].order == keys[p].order) ++q;
    if (q - p > 1) sort_by_bytes(out.data() + p * len, q - p, len, scratch);
    p = q;
  }
  if (n > kRadixUpTo) scratch = SortScratch{};  // a node of millions of records leaves no room behind
  return {};
}

}  // namespace zavo::copc::detail
