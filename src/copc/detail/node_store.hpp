#pragma once
// What the writer keeps per octree node while points are placed: its point records.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <expected>
#include <string>

#include "copc/detail/record_packing.hpp"
#include "copc/detail/record_spill.hpp"

namespace zavo::copc::detail {

// Zeroed memory for what grows to megabytes, straight from the system when large, and back: from the
// heap, each outgrown table or page would leave a hole that nothing later fits in.
void* acquire_zeroed(std::size_t bytes);
void give_back(void* p, std::size_t bytes);

// Reusable room for sorting records (sort_records, NodeRecords::take_sorted).
struct SortScratch {
  struct Key {
    std::uint64_t order;
    std::uint32_t index;
  };
  std::vector<Key> keys, spare_keys;
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint8_t> bytes, block;
};

// Sorts whole records of `len` bytes (formats 6 to 8: at least 30) by gps_order_key, then by their bytes.
void sort_records(std::vector<std::uint8_t>& records, std::size_t len, SortScratch& scratch);

// The records placed in one node: the latest ones raw, the rest packed in blocks (RecordPacking) on pages
// that never move: a node may grow to tens of megabytes, and a buffer grown by copying would hold up to
// twice that and leave holes behind in the heap. While the write holds more pages than its spill's budget,
// each page this node fills goes to the spill's file.
class NodeRecords {
 public:
  NodeRecords() = default;
  NodeRecords(const NodeRecords&) = delete;
  NodeRecords& operator=(const NodeRecords&) = delete;
  ~NodeRecords() { release(); }

  // Appends one record of packing.record_len() bytes. `spill` (may be null) is the same on every call.
  void append(const std::uint8_t* record, const RecordPacking& packing, RecordSpill* spill);
  std::uint64_t count() const { return packed_count_ + tail_count_; }
  // Every record, ordered for compression (gps_order_key, then bytes), into `out`; the node keeps none.
  // Fails only when records the spill holds cannot be read back.
  std::expected<void, std::string> take_sorted(const RecordPacking& packing, std::vector<std::uint8_t>& out,
                                               SortScratch& scratch);

 private:
  struct Page {
    std::uint8_t* data;  // null while the page is in the spill's file
    std::uint32_t size;  // usable bytes; 8 more follow, for the unpacking's whole-word reads
    std::uint32_t used;
    std::uint64_t spilled_at = 0;  // where in the spill's file
  };
  std::uint8_t* new_page(std::size_t bytes);
  void drop_page(Page& page);
  void spill_page(Page& page);
  std::expected<void, std::string> bring_back();
  void pack_tail(const RecordPacking& packing);
  // Calls visit(record) for every record in the order they were stored; `block` is room for one block.
  template <class Visit>
  void each_record(const RecordPacking& packing, std::vector<std::uint8_t>& block, Visit&& visit) const;
  void store_block(const std::vector<std::uint8_t>& block);
  void release();
  // kBlockRecords raw records, then a copy of the last packed record (the next block is coded against it).
  std::unique_ptr<std::uint8_t[]> tail_;
  std::vector<Page> pages_;
  std::uint64_t packed_bytes_ = 0;
  std::uint64_t packed_count_ = 0;
  RecordSpill* spill_ = nullptr;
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
