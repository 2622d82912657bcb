#include "copc/detail/parallel_placement.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace zavo::copc::detail {
namespace {

using State = CopcWriter::State;


// One batch of points, as the writer's thread fills it.
struct Batch {
  std::size_t size = 0;
  std::vector<double> x, y, z;
  std::vector<std::uint8_t> records;
  // The points that no level above took, in stream order: level L reads passed[L % 2] (level 0 takes every
  // point) and fills passed[(L + 1) % 2] for the level below, which runs on this batch only after it.
  std::array<std::vector<std::uint32_t>, 2> passed;
};

// What a level keeps per node: its cell table (in the cell store) and its records, each made on first use.
struct NodeSlots {
  CellTable* cells = nullptr;
  NodeStore* records = nullptr;
};

// A level's nodes by key: a plain array while the level has few enough of them, a map below that.
class NodeIndex {
 public:
  explicit NodeIndex(std::int32_t level) : level_(level) {
    if (level_ <= kDenseLevels) dense_.resize(std::size_t{1} << (3 * level_));
  }
  NodeSlots& at(const VoxelKey& key) {
    if (dense_.empty()) return sparse_[key];
    const auto l = static_cast<unsigned>(level_);
    return dense_[(static_cast<std::size_t>(key.x) << (2 * l)) | (static_cast<std::size_t>(key.y) << l) |
                  static_cast<std::size_t>(key.z)];
  }

 private:
  static constexpr std::int32_t kDenseLevels = 6;  // 262,144 nodes, 4 MB of slots
  std::int32_t level_;
  std::vector<NodeSlots> dense_;
  std::unordered_map<VoxelKey, NodeSlots, VoxelKeyHash> sparse_;
};

// One level's placement. Its cells, its nodes and its counts are its own; it runs on one thread at a time,
// handed from thread to thread under the pool's lock.
struct Stage {
  Stage(NodeArena& arena, std::int32_t level) : ctx(arena), index(level) {}
  PlacementContext ctx;
  NodeIndex index;
  std::vector<std::pair<VoxelKey, NodeStore*>> stored;  // the level's nodes that got records
  std::optional<std::string> error;
  std::uint64_t next = 0;  // the batch it places next
  bool busy = false;
};

// Points per batch: enough that handing a batch from stage to stage costs little beside placing it, few
// enough that every stage has batches to work on early; wide records in smaller ones.
std::size_t batch_size(std::size_t num_points, std::size_t record_len) {
  const std::size_t by_count = std::clamp<std::size_t>(num_points / 256, 16384, 65536);
  const std::size_t by_bytes = std::max<std::size_t>(256, (std::size_t{4} << 20) / record_len);
  return std::min({by_count, by_bytes, num_points});
}

}  // namespace

struct ParallelPlacement::Impl {
  Impl(State& state, std::uint32_t levels, std::int32_t num_points, unsigned threads);

  State& s;
  const std::size_t batch_points;
  const std::int32_t deepest;  // the level every walk ends at
  std::array<double, 3> root_min{}, side{};
  std::vector<std::unique_ptr<Stage>> stages;  // one per level
  // The batches in flight: the one the writer's thread fills, and at most one per stage.
  std::vector<Batch> ring;
  std::vector<std::uint32_t> every;  // 0, 1, 2, ...: level 0 takes a batch's every point
  std::uint64_t filled = 0;  // batches handed to the stages; the writer fills ring[filled % ring.size()]
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::thread> workers;  // none: the writer's thread runs every stage itself
  bool finished = false;

  void spans(const Batch& b, std::uint32_t i, std::array<std::int32_t, 6>& sp) const;
  void store(Stage& st, const VoxelKey& node, const Batch& b, std::uint32_t i) const;
  void place_level(Batch& b, std::int32_t level);
  void run_stage(Batch& b, std::int32_t level);
  void work();
  void submit();
  Result<void> finish();
  void make_nodes();
};

