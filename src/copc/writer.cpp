// The COPC writer: creation (header, VLRs, placeholder), the write loop, and close.
#include "copc/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/allocator.hpp"
#include "base/ordered_pool.hpp"
#include "copc/detail/crs_wkt.hpp"
#include "copc/detail/parallel_placement.hpp"
#include "copc/detail/writer_state.hpp"
#include "las/file_io.hpp"

namespace zavo::copc {
namespace {

// The centre and half size are rounded, so centre +- halfsize can fall short of the bounds they came
// from, and a point on the bounds would then lie outside the root cube and be skipped. Widen the half size
// by the few rounding steps needed (only for axes whose bounds are ordered and finite).
double cover_bounds(const Vector& center, double halfsize, const Bounds& b) {
  const double inf = std::numeric_limits<double>::infinity();
  double step = 0;
  auto ordered = [](double lo, double hi) { return lo <= hi && std::isfinite(lo) && std::isfinite(hi); };
  auto covers = [&](double c, double lo, double hi) {
    return !ordered(lo, hi) || (c - halfsize <= lo && c + halfsize >= hi);
  };
  for (auto [c, lo, hi] : {std::tuple{center.x, b.min.x, b.max.x}, std::tuple{center.y, b.min.y, b.max.y},
                           std::tuple{center.z, b.min.z, b.max.z}}) {
    if (!ordered(lo, hi)) continue;
    step = std::max(step, std::nextafter(std::abs(c), inf) - std::abs(c));
  }
  for (int i = 0; i < 64 && std::isfinite(halfsize) && step > 0; ++i) {
    if (covers(center.x, b.min.x, b.max.x) && covers(center.y, b.min.y, b.max.y) &&
        covers(center.z, b.min.z, b.max.z))
      break;
    halfsize += step;
  }
  return halfsize;
}

using State = CopcWriter::State;

bool stop_asked(const State& s) {
  return s.stop && s.stop();
}

CopcError writing_stopped() {
  return CopcError::io("writing stopped");
}

bool is_normal_extent(double min, double max) {
  return std::isnormal(max - min);
}

// Rounds a bound outwards onto the coordinate grid (offset + scale x integer). A value already on the grid
// stays where it is: one a decoded coordinate has exactly, or one off it by floating-point noise only. The
// noise allowance is a fixed fraction of a grid step: one that grew with the coordinate would, far from the
// offset, pull values that lie well inside a step back to the nearer grid value, inwards.
double round_to_grid(double v, const las::Transform& t, bool up) {
  if (!std::isfinite(v) || t.scale == 0) return v;
  constexpr double kGridNoise = 1e-6;  // of a grid step
  const double q = (v - t.offset) / t.scale;
  const double nearest = std::round(q);
  const bool on_grid = t.offset + nearest * t.scale == v || std::fabs(q - nearest) <= kGridNoise;
  const double n = on_grid ? nearest : (up ? std::ceil(q) : std::floor(q));
  return t.offset + n * t.scale;
}

std::uint32_t clip32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}

std::uint32_t vlr_block_size(const std::vector<las::Vlr>& vlrs) {
  std::uint64_t size = 0;
  for (const auto& v : vlrs) size += las::kVlrHeaderSize + v.data.size();
  return static_cast<std::uint32_t>(size);
}

// The header block as it stands in the file, with the writer's own counts, EVLR location and bounds.
Result<las::RawHeader> output_raw_header(const las::LasHeader& header, std::uint64_t evlr_start,
                                         std::uint32_t evlr_count, bool finished) {
  auto raw_or = header.to_raw();
  if (!raw_or) return fail(CopcError::las(raw_or.error().message));
  las::RawHeader raw = std::move(*raw_or);
  raw.header_size = 375;
  raw.padding.clear();
  raw.offset_to_point_data = 375 + vlr_block_size(header.vlrs);
  raw.number_of_variable_length_records = static_cast<std::uint32_t>(header.vlrs.size());
  raw.number_of_point_records = clip32(header.number_of_points);
  for (std::size_t i = 0; i < 5; ++i)
    raw.number_of_points_by_return[i] = clip32(header.number_of_points_by_return[i]);
  raw.start_of_waveform_data_packet_record = 0;
  raw.evlr = las::RawHeader::Evlr{evlr_start, evlr_count};
  raw.large_file = las::RawHeader::LargeFile{header.number_of_points, header.number_of_points_by_return};
  if (finished) {
    const auto& t = header.transforms;
    const auto& b = header.bounds;
    raw.min_x = round_to_grid(b.min.x, t.x, false), raw.max_x = round_to_grid(b.max.x, t.x, true);
    raw.min_y = round_to_grid(b.min.y, t.y, false), raw.max_y = round_to_grid(b.max.y, t.y, true);
    raw.min_z = round_to_grid(b.min.z, t.z, false), raw.max_z = round_to_grid(b.max.z, t.z, true);
  }
  return raw;
}

Result<void> write_header_and_vlrs(io::FileWriter& out, const las::LasHeader& header) {
  auto raw = output_raw_header(header, 0, 0, false);
  if (!raw) return fail(raw.error());
  if (auto w = raw->write(out); !w) return fail(CopcError::las(w.error().message));
  for (const auto& vlr : header.vlrs)
    if (auto w = las::write_vlr(out, vlr); !w) return fail(CopcError::las(w.error().message));
  return {};
}

}  // namespace

