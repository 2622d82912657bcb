// LAZ point data behind the LAS reader and writer.
//
// Reading follows the chunk table when the file has a usable one; chunks are then independent and are
// decoded ahead on worker threads, handed out in file order. Without a usable table, fixed-size chunks
// are decoded front to back, each chunk's end found by decoding it. Nothing is allocated from a count
// in the file without checking it against what the file can hold.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/ordered_pool.hpp"
#include "las/detail/record_stream.hpp"
#include "laz/detail/pointwise_codec.hpp"
#include "laz/laz.hpp"

namespace zavo::las::detail {

namespace {

// Records per chunk of the LAZ files we write: 50,000, as usual, but at most 8 MiB of them, since a chunk's
// records are held whole while they are compressed (several chunks at once on the workers, and on the
// reader's side too).
constexpr std::uint32_t kWriteChunkSize = 50000;
constexpr std::uint64_t kWriteChunkBytes = std::uint64_t{8} << 20;
// Point-wise chunks code every extra byte with a model of its own (1 to 4 KB) that starts to adapt only some
// hundred records into the chunk; records with more extra bytes than this would make every chunk build and
// sweep megabytes of models, far outside the caches, for bytes that seldom compress. Their chunks end before
// the models adapt, and need none.
constexpr std::uint16_t kModelledExtraBytes = 256;
// Chunks whose records take more than this are decoded in place, in the reader's thread, never ahead.
constexpr std::uint64_t kAheadChunkBytes = std::uint64_t{32} << 20;
// Records of chunks queued on the workers, decoded or to be compressed, at most (and at least two chunks).
constexpr std::uint64_t kInFlightBytes = std::uint64_t{64} << 20;

std::uint32_t write_chunk_points(const PointFormat& format) {
  const bool pointwise = !format.is_extended;
  if (pointwise && format.extra_bytes > kModelledExtraBytes) return laz::kModelFreeByteChunk;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(kWriteChunkBytes / std::max<std::uint16_t>(format.len(), 1), 1, kWriteChunkSize));
}

// How many chunks of `chunk_bytes` of records may be queued on `threads` workers.
std::size_t in_flight_chunks(unsigned threads, std::uint64_t chunk_bytes) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(kInFlightBytes / std::max<std::uint64_t>(chunk_bytes, 1), 2, 2 * threads));
}

bool is_laz_vlr(const Vlr& v) { return v.record_id == laz::kLazRecordId && v.user_id_is("laszip encoded"); }

Result<laz::LazVlr> find_laz_vlr(const LasHeader& header) {
  const auto it = std::ranges::find_if(header.vlrs, is_laz_vlr);
  if (it == header.vlrs.end()) return fail("the file has no 'laszip encoded' record");
  auto vlr = laz::LazVlr::parse(it->data);
  if (!vlr) return fail(vlr.error().message);
  if (vlr->record_size() != header.point_format.len()) {
    return fail(fmt::format("the LAZ record describes {}-byte points but the header announces {} bytes",
                            vlr->record_size(), header.point_format.len()));
  }
  return *vlr;
}

struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t points = 0;
};

// Decodes whole chunks on the worker pool; results come back in the order the chunks were submitted.
class ChunkPool {
 public:
  ChunkPool(const laz::LazVlr& vlr, unsigned threads)
      : workers_(
            threads, [vlr] { return laz::ChunkDecompressor::create(vlr); },
            [this, rs = std::size_t{vlr.record_size()}](Decoder& decoder, Job& job) { return decode(decoder, job, rs); }) {}

  void submit(std::vector<std::uint8_t> bytes, std::uint64_t points) { workers_.submit(Job{std::move(bytes), points}); }

  // Buffers handed back for reuse, so steady-state reading allocates (and zero-fills) nothing.
  void recycle_records(std::vector<std::uint8_t>&& v) {
    std::lock_guard lock(spare_mutex_);
    if (spare_records_.size() < 8) spare_records_.push_back(std::move(v));
  }
  std::vector<std::uint8_t> spare_bytes() { return pop_spare(spare_bytes_); }

