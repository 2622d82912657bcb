#pragma once
// Writes a LAS file, or a LAZ file when the path's extension, lower-cased, is "laz".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "las/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace zavo::las {

namespace detail {
class RecordSink;
}

class LasWriter {
 public:
  // Creates (or truncates) the file and writes a provisional header. The header's point counts and
  // bounds are recomputed from the written points; everything else is kept.
  static Result<LasWriter> create(const std::filesystem::path& path, LasHeader header);

  LasWriter(LasWriter&&) noexcept;
  LasWriter& operator=(LasWriter&&) noexcept;
  // Closes the file if close() was not called; a failure then is swallowed.
  ~LasWriter();

  // Encodes the point in the header's format (coordinates through the header's transforms).
  Result<void> write(const LasPoint& point);
  // Finishes the point data (LAZ: last chunk and chunk table), EVLRs, and rewrites the header with
  // the final counts and bounds. A second call does nothing.
  Result<void> close();

  const LasHeader& header() const { return header_; }

 private:
  LasWriter() = default;
  LasHeader header_;
  std::unique_ptr<detail::RecordSink> sink_;
  std::vector<std::uint8_t> record_;
  bool closed_ = false;
};

}  // namespace zavo::las
