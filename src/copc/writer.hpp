#pragma once
// Writes a COPC file: LAS 1.4 header, COPC info and LAZ records, one LAZ chunk per octree node, the chunk
// table, the hierarchy page and the kept input EVLRs.
//
// A writer belongs to one thread, which may use more: write() places a large stream's points on worker
// threads (in batches, level by level, each thread claiming the cells and storing the records of the nodes
// it owns) and close() compresses the nodes still held on a pool of them. Each node gets exactly the points that one thread placing the same stream would give it;
// a chunk holds its node's points ordered by GPS time (then by their bytes), which compresses far better
// than placement order and is the order readers expect; chunks are written in ascending key order
// (level, x, y, z). So the file's bytes do not depend on the number of workers.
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
// Pulled a block at a time: whole records in the writer's point format and transforms, valid until the next
// call; an empty block ends the stream.
using RecordBlocks = std::function<std::span<const std::uint8_t>()>;

inline constexpr char kGeneratingSoftware[] = "COPC-vq v0.5.0";
inline constexpr char kLazVlrDescription[] = "https://laszip.org";
// Memory a writer gives the records it holds until close (packed, about 15 bytes a point): 10 M points
// fit; beyond, peak memory grows by the cell tables alone.
inline constexpr std::uint64_t kRecordMemory = std::uint64_t{128} << 20;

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
  // write() for records already in the header's point format (and its transforms): they need no encoding,
  // and a record's coordinates are taken from its integers. The same rules, the same skipped points.
  Result<void> write_records(const RecordBlocks& source, std::int32_t num_points);
  Result<void> close();

  // Placement of one point that passed the writer's tests (format match, inside the root cube).
  Result<void> add_point_greedy(las::LasPoint point);
  Result<void> add_point_stochastic(las::LasPoint point, std::uint32_t levels);

  // Threads used by write() to place points and by close() to compress nodes; 0 (default) means the
  // machine's hardware threads, 1 places and compresses on the writer's thread alone.
  void set_worker_threads(unsigned n);
  // Memory for placed records waiting for close, in bytes (default kRecordMemory): beyond it, their full
  // pages wait in an unnamed temporary file. Set before the first point.
  void set_record_memory(std::uint64_t bytes);
  // For a job that can be cancelled: `stop` is asked for every block of records write_records() takes and
  // for every node close() compresses (also on the compressing threads, so it must be safe to call from any
  // thread). Once it answers true the writer stops where it is and fails with the Io error "writing
  // stopped"; the file stays unfinished (as after any failed close).
  void set_stop(std::function<bool()> stop);

  const las::LasHeader& header() const;
  const CopcInfo& copc_info() const;
  const OctreeNode& root() const;
  const std::vector<Entry>& entries() const;
  // The cells taken by stochastic placement so far, and whether one (a packed cell key) is among them.
  std::size_t occupied_cell_count() const;
  bool cell_occupied(std::uint64_t packed_key) const;
  std::int32_t min_node_size() const;
  std::int32_t max_node_size() const;
  bool closed() const;

  struct State;

 private:
  explicit CopcWriter(std::unique_ptr<State> state);
  template <class Feed>
  Result<void> write_with(Feed&& feed, std::int32_t num_points);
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