CopcWriter::CopcWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CopcWriter::CopcWriter(CopcWriter&&) noexcept = default;
CopcWriter& CopcWriter::operator=(CopcWriter&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->closed && !state_->failure) (void)close();
    state_ = std::move(other.state_);
  }
  return *this;
}
CopcWriter::~CopcWriter() {
  if (state_ && !state_->closed && !state_->failure) (void)close();
}

Result<CopcWriter> CopcWriter::from_path(const std::filesystem::path& path, las::LasHeader header) {
  if (!has_copc_extension(path)) return fail(CopcError::wrong_copc_extension());
  auto file = io::FileWriter::create(path, 8192);
  if (!file) return fail(CopcError::io(file.error().message));
  return create(std::move(*file), header, -1, -1);
}

Result<CopcWriter> CopcWriter::create(io::FileWriter out, const las::LasHeader& input,
                                      std::int32_t min_node_size, std::int32_t max_node_size) {
  const std::uint64_t start = out.tell();
  if (min_node_size < 1) min_node_size = 256;
  if (max_node_size < 1) max_node_size = 8192;
  if (min_node_size >= max_node_size) return fail(CopcError::invalid_node_size());

  SelectedRecords records = select_records(input);
  if (!records.found_wkt) {
    auto wkt = detail::wkt_record_from_crs(input);
    if (!wkt) return fail(wkt.error());
    records.vlrs.push_back(std::move(*wkt));
  }

  const Bounds& b = input.bounds;
  if (!is_normal_extent(b.min.x, b.max.x) || !is_normal_extent(b.min.y, b.max.y) ||
      !is_normal_extent(b.min.z, b.max.z))
    return fail(CopcError::invalid_bounds(b));

  auto header = derive_output_header(input);
  if (!header) return fail(header.error());
  auto laz_vlr = laz_vlr_for_format(header->point_format);
  if (!laz_vlr) return fail(laz_vlr.error());

  header->vlrs.reserve(records.vlrs.size() + 2);
  header->vlrs.push_back(CopcInfo{}.to_vlr());
  header->vlrs.push_back(
      las::Vlr{laz::kLazUserId, laz::kLazRecordId, kLazVlrDescription, laz_vlr->to_bytes()});
  for (auto& v : records.vlrs) header->vlrs.push_back(std::move(v));
  header->evlrs = std::move(records.evlrs);

  if (auto valid = header->validate(); !valid) return fail(CopcError::las(valid.error().message));
  if (auto w = write_header_and_vlrs(out, *header); !w) return fail(w.error());

  // Root cube: the bounds' centre, half of the largest extent.
  const Vector center{(b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2, (b.min.z + b.max.z) / 2};
  double halfsize = 0;
  for (double h : {center.x - b.min.x, center.y - b.min.y, center.z - b.min.z})
    if (!std::isnan(h)) halfsize = std::isnan(halfsize) ? h : std::max(halfsize, h);
  halfsize = cover_bounds(center, halfsize, b);

  auto compressor = CopcCompressor::create(std::move(out), *laz_vlr);
  if (!compressor) return fail(compressor.error());

  auto state = std::make_unique<State>(std::move(*header), std::move(*compressor));
  state->start = start;
  state->root.key = VoxelKey{0, 0, 0, 0};
  state->root.bounds.min = {center.x - halfsize, center.y - halfsize, center.z - halfsize};
  state->root.bounds.max = {center.x + halfsize, center.y + halfsize, center.z + halfsize};
  state->copc_info.center_x = center.x;
  state->copc_info.center_y = center.y;
  state->copc_info.center_z = center.z;
  state->copc_info.halfsize = halfsize;
  state->copc_info.gpstime_minimum = std::numeric_limits<double>::max();
  state->copc_info.gpstime_maximum = -std::numeric_limits<double>::max();
  state->min_node_size = min_node_size;
  state->max_node_size = max_node_size;
  state->record_len = state->header.point_format.len();
  state->max_chunk_points = laz::kMaxChunkRecordBytes / state->record_len;
  state->record.resize(state->record_len);
  state->arenas.push_back(std::make_unique<detail::NodeArena>());
  state->main.emplace(*state->arenas.front());
  std::error_code no_temp;
  if (const auto temp = std::filesystem::temp_directory_path(no_temp); !no_temp)
    state->spill = detail::RecordSpill::open(temp, kRecordMemory);
  return CopcWriter(std::move(state));
}

Result<void> CopcWriter::write(const PointSource& source, std::int32_t num_points) {
  const las::PointFormat format = state_->header.point_format;
  return write_with(
      [&](const auto& take, const auto& mismatch) -> std::optional<CopcError> {
        while (auto point = source()) {
          if (!point->matches(format)) {
            mismatch(CopcError::point_attributes_do_not_match(format.debug()));
            continue;
          }
          if (!take(PointInput{point->x, point->y, point->z, &*point, nullptr})) break;
        }
        return std::nullopt;
      },
      num_points);
}

Result<void> CopcWriter::write_records(const RecordBlocks& source, std::int32_t num_points) {
  const std::size_t len = state_->record_len;
  const las::Transforms t = state_->header.transforms;
  return write_with(
      [&](const auto& take, const auto&) -> std::optional<CopcError> {
        for (;;) {
          if (stop_asked(*state_)) return writing_stopped();
          const std::span<const std::uint8_t> block = source();
          if (block.empty()) return std::nullopt;
          if (block.size() % len != 0) {
            return CopcError::las(
                fmt::format("a block of {} bytes does not hold whole {}-byte records", block.size(), len));
          }
          for (const std::uint8_t* r = block.data(); r != block.data() + block.size(); r += len) {
            const PointInput p{t.x.direct(io::load_le<std::int32_t>(r)),
                               t.y.direct(io::load_le<std::int32_t>(r + 4)),
                               t.z.direct(io::load_le<std::int32_t>(r + 8)), nullptr, r};
            if (!take(p)) return std::nullopt;
          }
        }
      },
      num_points);
}

// The write loop that both sources share. `feed(take, mismatch)` hands every point of the stream to
// take(), which is false once the stream should stop, or to mismatch() with the error of a point that is
// skipped for its attributes; it returns an error of the stream itself, if any.
template <class Feed>
Result<void> CopcWriter::write_with(Feed&& feed, std::int32_t num_points) {
  State& s = *state_;
  if (s.closed) return fail(CopcError::closed_writer());
  if (s.failure) return fail(*s.failure);

  const bool stochastic =
      num_points >= static_cast<std::int64_t>(s.min_node_size) + static_cast<std::int64_t>(s.max_node_size);
  const std::uint32_t levels = stochastic ? expected_levels(num_points, s.max_node_size) : 0;
  const Bounds cube = s.root.bounds;

  std::optional<CopcError> point_error;
  std::optional<CopcError> placement_error;
  // Stochastic placement goes by batches on worker threads when the tree is still the bare root; a
  // writer that placed points by itself before uses the rule point by point.
  std::optional<detail::ParallelPlacement> parallel;
  const bool fresh = s.root.children.empty() && s.root.store == nullptr && s.occupied_cells.size() == 0;
  auto stop_parallel = [&]() -> Result<void> {
    if (!parallel) return {};
    auto finished = parallel->finish();
    parallel.reset();
    return finished;
  };
  std::int64_t number = 0;
  auto mismatch = [&](CopcError error) {
    ++number;
    point_error = std::move(error);
  };
  auto take = [&](const PointInput& point) {
    const std::int64_t index = number++;
    if (!contains(cube, point.x, point.y, point.z)) {
      if (!point_error) point_error = CopcError::point_not_in_bounds();
      return true;
    }
    Result<void> placed;
    if (stochastic && index < num_points) {
      placed = parallel ? parallel->place(point) : place_stochastic(s, point, levels);
    } else {
      // Greedy placement reads the counts that stochastic placement left: all of them.
      placed = stop_parallel();
      if (placed) placed = place_greedy(s, point);
    }
    if (!placed) {
      placement_error = std::move(placed.error());
      return false;
    }
    return true;
  };
  try {
    if (stochastic && fresh && detail::ParallelPlacement::serves(levels)) {
      constexpr std::int32_t kWorthThreads = 200000;
      parallel.emplace(s, levels, num_points,
                       num_points >= kWorthThreads
                           ? base::worker_count(s.worker_threads, static_cast<std::size_t>(num_points))
                           : 1);
    }
    if (auto stream_error = feed(take, mismatch); stream_error && !placement_error)
      placement_error = std::move(*stream_error);
    if (auto finished = stop_parallel(); !finished && !placement_error) placement_error = finished.error();
  } catch (const std::exception& e) {
    // Out of memory, or a source that throws: the points placed so far are complete records.
    parallel.reset();
    placement_error = CopcError::io(e.what());
  }
  s.main->stats.move_into(s.header, s.copc_info);

  auto closed_result = close();
  if (!closed_result) return closed_result;
  if (placement_error) return fail(std::move(*placement_error));
  if (point_error) return fail(std::move(*point_error));
  return {};
}

namespace {

// Compresses the nodes on the worker pool and appends their chunks in list order. Each worker owns its codec;
// a chunk's bytes depend only on its node's records, so any number of workers gives the same file.
Result<void> flush_nodes(State& s, const std::vector<OctreeNode*>& nodes) {
  struct Compressed {
    std::vector<std::uint8_t> bytes;
    std::uint64_t point_count = 0;
  };
  struct Worker {
    laz::Result<laz::ChunkCompressor> codec;
    std::vector<std::uint8_t> records;
    detail::SortScratch scratch;
  };
  using Outcome = std::expected<Compressed, std::string>;
  const laz::LazVlr& vlr = s.compressor.vlr();
  const unsigned threads = base::worker_count(s.worker_threads, nodes.size());
  base::OrderedPool<std::size_t, Outcome, Worker> pool(
      threads > 1 ? threads : 0,  // one: compress here
      [&vlr] {
        return Worker{laz::ChunkCompressor::create(vlr), {}, {}};
      },
      [&](Worker& w, std::size_t& i) -> Outcome {
        // Once stopped, the nodes still queued are passed over rather than compressed for nothing.
        if (stop_asked(s)) return std::unexpected(writing_stopped().message);
        if (!w.codec) return std::unexpected(w.codec.error().message);
        if (auto taken = nodes[i]->store->records.take_sorted(s.packing, w.records, w.scratch); !taken)
          return std::unexpected(std::move(taken.error()));
        Compressed out;
        out.point_count = w.records.size() / s.record_len;
        w.codec->compress(w.records, out.bytes);
        return out;
      });
  // How far workers may run ahead of the writing thread: as far as they like, up to 512 MiB of records in the
  // nodes taken and not written yet (and always the next node). A chunk waiting to be written takes about the
  // room (usually less) of the packed records its node gave up, so running ahead adds little memory; and a
  // node far larger than the rest (the root of a uniform cloud holds millions of points) must not hold up
  // every worker behind it. But records of many extra bytes are often out of memory, in the spill file, and
  // barely compress: their chunks would all wait in memory behind a large first node.
  constexpr std::uint64_t kAheadBytes = std::uint64_t{512} << 20;
  std::vector<std::uint64_t> bytes(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) bytes[i] = std::uint64_t{nodes[i]->store->records.count()} * s.record_len;
  std::uint64_t ahead = 0;
  std::size_t submitted = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (stop_asked(s)) return fail(writing_stopped());
    while (submitted < nodes.size() && (submitted == i || ahead + bytes[submitted] <= kAheadBytes)) {
      ahead += bytes[submitted];
      pool.submit(submitted++);
    }
    ahead -= bytes[i];
    auto taken = pool.take();
    if (stop_asked(s)) return fail(writing_stopped());
    if (!taken) return fail(CopcError::io(taken.error()));
    if (!*taken) return fail(CopcError::io(taken->error()));
    auto chunk = s.compressor.append_chunk((*taken)->bytes, (*taken)->point_count);
    if (!chunk) return fail(CopcError::io(chunk.error().message));
    s.entries.push_back({nodes[i]->key, chunk->offset, chunk->byte_size, chunk->point_count});
  }
  return {};
}

// Every node that holds records not yet compressed, in key order.
std::vector<OctreeNode*> nodes_to_flush(OctreeNode& root) {
  std::vector<OctreeNode*> nodes, stack{&root};
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    if (node->store != nullptr && node->store->records.count() > 0) nodes.push_back(node);
    for (auto& child : node->children) stack.push_back(&child);
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const OctreeNode* a, const OctreeNode* b) { return a->key < b->key; });
  return nodes;
}

