#pragma once
// Writes a COPC file: LAS 1.4 header, COPC info and LAZ records, one LAZ chunk per octree node, the chunk
// table, the hierarchy page and the kept input EVLRs.
//
// A writer belongs to one thread. close() compresses the nodes still held on a pool of worker threads;
// chunks are written in ascending key order (level, x, y, z), so the file's bytes do not depend on the
// number of workers.
//
// Failure policy: a close that fails leaves the writer failed. Its file keeps the header written at
// creation (no points counted) unless the failure came after the final header was written; a later
// close() returns the same error and writes nothing, and so does the destructor. The same holds once a
// node's points were lost while writing (a full node that could not be compressed): the file is never
// finished with a header that counts points its chunks don't hold.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "copc/compressor.hpp"
#include "copc/error.hpp"
#include "copc/octree.hpp"
#include "copc/records.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace zavo::copc {

// Pulled one point at a time; std::nullopt ends the stream.
using PointSource = std::function<std::optional<las::LasPoint>()>;

inline constexpr char kGeneratingSoftware[] = "COPC-vq v0.5.0";
inline constexpr char kLazVlrDescription[] = "https://laszip.org";

// Fixed-size pages for node records, carved out of 2 MiB slabs backed by huge pages. Every placed point
// lands on a page of a random node, so pages from the general allocator would each cost their own page
// faults; slabs fault once per 2 MiB and carry no per-page header. Pages given back are reused; the slabs
// go with the pool.
class PagePool {
 public:
  explicit PagePool(std::size_t page_size = 0) : page_size_(page_size) {}
  PagePool(PagePool&&) noexcept = default;
  PagePool& operator=(PagePool&&) noexcept = default;

  std::size_t page_size() const { return page_size_; }
  std::uint8_t* take();
  void give_back(std::uint8_t* page) { free_.push_back(page); }

 private:
  struct Unmap {
    std::size_t bytes = 0;
    void operator()(std::uint8_t* p) const noexcept;
  };
  std::size_t page_size_;
  std::vector<std::unique_ptr<std::uint8_t, Unmap>> slabs_;
  std::vector<std::uint8_t*> free_;
  std::uint8_t* next_ = nullptr;
  std::size_t left_ = 0;
};

// Raw point records of one node in fixed pages of whole records. The records of every point placed by the
// stochastic rule stay in memory until close, so the storage wastes at most one page per node and never
// copies on growth (a growing vector would hold up to twice its size).
class NodeBuffer {
 public:
  static constexpr std::size_t kRecordsPerPage = 128;

  // Room for one record of `record_len` bytes at the end; the same length and pool on every call.
  std::uint8_t* append(PagePool& pool, std::size_t record_len) {
    const std::size_t page_size = pool.page_size();
    const std::size_t in_page = size_ % page_size;
    if (in_page == 0 && size_ / page_size == pages_.size()) pages_.push_back(pool.take());
    std::uint8_t* dst = pages_[size_ / page_size] + in_page;
    size_ += record_len;
    return dst;
  }
  // Drops the record appended last.
  void pop(std::size_t record_len) { size_ -= record_len; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Appends every byte, in order, to `out` (pages of `page_size` bytes).
  void copy_to(std::vector<std::uint8_t>& out, std::size_t page_size) const;
  // Forgets the records; with a pool, hands their pages back to it.
  void clear(PagePool* pool = nullptr);

 private:
  std::vector<std::uint8_t*> pages_;
  std::size_t size_ = 0;
};

class CopcWriter {
 public:
  // `path` must end in ".copc.laz" (letter case ignored) with a non-empty name before it.
  static Result<CopcWriter> from_path(const std::filesystem::path& path, las::LasHeader header);
  // Writes the header, the VLRs and the chunk-table placeholder at the stream's position. Node sizes
  // below 1 take the defaults (256 and 8192).
  static Result<CopcWriter> create(io::FileWriter out, const las::LasHeader& header,
                                   std::int32_t min_node_size, std::int32_t max_node_size);

  CopcWriter(CopcWriter&&) noexcept;
  CopcWriter& operator=(CopcWriter&&) noexcept;
  // Runs close() when the writer was neither closed nor failed; an error there is dropped.
  ~CopcWriter();

  // Places every point of `source` and closes the file (also after an error). `num_points` is the number
  // of points expected; the first `num_points` points go to stochastic placement when it is large enough.
  // Returns the close error, else the placement error, else the skipped-point error, else success.
  Result<void> write(const PointSource& source, std::int32_t num_points);
  Result<void> close();

  // Placement of one point that passed the writer's tests (format match, inside the root cube).
  Result<void> add_point_greedy(las::LasPoint point);
  Result<void> add_point_stochastic(las::LasPoint point, std::uint32_t levels);

  // Workers used by close() to compress nodes; 0 (default) means the machine's hardware threads.
  void set_worker_threads(unsigned n);

  const las::LasHeader& header() const;
  const CopcInfo& copc_info() const;
  const OctreeNode& root() const;
  const std::vector<Entry>& entries() const;
  const CellSet& occupied_cells() const;
  std::int32_t min_node_size() const;
  std::int32_t max_node_size() const;
  bool closed() const;

  struct State;

 private:
  explicit CopcWriter(std::unique_ptr<State> state);
  // Stochastic placement with the point's cell key at each level 0..min(levels, kMaxLevel) worked out
  // beforehand (see write()).
  Result<void> place_stochastic(las::LasPoint& point, std::uint32_t levels, const std::uint64_t* level_cells,
                                std::uint32_t cell_count);
  std::unique_ptr<State> state_;
};

// --- pieces of the writer that need no file, exposed for tests and for the conversion's checks ---

// Output records chosen from the input's: kept VLRs, WKT records (fixed, from VLRs and EVLRs) and kept
// EVLRs, in input order.
struct SelectedRecords {
  std::vector<las::Vlr> vlrs;
  std::vector<las::Vlr> evlrs;
  bool found_wkt = false;
};
// True for records a COPC file never carries over (earlier COPC records, waveform packets, LAZ record,
// GeoTIFF keys).
bool is_dropped_record(const las::Vlr& record);
bool is_wkt_record(const las::Vlr& record);
SelectedRecords select_records(const las::LasHeader& input);

// Adds the vertical datum type 2005 to a WKT 1 VERT_DATUM clause that lacks one.
std::vector<std::uint8_t> fix_vert_datum_wkt(std::span<const std::uint8_t> data);

// True when `path` names a ".copc.laz" file with a name before the two extensions.
bool has_copc_extension(const std::filesystem::path& path);

// The output header (without VLRs and EVLRs): LAS 1.4, format 6/7/8 compressed, counts cleared.
Result<las::LasHeader> derive_output_header(const las::LasHeader& input);
// The "laszip encoded" record for an output point format.
Result<laz::LazVlr> laz_vlr_for_format(const las::PointFormat& format);

}  // namespace zavo::copc