  // The records of the oldest chunk submitted and not taken yet.
  laz::Result<std::vector<std::uint8_t>> take() {
    auto taken = workers_.take();
    if (!taken) return std::unexpected(laz::LazError{std::move(taken.error())});
    return std::move(*taken);
  }

 private:
  struct Job {
    std::vector<std::uint8_t> bytes;
    std::uint64_t points = 0;
  };
  using Decoder = laz::Result<laz::ChunkDecompressor>;
  using Decoded = laz::Result<std::vector<std::uint8_t>>;

  std::vector<std::uint8_t> pop_spare(std::vector<std::vector<std::uint8_t>>& list) {
    std::lock_guard lock(spare_mutex_);
    if (list.empty()) return {};
    auto v = std::move(list.back());
    list.pop_back();
    return v;
  }

  Decoded decode(Decoder& decoder, Job& job, std::size_t rs) {
    if (!decoder) return std::unexpected(decoder.error());
    auto records = pop_spare(spare_records_);
    records.resize(static_cast<std::size_t>(job.points) * rs);
    auto used = decoder->decompress(job.bytes, job.points, records);
    {
      std::lock_guard lock(spare_mutex_);
      if (spare_bytes_.size() < 8) spare_bytes_.push_back(std::move(job.bytes));
    }
    if (!used) return std::unexpected(used.error());
    return records;
  }

  std::mutex spare_mutex_;
  std::vector<std::vector<std::uint8_t>> spare_records_;
  std::vector<std::vector<std::uint8_t>> spare_bytes_;
  base::OrderedPool<Job, Decoded, Decoder> workers_;  // last member: its threads stop before the rest goes away
};

class LazRecordSource final : public RecordSource {
 public:
  LazRecordSource(io::FileReader in, laz::LazVlr vlr, std::uint64_t count)
      : in_(std::move(in)), vlr_(std::move(vlr)), rs_(vlr_.record_size()), count_(count) {}

