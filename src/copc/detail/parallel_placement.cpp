#include "copc/detail/parallel_placement.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <barrier>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <limits>
#include <system_error>
#include <thread>

namespace zavo::copc::detail {
namespace {

using State = CopcWriter::State;

// A point in a worker's queue; its record follows it. A null subtree marks a point that all workers place
// together (the next one in the shared list).
struct Item {
  double x, y, z;
  OctreeNode* subtree;
};

struct SharedPoint {
  double x, y, z;
  std::vector<std::uint8_t> record;
  std::vector<OctreeNode*> subtrees;  // the level-S cubes that hold it, in the rule's visiting order
};

struct Worker {
  explicit Worker(NodeArena& arena) : ctx(arena) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> queue;
  std::vector<std::vector<std::uint8_t>> spare;
  bool closing = false;
  std::vector<std::uint8_t> filling;  // the writer's thread's batch for this worker
  PlacementContext ctx;
  std::thread thread;
};

constexpr std::size_t kBatchItems = 256;
constexpr std::size_t kQueuedBatches = 8;

std::size_t cube_index(std::int32_t level, std::int32_t x, std::int32_t y, std::int32_t z) {
  const auto side = std::size_t{1} << level;
  return (static_cast<std::size_t>(z) * side + static_cast<std::size_t>(y)) * side + static_cast<std::size_t>(x);
}

}  // namespace

struct ParallelPlacement::Impl {
  Impl(State& state, std::uint32_t levels_, std::uint32_t split_) : s(state), levels(levels_), split(split_),
      cross_ctx(*state.arenas.emplace_back(std::make_unique<NodeArena>())) {}

  // Runs the next shared point; called by the barrier once every worker has reached it.
  struct SharedStep {
    Impl* impl;
    void operator()() noexcept { impl->place_shared(); }
  };

  State& s;
  const std::uint32_t levels;
  const std::uint32_t split;
  std::array<std::vector<double>, 3> lo, hi;    // the faces of the level-S cubes on each axis
  std::vector<std::vector<OctreeNode*>> upper;  // the nodes of levels 0 to S, by cube_index
  std::vector<std::uint16_t> owner;             // the worker of each level-S cube
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t stride = 0;
  std::mutex shared_mutex;
  std::deque<SharedPoint> shared;
  PlacementContext cross_ctx;
  std::optional<std::barrier<SharedStep>> barrier;
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<CopcError> error;
  bool finished = false;

  void prepare_tree();
  void assign_owners(const std::vector<Vector>& sample);
  bool start_workers(unsigned count);
  bool axis_span(int axis, double v, std::int32_t& first, std::int32_t& last) const;
  bool cells_stay_in(const las::LasPoint& p, std::int32_t jx, std::int32_t jy, std::int32_t jz) const;
  Result<void> place(const las::LasPoint& p);
  void hand_over(Worker& w, const Item& item, const std::uint8_t* record);
  void share(const las::LasPoint& p);
  void push(Worker& w);
  void run(Worker& w);
  void place_in_subtree(PlacementContext& ctx, const Item& item, const std::uint8_t* record);
  void place_shared() noexcept;
  void note(std::string what);
  Result<void> finish();
};

// Every node above level S gets its children, so that the level-S cubes and the paths to them exist.
void ParallelPlacement::Impl::prepare_tree() {
  upper.assign(split + 1, {});
  for (std::uint32_t level = 0; level <= split; ++level)
    upper[level].resize(std::size_t{1} << (3 * level), nullptr);
  std::vector<OctreeNode*> stack{&s.root};
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    const auto& k = node->key;
    upper[static_cast<std::size_t>(k.level)][cube_index(k.level, k.x, k.y, k.z)] = node;
    if (static_cast<std::uint32_t>(k.level) == split) continue;
    if (node->children.empty()) node->split(s.root.bounds);
    for (auto& child : node->children) stack.push_back(&child);
  }
  const std::int32_t n = std::int32_t{1} << split;
  for (int axis = 0; axis < 3; ++axis) lo[axis].resize(static_cast<std::size_t>(n)), hi[axis].resize(static_cast<std::size_t>(n));
  for (std::int32_t j = 0; j < n; ++j) {
    const auto& bx = upper[split][cube_index(static_cast<std::int32_t>(split), j, 0, 0)]->bounds;
    const auto& by = upper[split][cube_index(static_cast<std::int32_t>(split), 0, j, 0)]->bounds;
    const auto& bz = upper[split][cube_index(static_cast<std::int32_t>(split), 0, 0, j)]->bounds;
    const auto u = static_cast<std::size_t>(j);
    lo[0][u] = bx.min.x, hi[0][u] = bx.max.x;
    lo[1][u] = by.min.y, hi[1][u] = by.max.y;
    lo[2][u] = bz.min.z, hi[2][u] = bz.max.z;
  }
}