// After the stores went with their arenas.
void forget_stores(OctreeNode& root) {
  std::vector<OctreeNode*> stack{&root};
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    node->store = nullptr;
    for (auto& child : node->children) stack.push_back(&child);
  }
}

}  // namespace

Result<void> CopcWriter::close() {
  State& s = *state_;
  if (s.closed) return fail(CopcError::closed_writer());
  if (s.failure) return fail(*s.failure);
  if (stop_asked(s)) {
    s.failure = writing_stopped();
    return fail(*s.failure);
  }
  if (s.header.number_of_points == 0) return fail(CopcError::empty_copc_file());

  auto finish = [&]() -> Result<void> {
    // Remaining nodes in key order, so the file does not depend on the worker count.
    const auto nodes = nodes_to_flush(s.root);
    s.occupied_cells.release();  // placement is over
    // The compression workers allocate from heap arenas of their own and could not reuse the cell tables.
    base::release_free_memory();
    if (stop_asked(s)) return fail(writing_stopped());
    auto flushed = flush_nodes(s, nodes);
    // The records are compressed (or lost with the error): their stores go.
    for (auto& arena : s.arenas) arena = std::make_unique<detail::NodeArena>();
    s.main.emplace(*s.arenas.front());
    forget_stores(s.root);
    if (!flushed) return flushed;

    if (auto f = s.compressor.finish(); !f) return fail(CopcError::io(f.error().message));
    io::FileWriter& out = s.compressor.stream();
    const std::uint64_t evlr_start = out.tell();

    const auto page = page_to_bytes(s.entries);
    las::Vlr hierarchy{kCopcUserId, kHierarchyRecordId, "EPT Hierarchy", page};
    if (auto w = las::write_evlr(out, hierarchy); !w) return fail(CopcError::las(w.error().message));
    for (const auto& evlr : s.header.evlrs)
      if (auto w = las::write_evlr(out, evlr); !w) return fail(CopcError::las(w.error().message));

    if (auto seek = out.seek(s.start); !seek) return fail(CopcError::io(seek.error().message));
    auto raw =
        output_raw_header(s.header, evlr_start, static_cast<std::uint32_t>(s.header.evlrs.size() + 1), true);
    if (!raw) return fail(raw.error());
    if (auto w = raw->write(out); !w) return fail(CopcError::las(w.error().message));

    s.copc_info.spacing = 2 * s.copc_info.halfsize / kRootGridCells;
    s.copc_info.root_hier_offset = evlr_start + las::kEvlrHeaderSize;
    s.copc_info.root_hier_size = Entry::kSize * s.entries.size();
    s.header.vlrs.front() = s.copc_info.to_vlr();
    if (auto w = las::write_vlr(out, s.header.vlrs.front()); !w)
      return fail(CopcError::las(w.error().message));

    if (auto seek = out.seek(s.start); !seek) return fail(CopcError::io(seek.error().message));
    if (auto f = out.flush(); !f) return fail(CopcError::io(f.error().message));
    return {};
  };

  Result<void> result;
  try {
    result = finish();
  } catch (const std::exception& e) {
    result = fail(CopcError::io(e.what()));
  }
  if (!result) {
    s.failure = result.error();
    return result;
  }
  s.closed = true;
  return {};
}