ParallelPlacement::Impl::Impl(State& state, std::uint32_t levels, std::int32_t num_points, unsigned threads)
    : s(state),
      batch_points(batch_size(static_cast<std::size_t>(std::max(num_points, 1)), state.record_len)),
      deepest(static_cast<std::int32_t>(std::min<std::uint32_t>(levels, kMaxLevel))) {
  const Bounds& root = s.root.bounds;
  root_min = {root.min.x, root.min.y, root.min.z};
  // As VoxelKey::bounds: every axis steps by the x extent.
  side.fill((root.max.x - root.min.x) / std::ldexp(1.0, deepest));
  const std::size_t levels_n = static_cast<std::size_t>(deepest) + 1;
  for (std::size_t i = 0; i < levels_n; ++i) {
    auto& arena = *s.arenas.emplace_back(std::make_unique<NodeArena>());
    stages.push_back(std::make_unique<Stage>(arena, static_cast<std::int32_t>(i)));
  }
  const unsigned pool = static_cast<unsigned>(std::min<std::size_t>(threads, levels_n));
  ring.resize(pool > 1 ? levels_n + 1 : 1);
  for (Batch& b : ring) {
    b.x.resize(batch_points), b.y.resize(batch_points), b.z.resize(batch_points);
    b.records.resize(batch_points * s.record_len);
    for (auto& list : b.passed) list.reserve(batch_points);
  }
  every.resize(batch_points);
  for (std::size_t i = 0; i < batch_points; ++i) every[i] = static_cast<std::uint32_t>(i);
  if (pool <= 1) return;
  try {
    for (unsigned i = 0; i < pool; ++i) workers.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the pool works with any number. With none, the stages run here.
    if (workers.empty()) ring.resize(1);
  }
}

// The first and last node of the deepest level that hold `v` on one axis (a NaN is in all of them). Their
// cubes are those of VoxelKey::bounds, faces shared and included.
static void axis_span(double v, double min, double side, std::int32_t level, std::int32_t& first,
                      std::int32_t& last) {
  const std::int32_t n_max = (std::int32_t{1} << level) - 1;
  if (std::isnan(v)) {
    first = 0, last = n_max;
    return;
  }
  auto lo = [&](std::int32_t j) { return min + j * side; };
  auto hi = [&](std::int32_t j) { return min + (j + 1.0) * side; };
  const double guess = (v - min) / side;
  std::int32_t j = guess >= n_max ? n_max : guess > 0 ? static_cast<std::int32_t>(guess) : 0;
  while (j > 0 && v < lo(j)) --j;
  while (j < n_max && v > hi(j)) ++j;
  first = last = j;
  while (first > 0 && !(v > hi(first - 1) || v < lo(first - 1))) --first;
  while (last < n_max && !(v > hi(last + 1) || v < lo(last + 1))) ++last;
}

void ParallelPlacement::Impl::spans(const Batch& b, std::uint32_t i, std::array<std::int32_t, 6>& sp) const {
  axis_span(b.x[i], root_min[0], side[0], deepest, sp[0], sp[1]);
  axis_span(b.y[i], root_min[1], side[1], deepest, sp[2], sp[3]);
  axis_span(b.z[i], root_min[2], side[2], deepest, sp[4], sp[5]);
}

// At the deepest level a point in one cube goes to that cube's node whether its cell is free or not; only a
// point on a face between cubes goes elsewhere when its cell is taken. Such a point's cell lies on the
// border of a node's grid (local index 0 or 220 on an axis; 1 and 219 too, for any rounding), so the cells
// that no such point can ask about are neither looked up nor kept.
static bool asks_at_deepest(const std::array<std::int32_t, 6>& span, std::uint32_t local) {
  if (span[0] != span[1] || span[2] != span[3] || span[4] != span[5]) return true;
  auto border = [](std::uint32_t v) { return v <= 1 || v >= kNodeGridCells - 2; };
  return border(local >> 16) || border((local >> 8) & 0xFF) || border(local & 0xFF);
}

