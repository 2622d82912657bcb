// copcwrite: writes a COPC file from a LAS or LAZ file, for interop tests and manual checks.
//
//   copcwrite INPUT OUTPUT.copc.laz [--epsg CODE] [--threads N]
//
// --epsg CODE adds the EPSG table's WKT for CODE when the input has no coordinate reference record.
// Points go to the writer in file order with the file's point count as the expected count.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "copc/writer.hpp"
#include "crs/detector.hpp"
#include "crs/epsg_table.hpp"
#include "las/reader.hpp"

namespace {

int usage() {
  // Exit status 2 marks a usage error, as distinct from 1 for a failed read or write.
  std::fputs("usage: copcwrite INPUT OUTPUT.copc.laz [--epsg CODE] [--threads N]\n", stderr);
  return 2;
}

bool has_crs_records(const zavo::las::LasHeader& h) {
  auto crs = [](const zavo::las::Vlr& v) {
    // In the LAS specification, record 2112 holds an OGC WKT coordinate system and record 34735 a
    // GeoTIFF key directory; either one, in the header VLRs or in the extended VLRs, counts as a
    // coordinate reference.
    return v.user_id_is("lasf_projection") && (v.record_id == 2112 || v.record_id == 34735);
  };
  for (const auto& v : h.vlrs)
    if (crs(v)) return true;
  for (const auto& v : h.evlrs)
    if (crs(v)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zavo;
  if (argc < 3) return usage();
  const std::string input = argv[1], output = argv[2];
  // -1 means no --epsg was given, so the table is not consulted at all.
  long epsg = -1;
  unsigned threads = 0;
  // The condition amounts to i < argc; each flag needs a value after it, and an unknown argument
  // or a flag in last place gives the usage text.
  for (int i = 3; i + 1 < argc + 1; ++i) {
    const std::string arg = argv[i];
    if (arg == "--epsg" && i + 1 < argc) {
      epsg = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return usage();
    }
  }

  auto reader = las::LasReader::open(input);
  if (!reader) {
    fmt::print(stderr, "cannot open {}: {}\n", input, reader.error().message);
    return 1;
  }
  las::LasHeader header = reader->header();
  if (epsg >= 0 && !has_crs_records(header)) {
    const crs::EpsgEntry* entry =
        epsg <= 65535 ? crs::find_epsg_entry(static_cast<std::uint16_t>(epsg)) : nullptr;
    if (entry == nullptr) {
      fmt::print(stderr, "EPSG:{} is not in the table\n", epsg);
      return 1;
    }
    header.vlrs.push_back(las::Vlr{"LASF_Projection", 2112, "", {entry->wkt.begin(), entry->wkt.end()}});
  }
  auto writer = copc::CopcWriter::from_path(output, header);
  if (!writer) {
    fmt::print(stderr, "cannot create {}: {}\n", output, writer.error().message);
    return 1;
  }
  writer->set_worker_threads(threads);
  std::string read_error;
  // The reader's next() gives nothing at the end of the points, or an error, which is kept in
  // read_error; both end the writer's input.
  auto source = [&]() -> std::optional<las::LasPoint> {
    auto p = reader->next();
    if (!p) return std::nullopt;
    if (!*p) {
      read_error = p->error().message;
      return std::nullopt;
    }
    return std::move(**p);
  };
  const std::uint64_t count = header.number_of_points;
  // The expected count is clamped to the int32 range, e.g. 3000000000 points gives 2147483647.
  const auto expected = static_cast<std::int32_t>(
      std::min<std::uint64_t>(count, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
  auto written = writer->write(source, expected);
  // A read error is reported ahead of the writer's own answer, since the writer only saw its input
  // end early.
  if (!read_error.empty()) {
    fmt::print(stderr, "reading {} failed: {}\n", input, read_error);
    return 1;
  }
  if (!written) {
    // An error that mentions points not inside the bounds is printed as a warning and still exits
    // 0; any other error exits 1.
    const bool warning = written.error().message.find("not inside the bounds") != std::string::npos;
    fmt::print(stderr, "{}: {}\n", warning ? "warning" : "error", written.error().message);
    if (!warning) return 1;
  }
  fmt::print("{} points, {} chunks\n", writer->header().number_of_points, writer->entries().size());
  return 0;
}
