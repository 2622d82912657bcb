// The COPC reader: opening (records and hierarchy) and point queries.
#include "copc/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "copc/detail/chunk_loader.hpp"
#include "las/file_io.hpp"

namespace zavo::copc {

// Everything an open reader keeps. start is the file position at open, the base that hierarchy
// page offsets are added to.
struct CopcReader::State {
  las::LasHeader header;
  laz::LazVlr laz_vlr;
  io::FileReader file;
  HierarchyMap hierarchy_entries;
  std::uint64_t start = 0;
  CopcInfo copc_info;
  unsigned worker_threads = 0;
  // Entries with points that no walk from the root reaches: their points are lost to every query.
  std::vector<Entry> unreachable;
};

namespace {

io::IoError page_outside_file(std::uint64_t offset, std::int64_t size) {
  return {fmt::format("hierarchy page at offset {} of {} bytes lies outside the file", offset, size), 0};
}

// Reads every entry reachable from the root page. Child pages must lie inside the file, may be referenced
// once each, and together hold no more bytes than the file: a corrupt or looping hierarchy ends in an
// error instead of unbounded work.
Result<HierarchyMap> load_hierarchy(io::FileReader& file, std::uint64_t start,
                                    const std::vector<std::uint8_t>& data, std::uint64_t root_size) {
  // The root page is the first root_size bytes of the hierarchy VLR's data. A larger root_size is
  // reported as a truncated record.
  if (root_size > data.size()) return fail(CopcError::io(io::unexpected_eof().message));
  std::vector<Entry> work = page_from_bytes({data.data(), static_cast<std::size_t>(root_size)});
  HierarchyMap map;
  std::unordered_set<std::uint64_t> pages_read;
  std::uint64_t page_bytes = 0;
  std::vector<std::uint8_t> page;
  // Works depth-first over a stack. An entry with point_count -1 refers to a child page, whose
  // entries are read and pushed; any other entry goes into the map, and a later entry with the
  // same key replaces the earlier one.
  while (!work.empty()) {
    const Entry entry = work.back();
    work.pop_back();
    if (entry.point_count != -1) {
      map.insert_or_assign(entry.key, entry);
      continue;
    }
    const std::uint64_t offset = start + entry.offset;
    // Rejects negative sizes, an offset that wrapped when start was added, and pages not wholly
    // inside the file. The last test subtracts instead of adding, so it cannot overflow.
    if (entry.byte_size < 0 || offset < entry.offset || offset > file.size() ||
        static_cast<std::uint64_t>(entry.byte_size) > file.size() - offset)
      return fail(CopcError::io(page_outside_file(entry.offset, entry.byte_size).message));
    // Keyed on the absolute offset, so two entries naming one page, or a page naming itself, end
    // the walk.
    if (!pages_read.insert(offset).second)
      return fail(CopcError::io(
          fmt::format("hierarchy page at offset {} is referenced more than once", entry.offset)));
    page_bytes += static_cast<std::uint64_t>(entry.byte_size);
    if (page_bytes > file.size()) return fail(CopcError::io("hierarchy pages hold more bytes than the file"));
    page.resize(static_cast<std::size_t>(entry.byte_size));
    if (auto r = file.seek(offset); !r) return fail(CopcError::io(r.error().message));
    if (auto r = file.read_exact(page.data(), page.size()); !r) return fail(CopcError::io(r.error().message));
    for (const Entry& child : page_from_bytes(page)) work.push_back(child);
  }
  return map;
}

// True when every ancestor of `key` up to the root is in the hierarchy, as a query's walk needs.
bool reachable(VoxelKey key, const HierarchyMap& map) {
  // Walks up by halving each coordinate: 2-3-1-0 checks 1-1-0-0, then stops at the root 0-0-0-0.
  // Only the ancestors must be in the map, not the key itself.
  while (key != VoxelKey{0, 0, 0, 0}) {
    // A level outside 1..kMaxLevel or a negative coordinate can never lie on a walk from the root.
    if (key.level < 1 || key.level > kMaxLevel || key.x < 0 || key.y < 0 || key.z < 0) return false;
    key = {key.level - 1, key.x / 2, key.y / 2, key.z / 2};
    if (!map.contains(key)) return false;
  }
  return true;
}

// Entries holding points whose key lies outside the octree or below a node the hierarchy does not hold.
std::vector<Entry> unreachable_entries(const HierarchyMap& map) {
  std::vector<Entry> out;
  for (const auto& [key, entry] : map)
    if (entry.point_count >= 1 && !reachable(key, map)) out.push_back(entry);
  return out;
}

// Treats both boxes as closed, so touching faces count as meeting; a NaN bound fails every
// comparison and so also counts as meeting.
bool meets(const Bounds& a, const Bounds& b) {
  return !(b.min.x > a.max.x || a.min.x > b.max.x || b.min.y > a.max.y || a.min.y > b.max.y ||
           b.min.z > a.max.z || a.min.z > b.max.z);
}

}  // namespace

CopcReader::CopcReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CopcReader::CopcReader(CopcReader&&) noexcept = default;
CopcReader& CopcReader::operator=(CopcReader&&) noexcept = default;
CopcReader::~CopcReader() = default;

// Reports a missing info VLR, then a missing hierarchy VLR, then any hierarchy error, and only
// after those a missing LAZ VLR.
Result<CopcReader> CopcReader::open(const std::filesystem::path& path) {
  auto file = io::FileReader::open(path, 8192);
  if (!file) return fail(CopcError::io(file.error().message));
  // Hierarchy page offsets count from this position.
  const std::uint64_t start = file->tell();
  auto header = las::LasHeader::read(*file);
  if (!header) return fail(CopcError::las(header.error().message));
  // Where the header ended. load_hierarchy moves the file position, so the reader seeks back here
  // afterwards.
  const std::uint64_t point_data = file->tell();

  std::optional<laz::LazVlr> laz_vlr;
  std::optional<CopcInfo> info;
  const las::Vlr* hierarchy = nullptr;
  // When several records of one kind appear, the last one visited wins, and EVLRs are visited
  // after VLRs. hierarchy points into header, which stays in place until it is moved into State
  // after load_hierarchy has used it.
  auto visit = [&](const las::Vlr& r) -> Result<void> {
    if (r.record_id == laz::kLazRecordId && r.user_id_is("laszip encoded")) {
      auto parsed = laz::LazVlr::parse(r.data);
      if (!parsed) return fail(CopcError::laszip(parsed.error().message));
      laz_vlr = std::move(*parsed);
    } else if (r.record_id == kCopcInfoRecordId && r.user_id_is("copc")) {
      if (r.data.size() < CopcInfo::kMinParsedSize) return fail(CopcError::io(io::unexpected_eof().message));
      info = CopcInfo::from_bytes(r.data);
    } else if (r.record_id == kHierarchyRecordId && r.user_id_is("copc")) {
      hierarchy = &r;
    }
    return {};
  };
  for (const auto& r : header->vlrs)
    if (auto v = visit(r); !v) return fail(v.error());
  for (const auto& r : header->evlrs)
    if (auto v = visit(r); !v) return fail(v.error());
  if (!info) return fail(CopcError::copc_info_vlr_not_found());
  if (!hierarchy) return fail(CopcError::ept_hierarchy_vlr_not_found());

  auto entries = load_hierarchy(*file, start, hierarchy->data, info->root_hier_size);
  if (!entries) return fail(entries.error());
  if (auto r = file->seek(point_data); !r) return fail(CopcError::io(r.error().message));
  if (!laz_vlr) return fail(CopcError::laszip_vlr_not_found());

  // Computed once here, so each query only filters this list instead of walking the map.
  auto unreachable = unreachable_entries(*entries);
  auto state = std::make_unique<State>(State{std::move(*header), std::move(*laz_vlr), std::move(*file),
                                             std::move(*entries), start, *info, 0, std::move(unreachable)});
  return CopcReader(std::move(state));
}

// Read only when points() creates a chunk loader, so the setting applies to later queries.
void CopcReader::set_worker_threads(unsigned n) {
  state_->worker_threads = n;
}
base::FileIdentity CopcReader::file_identity() const {
  return state_->file.identity();
}

const las::LasHeader& CopcReader::header() const {
  return state_->header;
}
const CopcInfo& CopcReader::copc_info() const {
  return state_->copc_info;
}
const laz::LazVlr& CopcReader::laz_vlr() const {
  return state_->laz_vlr;
}
const HierarchyMap& CopcReader::hierarchy_entries() const {
  return state_->hierarchy_entries;
}

// ---- queries ----

struct PointIter::State {
  std::unique_ptr<detail::ChunkLoader> loader;
  std::vector<OctreeNode> nodes;  // in reading order
  las::PointFormat format;
  las::Transforms transforms;
  std::size_t record_len = 0;
  std::optional<std::array<std::int32_t, 6>> raw_bounds;
  std::uint64_t total_remaining = 0;
  std::uint64_t chunk_remaining = 0;
  detail::DecodedChunk chunk;
  std::size_t chunk_pos = 0;
  bool ended = false;
  // Points the query should give that the hierarchy does not lead to; reported once, at the end.
  std::uint64_t unreachable_points = 0;
};

PointIter::PointIter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PointIter::PointIter(PointIter&&) noexcept = default;
PointIter& PointIter::operator=(PointIter&&) noexcept = default;
PointIter::~PointIter() = default;

std::uint64_t PointIter::total_remaining() const {
  return state_->total_remaining;
}
std::vector<OctreeNode> PointIter::selected_nodes() const {
  return state_->nodes;
}

void PointIter::start_decoding() {
  if (!state_->ended && state_->total_remaining > 0) state_->loader->start();
}

// Decodes each record from next_raw with the header's format and transforms; the end and errors
// pass through unchanged.
std::optional<Result<las::LasPoint>> PointIter::next() {
  auto record = next_raw();
  if (!record) return std::nullopt;
  if (!*record) return fail(std::move(record->error()));
  const State& s = *state_;
  return las::decode_point(**record, s.format, s.transforms);
}

// Steps through the current chunk at record_len bytes per record and asks the loader for the next
// chunk when one runs out. total_remaining counts records not yet looked at, including those the
// bounds filter drops, so the walk stops once all selected points have been seen.
std::optional<Result<std::span<const std::uint8_t>>> PointIter::next_raw() {
  State& s = *state_;
  while (!s.ended) {
    if (s.total_remaining == 0) break;
    if (s.chunk_remaining == 0) {
      auto loaded = s.loader->next();
      if (!loaded) break;  // no node left
      // A load error ends the iterator, but the next call still reaches the end step below and may
      // report lost points.
      if (!*loaded) {
        s.ended = true;
        return fail(std::move(loaded->error()));
      }
      // Returns the used chunk's storage to the loader before its slot is overwritten; on the
      // first load there is none yet.
      if (s.chunk.storage) s.loader->recycle(std::move(s.chunk));
      s.chunk = std::move(**loaded);
      s.chunk_pos = 0;
      s.chunk_remaining = s.chunk.point_count;
      continue;
    }
    const std::uint8_t* record = s.chunk.data() + s.chunk_pos;
    s.chunk_pos += s.record_len;
    s.chunk_remaining -= 1;
    s.total_remaining -= 1;
    // Filters on the raw integer x, y and z at the start of each record, so rejected points are
    // never decoded.
    if (s.raw_bounds) {
      const auto& b = *s.raw_bounds;
      const auto x = io::load_le<std::int32_t>(record), y = io::load_le<std::int32_t>(record + 4),
                 z = io::load_le<std::int32_t>(record + 8);
      if (x < b[0] || y < b[1] || z < b[2] || x > b[3] || y > b[4] || z > b[5]) continue;
    }
    return std::span<const std::uint8_t>(record, s.record_len);
  }
  s.ended = true;
  // Lost points are reported as an error once, on the first call that reaches the end.
  // std::exchange zeroes the count, so every later call returns nullopt.
  if (const std::uint64_t lost = std::exchange(s.unreachable_points, 0); lost > 0) {
    return fail(CopcError::io(fmt::format(
        "the hierarchy does not lead to {} of the points the file announces for this query", lost)));
  }
  return std::nullopt;
}

namespace {

// The octree levels a selection covers: [min, max).
Result<std::pair<std::int32_t, std::int32_t>> level_range(const LodSelection& lod, double spacing) {
  // Example for Resolution: spacing 10 and resolution 2.5 give ceil(log2(4)) = 2, so max_level 3
  // covers levels 0 to 2. A resolution of 20 gives -1, which clamps to max_level 1, the root only.
  std::int32_t min_level = 0, max_level = std::numeric_limits<std::int32_t>::max();
  switch (lod.kind) {
    case LodSelection::Kind::All:
      break;
    case LodSelection::Kind::Resolution: {
      const double res = lod.resolution;
      if (!std::isnormal(res) || res < 0) return fail(CopcError::invalid_resolution(res));
      const double levels = std::ceil(std::log2(spacing / res));
      std::int64_t m = 0;
      // A NaN ratio selects the root only, and out-of-range results saturate before the cast.
      if (std::isnan(levels))
        m = 0;
      else if (levels >= double(std::numeric_limits<std::int32_t>::max()))
        m = std::numeric_limits<std::int32_t>::max();
      else if (levels <= double(std::numeric_limits<std::int32_t>::min()))
        m = std::numeric_limits<std::int32_t>::min();
      else
        m = static_cast<std::int64_t>(levels);
      max_level = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(m + 1, 1, std::numeric_limits<std::int32_t>::max()));
      break;
    }
    case LodSelection::Kind::Level:
      min_level = lod.min;
      // With min at the int32 maximum, min + 1 would overflow, so the range is the empty [max,
      // max).
      max_level = lod.min == std::numeric_limits<std::int32_t>::max() ? lod.min : lod.min + 1;
      break;
    case LodSelection::Kind::LevelMinMax:
      min_level = lod.min;
      max_level = lod.max;
      break;
  }
  return std::pair{min_level, max_level};
}

}  // namespace