// The level-S cubes that hold `v` on one axis, first to last (a NaN is in all); true when exactly one does.
bool ParallelPlacement::Impl::axis_span(int axis, double v, std::int32_t& first, std::int32_t& last) const {
  const auto& l = lo[static_cast<std::size_t>(axis)];
  const auto& h = hi[static_cast<std::size_t>(axis)];
  const auto n = static_cast<std::int32_t>(l.size());
  if (std::isnan(v)) {
    first = 0, last = n - 1;
    return n == 1;
  }
  auto at = [](const std::vector<double>& a, std::int32_t j) { return a[static_cast<std::size_t>(j)]; };
  const double guess = (v - l.front()) / (h.back() - l.front()) * n;
  std::int32_t j = guess >= n ? n - 1 : guess > 0 ? static_cast<std::int32_t>(guess) : 0;
  while (j > 0 && v < at(l, j)) --j;
  while (j < n - 1 && v > at(h, j)) ++j;
  first = last = j;
  auto holds = [&](std::int32_t k) { return !(v > at(h, k) || v < at(l, k)); };
  while (first > 0 && holds(first - 1)) --first;
  while (last < n - 1 && holds(last + 1)) ++last;
  return first == last;
}

// True when the point's cells of levels S and deeper all belong to nodes of the level-S cube (jx, jy, jz).
bool ParallelPlacement::Impl::cells_stay_in(const las::LasPoint& p, std::int32_t jx, std::int32_t jy,
                                            std::int32_t jz) const {
  const auto deepest = static_cast<std::int32_t>(std::min<std::uint32_t>(levels, kMaxLevel));
  for (auto level = static_cast<std::int32_t>(split); level <= deepest; ++level) {
    const GridCell c = grid_cell(s.copc_info, p.x, p.y, p.z, level);
    const int shift = level - static_cast<std::int32_t>(split);
    if (static_cast<std::int64_t>(c.x / kNodeGridCells >> shift) != jx ||
        static_cast<std::int64_t>(c.y / kNodeGridCells >> shift) != jy ||
        static_cast<std::int64_t>(c.z / kNodeGridCells >> shift) != jz)
      return false;
  }
  return true;
}

Result<void> ParallelPlacement::Impl::place(const las::LasPoint& p) {
  if (failed.load(std::memory_order_relaxed)) {
    std::lock_guard lock(error_mutex);
    return fail(*error);
  }
  auto encoded = las::encode_point(p, s.header.point_format, s.header.transforms, s.record);
  if (!encoded) return fail(CopcError::las(encoded.error().message));
  const PlacedPoint placed{p.x, p.y, p.z, s.record.data()};
  std::int32_t first[3], last[3];
  bool one_cube = axis_span(0, p.x, first[0], last[0]);
  one_cube &= axis_span(1, p.y, first[1], last[1]);
  one_cube &= axis_span(2, p.z, first[2], last[2]);
  // Above level S the rule's candidates are the path to the highest-index cube that holds the point.
  const std::int32_t jx = last[0], jy = last[1], jz = last[2];
  for (std::int32_t level = 0; level < static_cast<std::int32_t>(split); ++level) {
    const int shift = static_cast<std::int32_t>(split) - level;
    OctreeNode& node = *upper[static_cast<std::size_t>(level)][cube_index(level, jx >> shift, jy >> shift, jz >> shift)];
    if (claim_cell(s.root, node, grid_cell(s.copc_info, p.x, p.y, p.z, level), level, *s.main)) {
      place_record(node, placed, s.packing, *s.main);
      return {};
    }
  }
  if (one_cube && cells_stay_in(p, jx, jy, jz)) {
    const std::size_t cube = cube_index(static_cast<std::int32_t>(split), jx, jy, jz);
    hand_over(*workers[owner[cube]], Item{p.x, p.y, p.z, upper[split][cube]}, s.record.data());
  } else {
    share(p);
  }
  return {};
}

void ParallelPlacement::Impl::hand_over(Worker& w, const Item& item, const std::uint8_t* record) {
  const std::size_t at = w.filling.size();
  w.filling.resize(at + stride);
  std::memcpy(w.filling.data() + at, &item, sizeof item);
  if (record != nullptr) std::memcpy(w.filling.data() + at + sizeof item, record, s.record_len);
  if (w.filling.size() >= kBatchItems * stride) push(w);
}

void ParallelPlacement::Impl::share(const las::LasPoint& p) {
  SharedPoint point{p.x, p.y, p.z, s.record, {}};
  std::vector<OctreeNode*> stack{&s.root};
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    if (!contains(node->bounds, p.x, p.y, p.z)) continue;
    if (static_cast<std::uint32_t>(node->key.level) == split) {
      point.subtrees.push_back(node);
      continue;
    }
    for (auto& child : node->children) stack.push_back(&child);
  }
  {
    std::lock_guard lock(shared_mutex);
    shared.push_back(std::move(point));
  }
  // Every worker gets the mark at once, so that none waits for one whose mark is still here.
  for (auto& w : workers) {
    hand_over(*w, Item{p.x, p.y, p.z, nullptr}, nullptr);
    push(*w);
  }
}

