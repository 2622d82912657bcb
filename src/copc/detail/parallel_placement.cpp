#include "copc/detail/parallel_placement.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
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
};

// A point's node, worked out by the thread that claimed its cell, for the thread that owns the node.
struct Destined {
  std::uint32_t index;
  VoxelKey node;
};

// One thread's share. Every list here is written by its thread only and read by the others after they
// next meet: the threads never write to memory that another one reads at the same time.
struct Lane {
  explicit Lane(NodeArena& arena) : ctx(arena) {}
  PlacementContext ctx;
  std::unordered_map<VoxelKey, NodeStore*, VoxelKeyHash> nodes;  // the nodes whose records it stores
  std::optional<std::string> error;
  // Of this thread's stretch of the batch, per level and per thread: the points whose cell that thread
  // claims, in stream order.
  std::vector<std::vector<std::uint32_t>> candidates;
  std::vector<std::vector<std::uint32_t>> placed;  // per level: the points whose cell this thread took
  std::vector<std::vector<Destined>> destined;     // per thread: the points whose node it owns
  std::vector<std::uint64_t> taken;                // this thread's own view: points placed at a level above
};

// Where the threads wait for each other between the steps of a batch. It blocks rather than spins: the
// threads that read and shuffle the stream need the cores more than a thread that waits.
class Meeting {
 public:
  explicit Meeting(unsigned count) : count_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const std::uint64_t round = round_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++round_;
      lock.unlock();
      all_here_.notify_all();
      return;
    }
    all_here_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  const unsigned count_;
  unsigned arrived_ = 0;
  std::uint64_t round_ = 0;
};

}  // namespace

struct ParallelPlacement::Impl {
  Impl(State& state, std::uint32_t levels_, std::int32_t num_points, unsigned threads);

  State& s;
  // Points per batch: the threads meet a few times per batch and level, so larger streams take larger
  // batches (their memory is small beside the stream's).
  const std::size_t batch_points;
  const std::int32_t deepest;  // the level every walk ends at
  unsigned count;              // threads that place
  std::array<double, 3> root_min{}, side{};
  std::vector<std::unique_ptr<Lane>> lanes;
  std::array<Batch, 2> batches;
  std::size_t filling = 0;  // the batch the writer's thread fills
  // Worked out for the batch being placed: per level and point, the cell (its node and index there); per
  // point, the first and the last node of the deepest level that hold it on each axis.
  std::vector<CellStore::Owned> cell;
  std::vector<std::array<std::int32_t, 6>> span;
  // Handing a batch to the threads, and having it back.
  std::mutex mutex;
  std::condition_variable changed;
  Batch* published = nullptr;
  std::uint64_t generation = 0, finished_generation = 0;
  bool stopping = false;
  std::optional<Meeting> meet;
  std::vector<std::thread> threads_;
  bool finished = false;

  void prepare(const Batch& b, unsigned lane);
  void claim(std::int32_t level, unsigned lane);
  void destine(Lane& mine, std::uint32_t i, VoxelKey node) const;
  void store(const Batch& b, unsigned lane);
  void run_batch(Batch& b, unsigned lane);
  void work(unsigned lane);
  void submit();
  void wait_idle();
  Result<void> finish();
  void make_nodes();
};