// Walks depth-first from the root key. A key at or past max_level, missing from the hierarchy, or
// whose cube misses the box is skipped with its whole subtree. Keys above min_level and entries
// with no points are walked through but not selected.
Result<std::vector<OctreeNode>> CopcReader::select_nodes(const LodSelection& lod,
                                                         const BoundsSelection& bounds) const {
  const State& r = *state_;
  auto levels = level_range(lod, r.copc_info.spacing);
  if (!levels) return fail(levels.error());
  const auto [min_level, max_level] = *levels;
  const Bounds root = r.copc_info.root_bounds();
  std::vector<OctreeNode> selected;
  std::vector<VoxelKey> stack{VoxelKey{0, 0, 0, 0}};
  while (!stack.empty()) {
    const VoxelKey key = stack.back();
    stack.pop_back();
    if (key.level >= max_level) continue;
    auto it = r.hierarchy_entries.find(key);
    if (it == r.hierarchy_entries.end()) continue;
    const Bounds cube = key.bounds(root);
    if (bounds.within && !meets(cube, *bounds.within)) continue;
    // Keys deeper than the deepest representable level have no children.
    if (key.level < kMaxLevel)
      for (const VoxelKey& child : key.children()) stack.push_back(child);
    const Entry& e = it->second;
    if (e.point_count >= 1 && key.level >= min_level) {
      OctreeNode node;
      node.key = key;
      node.offset = e.offset;
      node.byte_size = e.byte_size;
      node.point_count = e.point_count;
      node.bounds = cube;
      selected.push_back(std::move(node));
    }
  }
  // Ascending file order; of equal offsets the later selected node goes first.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const OctreeNode& a, const OctreeNode& b) { return a.offset > b.offset; });
  // Example: A and B are selected at offset 5, then C at offset 3. The stable descending sort
  // gives A, B, C, and reversing gives C, B, A.
  std::reverse(selected.begin(), selected.end());
  return selected;
}

