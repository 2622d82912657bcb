#pragma once
// What the writer keeps per octree node while points are placed: its point records.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "copc/detail/record_packing.hpp"

namespace zavo::copc::detail {

// Zeroed memory for what grows to megabytes, straight from the system when large, and back: from the
// heap, each outgrown table or page would leave a hole that nothing later fits in.
void* acquire_zeroed(std::size_t bytes);
void give_back(void* p, std::size_t bytes);

// Reusable room for sorting records (sort_records).
struct SortScratch {
  struct Key {
    std::uint64_t order;
    std::uint32_t index;
  };
  std::vector<Key> keys;
  std::vector<std::uint8_t> bytes;
};

// Sorts whole records of `len` bytes by gps_order_key, then by their bytes.
void sort_records(std::vector<std::uint8_t>& records, std::size_t len, SortScratch& scratch);

// The records placed in one node: the latest ones raw, the rest packed in blocks (RecordPacking) on pages
// that never move: a node may grow to tens of megabytes, and a buffer grown by copying would hold up to
// twice that and leave holes behind in the heap.
class NodeRecords {
 public:
  NodeRecords() = default;
  NodeRecords(const NodeRecords&) = delete;
  NodeRecords& operator=(const NodeRecords&) = delete;
  ~NodeRecords() { release(); }

  // Appends one record of packing.record_len() bytes.
  void append(const std::uint8_t* record, const RecordPacking& packing);
  std::uint64_t count() const { return packed_count_ + tail_count_; }
  // Every record, ordered for compression (gps_order_key, then bytes), into `out`; the node keeps none.
  void take_sorted(const RecordPacking& packing, std::vector<std::uint8_t>& out, SortScratch& scratch);

 private:
  struct Page {
    std::uint8_t* data;
    std::uint32_t size;  // usable bytes; 8 more follow, for the unpacking's whole-word reads
    std::uint32_t used;
  };
  void pack_tail(const RecordPacking& packing);
  void store_block(const std::vector<std::uint8_t>& block);
  void release();
  // kBlockRecords raw records, then a copy of the last packed record (the next block is coded against it).
  std::unique_ptr<std::uint8_t[]> tail_;
  std::vector<Page> pages_;
  std::uint64_t packed_bytes_ = 0;
  std::uint64_t packed_count_ = 0;
  std::uint32_t tail_count_ = 0;
};

struct NodeStore {
  NodeRecords records;
};

// Stable storage for node stores, one per thread that creates them; everything goes at once with the arena.
class NodeArena {
 public:
  NodeStore* make() { return &stores_.emplace_back(); }

 private:
  std::deque<NodeStore> stores_;
};

}  // namespace zavo::copc::detail