void ParallelPlacement::Impl::push(Worker& w) {
  if (w.filling.empty()) return;
  std::unique_lock lock(w.mutex);
  w.changed.wait(lock, [&] { return w.queue.size() < kQueuedBatches; });
  w.queue.push_back(std::move(w.filling));
  w.filling.clear();
  if (!w.spare.empty()) {
    w.filling = std::move(w.spare.back());
    w.spare.pop_back();
    w.filling.clear();
  }
  lock.unlock();
  w.changed.notify_all();
}

void ParallelPlacement::Impl::run(Worker& w) {
  std::vector<std::uint8_t> batch;
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.changed.wait(lock, [&] { return !w.queue.empty() || w.closing; });
      if (w.queue.empty()) return;
      batch = std::move(w.queue.front());
      w.queue.pop_front();
    }
    w.changed.notify_all();
    for (std::size_t at = 0; at < batch.size(); at += stride) {
      Item item;
      std::memcpy(&item, batch.data() + at, sizeof item);
      if (item.subtree == nullptr) {
        barrier->arrive_and_wait();
        continue;
      }
      if (failed.load(std::memory_order_relaxed)) continue;  // keep draining, and keep meeting the others
      try {
        place_in_subtree(w.ctx, item, batch.data() + at + sizeof item);
      } catch (const std::exception& e) {
        note(e.what());
      }
    }
    std::lock_guard lock(w.mutex);
    w.spare.push_back(std::move(batch));
  }
}

void ParallelPlacement::Impl::place_in_subtree(PlacementContext& ctx, const Item& item, const std::uint8_t* record) {
  const PlacedPoint placed{item.x, item.y, item.z, record};
  ctx.candidates.clear();
  collect_candidates(*item.subtree, s.root.bounds, item.x, item.y, item.z, levels, ctx);
  OctreeNode& chosen = choose_candidate(s.root, s.copc_info, placed, ctx);
  place_record(chosen, placed, s.packing, ctx);
}

void ParallelPlacement::Impl::place_shared() noexcept {
  try {
    SharedPoint point;
    {
      std::lock_guard lock(shared_mutex);
      point = std::move(shared.front());
      shared.pop_front();
    }
    if (failed.load()) return;
    cross_ctx.candidates.clear();
    for (OctreeNode* subtree : point.subtrees)
      collect_candidates(*subtree, s.root.bounds, point.x, point.y, point.z, levels, cross_ctx);
    const PlacedPoint placed{point.x, point.y, point.z, point.record.data()};
    OctreeNode& chosen = choose_candidate(s.root, s.copc_info, placed, cross_ctx);
    place_record(chosen, placed, s.packing, cross_ctx);
  } catch (const std::exception& e) {
    note(e.what());
  }
}

void ParallelPlacement::Impl::note(std::string what) {
  std::lock_guard lock(error_mutex);
  if (!error) error = CopcError::io(std::move(what));
  failed.store(true);
}

bool ParallelPlacement::Impl::start_workers(unsigned count) {
  stride = sizeof(Item) + (s.record_len + 7) / 8 * 8;
  barrier.emplace(static_cast<std::ptrdiff_t>(count), SharedStep{this});
  for (unsigned i = 0; i < count; ++i) {
    auto& arena = *s.arenas.emplace_back(std::make_unique<NodeArena>());
    workers.push_back(std::make_unique<Worker>(arena));
  }
  try {
    for (auto& w : workers) w->thread = std::thread([this, &w = *w] { run(w); });
  } catch (const std::system_error&) {
    (void)finish();  // nothing was handed over yet: the ones that started just stop
    return false;
  }
  return true;
}

// Spreads the level-S cubes over the workers by how many of the sample's points each holds, largest first,
// each to the least loaded worker; cubes the sample missed go round.
void ParallelPlacement::Impl::assign_owners(const std::vector<Vector>& sample) {
  const std::size_t cubes = std::size_t{1} << (3 * split);
  std::vector<std::uint64_t> load(cubes, 0);
  for (const auto& v : sample) {
    std::int32_t first[3], last[3];
    axis_span(0, v.x, first[0], last[0]);
    axis_span(1, v.y, first[1], last[1]);
    axis_span(2, v.z, first[2], last[2]);
    load[cube_index(static_cast<std::int32_t>(split), last[0], last[1], last[2])] += 1;
  }
  std::vector<std::size_t> order(cubes);
  for (std::size_t i = 0; i < cubes; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return load[a] > load[b]; });
  std::vector<std::uint64_t> worker_load(workers.size(), 0);
  owner.assign(cubes, 0);
  std::size_t next = 0;
  for (std::size_t cube : order) {
    std::size_t w = 0;
    if (load[cube] > 0) {
      w = static_cast<std::size_t>(std::min_element(worker_load.begin(), worker_load.end()) - worker_load.begin());
    } else {
      w = next++ % workers.size();
    }
    owner[cube] = static_cast<std::uint16_t>(w);
    worker_load[w] += load[cube];
  }
}