  // Works out where the chunks are. Fails only when the file cannot be read at all.
  Result<void> plan(std::uint64_t data_start) {
    const std::uint64_t file_size = in_.size();
    if (count_ == 0) return {};
    if (vlr_.compressor == 1) {
      // One endless chunk: the point data runs to the end of the file.
      if (data_start > file_size) return fail("the LAZ point data starts past the end of the file");
      chunks_.push_back(ChunkSpan{data_start, file_size - data_start, count_});
      return {};
    }
    if (vlr_.compressor != 2 && vlr_.compressor != 3) {
      return fail(fmt::format("LAZ compressor {} is not supported", vlr_.compressor));
    }
    if (vlr_.chunk_size == 0) return fail("the LAZ record announces chunks of 0 points");
    std::int64_t table_offset = -1;
    if (data_start + 8 > file_size) return fail("the file ends before the LAZ point data");
    if (auto r = in_.read_at(data_start, &table_offset, 8); !r) return fail(r.error().message);
    const std::uint64_t chunks_start = data_start + 8;
    if (table_offset == -1 && file_size >= chunks_start + 8) {
      // Written by a streaming writer: the table's offset is in the last eight bytes of the file.
      if (auto r = in_.read_at(file_size - 8, &table_offset, 8); !r) return fail(r.error().message);
    }
    data_end_ = file_size;
    std::string table_problem = "the LAZ chunk table offset is missing";
    if (table_offset > 0 && static_cast<std::uint64_t>(table_offset) >= chunks_start &&
        static_cast<std::uint64_t>(table_offset) + 8 <= file_size) {
      const auto at = static_cast<std::uint64_t>(table_offset);
      auto table = read_table(at, chunks_start);
      if (table) {
        chunks_ = std::move(*table);
        return {};
      }
      table_problem = table.error().message;
      data_end_ = at;
    } else if (table_offset > 0 && static_cast<std::uint64_t>(table_offset) >= chunks_start &&
               static_cast<std::uint64_t>(table_offset) < file_size) {
      data_end_ = static_cast<std::uint64_t>(table_offset);
    }
    if (vlr_.variable_chunks()) {
      return fail(fmt::format("{}, and this file's chunks cannot be found without it", table_problem));
    }
    sequential_ = true;
    next_offset_ = chunks_start;
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (pending_) return std::unexpected(*pending_);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() / rs_, count_ - delivered_));
    std::size_t got = 0;
    while (got < want) {
      if (auto r = fill(out.subspan(got * rs_, (want - got) * rs_)); !r) {
        pending_ = r.error();
        break;
      } else if (*r == 0) {
        break;
      } else {
        got += *r;
      }
    }
    delivered_ += got;
    if (got == 0 && pending_) return std::unexpected(*pending_);
    return got;
  }

 private:
  // Reads and checks the chunk table at `at`; the error text says what is wrong with it.
  laz::Result<std::vector<ChunkSpan>> read_table(std::uint64_t at, std::uint64_t chunks_start) {
    const std::uint64_t table_len = std::min<std::uint64_t>(in_.size() - at, std::uint64_t{64} << 20);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(table_len));
    if (auto r = in_.read_at(at, bytes.data(), bytes.size()); !r) return std::unexpected(laz::LazError{r.error().message});
    // Every chunk holds at least one raw record, which bounds how many chunks the data can hold.
    const std::uint64_t max_chunks = (at - chunks_start) / std::max<std::uint32_t>(rs_, 1) + 1;
    auto table = laz::decode_chunk_table(bytes, vlr_.variable_chunks(), vlr_.chunk_size, max_chunks);
    if (!table) return std::unexpected(table.error());
    std::vector<ChunkSpan> chunks;
    chunks.reserve(table->size());
    std::uint64_t offset = chunks_start;
    std::uint64_t points = 0;
    for (const auto& e : *table) {
      if (e.byte_count > at - offset) {
        return std::unexpected(laz::LazError{"the LAZ chunk table lists chunks beyond the point data"});
      }
      chunks.push_back(ChunkSpan{offset, e.byte_count, e.point_count});
      offset += e.byte_count;
      points += e.point_count;
    }
    if (points < count_) {
      return std::unexpected(laz::LazError{fmt::format(
          "the LAZ chunk table holds {} points, fewer than the {} the header announces", points, count_)});
    }
    return chunks;
  }

  // Hands out records of the current chunk, opening the next one when it is used up; 0 at the end.
  Result<std::size_t> fill(std::span<std::uint8_t> out) {
    const std::size_t want = out.size() / rs_;
    for (;;) {
      if (decoded_pos_ < decoded_.size()) {
        const std::size_t n = std::min(want, (decoded_.size() - decoded_pos_) / rs_);
        std::copy_n(decoded_.begin() + static_cast<std::ptrdiff_t>(decoded_pos_), n * rs_, out.begin());
        decoded_pos_ += n * rs_;
        return n;
      }
      if (stream_left_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, stream_left_));
        if (auto r = stream_->read(out.first(n * rs_)); !r) return fail(r.error().message);
        stream_left_ -= n;
        if (stream_left_ == 0 && sequential_) next_offset_ = stream_offset_ + stream_->consumed();
        return n;
      }
      if (opened_points_ >= count_) return 0;
      // Chunks of zero points (possible in variable-sized tables) are passed over here.
      if (auto r = open_next_chunk(); !r) return std::unexpected(r.error());
    }
  }

  Result<void> open_next_chunk() {
    const std::uint64_t still = count_ - opened_points_;
    if (still == 0) return {};
    if (sequential_) return open_sequential(still);
    if (next_chunk_ >= chunks_.size()) return fail("the LAZ point data ends before the announced number of points");
    const std::size_t index = next_chunk_++;
    const ChunkSpan& c = chunks_[index];
    const std::uint64_t points = std::min(c.points, still);
    opened_points_ += points;
    decoded_.clear();
    decoded_pos_ = 0;
    if (use_pool()) {
      dispatch_ahead(index);
      if (decoded_.capacity() > 0) pool_->recycle_records(std::move(decoded_));
      decoded_ = {};
      auto records = pool_->take();
      if (!records) return fail(fmt::format("LAZ chunk {}: {}", index + 1, records.error().message));
      decoded_ = std::move(*records);
      return {};
    }
    auto bytes = read_bytes(c.offset, c.bytes);
    if (!bytes) return std::unexpected(bytes.error());
    chunk_bytes_ = std::move(*bytes);
    if (vlr_.compressor == 3) {
      auto used = decode_whole(points);
      if (!used) return fail(fmt::format("LAZ chunk {}: {}", index + 1, used.error().message));
      return {};
    }
    return start_stream(c.offset, points);
  }

  // Decodes chunk_bytes_ whole into decoded_ (layered chunks cannot be streamed); the chunk's size.
  laz::Result<std::size_t> decode_whole(std::uint64_t points) {
    if (points * rs_ > laz::kMaxChunkRecordBytes) {  // layered chunks are decoded whole
      return std::unexpected(laz::LazError{fmt::format("the chunk announces {} points, too many to decode", points)});
    }
    if (!whole_) {
      auto d = laz::ChunkDecompressor::create(vlr_);
      if (!d) return std::unexpected(d.error());
      whole_.emplace(std::move(*d));
    }
    decoded_.resize(static_cast<std::size_t>(points) * rs_);
    decoded_pos_ = 0;
    auto used = whole_->decompress(chunk_bytes_, points, decoded_);
    if (!used) decoded_.clear();
    return used;
  }

  Result<void> start_stream(std::uint64_t offset, std::uint64_t points) {
    if (!stream_) {
      auto codec = laz::detail::PointwiseCodec::create(vlr_, true);
      if (!codec) return fail(codec.error().message);
      stream_ = std::move(*codec);
    }
    if (auto r = stream_->begin(chunk_bytes_); !r) return fail(r.error().message);
    stream_offset_ = offset;
    stream_left_ = points;
    return {};
  }

  // Front to back without a table: a chunk's end is known only once it is decoded, so read a window
  // that comfortably holds a chunk of its points (compressed records are rarely larger than raw ones, and
  // the coder adds a few bytes of its own), and widen it when a chunk turns out larger. A large fixed
  // minimum would make small chunks cost far more reading than their bytes.
  Result<void> open_sequential(std::uint64_t still) {
    const std::uint64_t points = std::min<std::uint64_t>(vlr_.chunk_size, still);
    if (next_offset_ >= data_end_) return fail("the LAZ point data ends before the announced number of points");
    const std::uint64_t available = data_end_ - next_offset_;
    std::uint64_t window = std::min(available, points * rs_ * 2 + 64);
    if (vlr_.compressor == 3) {
      // A layered chunk states its own size; widen the window until the whole chunk is in it.
      for (;;) {
        auto bytes = read_bytes(next_offset_, window);
        if (!bytes) return std::unexpected(bytes.error());
        chunk_bytes_ = std::move(*bytes);
        auto used = decode_whole(points);
        if (used) {
          opened_points_ += points;
          next_offset_ += *used;
          return {};
        }
        if (window == available) return fail(fmt::format("LAZ chunk at byte {}: {}", next_offset_, used.error().message));
        window = std::min(available, window * 2);
      }
    }
    for (;;) {
      auto bytes = read_bytes(next_offset_, window);
      if (!bytes) return std::unexpected(bytes.error());
      chunk_bytes_ = std::move(*bytes);
      // A chunk larger than the window shows up as an overrun: check by decoding into a scratch copy
      // only when the window does not reach the end of the data.
      if (window == available || fits_window(points)) break;
      window = std::min(available, window * 2);
    }
    opened_points_ += points;
    decoded_.clear();
    decoded_pos_ = 0;
    return start_stream(next_offset_, points);
  }

  bool fits_window(std::uint64_t points) {
    if (!probe_) {
      auto codec = laz::detail::PointwiseCodec::create(vlr_, true);
      if (!codec) return true;  // the real decoder reports the problem
      probe_ = std::move(*codec);
    }
    if (!probe_->begin(chunk_bytes_)) return true;
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(points, 4096)) * rs_);
    for (std::uint64_t left = points; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
      if (!probe_->read(std::span(scratch).first(n * rs_))) return false;
      left -= n;
    }
    return true;
  }

  Result<std::vector<std::uint8_t>> read_bytes(std::uint64_t offset, std::uint64_t size,
                                               std::vector<std::uint8_t> bytes = {}) {
    if (offset > in_.size() || size > in_.size() - offset) return fail("a LAZ chunk runs past the end of the file");
    bytes.resize(static_cast<std::size_t>(size));
    if (auto r = in_.read_at(offset, bytes.data(), bytes.size()); !r) {
      return fail(fmt::format("cannot read LAZ chunk: {}", r.error().message));
    }
    return bytes;
  }

  // Decoding ahead needs every chunk small enough to be held whole; decided once per file.
  bool use_pool() {
    if (!pool_decided_) {
      pool_decided_ = true;
      pool_wanted_ = chunks_.size() >= 2 && vlr_.compressor != 1 &&
                     std::ranges::all_of(chunks_, [&](const ChunkSpan& c) { return c.points * rs_ <= kAheadChunkBytes; });
    }
    if (!pool_wanted_) return false;
    if (!pool_) {
      const unsigned threads = base::worker_count(0, chunks_.size());
      pool_ = std::make_unique<ChunkPool>(vlr_, threads);
      std::uint64_t largest = 0;
      for (const ChunkSpan& c : chunks_) largest = std::max(largest, c.points * rs_);
      ahead_limit_ = in_flight_chunks(threads, largest);
    }
    return true;
  }

  // Keeps the next few chunks queued on the pool (from `index` on).
  void dispatch_ahead(std::size_t index) {
    std::uint64_t planned = dispatched_points_;
    while (dispatched_ < chunks_.size() && dispatched_ < index + ahead_limit_ + 1) {
      const ChunkSpan& c = chunks_[dispatched_];
      if (planned >= count_) break;  // the chunks past the announced points are never opened
      const std::uint64_t points = std::min(c.points, count_ - planned);
      auto bytes = read_bytes(c.offset, c.bytes, pool_->spare_bytes());
      if (!bytes) {
        // Let the worker report it as the chunk's error, in order.
        pool_->submit({}, points);
      } else {
        pool_->submit(std::move(*bytes), points);
      }
      planned += points;
      ++dispatched_;
    }
    dispatched_points_ = planned;
  }

  io::FileReader in_;
  laz::LazVlr vlr_;
  std::uint32_t rs_;
  std::uint64_t count_;
  std::uint64_t delivered_ = 0;
  std::uint64_t opened_points_ = 0;
  std::optional<LasError> pending_;

  std::vector<ChunkSpan> chunks_;
  std::size_t next_chunk_ = 0;
  bool sequential_ = false;
  std::uint64_t next_offset_ = 0;
  std::uint64_t data_end_ = 0;

  std::vector<std::uint8_t> chunk_bytes_;
  std::vector<std::uint8_t> decoded_;
  std::size_t decoded_pos_ = 0;
  std::unique_ptr<laz::detail::PointwiseCodec> stream_;
  std::unique_ptr<laz::detail::PointwiseCodec> probe_;
  std::uint64_t stream_left_ = 0;
  std::uint64_t stream_offset_ = 0;
  std::optional<laz::ChunkDecompressor> whole_;

  bool pool_decided_ = false;
  bool pool_wanted_ = false;
  std::unique_ptr<ChunkPool> pool_;
  std::size_t ahead_limit_ = 0;
  std::size_t dispatched_ = 0;
  std::uint64_t dispatched_points_ = 0;
};

