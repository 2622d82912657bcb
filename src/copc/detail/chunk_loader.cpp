#include "copc/detail/chunk_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace zavo::copc::detail {
namespace {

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
  if (count > c.max_points)
    return fail(
        CopcError::io(fmt::format("the chunk of node {}-{}-{}-{} counts {} points, more than the file's {}",
                                  node.key.level, node.key.x, node.key.y, node.key.z, count, c.max_points)));
  if (count * c.record_len > laz::kMaxChunkRecordBytes)
    return fail(CopcError::io(fmt::format("the chunk of node {}-{}-{}-{} counts {} points, too many to decode",
                                          node.key.level, node.key.x, node.key.y, node.key.z, count)));
  const std::uint64_t offset = c.start + node.offset;
  const std::uint64_t size = c.file->size();
  if (node.byte_size <= 0 || offset < node.offset || offset > size ||
      static_cast<std::uint64_t>(node.byte_size) > size - offset)
    return fail(CopcError::io(io::unexpected_eof().message));
  compressed.resize(static_cast<std::size_t>(node.byte_size));
  if (auto r = c.file->read_at(offset, compressed.data(), compressed.size()); !r)
    return fail(CopcError::io(r.error().message));
  const std::size_t bytes = static_cast<std::size_t>(count) * c.record_len;
  if (chunk.capacity < bytes) {
    chunk.storage = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    chunk.capacity = bytes;
  }
  chunk.point_count = count;
  if (auto d = decompressor.decompress(compressed, count, {chunk.storage.get(), bytes}); !d)
    return fail(CopcError::laszip(d.error().message));
  return chunk;
}

Result<DecodedChunk> decode_guarded(const Context& c, laz::ChunkDecompressor& d, const OctreeNode& node,
                                    std::vector<std::uint8_t>& compressed, DecodedChunk spare = {}) {
  try {
    return decode_node(c, d, node, compressed, std::move(spare));
  } catch (const std::exception& e) {
    return fail(CopcError::io(e.what()));
  }
}

class SequentialLoader final : public ChunkLoader {
 public:
  SequentialLoader(Context c, laz::ChunkDecompressor d) : c_(std::move(c)), decompressor_(std::move(d)) {}
  std::optional<Result<DecodedChunk>> next() override {
    if (index_ >= c_.nodes.size()) return std::nullopt;
    return decode_guarded(c_, decompressor_, c_.nodes[index_++], compressed_, std::move(spare_));
  }
  void recycle(DecodedChunk chunk) override { spare_ = std::move(chunk); }

 private:
  Context c_;
  laz::ChunkDecompressor decompressor_;
  std::vector<std::uint8_t> compressed_;
  DecodedChunk spare_;
  std::size_t index_ = 0;
};

// Workers claim nodes in order, at most `window` ahead of the consumer, so memory stays bounded by a few
// decoded chunks per worker.
class ParallelLoader final : public ChunkLoader {
 public:
  ParallelLoader(Context c, unsigned threads) : c_(std::move(c)), window_(threads + 2) {
    try {
      workers_.reserve(threads);
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // Fewer threads than asked for; with none at all, next() decodes on the caller's thread.
    }
  }
  ~ParallelLoader() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
  }

  std::optional<Result<DecodedChunk>> next() override {
    if (consumed_ >= c_.nodes.size()) return std::nullopt;
    if (workers_.empty()) return decode_inline();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_.contains(consumed_); });
    auto node = done_.extract(consumed_);
    ++consumed_;
    lock.unlock();
    changed_.notify_all();
    return std::move(node.mapped());
  }

  void recycle(DecodedChunk chunk) override {
    if (workers_.empty()) {
      inline_spare_ = std::move(chunk);
      return;
    }
    std::lock_guard lock(mutex_);
    if (spares_.size() < window_) spares_.push_back(std::move(chunk));
  }

 private:
  std::optional<Result<DecodedChunk>> decode_inline() {
    if (!inline_decompressor_) {
      auto created = laz::ChunkDecompressor::create(c_.vlr);
      if (!created) return fail(CopcError::laszip(created.error().message));
      inline_decompressor_.emplace(std::move(*created));
    }
    return decode_guarded(c_, *inline_decompressor_, c_.nodes[consumed_++], inline_compressed_,
                          std::move(inline_spare_));
  }

  void work() {
    std::optional<laz::ChunkDecompressor> decompressor;
    std::vector<std::uint8_t> compressed;
    for (;;) {
      std::size_t index;
      DecodedChunk spare;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return stop_ || claimed_ >= c_.nodes.size() || claimed_ < consumed_ + window_; });
        if (stop_ || claimed_ >= c_.nodes.size()) return;
        index = claimed_++;
        if (!spares_.empty()) {
          spare = std::move(spares_.back());
          spares_.pop_back();
        }
      }
      std::optional<Result<DecodedChunk>> result;
      if (!decompressor) {
        auto created = laz::ChunkDecompressor::create(c_.vlr);
        if (created)
          decompressor.emplace(std::move(*created));
        else
          result = fail(CopcError::laszip(created.error().message));
      }
      if (!result) result = decode_guarded(c_, *decompressor, c_.nodes[index], compressed, std::move(spare));
      {
        std::lock_guard lock(mutex_);
        done_.emplace(index, std::move(*result));
      }
      changed_.notify_all();
    }
  }

  Context c_;
  std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Result<DecodedChunk>> done_;
  std::size_t claimed_ = 0;
  std::size_t consumed_ = 0;
  bool stop_ = false;
  std::optional<laz::ChunkDecompressor> inline_decompressor_;
  std::vector<std::uint8_t> inline_compressed_;
  DecodedChunk inline_spare_;
  std::vector<DecodedChunk> spares_;
  std::vector<std::jthread> workers_;  // last member: joined before the state above goes away
};

}  // namespace

Result<std::unique_ptr<ChunkLoader>> ChunkLoader::create(const io::FileReader& file, std::uint64_t start,
                                                         const laz::LazVlr& vlr, std::size_t record_len,
                                                         std::uint64_t max_points,
                                                         std::vector<OctreeNode> nodes, unsigned threads) {
  auto decompressor = laz::ChunkDecompressor::create(vlr);
  if (!decompressor) return fail(CopcError::laszip(decompressor.error().message));
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, nodes.size()));
  // Small queries (a box around one pole, a verification read) are not worth starting threads for.
  std::uint64_t selected_points = 0;
  for (const auto& n : nodes) selected_points += static_cast<std::uint64_t>(std::max(n.point_count, 0));
  if (selected_points < kParallelThreshold) threads = 1;
  Context c{&file, start, vlr, record_len, max_points, std::move(nodes)};
  if (threads <= 1)
    return std::unique_ptr<ChunkLoader>(new SequentialLoader(std::move(c), std::move(*decompressor)));
  return std::unique_ptr<ChunkLoader>(new ParallelLoader(std::move(c), threads));
}

}  // namespace zavo::copc::detail
