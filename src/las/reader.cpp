/*
 * Opens a LAS or LAZ file, reads its header and picks a record source: the LAZ decompressor when
 * the format byte is marked compressed and the laszip record is present, and raw records
 * otherwise. Records are then handed out from a batch buffer refilled from the source. next_raw
 * holds the logic, read_into decodes its records, and next wraps read_into. remaining_ counts
 * down, failed_ latches the first error, and the source is released at the end or on error.
 */
#include "las/reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "las/detail/record_stream.hpp"

namespace zavo::las {

namespace {

constexpr std::size_t kBatchRecords = 4096;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// The compressed mark alone is not enough; open refuses the file unless a record with id 22204 and
// this user id is present.
bool has_laz_vlr(const LasHeader& header) {
  return std::ranges::any_of(
      header.vlrs, [](const Vlr& v) { return v.record_id == 22204 && v.user_id_is("laszip encoded"); });
}

}  // namespace

LasReader::LasReader(LasReader&&) noexcept = default;
LasReader& LasReader::operator=(LasReader&&) noexcept = default;
LasReader::~LasReader() = default;

Result<LasReader> LasReader::open(const std::filesystem::path& path) {
  auto file = io::FileReader::open(path);
  if (!file) return fail(file.error().message);
  auto header = LasHeader::read(*file);
  if (!header) return std::unexpected(header.error());

  LasReader reader;
  reader.file_identity_ = file->identity();
  const std::uint64_t count = header->number_of_points;
  if (header->point_format.is_compressed) {
    if (!has_laz_vlr(*header)) {
      return fail("the point format is marked as compressed but the file has no 'laszip encoded' record");
    }
    auto source = detail::make_laz_source(std::move(*file), *header, count);
    if (!source) return std::unexpected(source.error());
    reader.source_ = std::move(*source);
  } else {
    reader.source_ = detail::make_raw_source(std::move(*file), *header, count);
  }
  // The batch is sized by memory, never by the announced count alone.
  const std::size_t len = header->point_format.len();
  // Example: 34-byte records give min(4096, 1048576 / 34 = 30840) = 4096 records per batch;
  // 65535-byte records give 16. At least one record always fits.
  const std::size_t records = std::max<std::size_t>(1, std::min(kBatchRecords, kBatchBytes / len));
  // A file announcing 0 points gets an empty batch, and a small file allocates only for its
  // announced records.
  reader.batch_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(records, count)) * len);
  reader.remaining_ = count;
  reader.header_ = std::move(*header);
  return reader;
}

// Asks for at most the batch capacity or the remaining count, whichever is smaller. The source
// returns a record count; a short count is accepted and the next refill continues. A count of 0
// means the data ended early, and the error says how many records were read.
Result<void> LasReader::refill() {
  const std::size_t len = header_.point_format.len();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(batch_.size() / len, remaining_));
  auto got = source_->read(std::span(batch_.data(), want * len));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) {
    const std::uint64_t total = header_.number_of_points;
    return fail(fmt::format("the point data ends after {} of {} records", total - remaining_, total));
  }
  batch_pos_ = 0;
  batch_end_ = *got * len;
  return {};
}

// After an error or the last record this returns std::nullopt. A failed refill latches failed_ and
// releases the source, so every later call ends the stream.
std::optional<Result<std::span<const std::uint8_t>>> LasReader::next_raw() {
  if (failed_ || remaining_ == 0) return std::nullopt;
  if (batch_pos_ == batch_end_) {
    if (auto r = refill(); !r) {
      failed_ = true;
      source_.reset();
      return std::unexpected(r.error());
    }
  }
  const std::size_t len = header_.point_format.len();
  std::span<const std::uint8_t> record(batch_.data() + batch_pos_, len);
  batch_pos_ += len;
  // A reader at its end keeps no file and no decoder: a job may hold it open long after.
  if (--remaining_ == 0) source_.reset();
  return record;
}

// Builds a fresh point each call; read_into avoids that allocation by reusing the caller's point.
std::optional<Result<LasPoint>> LasReader::next() {
  LasPoint point;
  auto r = read_into(point);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::nullopt;
  return point;
}

Result<bool> LasReader::read_into(LasPoint& point) {
  auto raw = next_raw();
  if (!raw) return false;
  if (!*raw) return std::unexpected(raw->error());
  decode_point(**raw, header_.point_format, header_.transforms, point);
  return true;
}

}  // namespace zavo::las