// Compresses full chunks on the worker pool; the sink writes the results in submission order.
struct CompressJob {
  std::vector<std::uint8_t> records;  // handed back with the result for reuse
  std::vector<std::uint8_t> bytes;
};
// Creation succeeded for the same record on the sink's thread, so it succeeds here.
using CompressPool = base::OrderedPool<CompressJob, CompressJob, laz::Result<laz::ChunkCompressor>>;

std::unique_ptr<CompressPool> make_compress_pool(const laz::LazVlr& vlr, unsigned threads) {
  return std::make_unique<CompressPool>(
      threads, [vlr] { return laz::ChunkCompressor::create(vlr); },
      [](laz::Result<laz::ChunkCompressor>& compressor, CompressJob& job) {
        job.bytes.clear();
        if (compressor) compressor->compress(job.records, job.bytes);
        return std::move(job);
      });
}

class LazRecordSink final : public RecordSink {
 public:
  LazRecordSink(io::FileWriter& out, laz::LazVlr vlr, laz::ChunkCompressor compressor, std::uint64_t table_pointer_at)
      : out_(out),
        vlr_(std::move(vlr)),
        compressor_(std::move(compressor)),
        rs_(vlr_.record_size()),
        table_pointer_at_(table_pointer_at) {}

  Result<void> write(std::span<const std::uint8_t> records) override {
    const std::size_t chunk_bytes = static_cast<std::size_t>(vlr_.chunk_size) * rs_;
    while (!records.empty()) {
      const std::size_t take = std::min(records.size(), chunk_bytes - pending_.size());
      // Grown with the records written, never past one chunk: a file of a few wide records must not take a
      // whole chunk's worth of memory.
      if (pending_.size() + take > pending_.capacity())
        pending_.reserve(std::min(chunk_bytes, std::max(pending_.size() + take, 2 * pending_.capacity())));
      pending_.insert(pending_.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(take));
      records = records.subspan(take);
      if (pending_.size() == chunk_bytes) {
        if (auto r = submit_full_chunk(); !r) return r;
      }
    }
    return {};
  }

