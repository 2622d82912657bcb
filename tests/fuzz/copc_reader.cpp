// A whole COPC file from the input: open (header, COPC info, the hierarchy pages), then a query of
// every point and a query of a box, each read to its end, and the box's raw records.
#include <cstddef>
#include <cstdint>

#include "copc/reader.hpp"
#include "memory_file.hpp"

namespace {

using zavo::copc::BoundsSelection;
using zavo::copc::CopcReader;
using zavo::copc::LodSelection;

void read_all(CopcReader& reader, const LodSelection& lod, const BoundsSelection& bounds) {
  auto points = reader.points(lod, bounds);
  if (!points) return;
  while (auto item = points->next()) {
    if (!*item) break;
  }
}

// The same query's raw records, as the classification reads them.
void read_all_raw(CopcReader& reader, const LodSelection& lod, const BoundsSelection& bounds) {
  auto points = reader.points(lod, bounds);
  if (!points) return;
  while (auto item = points->next_raw()) {
    if (!*item) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zavo::fuzz::MemoryFile file;
  file.assign(data, size);
  auto reader = CopcReader::open(file.path());
  if (!reader) return 0;
  // Two workers: the decoding-ahead path runs as soon as a query selects enough points.
  reader->set_worker_threads(2);
  read_all(*reader, LodSelection::all(), BoundsSelection::all());
  // The lower octant of the root cube, down to the third level.
  reader->set_worker_threads(1);
  zavo::copc::Bounds box = reader->copc_info().root_bounds();
  box.max = {(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2, (box.min.z + box.max.z) / 2};
  read_all(*reader, LodSelection::level_min_max(0, 3), BoundsSelection::within_box(box));
  read_all_raw(*reader, LodSelection::all(), BoundsSelection::within_box(box));
  return 0;
}