Result<void> ParallelPlacement::Impl::finish() {
  if (finished) return {};
  finished = true;
  for (auto& w : workers) {
    push(*w);
    {
      std::lock_guard lock(w->mutex);
      w->closing = true;
    }
    w->changed.notify_all();
  }
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
  for (auto& w : workers) w->ctx.stats.move_into(s.header, s.copc_info);
  cross_ctx.stats.move_into(s.header, s.copc_info);
  if (error) return fail(*error);
  return {};
}

namespace {

// The number of cells M over which `distinct` cells among `taken` uniformly drawn points suggest the cloud
// spreads: distinct = M (1 - exp(-taken / M)). Infinite when every point met a cell of its own.
double cells_spread_over(double distinct, double taken) {
  if (distinct >= taken - 0.5) return std::numeric_limits<double>::infinity();
  double low = distinct, high = 1e18;
  for (int i = 0; i < 200 && high / low > 1.0001; ++i) {
    const double mid = std::sqrt(low * high);
    (mid * -std::expm1(-taken / mid) < distinct ? low : high) = mid;
  }
  return low;
}

}  // namespace

std::uint32_t choose_split_level(const CopcInfo& info, std::uint32_t levels, std::int32_t num_points,
                                 const std::vector<Vector>& sample) {
  constexpr std::uint32_t kDeepest = 4;  // 4,096 cubes: plenty of subtrees for any machine's threads
  // The writer's thread places the points of the levels above S itself: keep that to a fair share.
  constexpr double kUpperShare = 0.25;
  const double taken = static_cast<double>(sample.size());
  if (levels < 2 || sample.size() < 1000) return 0;
  const double total = std::max(taken, static_cast<double>(num_points));
  double share = 0;
  std::uint32_t split = 1;
  std::vector<std::uint64_t> cells(sample.size());
  for (std::uint32_t level = 0; level < std::min(levels, kDeepest); ++level) {
    for (std::size_t i = 0; i < sample.size(); ++i) {
      const GridCell c = grid_cell(info, sample[i].x, sample[i].y, sample[i].z, static_cast<std::int32_t>(level));
      cells[i] = pack_cell_key(static_cast<std::int32_t>(level), c.x, c.y, c.z);
    }
    std::sort(cells.begin(), cells.end());
    const auto distinct = static_cast<double>(std::unique(cells.begin(), cells.end()) - cells.begin());
    // Each cell the whole cloud meets takes one point at this level.
    const double spread = cells_spread_over(distinct, taken);
    const double placed = std::isinf(spread) ? total : spread * -std::expm1(-total / spread);
    share += placed / total;
    if (std::getenv("ZAVO_DEBUG_SPLIT")) std::fprintf(stderr, "level %u: distinct %.0f of %.0f, spread %.0f, share %.3f\n", level, distinct, taken, spread, share);
    if (share > kUpperShare) break;
    split = level + 1;
  }
  return split;
}

ParallelPlacement::ParallelPlacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParallelPlacement::~ParallelPlacement() {
  if (impl_) (void)impl_->finish();
}

std::unique_ptr<ParallelPlacement> ParallelPlacement::start(CopcWriter::State& s, std::uint32_t levels,
                                                            std::int32_t num_points, const std::vector<Vector>& sample,
                                                            unsigned threads) {
  if (threads < 2) return nullptr;
  const std::uint32_t split = choose_split_level(s.copc_info, levels, num_points, sample);
  if (split == 0) return nullptr;
  auto impl = std::make_unique<Impl>(s, levels, split);
  impl->prepare_tree();
  if (!impl->start_workers(threads)) return nullptr;
  impl->assign_owners(sample);
  if (std::getenv("ZAVO_DEBUG_SPLIT")) std::fprintf(stderr, "split level %u of %u, %u workers\n", split, levels, threads);
  return std::unique_ptr<ParallelPlacement>(new ParallelPlacement(std::move(impl)));
}

Result<void> ParallelPlacement::place(const las::LasPoint& point) {
  return impl_->place(point);
}

Result<void> ParallelPlacement::finish() {
  return impl_->finish();
}

std::uint32_t ParallelPlacement::split_level() const {
  return impl_->split;
}

}  // namespace zavo::copc::detail