  Result<void> finish() override {
    if (pool_) {
      if (!pending_.empty()) {
        if (auto r = submit_full_chunk(); !r) return r;
      }
      while (written_ < submitted_) {
        if (auto r = write_next(); !r) return r;
      }
    } else if (!pending_.empty()) {
      std::vector<std::uint8_t> bytes;
      compressor_.compress(pending_, bytes);
      if (auto r = write_chunk(pending_.size() / rs_, bytes); !r) return r;
    }
    const std::uint64_t table_at = out_.tell();
    const auto table = laz::encode_chunk_table(table_, false);
    if (auto w = out_.write(table); !w) return fail(fmt::format("cannot write the LAZ chunk table: {}", w.error().message));
    const std::uint64_t end = out_.tell();
    const auto pointer = static_cast<std::int64_t>(table_at);
    if (auto s = out_.seek(table_pointer_at_); !s) return fail(s.error().message);
    if (auto w = out_.write(&pointer, 8); !w) return fail(w.error().message);
    if (auto s = out_.seek(end); !s) return fail(s.error().message);
    return {};
  }

 private:
  // Hands the pending records to the pool; keeps at most a few chunks in flight (memory stays bounded).
  Result<void> submit_full_chunk() {
    if (!pool_) {
      const unsigned threads = base::worker_count(0, static_cast<std::size_t>(-1));
      pool_ = make_compress_pool(vlr_, threads);
      in_flight_limit_ = in_flight_chunks(threads, std::uint64_t{vlr_.chunk_size} * rs_);
    }
    while (submitted_ - written_ >= in_flight_limit_) {
      if (auto r = write_next(); !r) return r;
    }
    std::vector<std::uint8_t> bytes;
    if (!spare_bytes_.empty()) {
      bytes = std::move(spare_bytes_.back());
      spare_bytes_.pop_back();
    }
    pool_->submit(CompressJob{std::move(pending_), std::move(bytes)});
    ++submitted_;
    pending_ = {};
    if (!spare_records_.empty()) {
      pending_ = std::move(spare_records_.back());
      spare_records_.pop_back();
      pending_.clear();
    }
    return {};
  }