ParallelPlacement::Impl::Impl(State& state, std::uint32_t levels, std::int32_t num_points, unsigned threads)
    : s(state),
      batch_points(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(num_points, 0)) / 256, 32768, 262144)),
      deepest(static_cast<std::int32_t>(std::min<std::uint32_t>(levels, kMaxLevel))),
      count(threads) {
  const Bounds& root = s.root.bounds;
  root_min = {root.min.x, root.min.y, root.min.z};
  // As VoxelKey::bounds: every axis steps by the x extent.
  side.fill((root.max.x - root.min.x) / std::ldexp(1.0, deepest));
  for (unsigned i = 0; i < count; ++i) {
    auto& arena = *s.arenas.emplace_back(std::make_unique<NodeArena>());
    lanes.push_back(std::make_unique<Lane>(arena));
  }
  const std::size_t levels_n = static_cast<std::size_t>(deepest) + 1;
  for (Batch& b : batches) {
    b.x.resize(batch_points), b.y.resize(batch_points), b.z.resize(batch_points);
    b.records.resize(batch_points * s.record_len);
  }
  cell.resize(batch_points * levels_n), span.resize(batch_points);
  s.occupied_cells.set_parts(count);
  if (count > 1) {
    meet.emplace(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
      // Not every thread started: the batches can't be shared out. Stop those that did, place here.
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      changed.notify_all();
      for (auto& t : threads_) t.join();
      threads_.clear();
      stopping = false;
      meet.reset();
      count = 1;
      lanes.resize(1);
      s.occupied_cells.set_parts(1);
    }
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

// Cells of every level and the node spans for this thread's stretch of the batch, and who claims what.
void ParallelPlacement::Impl::prepare(const Batch& b, unsigned lane) {
  Lane& mine = *lanes[lane];
  const std::size_t levels_n = static_cast<std::size_t>(deepest) + 1;
  mine.candidates.resize(levels_n * count);
  mine.placed.resize(levels_n);
  mine.destined.resize(count);
  for (auto& v : mine.candidates) v.clear();
  for (auto& v : mine.placed) v.clear();
  for (auto& v : mine.destined) v.clear();
  const std::size_t from = b.size * lane / count, to = b.size * (lane + 1) / count;
  for (std::size_t i = from; i < to; ++i) {
    for (std::int32_t level = 0; level <= deepest; ++level) {
      const std::size_t at = static_cast<std::size_t>(level) * batch_points + i;
      cell[at] = CellStore::owner_of(level, grid_cell(s.copc_info, b.x[i], b.y[i], b.z[i], level));
      mine.candidates[static_cast<std::size_t>(level) * count + s.occupied_cells.part_of(cell[at].node)]
          .push_back(static_cast<std::uint32_t>(i));
    }
    auto& sp = span[i];
    axis_span(b.x[i], root_min[0], side[0], deepest, sp[0], sp[1]);
    axis_span(b.y[i], root_min[1], side[1], deepest, sp[2], sp[3]);
    axis_span(b.z[i], root_min[2], side[2], deepest, sp[4], sp[5]);
  }
}

void ParallelPlacement::Impl::destine(Lane& mine, std::uint32_t i, VoxelKey node) const {
  mine.destined[VoxelKeyHash{}(node) % count].push_back({i, node});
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

// The cells of one level for the points still waiting, in stream order, on the parts this thread owns.
void ParallelPlacement::Impl::claim(std::int32_t level, unsigned lane) {
  Lane& mine = *lanes[lane];
  auto& taken = mine.taken;
  if (level == 0) {
    taken.assign((batch_points + 63) / 64, 0);
  } else {
    for (const auto& other : lanes)
      for (std::uint32_t i : other->placed[static_cast<std::size_t>(level) - 1])
        taken[i / 64] |= 1ull << (i % 64);
  }
  const CellStore::Owned* cells = cell.data() + static_cast<std::size_t>(level) * batch_points;
  const int up = deepest - level;
  CellTable* table = nullptr;
  VoxelKey table_node;
  for (const auto& stretch : lanes) {
    const auto& mine_here = stretch->candidates[static_cast<std::size_t>(level) * count + lane];
    for (std::size_t n = 0; n < mine_here.size(); ++n) {
      const std::uint32_t i = mine_here[n];
      if ((taken[i / 64] >> (i % 64)) & 1) continue;
      const auto& sp = span[i];
      if (level == deepest && !asks_at_deepest(sp, cells[i].local)) {
        destine(mine, i, {deepest, sp[1], sp[3], sp[5]});
        continue;
      }
      if (s.occupied_cells.insert(cells[i], table, table_node)) {
        mine.placed[static_cast<std::size_t>(level)].push_back(i);
        // The first node of the level on the rule's walk: the highest-index cube that holds the point.
        destine(mine, i, {level, sp[1] >> up, sp[3] >> up, sp[5] >> up});
      } else if (level == deepest) {
        // Every cell taken: the walk's last node, which is in the lowest-index cube (it visits the highest
        // first).
        destine(mine, i, {deepest, sp[0], sp[2], sp[4]});
      }
    }
  }
}

// The records of the nodes this thread owns. Their order within a node does not matter: a node's records
// are sorted before they are compressed.
void ParallelPlacement::Impl::store(const Batch& b, unsigned lane) {
  Lane& mine = *lanes[lane];
  NodeStore* node = nullptr;
  VoxelKey node_key;
  for (const auto& other : lanes) {
    for (const Destined& d : other->destined[lane]) {
      // Points of one stretch of the stream often go to the node of the point before.
      if (node == nullptr || !(node_key == d.node)) {
        NodeStore*& found = mine.nodes[d.node];
        if (found == nullptr) found = mine.ctx.arena->make();
        node = found;
        node_key = d.node;
      }
      const PlacedPoint p{b.x[d.index], b.y[d.index], b.z[d.index],
                          b.records.data() + d.index * s.record_len};
      node->records.append(p.record, s.packing);
      mine.ctx.stats.count(p);
    }
  }
}

void ParallelPlacement::Impl::run_batch(Batch& b, unsigned lane) {
  Lane& mine = *lanes[lane];
  auto together = [&] {
    if (meet) meet->arrive_and_wait();
  };
  // An error on one thread must not leave the others waiting: it keeps meeting them, placing nothing.
  auto step = [&](auto&& f) {
    if (!mine.error) {
      try {
        f();
      } catch (const std::exception& e) {
        mine.error = e.what();
      }
    }
    together();
  };
  step([&] { prepare(b, lane); });
  for (std::int32_t level = 0; level <= deepest; ++level) step([&] { claim(level, lane); });
  step([&] { store(b, lane); });
}

void ParallelPlacement::Impl::work(unsigned lane) {
  std::uint64_t seen = 0;
  for (;;) {
    Batch* b = nullptr;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stopping || generation != seen; });
      if (generation == seen) return;  // stopping, nothing left
      seen = generation;
      b = published;
    }
    run_batch(*b, lane);
    if (lane == 0) {
      // Every thread is past the last meeting: the batch is done.
      {
        std::lock_guard lock(mutex);
        finished_generation = seen;
      }
      changed.notify_all();
    }
  }
}

