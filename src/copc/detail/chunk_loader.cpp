/*
 * Decodes the LAZ chunks of a list of octree nodes, in list order, into buffers of raw records.
 * create checks that the LAZ description yields a decompressor, decides whether workers are worth
 * starting, and builds the loader. The consumer calls start, then next until it gives nothing, and
 * hands each finished chunk back through recycle so its storage can carry a later chunk. Each
 * worker keeps its own decompressor and compressed-byte buffer across jobs.
 */
#include "copc/detail/chunk_loader.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/ordered_pool.hpp"

namespace zavo::copc::detail {
namespace {

// Queries that select fewer points than this decode on the caller's thread.
constexpr std::uint64_t kParallelThreshold = 50000;

struct Context {
  const io::FileReader* file;
  std::uint64_t start;
  laz::LazVlr vlr;
  std::size_t record_len;
  std::uint64_t max_points;
  std::vector<OctreeNode> nodes;
};

Result<DecodedChunk> decode_node(const Context& c, laz::ChunkDecompressor& decompressor,
                                 const OctreeNode& node, std::vector<std::uint8_t>& compressed, DecodedChunk chunk) {
  const auto count = static_cast<std::uint64_t>(node.point_count);
  // Checked before anything is allocated, so a bad node count cannot size a buffer beyond the
  // file's own point count.
  if (count > c.max_points)
    return fail(
        CopcError::io(fmt::format("the chunk of node {}-{}-{}-{} counts {} points, more than the file's {}",
                                  node.key.level, node.key.x, node.key.y, node.key.z, count, c.max_points)));
  if (count * c.record_len > laz::kMaxChunkRecordBytes)
    return fail(CopcError::io(fmt::format("the chunk of node {}-{}-{}-{} counts {} points, too many to decode",
                                          node.key.level, node.key.x, node.key.y, node.key.z, count)));
  // Node offsets are relative to `start`.
  const std::uint64_t offset = c.start + node.offset;
  const std::uint64_t size = c.file->size();
  // offset < node.offset catches a sum that wrapped; comparing against size - offset avoids
  // overflowing offset + byte_size. Example: a file of 1000 bytes, offset 900 and a 200-byte chunk
  // fail because 200 > 100.
  if (node.byte_size <= 0 || offset < node.offset || offset > size ||
      static_cast<std::uint64_t>(node.byte_size) > size - offset)
    return fail(CopcError::io(io::unexpected_eof().message));
  compressed.resize(static_cast<std::size_t>(node.byte_size));
  if (auto r = c.file->read_at(offset, compressed.data(), compressed.size()); !r)
    return fail(CopcError::io(r.error().message));
  const std::size_t bytes = static_cast<std::size_t>(count) * c.record_len;
  // A recycled buffer is reused when it is large enough; new storage is left uninitialised because
  // the decompressor writes every byte.
  if (chunk.capacity < bytes) {
    chunk.storage = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    chunk.capacity = bytes;
  }
  // Capacity can exceed count * record_len, so readers must size the data by point_count.
  chunk.point_count = count;
  if (auto d = decompressor.decompress(compressed, count, {chunk.storage.get(), bytes}); !d)
    return fail(CopcError::laszip(d.error().message));
  return chunk;
}

// Decodes the nodes' chunks in order on the project's worker pool (on the caller's thread when the pool has no
// worker), at most `window` chunks ahead of the consumer, so memory stays bounded by a few decoded chunks.
class PooledLoader final : public ChunkLoader {
 public:
  // Two more chunks in flight than workers; with no workers the window is 2.
  PooledLoader(Context c, unsigned workers)
      : c_(std::move(c)),
        window_(workers + 2),
        pool_(workers, [] { return Worker{}; }, [this](Worker& w, Job& job) { return decode(w, job); }) {}

  void start() override { fill(); }

  std::optional<Result<DecodedChunk>> next() override {
    // Checked before fill so nothing is submitted past the last node.
    if (consumed_ >= c_.nodes.size()) return std::nullopt;
    fill();
    auto item = pool_.take();
    ++consumed_;
    // The consumed count advances on a failed chunk too.
    if (!item) return fail(CopcError::io(item.error()));
    return std::move(*item);
  }

  void recycle(DecodedChunk chunk) override {
    // At most `window_` spares are kept; the rest are freed.
    if (spares_.size() < window_) spares_.push_back(std::move(chunk));
  }

 private:
  // Keeps `window_` chunks submitted ahead of the consumer.
  void fill() {
    // Example: with a window of 6 and 3 chunks consumed, jobs are submitted up to index 8.
    while (submitted_ < c_.nodes.size() && submitted_ < consumed_ + window_) {
      DecodedChunk spare;
      if (!spares_.empty()) {
        spare = std::move(spares_.back());
        spares_.pop_back();
      }
      pool_.submit(Job{submitted_++, std::move(spare)});
    }
  }

  struct Job {
    std::size_t index = 0;
    DecodedChunk spare;
  };
  struct Worker {
    std::optional<laz::ChunkDecompressor> decompressor;
    std::vector<std::uint8_t> compressed;
  };

  Result<DecodedChunk> decode(Worker& w, Job& job) {
    // Each worker makes its decompressor on its first job; a failure there becomes that chunk's
    // result.
    if (!w.decompressor) {
      auto created = laz::ChunkDecompressor::create(c_.vlr);
      if (!created) return fail(CopcError::laszip(created.error().message));
      w.decompressor.emplace(std::move(*created));
    }
    return decode_node(c_, *w.decompressor, c_.nodes[job.index], w.compressed, std::move(job.spare));
  }

  Context c_;
  std::size_t window_;
  std::size_t submitted_ = 0;
  std::size_t consumed_ = 0;
  std::vector<DecodedChunk> spares_;
  base::OrderedPool<Job, Result<DecodedChunk>, Worker> pool_;  // last: its workers stop before the rest goes
};

}  // namespace

Result<std::unique_ptr<ChunkLoader>> ChunkLoader::create(const io::FileReader& file, std::uint64_t start,
                                                         const laz::LazVlr& vlr, std::size_t record_len,
                                                         std::uint64_t max_points,
                                                         std::vector<OctreeNode> nodes, unsigned threads) {
  // This decompressor is made only to report a bad LAZ description before any worker starts, then
  // dropped.
  if (auto decompressor = laz::ChunkDecompressor::create(vlr); !decompressor)
    return fail(CopcError::laszip(decompressor.error().message));
  // Small queries (a box around one pole, a verification read) are not worth starting threads for: they
  // decode on the caller's thread.
  std::uint64_t selected_points = 0;
  // Negative counts add nothing.
  for (const auto& n : nodes) selected_points += static_cast<std::uint64_t>(std::max(n.point_count, 0));
  unsigned workers = base::worker_count(threads, nodes.size());
  // Zero workers makes the loader decode each chunk on the caller's thread.
  if (selected_points < kParallelThreshold || workers <= 1) workers = 0;
  Context c{&file, start, vlr, record_len, max_points, std::move(nodes)};
  return std::unique_ptr<ChunkLoader>(new PooledLoader(std::move(c), workers));
}

}  // namespace zavo::copc::detail