// The record of point i into its node. Its order within the node does not matter: a node's records are
// sorted before they are compressed.
void ParallelPlacement::Impl::store(Stage& st, const VoxelKey& node, const Batch& b, std::uint32_t i) const {
  NodeStore*& records = st.index.at(node).records;
  if (records == nullptr) {
    records = st.ctx.arena->make();
    st.stored.emplace_back(node, records);
  }
  const PlacedPoint p{b.x[i], b.y[i], b.z[i], b.records.data() + i * s.record_len};
  records->records.append(p.record, s.packing);
  st.ctx.stats.count(p);
}

// One level's cells for the batch's points that reached it, in stream order. The cell tables are far larger
// than the caches, so each point's slot is fetched a few points ahead of its claim.
void ParallelPlacement::Impl::place_level(Batch& b, std::int32_t level) {
  Stage& st = *stages[static_cast<std::size_t>(level)];
  const std::vector<std::uint32_t>& in = level == 0 ? every : b.passed[static_cast<std::size_t>(level) % 2];
  const std::size_t count = level == 0 ? b.size : in.size();
  auto& out = b.passed[static_cast<std::size_t>(level + 1) % 2];
  const int up = deepest - level;

  struct Ahead {
    std::uint32_t local;
    CellTable* table;  // null at the deepest level for a cell no point can ask about
    std::array<std::int32_t, 6> span;
  };
  constexpr std::size_t kAhead = 8;
  std::array<Ahead, kAhead> ahead;
  auto look = [&](std::size_t at) {
    const std::uint32_t i = in[at];
    const CellStore::Owned cell =
        CellStore::owner_of(level, grid_cell(s.copc_info, b.x[i], b.y[i], b.z[i], level));
    Ahead& a = ahead[at % kAhead];
    a.local = cell.local;
    a.table = nullptr;
    if (level == deepest) {
      spans(b, i, a.span);
      if (!asks_at_deepest(a.span, cell.local)) return;
    }
    CellTable*& table = st.index.at(cell.node).cells;
    if (table == nullptr) table = &s.occupied_cells.table_of(cell.node);
    a.table = table;
    a.table->prefetch(a.local);
  };
  for (std::size_t at = 0; at < std::min(count, kAhead); ++at) look(at);
  for (std::size_t at = 0; at < count; ++at) {
    const Ahead a = ahead[at % kAhead];
    if (at + kAhead < count) look(at + kAhead);
    const std::uint32_t i = in[at];
    if (level == deepest) {
      const bool first_cube = a.table == nullptr || a.table->insert(a.local);
      // Every cell taken: the walk's last node, which is in the lowest-index cube (it visits the highest
      // first).
      const auto& sp = a.span;
      store(st, first_cube ? VoxelKey{deepest, sp[1], sp[3], sp[5]} : VoxelKey{deepest, sp[0], sp[2], sp[4]},
            b, i);
    } else if (a.table->insert(a.local)) {
      // The first node of the level on the rule's walk: the highest-index cube that holds the point.
      std::array<std::int32_t, 6> sp;
      spans(b, i, sp);
      store(st, {level, sp[1] >> up, sp[3] >> up, sp[5] >> up}, b, i);
    } else {
      out.push_back(i);
    }
  }
}

// An error (out of memory) on one stage must not hold up the others: it places nothing more and passes
// nothing on, and the write ends with its error.
void ParallelPlacement::Impl::run_stage(Batch& b, std::int32_t level) {
  Stage& st = *stages[static_cast<std::size_t>(level)];
  auto& out = b.passed[static_cast<std::size_t>(level + 1) % 2];
  out.clear();
  if (st.error) return;
  try {
    place_level(b, level);
  } catch (const std::exception& e) {
    st.error = e.what();
    out.clear();
  }
}