void CopcWriter::set_worker_threads(unsigned n) {
  state_->worker_threads = n;
}
void CopcWriter::set_stop(std::function<bool()> stop) {
  state_->stop = std::move(stop);
}
void CopcWriter::set_record_memory(std::uint64_t bytes) {
  if (state_->spill) state_->spill->set_budget(bytes);
}
const las::LasHeader& CopcWriter::header() const {
  return state_->header;
}
const CopcInfo& CopcWriter::copc_info() const {
  return state_->copc_info;
}
const OctreeNode& CopcWriter::root() const {
  return state_->root;
}
const std::vector<Entry>& CopcWriter::entries() const {
  return state_->entries;
}
std::size_t CopcWriter::occupied_cell_count() const {
  return state_->occupied_cells.size();
}
bool CopcWriter::cell_occupied(std::uint64_t packed_key) const {
  constexpr std::uint64_t mask = (1u << 20) - 1;
  const auto level = static_cast<std::int32_t>(packed_key >> 60);
  return state_->occupied_cells.contains(
      level, {(packed_key >> 40) & mask, (packed_key >> 20) & mask, packed_key & mask});
}
std::int32_t CopcWriter::min_node_size() const {
  return state_->min_node_size;
}
std::int32_t CopcWriter::max_node_size() const {
  return state_->max_node_size;
}
bool CopcWriter::closed() const {
  return state_->closed;
}

}  // namespace zavo::copc
