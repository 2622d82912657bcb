/*
 * Hands out separate ranges of one spill file for pages of packed records and reads them back by
 * offset; after a failed write, later writes return nothing.
 */
#include "copc/detail/record_spill.hpp"

namespace zavo::copc::detail {

std::unique_ptr<RecordSpill> RecordSpill::open(const std::filesystem::path& dir, std::uint64_t budget) {
  auto file = base::SpillFile::open(dir);
  if (!file) return nullptr;
  return std::make_unique<RecordSpill>(std::move(file), budget);
}

std::optional<std::uint64_t> RecordSpill::write(const std::uint8_t* data, std::size_t size) {
  if (broken_.load()) return std::nullopt;
  // fetch_add reserves each page its own range, even when threads write at once.
  const std::uint64_t offset = end_.fetch_add(size);
  if (!file_->write(offset, data, size)) {
    broken_ = true;  // a full disk, say: what is left stays in memory
    return std::nullopt;
  }
  return offset;
}

std::expected<void, std::string> RecordSpill::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  return file_->read(offset, out, size);
}

}  // namespace zavo::copc::detail