  Result<void> write_next() {
    auto done = pool_->take();
    ++written_;
    if (!done) return fail(fmt::format("cannot compress a LAZ chunk: {}", done.error()));
    auto r = write_chunk(done->records.size() / rs_, done->bytes);
    spare_records_.push_back(std::move(done->records));
    spare_bytes_.push_back(std::move(done->bytes));
    return r;
  }

  Result<void> write_chunk(std::size_t points, const std::vector<std::uint8_t>& bytes) {
    table_.push_back(laz::ChunkTableEntry{points, bytes.size()});
    if (auto w = out_.write(bytes); !w) return fail(fmt::format("cannot write LAZ point data: {}", w.error().message));
    return {};
  }

  io::FileWriter& out_;
  laz::LazVlr vlr_;
  laz::ChunkCompressor compressor_;  // for a file of less than one chunk: no threads needed
  std::uint32_t rs_;
  std::uint64_t table_pointer_at_;
  std::vector<std::uint8_t> pending_;
  std::vector<laz::ChunkTableEntry> table_;
  std::vector<std::vector<std::uint8_t>> spare_records_;
  std::vector<std::vector<std::uint8_t>> spare_bytes_;
  std::size_t submitted_ = 0;
  std::size_t written_ = 0;
  std::size_t in_flight_limit_ = 0;
  std::unique_ptr<CompressPool> pool_;  // last: its workers stop before the buffers go away
};

}  // namespace

