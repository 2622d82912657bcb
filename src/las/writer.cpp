/*
 * Writes points to a LAS or LAZ file. write() encodes each point into a batch buffer, hands the
 * buffer to a record sink when the next record would not fit, and counts the point's stored
 * coordinates into the header. create() cleans the header, writes a provisional copy, then sets
 * the bounds empty for write() to grow. close() flushes the batch, finishes the sink, appends the
 * EVLRs, and seeks back to overwrite the header with the final counts, bounds and EVLR offset.
 */
#include "las/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "las/detail/record_stream.hpp"

namespace zavo::las {

namespace {

constexpr std::size_t kBatchRecords = 4096;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

bool is_laz_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".laz";
}

bool is_laz_vlr(const Vlr& v) {
  return v.record_id == 22204 && v.user_id_is("laszip encoded");
}

}  // namespace

LasWriter::LasWriter(LasWriter&&) noexcept = default;
LasWriter& LasWriter::operator=(LasWriter&& other) noexcept {
  if (this != &other) {
    // The target's open file is finished before it is replaced; a failure is dropped, as in the
    // destructor.
    if (!closed_ && sink_) (void)close();
    header_ = std::move(other.header_);
    file_ = std::move(other.file_);
    sink_ = std::move(other.sink_);
    record_ = std::move(other.record_);
    batched_ = std::exchange(other.batched_, 0);
    // Marks the source closed, so its destructor does nothing and its write() fails.
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

LasWriter::~LasWriter() {
  if (!closed_ && sink_) (void)close();
}

Result<LasWriter> LasWriter::create(const std::filesystem::path& path, LasHeader header) {
  return create(path, std::move(header), is_laz_path(path) ? Encoding::Laz : Encoding::Las);
}

Result<LasWriter> LasWriter::create(const std::filesystem::path& path, LasHeader header, Encoding encoding) {
  // A LAZ record from an input file describes that file's compression, not ours.
  std::erase_if(header.vlrs, is_laz_vlr);
  header.point_format.is_compressed = false;
  const bool laz = encoding == Encoding::Laz;
  if (laz) {
    auto vlr = detail::laz_vlr_for(header);
    if (!vlr) return std::unexpected(vlr.error());
    header.vlrs.push_back(std::move(*vlr));
    header.point_format.is_compressed = true;
  }
  // Counts and statistics are rebuilt from write() calls, so those carried by the input header are
  // cleared.
  header.clear_point_statistics();
  if (auto v = header.validate(); !v) return std::unexpected(v.error());

  auto file = io::FileWriter::create(path);
  if (!file) return fail(file.error().message);
  LasWriter writer;
  writer.file_ = std::make_unique<io::FileWriter>(std::move(*file));
  writer.header_ = std::move(header);
  // Provisional header: no points, zero bounds; close() rewrites it.
  writer.header_.bounds = Bounds3{};
  if (auto w = writer.header_.write_with_vlrs(*writer.file_); !w) return std::unexpected(w.error());
  // Inverted infinities let the first counted point set every bound; a zero start would keep the
  // origin inside the box.
  writer.header_.bounds = Bounds3::empty();
  if (laz) {
    auto sink = detail::make_laz_sink(*writer.file_, writer.header_);
    if (!sink) return std::unexpected(sink.error());
    writer.sink_ = std::move(*sink);
  } else {
    writer.sink_ = detail::make_raw_sink(*writer.file_, writer.header_);
  }
  const std::size_t len = writer.header_.point_format.len();
  // For example, a 34-byte format gives min(4096, 1048576 / 34 = 30840) = 4096 records, or 139,264
  // bytes. A record over 1 MiB still gets room for one.
  writer.record_.resize(std::max<std::size_t>(1, std::min(kBatchRecords, kBatchBytes / len)) * len);
  return writer;
}

Result<void> LasWriter::flush_records() {
  if (batched_ == 0) return {};
  auto w = sink_->write(std::span<const std::uint8_t>(record_.data(), batched_));
  // batched_ is reset even when the sink fails, so a failed batch is never resent.
  batched_ = 0;
  return w;
}

Result<void> LasWriter::write(const LasPoint& point) {
  if (closed_ || !sink_) return fail("the LAS writer is closed");
  const std::size_t len = header_.point_format.len();
  // Flushing first keeps each record whole within one batch.
  if (batched_ + len > record_.size()) {
    if (auto f = flush_records(); !f) return f;
  }
  std::span<std::uint8_t> record(record_.data() + batched_, len);
  if (auto e = encode_point(point, header_.point_format, header_.transforms, record); !e) return e;
  batched_ += len;
  // Count the coordinates as stored, so that the header's bounds hold exactly what a reader gets back.
  const Transforms& t = header_.transforms;
  // Reads back the X, Y and Z integers just encoded at offsets 0, 4 and 8, little-endian.
  header_.count_point({t.x.direct(io::load_le<std::int32_t>(record.data())),
                       t.y.direct(io::load_le<std::int32_t>(record.data() + 4)),
                       t.z.direct(io::load_le<std::int32_t>(record.data() + 8))},
                      point.return_number);
  return {};
}

Result<void> LasWriter::close() {
  if (closed_ || !sink_) return {};
  closed_ = true;  // a failed close is not retried by the destructor
  if (auto f = flush_records(); !f) return f;
  if (auto f = sink_->finish(); !f) return f;
  // The codec and the batch are done with: their memory goes now, as the file is often read back while its
  // writer is still in scope.
  sink_.reset();
  record_ = {};
  // The sink has finished, so the current position is where the first EVLR goes.
  const std::uint64_t evlr_start = file_->tell();
  for (const Vlr& evlr : header_.evlrs) {
    if (auto w = write_evlr(*file_, evlr); !w) return w;
  }
  // With no points, the bounds are still the infinities set in create(), so zeros are written
  // instead.
  if (header_.number_of_points == 0) header_.bounds = Bounds3{};
  auto raw = header_.to_raw();
  if (!raw) return std::unexpected(raw.error());
  if (raw->evlr && !header_.evlrs.empty()) raw->evlr->start_of_first_evlr = evlr_start;
  if (auto s = file_->seek(0); !s) return fail(s.error().message);
  if (auto w = raw->write(*file_); !w) return w;
  if (auto c = file_->close(); !c) return fail(c.error().message);
  return {};
}

}  // namespace zavo::las
