#include "copc/detail/parallel_placement.hpp"

#include <algorithm>
#include <atomic>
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

struct Taken {
  VoxelKey node;
  std::uint32_t index;
};

// A level's records are stored by this many stages, each for the nodes of its part: the levels that take
// most points would hold up the pipeline on one thread.
constexpr std::size_t kStoreParts = 4;

// One batch of points, as the writer's thread fills it.
struct Batch {
  std::size_t size = 0;
  std::vector<double> x, y, z;
  std::vector<std::uint8_t> records;
  // Each point's cell at the deepest level, worked out by level 1 for itself and the levels below it.
  std::vector<CellIndex> deep;
  // The points that no level above took, in stream order: level L reads passed[L % 2] (level 0 takes every
  // point) and fills passed[(L + 1) % 2] for the level below, which runs on this batch only after it.
  std::array<std::vector<std::uint32_t>, 2> passed;
  // Per level and store part, the points the level took and their nodes, for their records to be stored.
  std::vector<std::vector<Taken>> taken;
};

// A level's nodes by key, each with what a stage keeps for it: a plain array while the level has few
// enough nodes, a map below that.
template <class T>
class NodeIndex {
 public:
  explicit NodeIndex(std::int32_t level) : level_(level) {
    if (level_ <= kDenseLevels) dense_.resize(std::size_t{1} << (3 * level_));
  }
  T*& at(const VoxelKey& key) {
    if (dense_.empty()) return sparse_[key];
    const auto l = static_cast<unsigned>(level_);
    return dense_[(static_cast<std::size_t>(key.x) << (2 * l)) | (static_cast<std::size_t>(key.y) << l) |
                  static_cast<std::size_t>(key.z)];
  }

 private:
  static constexpr std::int32_t kDenseLevels = 6;  // 262,144 nodes, 2 MB of pointers
  std::int32_t level_;
  std::vector<T*> dense_;
  std::unordered_map<VoxelKey, T*, VoxelKeyHash> sparse_;
};

// One step of the pipeline: it runs on one thread at a time, handed from thread to thread under the pool's
// lock, and takes the batches in order.
struct Stage {
  std::optional<std::string> error;
  std::uint64_t next = 0;  // the batch it works on next
  bool busy = false;
};

// A level's cells: which points the level takes.
struct ClaimStage : Stage {
  explicit ClaimStage(std::int32_t level) : tables(level) {}
  NodeIndex<CellTable> tables;
};

// A level's records: where the points it took go, and their counts.
struct StoreStage : Stage {
  StoreStage(NodeArena& arena, std::int32_t level) : ctx(arena), stores(level) {}
  PlacementContext ctx;
  NodeIndex<NodeStore> stores;
  std::vector<std::pair<VoxelKey, NodeStore*>> stored;  // the level's nodes that got records
  std::optional<VoxelKey> over_bound;                   // a node that came to hold more than one chunk may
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
  // Per level one stage for its claims, then (on a batch its claims are done with) kStoreParts for its
  // records; stores[level * kStoreParts + part].
  std::vector<ClaimStage> claims;
  std::vector<StoreStage> stores;
  static constexpr std::size_t kPerLevel = 1 + kStoreParts;
  // The batches in flight: the one the writer's thread fills, and those the stages work on.
  std::vector<Batch> ring;
  std::vector<std::uint32_t> every;  // 0, 1, 2, ...: level 0 takes a batch's every point
  std::uint64_t filled = 0;  // batches handed to the stages; the writer fills ring[filled % ring.size()]
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::thread> workers;  // none: the writer's thread runs every stage itself
  bool finished = false;
  // A node over the chunk bound: the write ends at the next batch rather than place the rest for nothing.
  std::atomic<bool> over_bound{false};