void ParallelPlacement::Impl::wait_idle() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished_generation == generation; });
}

// Hands the filled batch to the threads (or places it here) and goes on filling the other one.
void ParallelPlacement::Impl::submit() {
  Batch& b = batches[filling];
  if (b.size == 0) return;
  if (count == 1) {
    run_batch(b, 0);
  } else {
    wait_idle();  // the other batch
    {
      std::lock_guard lock(mutex);
      published = &b;
      ++generation;
    }
    changed.notify_all();
  }
  filling ^= 1;
  if (count > 1) {
    // The batch about to be filled must be done with.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return published != &batches[filling] || finished_generation == generation; });
  }
  batches[filling].size = 0;
}

void ParallelPlacement::Impl::make_nodes() {
  for (auto& lane : lanes) {
    for (auto& [key, store] : lane->nodes) {
      OctreeNode* node = find_or_make(s.root, key);
      node->store = store;
      node->point_count = static_cast<std::int32_t>(store->records.count());
    }
    lane->nodes.clear();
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
  if (count > 1) {
    wait_idle();
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (auto& t : threads_) t.join();
  }
  try {
    make_nodes();
  } catch (const std::exception& e) {
    // Stored points whose node could not be made: the file can no longer count them truthfully.
    error = CopcError::io(e.what());
    s.failure = error;
  }
  for (auto& lane : lanes) {
    lane->ctx.stats.move_into(s.header, s.copc_info);
    if (lane->error && !error) error = CopcError::io(*lane->error);
  }
  if (error) return fail(std::move(*error));
  return {};
}

bool ParallelPlacement::serves(std::uint32_t levels) {
  return levels < 32;  // every walk ends at this level, and keys stop at level 31
}

ParallelPlacement::ParallelPlacement(CopcWriter::State& s, std::uint32_t levels, std::int32_t num_points,
                                     unsigned threads)
    : impl_(std::make_unique<Impl>(s, levels, num_points, std::max(1u, std::min(threads, 64u)))) {}

ParallelPlacement::~ParallelPlacement() {
  if (impl_) (void)impl_->finish();
}

Result<void> ParallelPlacement::place(const las::LasPoint& point) {
  Impl& m = *impl_;
  Batch& b = m.batches[m.filling];
  const std::size_t i = b.size;
  auto encoded = las::encode_point(point, m.s.header.point_format, m.s.header.transforms,
                                   {b.records.data() + i * m.s.record_len, m.s.record_len});
  if (!encoded) return fail(CopcError::las(encoded.error().message));
  b.x[i] = point.x, b.y[i] = point.y, b.z[i] = point.z;
  if (++b.size == m.batch_points) m.submit();
  return {};
}

Result<void> ParallelPlacement::finish() {
  return impl_->finish();
}

}  // namespace zavo::copc::detail
