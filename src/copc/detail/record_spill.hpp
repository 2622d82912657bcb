#pragma once
// Room on disk for the packed records that wait in the nodes of a large write. Placement keeps every
// record until the file closes; beyond a budget of memory, full pages of packed records move to an unnamed
// temporary file (gone when it is closed, and with the process whatever way it ends) and come back when
// their node is compressed. A page that cannot be written stays in memory, so writing never loses records;
// a page that cannot be read back fails the file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/spill_file.hpp"

namespace zavo::copc::detail {

class RecordSpill {
 public:
  // An unnamed file in `dir` (the system's temporary folder in the writer). Null when none can be made
  // there: the records then stay in memory.
  static std::unique_ptr<RecordSpill> open(const std::filesystem::path& dir, std::uint64_t budget);
  // Over an open file, which it owns (tests hand it a named one).
  RecordSpill(int fd, std::uint64_t budget) : RecordSpill(std::make_unique<base::SpillFile>(fd), budget) {}
  RecordSpill(std::unique_ptr<base::SpillFile> file, std::uint64_t budget)
      : file_(std::move(file)), budget_(budget) {}
  RecordSpill(const RecordSpill&) = delete;
  RecordSpill& operator=(const RecordSpill&) = delete;

  // Pages of records in memory, in bytes: counted as they are made and given back.
  void held(std::uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void dropped(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  void set_budget(std::uint64_t bytes) { budget_ = bytes; }
  // Whether full pages should leave memory now.
  bool over_budget() const { return held_.load(std::memory_order_relaxed) > budget_ && !broken_.load(); }

  // Writes a page; its offset in the file, or nothing when it could not be written (the page stays in
  // memory, and no later page is written either).
  std::optional<std::uint64_t> write(const std::uint8_t* data, std::size_t size);
  // Reads a page back; the system's message on failure.
  std::expected<void, std::string> read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

 private:
  std::unique_ptr<base::SpillFile> file_;
  std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> end_{0};
  std::atomic<bool> broken_{false};
};

}  // namespace zavo::copc::detail