  void spans(const Batch& b, std::uint32_t i, std::array<std::int32_t, 6>& sp) const;
  void claim(Batch& b, std::int32_t level);
  void store(Batch& b, std::size_t part);
  void run(Batch& b, std::size_t stage);
  // Stages by number: level by level, each level's claims and then its store parts.
  std::size_t stage_count() const { return claims.size() * kPerLevel; }
  Stage& stage(std::size_t i) {
    const std::size_t level = i / kPerLevel, r = i % kPerLevel;
    return r == 0 ? static_cast<Stage&>(claims[level])
                  : static_cast<Stage&>(stores[level * kStoreParts + r - 1]);
  }
  // The batches stage i may work on: those the stage before it in the pipeline is done with.
  std::uint64_t ready_for(std::size_t i) const {
    const std::size_t level = i / kPerLevel;
    if (i % kPerLevel != 0) return claims[level].next;
    return level == 0 ? filled : claims[level - 1].next;
  }
  // Batches that every stage is done with.
  std::uint64_t done() const {
    std::uint64_t n = filled;
    for (const auto& st : stores) n = std::min(n, st.next);
    return n;
  }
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
  claims.reserve(levels_n);
  stores.reserve(levels_n * kStoreParts);
  for (std::size_t i = 0; i < levels_n; ++i) {
    claims.emplace_back(static_cast<std::int32_t>(i));
    for (std::size_t part = 0; part < kStoreParts; ++part) {
      auto& arena = *s.arenas.emplace_back(std::make_unique<NodeArena>());
      stores.emplace_back(arena, static_cast<std::int32_t>(i));
    }
  }
  const unsigned pool = static_cast<unsigned>(std::min<std::size_t>(threads, stage_count()));
  ring.resize(pool > 1 ? levels_n + 2 : 1);
  for (Batch& b : ring) {
    b.x.resize(batch_points), b.y.resize(batch_points), b.z.resize(batch_points);
    b.records.resize(batch_points * s.record_len);
    b.deep.resize(batch_points);
    for (auto& list : b.passed) list.reserve(batch_points);
    b.taken.resize(levels_n * kStoreParts);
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

// One level's cells for the batch's points that reached it, in stream order. The cell tables are far larger
// than the caches, so each point's slot is fetched a few points ahead of its claim.
void ParallelPlacement::Impl::claim(Batch& b, std::int32_t level) {
  ClaimStage& st = claims[static_cast<std::size_t>(level)];
  const std::vector<std::uint32_t>& in = level == 0 ? every : b.passed[static_cast<std::size_t>(level) % 2];
  const std::size_t count = level == 0 ? b.size : in.size();
  auto& out = b.passed[static_cast<std::size_t>(level + 1) % 2];
  const int up = deepest - level;
  auto take = [&](std::uint32_t i, const VoxelKey& node) {
    b.taken[static_cast<std::size_t>(level) * kStoreParts + VoxelKeyHash{}(node) % kStoreParts].push_back(
        {node, i});
  };

  struct Ahead {
    std::uint32_t local;
    CellTable* table;                  // null at the deepest level for a cell no point can ask about
    std::array<std::int32_t, 6> span;  // at the deepest level
  };
  constexpr std::size_t kAhead = 8;
  std::array<Ahead, kAhead> ahead;
  // A cell index of a level below the root is that of the deepest level halved once per level up: the grids
  // double from level to level, and halving a coordinate's grid position is exact, clamping included.
  auto look = [&](std::size_t at) {
    const std::uint32_t i = in[at];
    if (level == 1) b.deep[i] = grid_cell(s.copc_info, b.x[i], b.y[i], b.z[i], deepest);
    const CellIndex c = level == 0 ? grid_cell(s.copc_info, b.x[i], b.y[i], b.z[i], 0)
                                   : CellIndex{b.deep[i].x >> up, b.deep[i].y >> up, b.deep[i].z >> up};
    const CellStore::Owned cell = CellStore::owner_of(level, c);
    Ahead& a = ahead[at % kAhead];
    a.local = cell.local;
    a.table = nullptr;
    if (level == deepest) {
      spans(b, i, a.span);
      if (!asks_at_deepest(a.span, cell.local)) return;
    }
    CellTable*& table = st.tables.at(cell.node);
    if (table == nullptr) table = &s.occupied_cells.table_of(cell.node);
    a.table = table;
    a.table->prefetch(a.local);
  };
  for (std::size_t at = 0; at < std::min(count, kAhead); ++at) look(at);
  for (std::size_t at = 0; at < count; ++at) {
    const Ahead a = ahead[at % kAhead];
    if (at + kAhead < count) look(at + kAhead);
    const std::uint32_t i = in[at];
    // The first node of the level on the rule's walk is the highest-index cube that holds the point; when
    // every cell was taken, the walk's last node, in the lowest-index cube (it visits the highest first).
    if (level == deepest) {
      const auto& sp = a.span;
      take(i, a.table == nullptr || a.table->insert(a.local) ? VoxelKey{level, sp[1], sp[3], sp[5]}
                                                             : VoxelKey{level, sp[0], sp[2], sp[4]});
    } else if (a.table->insert(a.local)) {
      std::array<std::int32_t, 6> sp;
      spans(b, i, sp);
      take(i, {level, sp[1] >> up, sp[3] >> up, sp[5] >> up});
    } else {
      out.push_back(i);
    }
  }
}

// The records of the points one level took, for the nodes of one part, into their nodes. Their order within
// a node does not matter: a node's records are sorted before they are compressed.
void ParallelPlacement::Impl::store(Batch& b, std::size_t part) {
  StoreStage& st = stores[part];
  for (const Taken& t : b.taken[part]) {
    NodeStore*& records = st.stores.at(t.node);
    if (records == nullptr) {
      records = st.ctx.arena->make();
      st.stored.emplace_back(t.node, records);
    }
    const PlacedPoint p{b.x[t.index], b.y[t.index], b.z[t.index], b.records.data() + t.index * s.record_len};
    records->records.append(p.record, s.packing, s.spill.get());
    st.ctx.stats.count(p);
    if (records->records.count() > s.max_chunk_points) {
      st.over_bound = t.node;
      st.error = "node over the chunk bound";  // the stage does nothing more; finish() reports the node
      over_bound.store(true);
      return;
    }
  }
}

// An error (out of memory) on one stage must not hold up the others: it does nothing more and passes
// nothing on, and the write ends with its error.
void ParallelPlacement::Impl::run(Batch& b, std::size_t i) {
  Stage& st = stage(i);
  const std::size_t level = i / kPerLevel, r = i % kPerLevel;
  const bool claims_here = r == 0;
  auto drop = [&] {
    if (!claims_here) return;
    b.passed[(level + 1) % 2].clear();
    for (std::size_t part = 0; part < kStoreParts; ++part) b.taken[level * kStoreParts + part].clear();
  };
  drop();
  if (st.error) return;
  try {
    claims_here ? claim(b, static_cast<std::int32_t>(level)) : store(b, level * kStoreParts + r - 1);
  } catch (const std::exception& e) {
    st.error = e.what();
    drop();
  }
}

// A pool thread: takes the deepest stage that has a batch to work on (finishing batches first frees their
// room for the writer's thread), runs it, and looks again.
void ParallelPlacement::Impl::work() {
  std::unique_lock lock(mutex);
  for (;;) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t i = kNone;
    for (std::size_t j = stage_count(); j-- > 0;) {
      const Stage& st = stage(j);
      if (!st.busy && st.next < ready_for(j)) {
        i = j;
        break;
      }
    }
    if (i == kNone) {
      if (stopping) return;
      changed.wait(lock);
      continue;
    }
    Stage& st = stage(i);
    st.busy = true;
    Batch& b = ring[st.next % ring.size()];
    lock.unlock();
    run(b, i);
    lock.lock();
    st.busy = false;
    ++st.next;
    changed.notify_all();
  }
}

// Hands the filled batch to the stages (or runs them here) and makes the next one ready to fill.
void ParallelPlacement::Impl::submit() {
  Batch& b = ring[filled % ring.size()];
  if (b.size == 0) return;
  if (workers.empty()) {
    for (std::size_t i = 0; i < stage_count(); ++i) run(b, i);
    b.size = 0;
    return;
  }
  {
    std::lock_guard lock(mutex);
    ++filled;
  }
  changed.notify_all();
  // The batch to fill next must be done with.
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return done() + ring.size() > filled; });
  ring[filled % ring.size()].size = 0;
}

void ParallelPlacement::Impl::make_nodes() {
  for (auto& st : stores) {
    for (auto& [key, store] : st.stored) {
      OctreeNode* node = find_or_make(s.root, key);
      node->store = store;
      node->point_count = static_cast<std::int32_t>(store->records.count());
    }
    st.stored.clear();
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
      changed.wait(lock, [&] { return done() == filled; });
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
  for (auto& st : stores)
    if (st.over_bound && !error) error = node_over_chunk_bound(s, *st.over_bound);
  for (auto& st : claims)
    if (st.error && !error) error = CopcError::io(*st.error);
  for (auto& st : stores) {
    st.ctx.stats.move_into(s.header, s.copc_info);
    if (st.error && !error) error = CopcError::io(*st.error);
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
  if (++b.size == m.batch_points) {
    m.submit();
    if (m.over_bound.load()) return m.finish();
  }
  return {};
}

Result<void> ParallelPlacement::finish() {
  return impl_->finish();
}

}  // namespace zavo::copc::detail
