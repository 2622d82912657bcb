#pragma once
// Writes a LAS file, or a LAZ file when the path's extension, lower-cased, is "laz" (or when asked to).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "las/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace zavo::las {

namespace detail {
class RecordSink;
}

enum class Encoding { Las, Laz };

class LasWriter {
 public:
  // Creates (or truncates) the file and writes a provisional header. The header's point counts and
  // bounds are recomputed from the written points (the bounds of the coordinates as stored, after
  // scale and offset); everything else is kept. The compressed flag and the "laszip encoded" record
  // follow the path's extension, whatever the given header says.
  static Result<LasWriter> create(const std::filesystem::path& path, LasHeader header);
  // The same, with the encoding given rather than read from the path: for a path that does not say it (an
  // unnamed file reopened through /proc/self/fd).
  static Result<LasWriter> create(const std::filesystem::path& path, LasHeader header, Encoding encoding);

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
  Result<void> flush_records();

  LasHeader header_;
  std::unique_ptr<io::FileWriter> file_;  // the sink writes through it: declared first, destroyed last
  std::unique_ptr<detail::RecordSink> sink_;
  std::vector<std::uint8_t> record_;  // encoded records waiting to go to the sink in one batch
  std::size_t batched_ = 0;           // bytes of record_ in use
  bool closed_ = false;
};

}  // namespace zavo::las
