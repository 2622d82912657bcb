// A whole LAS or LAZ file from the input: header, VLRs, EVLRs, then every record, as validate_file and
// the conversion read them; the GeoTIFF key directory of the header goes through the CRS detector.
#include <cstddef>
#include <cstdint>

#include "crs/detector.hpp"
#include "las/reader.hpp"
#include "memory_file.hpp"

namespace {

// Compressed records can be far smaller than a bit each: a tiny input may announce and really hold
// millions of them. Past this many the run proves nothing new, so it stops.
constexpr std::uint64_t kMaxRecords = std::uint64_t{1} << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zavo::fuzz::MemoryFile file;
  file.assign(data, size);
  auto reader = zavo::las::LasReader::open(file.path());
  if (!reader) return 0;
  for (const auto& vlr : reader->header().vlrs) {
    if (vlr.record_id == 34735) (void)zavo::crs::horizontal_epsg_from_geotiff(vlr.data);
  }
  zavo::las::LasPoint point;
  for (std::uint64_t i = 0; i < kMaxRecords; ++i) {
    auto more = reader->read_into(point);
    if (!more || !*more) break;
  }
  return 0;
}