Result<PointIter> CopcReader::points(const LodSelection& lod, const BoundsSelection& bounds) {
  State& r = *state_;
  auto chosen = select_nodes(lod, bounds);
  if (!chosen) return fail(chosen.error());
  std::vector<OctreeNode> selected = std::move(*chosen);
  // Not checked here: select_nodes has just called level_range with the same arguments, and it
  // succeeded.
  const auto [min_level, max_level] = *level_range(lod, r.copc_info.spacing);
  const Bounds root = r.copc_info.root_bounds();

  auto it_state = std::make_unique<PointIter::State>();
  for (const auto& n : selected) it_state->total_remaining += static_cast<std::uint64_t>(n.point_count);
  // What the query cannot give: the points of unreachable entries it covers, and for a whole-file query
  // also what the header announces beyond the reachable entries (entries lost to duplicate keys, say).
  std::uint64_t lost = 0;
  for (const Entry& e : r.unreachable) {
    if (e.key.level < min_level || e.key.level >= max_level) continue;
    if (bounds.within && !meets(e.key.bounds(root), *bounds.within)) continue;
    lost += static_cast<std::uint64_t>(e.point_count);
  }
  // Only an unbounded whole-file query can be compared with the header count. The two measures
  // overlap, so the larger is taken, not their sum: header 1000, selected 900 and 60 unreachable
  // give 100.
  if (lod.kind == LodSelection::Kind::All && !bounds.within &&
      r.header.number_of_points > it_state->total_remaining)
    lost = std::max(lost, r.header.number_of_points - it_state->total_remaining);
  it_state->unreachable_points = lost;
  // Each box coordinate goes through its axis' inverse transform, minimums and maximums alike, so
  // next_raw can compare integers. A coordinate the transform cannot represent fails the whole
  // query.
  if (bounds.within) {
    const Bounds& box = *bounds.within;
    const auto& t = r.header.transforms;
    std::array<std::int32_t, 6> raw{};
    const double values[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
    const las::Transform* transforms[6] = {&t.x, &t.y, &t.z, &t.x, &t.y, &t.z};
    for (int i = 0; i < 6; ++i) {
      auto v = transforms[i]->inverse(values[i]);
      if (!v) return fail(CopcError::las(v.error().message));
      raw[static_cast<std::size_t>(i)] = *v;
    }
    it_state->raw_bounds = raw;
  }
  it_state->format = r.header.point_format;
  it_state->transforms = r.header.transforms;
  it_state->record_len = r.header.point_format.len();
  auto loader = detail::ChunkLoader::create(r.file, r.start, r.laz_vlr, it_state->record_len,
                                            r.header.number_of_points, selected, r.worker_threads);
  if (!loader) return fail(loader.error());
  it_state->loader = std::move(*loader);
  it_state->nodes = std::move(selected);
  return PointIter(std::move(it_state));
}

}  // namespace zavo::copc