Result<std::unique_ptr<RecordSource>> make_laz_source(io::FileReader in, const LasHeader& header,
                                                      std::uint64_t count) {
  auto vlr = find_laz_vlr(header);
  if (!vlr) return std::unexpected(vlr.error());
  // Check the items now so that an unsupported file is refused when it is opened.
  if (auto probe = laz::ChunkDecompressor::create(*vlr); !probe) return fail(probe.error().message);
  const std::uint64_t data_start = in.tell();
  auto source = std::make_unique<LazRecordSource>(std::move(in), std::move(*vlr), count);
  if (auto p = source->plan(data_start); !p) return std::unexpected(p.error());
  return std::unique_ptr<RecordSource>(std::move(source));
}

Result<std::unique_ptr<RecordSink>> make_laz_sink(io::FileWriter& out, const LasHeader& header) {
  auto vlr = find_laz_vlr(header);
  if (!vlr) return std::unexpected(vlr.error());
  auto compressor = laz::ChunkCompressor::create(*vlr);
  if (!compressor) return fail(compressor.error().message);
  // The chunk table's offset comes first and is patched once the table is written.
  const std::uint64_t pointer_at = out.tell();
  const std::int64_t placeholder = -1;
  if (auto w = out.write(&placeholder, 8); !w) return fail(w.error().message);
  return std::unique_ptr<RecordSink>(
      std::make_unique<LazRecordSink>(out, std::move(*vlr), std::move(*compressor), pointer_at));
}

Result<Vlr> laz_vlr_for(const LasHeader& header) {
  auto number = header.point_format.to_number();
  if (!number) return std::unexpected(number.error());
  auto vlr = laz::LazVlr::for_point_format(*number, header.point_format.extra_bytes,
                                           write_chunk_points(header.point_format));
  if (!vlr) return fail(vlr.error().message);
  Vlr out;
  out.user_id = laz::kLazUserId;
  out.record_id = laz::kLazRecordId;
  out.description = "laz compression";
  out.data = vlr->to_bytes();
  return out;
}

}  // namespace zavo::las::detail