// A pool thread: takes the deepest stage that has a batch to place (finishing batches first frees their
// room for the writer's thread), places it, and looks again.
void ParallelPlacement::Impl::work() {
  std::unique_lock lock(mutex);
  for (;;) {
    std::int32_t level = deepest;
    for (; level >= 0; --level) {
      const Stage& st = *stages[static_cast<std::size_t>(level)];
      const std::uint64_t ready = level == 0 ? filled : stages[static_cast<std::size_t>(level) - 1]->next;
      if (!st.busy && st.next < ready) break;
    }
    if (level < 0) {
      if (stopping) return;
      changed.wait(lock);
      continue;
    }
    Stage& st = *stages[static_cast<std::size_t>(level)];
    st.busy = true;
    Batch& b = ring[st.next % ring.size()];
    lock.unlock();
    run_stage(b, level);
    lock.lock();
    st.busy = false;
    ++st.next;
    changed.notify_all();
  }
}

// Hands the filled batch to the stages (or places it here) and makes the next one ready to fill.
void ParallelPlacement::Impl::submit() {
  Batch& b = ring[filled % ring.size()];
  if (b.size == 0) return;
  if (workers.empty()) {
    for (std::int32_t level = 0; level <= deepest; ++level) run_stage(b, level);
    b.size = 0;
    return;
  }
  {
    std::lock_guard lock(mutex);
    ++filled;
  }
  changed.notify_all();
  // The batch to fill next must have left the last stage.
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stages.back()->next + ring.size() > filled; });
  ring[filled % ring.size()].size = 0;
}

void ParallelPlacement::Impl::make_nodes() {
  for (auto& st : stages) {
    for (auto& [key, store] : st->stored) {
      OctreeNode* node = find_or_make(s.root, key);
      node->store = store;
      node->point_count = static_cast<std::int32_t>(store->records.count());
    }
    st->stored.clear();
  }
}

Result<void> ParallelPlacement::Impl::finish() {
  if (finished) return {};
  finished = true;
  std::optional<CopcError> error;
  try {
    submit();
  } catch (const std::exception& e) {
    error = CopcError::io(e.what());
  }
  if (!workers.empty()) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stages.back()->next == filled; });
      stopping = true;
    }
    changed.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }
  try {
    make_nodes();
  } catch (const std::exception& e) {
    // Stored points whose node could not be made: the file can no longer count them truthfully.
    error = CopcError::io(e.what());
    s.failure = error;
  }
  for (auto& st : stages) {
    st->ctx.stats.move_into(s.header, s.copc_info);
    if (st->error && !error) error = CopcError::io(*st->error);
  }
  if (error) return fail(std::move(*error));
  return {};
}

bool ParallelPlacement::serves(std::uint32_t levels) {
  return levels < 32;
}

ParallelPlacement::ParallelPlacement(CopcWriter::State& s, std::uint32_t levels, std::int32_t num_points,
                                     unsigned threads)
    : impl_(std::make_unique<Impl>(s, levels, num_points, std::max(1u, std::min(threads, 64u)))) {}

ParallelPlacement::~ParallelPlacement() {
  if (impl_) (void)impl_->finish();
}

Result<void> ParallelPlacement::place(const PointInput& point) {
  Impl& m = *impl_;
  Batch& b = m.ring[m.filled % m.ring.size()];
  const std::size_t i = b.size;
  std::uint8_t* slot = b.records.data() + i * m.s.record_len;
  if (point.record != nullptr) {
    std::memcpy(slot, point.record, m.s.record_len);
  } else if (auto encoded = record_of(m.s, point, slot); !encoded) {
    return fail(encoded.error());
  }
  b.x[i] = point.x, b.y[i] = point.y, b.z[i] = point.z;
  if (++b.size == m.batch_points) m.submit();
  return {};
}

Result<void> ParallelPlacement::finish() {
  return impl_->finish();
}

}  // namespace zavo::copc::detail
