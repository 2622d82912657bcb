// Whole conversions through convert_file on real files: points, events, coordinate systems, cancels and
// bad inputs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/scratch_file.hpp"
#include "convert/commands.hpp"
#include "copc/reader.hpp"
#include "crs/crs_records.hpp"
#include "crs/projection.hpp"
#include "las/file_io.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"
#include "support/commit_seam.hpp"
#include "support/test_support.hpp"

namespace zavo::convert {
namespace {

namespace fs = std::filesystem;
using events::RecordedEvent;

struct Run {
  Answer answer;
  std::vector<RecordedEvent> events;
};

Run convert(const fs::path& input, const std::optional<fs::path>& output, std::optional<CrsOptions> crs = {},
            std::function<void(const RecordedEvent&)> hook = {}) {
  auto sink = std::make_shared<events::RecordingSink>();
  if (hook) sink->set_hook(std::move(hook));
  auto answer = convert_file(events::AppHandle(sink), input.string(),
                             output ? std::optional(output->string()) : std::nullopt, crs);
  return {std::move(answer), sink->events()};
}

std::string message_of(const RecordedEvent& e) {
  return e.payload["message"].get<std::string>();
}

// Every point of a file as a record of `format` under `transforms`, sorted: a multiset to compare.
template <class Points>
std::vector<std::vector<std::uint8_t>> records(Points&& next, const las::PointFormat& format,
                                               const las::Transforms& transforms) {
  std::vector<std::vector<std::uint8_t>> out;
  while (auto item = next()) {
    if (!*item) break;
    std::vector<std::uint8_t> record(format.len());
    EXPECT_TRUE(las::encode_point(**item, format, transforms, record));
    out.push_back(std::move(record));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct CopcContents {
  las::LasHeader header;
  std::vector<las::LasPoint> points;
};

CopcContents read_copc(const fs::path& path) {
  auto reader = copc::CopcReader::open(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message);
  if (!reader) return {};
  CopcContents contents{reader->header(), {}};
  auto query = reader->points(copc::LodSelection::all(), copc::BoundsSelection::all());
  EXPECT_TRUE(query);
  while (auto item = query->next()) {
    EXPECT_TRUE(*item);
    if (!*item) break;
    contents.points.push_back(**item);
  }
  return contents;
}

std::optional<std::string> wkt_of(const las::LasHeader& header) {
  for (const auto& v : header.vlrs) {
    if (v.user_id_is("lasf_projection") && v.record_id == 2112)
      return std::string(v.data.begin(), v.data.end());
  }
  return std::nullopt;
}

std::vector<fs::path> temp_files(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// Every LAS/LAZ file of the shared test data in point format 1, 3, 6, 7 or 8 that holds points.
std::vector<fs::path> convertible_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(test::testdata(""))) {
    const auto name = entry.path().filename().string();
    if (!entry.is_regular_file() || !(name.ends_with(".las") || name.ends_with(".laz"))) continue;
    auto reader = las::LasReader::open(entry.path());
    if (!reader || reader->header().number_of_points == 0 || crs::is_copc(reader->header())) continue;
    auto format = reader->header().point_format.to_number();
    if (format && std::set<std::uint8_t>{1, 3, 6, 7, 8}.contains(*format)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(EndToEnd, EveryTestFileConvertsWithAllItsPointsAndTheEventSequence) {
  const auto files = convertible_files();
  ASSERT_GE(files.size(), 20u);
  for (const auto& input : files) {
    SCOPED_TRACE(input.string());
    test::TempDir dir;
    const auto output = dir / "out.copc.laz";
    auto validation = validate_file(input.string());
    ASSERT_TRUE(validation) << validation.error();
    std::optional<CrsOptions> crs;
    if ((*validation)["epsgCode"].is_null()) crs = CrsOptions{32615, std::nullopt, std::nullopt};

    auto run = convert(input, output, crs);
    std::vector<las::LasPoint> input_points;
    {
      auto in_reader = las::LasReader::open(input);
      ASSERT_TRUE(in_reader);
      while (auto item = in_reader->next()) {
        if (*item) input_points.push_back(**item);
      }
    }
    auto flat = [&](auto axis) {
      auto [lo, hi] = std::minmax_element(input_points.begin(), input_points.end(),
                                          [&](const auto& a, const auto& b) { return axis(a) < axis(b); });
      return axis(*lo) == axis(*hi);
    };
    if (flat([](const las::LasPoint& p) { return p.x; }) ||
        flat([](const las::LasPoint& p) { return p.y; }) ||
        flat([](const las::LasPoint& p) { return p.z; })) {
      // A flat box has no octree: the COPC writer refuses it, and the page is told why.
      ASSERT_FALSE(run.answer);
      EXPECT_TRUE(run.answer.error().starts_with(
          "Failed to create output file: the bounds in the passed in header is not normal"))
          << run.answer.error();
      continue;
    }
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(*run.answer, output.string());
    ASSERT_GE(run.events.size(), 6u);
    EXPECT_EQ(
        run.events.front().payload.dump(),
        fmt::format(
            R"({{"file":{},"percent":0,"pointsProcessed":0,"totalPoints":0,"status":"reading","message":"Reading input file..."}})",
            events::Payload(input.string()).dump()));
    EXPECT_EQ(message_of(run.events[1]), "Scanning bounds...");
    EXPECT_EQ(run.events.back().payload["status"], "done");
    EXPECT_EQ(run.events.back().payload["percent"], 100);
    EXPECT_EQ(message_of(run.events.back()), "Saved to " + output.string());
    bool stage_started = false;
    for (std::size_t i = 1; i + 1 < run.events.size(); ++i) {
      EXPECT_EQ(run.events[i].payload["status"], "converting");
      stage_started |=
          message_of(run.events[i]) == "Writing COPC..." && run.events[i].payload["percent"] == 15;
    }
    EXPECT_TRUE(stage_started);
    EXPECT_TRUE(message_of(run.events[run.events.size() - 2]).starts_with("verify: read "));
    EXPECT_TRUE(temp_files(dir.path()).empty());

    auto copc_file = read_copc(output);
    const auto& out_header = copc_file.header;
    std::size_t j = 0;
    auto expected = records(
        [&]() -> std::optional<las::Result<las::LasPoint>> {
          if (j == input_points.size()) return std::nullopt;
          return input_points[j++];
        },
        out_header.point_format, out_header.transforms);
    std::size_t i = 0;
    auto actual = records(
        [&]() -> std::optional<las::Result<las::LasPoint>> {
          if (i == copc_file.points.size()) return std::nullopt;
          return copc_file.points[i++];
        },
        out_header.point_format, out_header.transforms);
    // Every point arrives: none is lost to the tolerance of the bounds test or to rounding of the root cube.
    for (const auto& e : run.events)
      EXPECT_NE(message_of(e), "Warning: some boundary points were skipped (float precision)");
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);
  }
}

// A small LAS 1.4 file in UTM zone 15N (EPSG 32615) coordinates around (500000, 4649776), format 6.
fs::path write_utm_fixture(const fs::path& path, int count = 2000, bool with_wkt = false) {
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.001, 500000}, {0.001, 4649000}, {0.001, 0}};
  if (with_wkt) header.vlrs.push_back(crs::wkt_vlr(crs::lookup_epsg_definition(32615)->wkt));
  auto writer = las::LasWriter::create(path, header);
  EXPECT_TRUE(writer) << writer.error().message;
  for (int i = 0; i < count; ++i) {
    las::LasPoint p;
    p.x = 500000.0 + (i % 50) * 2.0;
    p.y = 4649776.0 + (i / 50) * 2.0;
    p.z = 250.0 + (i % 7);
    p.return_number = 1;
    p.number_of_returns = 1;
    p.gps_time = 1000.0 + i;
    p.intensity = static_cast<std::uint16_t>(i);
    EXPECT_TRUE(writer->write(p));
  }
  EXPECT_TRUE(writer->close());
  return path;
}

TEST(EndToEnd, ReprojectionToDegreesAndBackFollowsProj) {
  test::TempDir dir;
  const auto input = write_utm_fixture(dir / "utm.las");
  auto to_degrees = convert(input, dir / "geo.copc.laz", CrsOptions{32615, 4326, std::nullopt});
  ASSERT_TRUE(to_degrees.answer) << to_degrees.answer.error();
  bool saw_reprojecting = false;
  for (const auto& e : to_degrees.events) saw_reprojecting |= message_of(e) == "Reprojecting points...";
  EXPECT_TRUE(saw_reprojecting);

  auto geo = read_copc(dir / "geo.copc.laz");
  ASSERT_EQ(geo.points.size(), 2000u);
  EXPECT_EQ(wkt_of(geo.header), crs::lookup_epsg_definition(4326)->wkt);
  EXPECT_LE(geo.header.transforms.x.scale, 1e-7);  // sub-centimetre in degrees
  auto utm = crs::projection_for_epsg(32615);
  auto wgs84 = crs::projection_for_epsg(4326);
  ASSERT_TRUE(utm && wgs84);
  for (const auto& p : geo.points) {
    // The point this came from: gps time identifies it.
    const int i = static_cast<int>(*p.gps_time - 1000.0);
    crs::Point3 expected{500000.0 + (i % 50) * 2.0, 4649776.0 + (i / 50) * 2.0, 250.0 + (i % 7)};
    ASSERT_TRUE(crs::transform(*utm, *wgs84, expected));
    ASSERT_NEAR(p.x, expected.x * 180.0 / std::numbers::pi, 1e-8);
    ASSERT_NEAR(p.y, expected.y * 180.0 / std::numbers::pi, 1e-8);
    ASSERT_NEAR(p.z, expected.z, 0.001);
  }
  EXPECT_NEAR(geo.points.front().x, -93.0, 0.01);
  EXPECT_NEAR(geo.points.front().y, 42.0, 0.01);

  // Back to UTM: within a millimetre of where the points started.
  auto back =
      convert(dir / "geo.copc.laz", dir / "geo_back.copc.laz", CrsOptions{std::nullopt, 32615, std::nullopt});
  ASSERT_FALSE(back.answer);  // a COPC input is refused
  EXPECT_EQ(back.answer.error(), "File is already in COPC format");
  auto geo_las = dir / "geo.laz";
  {
    auto reader = copc::CopcReader::open(dir / "geo.copc.laz");
    las::LasHeader header = reader->header();
    header.vlrs.erase(std::remove_if(header.vlrs.begin(), header.vlrs.end(),
                                     [](const las::Vlr& v) {
                                       return v.user_id_is("copc") || v.user_id_is("laszip encoded");
                                     }),
                      header.vlrs.end());
    header.evlrs.clear();
    header.point_format.is_compressed = false;
    auto writer = las::LasWriter::create(dir / "geo.las", header);
    ASSERT_TRUE(writer) << writer.error().message;
    for (const auto& p : geo.points) ASSERT_TRUE(writer->write(p));
    ASSERT_TRUE(writer->close());
  }
  auto round_trip =
      convert(dir / "geo.las", dir / "utm_back.copc.laz", CrsOptions{std::nullopt, 32615, std::nullopt});
  ASSERT_TRUE(round_trip.answer) << round_trip.answer.error();
  auto utm_back = read_copc(dir / "utm_back.copc.laz");
  ASSERT_EQ(utm_back.points.size(), 2000u);
  EXPECT_EQ(wkt_of(utm_back.header), crs::lookup_epsg_definition(32615)->wkt);
  for (const auto& p : utm_back.points) {
    const int i = static_cast<int>(*p.gps_time - 1000.0);
    ASSERT_NEAR(p.x, 500000.0 + (i % 50) * 2.0, 0.002);
    ASSERT_NEAR(p.y, 4649776.0 + (i / 50) * 2.0, 0.002);
  }
}

TEST(EndToEnd, VerticalCodeOnAProjectedInputRecordsACompoundSystem) {
  test::TempDir dir;
  const auto input = write_utm_fixture(dir / "utm.las", 500);
  auto run = convert(input, dir / "out.copc.laz", CrsOptions{32615, std::nullopt, 5703});
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(message_of(run.events[2]), "Updating CRS metadata...");
  auto out = read_copc(dir / "out.copc.laz");
  const auto horizontal = crs::lookup_epsg_definition(32615);
  EXPECT_EQ(wkt_of(out.header), crs::compound_wkt("WGS 84 / UTM zone 15N", "NAVD88 height", horizontal->wkt,
                                                  crs::builtin_vertical_crs[1].wkt));
  ASSERT_EQ(out.points.size(), 500u);
  for (const auto& p : out.points) {
    const int i = static_cast<int>(*p.gps_time - 1000.0);
    ASSERT_EQ(p.x, 500000.0 + (i % 50) * 2.0);
    ASSERT_EQ(p.z, 250.0 + (i % 7));
  }
}

TEST(EndToEnd, VerticalCodeKeepsTheHorizontalSystemOfGeotiffKeys) {
  test::TempDir dir;
  const auto input = test::testdata("pdal/test_utm16.las");
  auto run = convert(input, dir / "out.copc.laz", CrsOptions{std::nullopt, std::nullopt, 5703});
  ASSERT_TRUE(run.answer) << run.answer.error();
  const auto wkt = wkt_of(read_copc(dir / "out.copc.laz").header);
  ASSERT_TRUE(wkt);
  EXPECT_TRUE(wkt->starts_with("COMPD_CS[\"NAD83 / UTM zone 16N + NAVD88 height\",PROJCS[")) << *wkt;

  // A horizontal code given as the vertical one is refused before anything is written.
  auto refused = convert(input, dir / "bad.copc.laz", CrsOptions{std::nullopt, std::nullopt, 4326});
  EXPECT_EQ(refused.answer.error(),
            "Vertical EPSG code 4326 is not a vertical coordinate system: it names WGS 84");
  EXPECT_FALSE(fs::exists(dir / "bad.copc.laz"));
}

struct CancelCase {
  const char* name;
  std::optional<CrsOptions> crs;
  std::function<bool(const RecordedEvent&)> when;
};

TEST(EndToEnd, CancelInEveryLoopAnswersCancelledAndLeavesNoTemporaryFile) {
  const auto input = test::testdata("laszip/autzen14_6.laz");
  auto message_is = [](std::string text, std::uint64_t after = 0) {
    return [text, after](const RecordedEvent& e) {
      return message_of(e) == text && e.payload["pointsProcessed"].get<std::uint64_t>() >= after;
    };
  };
  const CancelCase cases[] = {
      {"bounds scan", std::nullopt, message_is("Scanning bounds...", 2000)},
      {"copy", CrsOptions{2992, std::nullopt, std::nullopt}, message_is("Updating CRS metadata...")},
      {"copc stage, direct", std::nullopt, message_is("Writing COPC...", 2000)},
      {"copc stage, from temp", CrsOptions{2992, std::nullopt, std::nullopt},
       message_is("Writing COPC...", 2000)},
      {"reprojected scan", CrsOptions{2992, 4326, std::nullopt},
       message_is("Scanning reprojected bounds...", 2000)},
      {"reprojection", CrsOptions{2992, 4326, std::nullopt}, message_is("Reprojecting points...", 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The key is the input path as sent; cancel through the command, from the job's own event.
    auto run = convert(input, dir / "out.copc.laz", c.crs, [&](const RecordedEvent& e) {
      if (c.when(e)) (void)cancel_conversion(input.string());
    });
    ASSERT_FALSE(run.answer);
    EXPECT_EQ(run.answer.error(), "Conversion cancelled");
    EXPECT_EQ(run.events.back().payload["status"], "cancelled");
    EXPECT_EQ(run.events.back().payload["percent"], 0);
    EXPECT_TRUE(temp_files(dir.path()).empty());
    EXPECT_FALSE(conversion_cancel_flags().is_cancelled(input.string()));  // the entry is gone
  }
}

TEST(EndToEnd, BadInputsAnswerClearlyAndLoseNoFile) {
  test::TempDir dir;
  const auto copc_input = test::testdata("pdal/1.2-with-color.copc.laz");
  test::write_bytes(dir / "text.las", {'h', 'e', 'l', 'l', 'o', '\n'});
  test::write_bytes(dir / "empty.las", {});
  auto laz = test::read_bytes(test::testdata("pdal/simple.laz"));
  laz.resize(laz.size() / 2);
  test::write_bytes(dir / "truncated.laz", laz);
  fs::create_directory(dir / "folder");
  // A FIFO would hold the job in its open, out of reach of any cancel: only regular files are read.
  ASSERT_EQ(::mkfifo((dir / "fifo.las").c_str(), 0600), 0);

  // A missing file: no event at all.
  auto missing = convert(dir / "missing.las", std::nullopt);
  EXPECT_EQ(missing.answer.error(), fmt::format("File not found: {}", (dir / "missing.las").string()));
  EXPECT_TRUE(missing.events.empty());

  const std::pair<fs::path, std::string> cases[] = {
      {dir / "folder", "Failed to open input file: "},
      {dir / "fifo.las", "Failed to open input file: not a regular file"},
      {dir / "text.las", "Failed to open input file: "},
      {dir / "empty.las", "Failed to open input file: "},
      {copc_input, "File is already in COPC format"},
      {test::testdata("pdal/no-points.las"), "File contains no points"},
  };
  for (const auto& [input, prefix] : cases) {
    SCOPED_TRACE(input.string());
    auto before = fs::is_regular_file(input) ? test::read_bytes(input) : std::vector<std::uint8_t>{};
    auto run = convert(input, dir / "out.copc.laz");
    ASSERT_FALSE(run.answer);
    EXPECT_TRUE(run.answer.error().starts_with(prefix)) << run.answer.error();
    EXPECT_EQ(run.events.size(), 2u);  // "reading", then the final "error"
    EXPECT_EQ(run.events.back().payload["status"], "error");
    if (fs::is_regular_file(input)) {
      EXPECT_EQ(test::read_bytes(input), before);
    }
  }

  // Point records cut off: none readable ends after the scan (with its warning); with some readable, those
  // are converted.
  auto las = test::read_bytes(test::testdata("pdal/simple.las"));
  const std::uint32_t point_data = las[96] | las[97] << 8 | las[98] << 16 | las[99] << 24;
  test::write_bytes(dir / "no_records.las", {las.begin(), las.begin() + point_data + 10});
  auto no_records =
      convert(dir / "no_records.las", dir / "n.copc.laz", CrsOptions{2991, std::nullopt, std::nullopt});
  EXPECT_EQ(no_records.answer.error(), "File contains no valid points");
  ASSERT_EQ(no_records.events.size(), 4u);
  EXPECT_EQ(message_of(no_records.events[1]), "Scanning bounds...");
  EXPECT_EQ(message_of(no_records.events[2]),
            "Warning: 1065 points skipped (read error: the file ends inside the point data: point record 1 "
            "of 1065 is missing)");
  test::write_bytes(dir / "half.las", {las.begin(), las.begin() + point_data + 34 * 500 + 5});
  auto half = convert(dir / "half.las", dir / "h.copc.laz", CrsOptions{2991, std::nullopt, std::nullopt});
  ASSERT_TRUE(half.answer) << half.answer.error();
  EXPECT_EQ(read_copc(dir / "h.copc.laz").points.size(), 500u);

  // A truncated LAZ file: what could be read is converted; the input stays.
  auto truncated_before = test::read_bytes(dir / "truncated.laz");
  auto truncated = convert(dir / "truncated.laz", dir / "t.copc.laz");
  if (truncated.answer) {
    auto out = read_copc(dir / "t.copc.laz");
    EXPECT_LT(out.points.size(), 1065u);
  } else {
    EXPECT_FALSE(truncated.answer.error().empty());
  }
  EXPECT_EQ(test::read_bytes(dir / "truncated.laz"), truncated_before);
}

// Reading goes on past read errors, but never in silence: each loop that drops them tells how many of the
// announced points it could not read, and why.
TEST(EndToEnd, ReadErrorsAreReportedByEveryLoopThatDropsThem) {
  test::TempDir dir;
  // 2,000 points with their system's WKT record, cut after 1,200 records and 5 bytes.
  auto cut = test::read_bytes(write_utm_fixture(dir / "cut.las", 2000, true));
  const std::uint32_t point_data = cut[96] | cut[97] << 8 | cut[98] << 16 | cut[99] << 24;
  cut.resize(point_data + 30 * 1200 + 5);
  test::write_bytes(dir / "cut.las", cut);
  const std::string lost =
      "Warning: 800 points skipped (read error: the file ends inside the point data: point record 1201 of "
      "2000 is "
      "missing)";

  struct Case {
    const char* name;
    std::optional<CrsOptions> crs;
    std::vector<std::uint32_t> warned_at;  // the percent of each warning, in order
  };
  const Case cases[] = {
      {"bounds scan and COPC stage", std::nullopt, {12, 95}},
      {"bounds scan and copy (the stage reads the intact copy)",
       CrsOptions{32615, std::nullopt, std::nullopt},
       {12, 13}},
      {"reprojected scan and reprojection", CrsOptions{32615, 4326, std::nullopt}, {12, 93}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = convert(dir / "cut.las", dir / "out.copc.laz", c.crs);
    ASSERT_TRUE(run.answer) << run.answer.error();
    std::vector<std::uint32_t> warned_at;
    for (const auto& e : run.events) {
      if (!message_of(e).starts_with("Warning: ")) continue;
      EXPECT_EQ(message_of(e), lost);
      warned_at.push_back(e.payload["percent"]);
    }
    EXPECT_EQ(warned_at, c.warned_at);
    EXPECT_EQ(read_copc(dir / "out.copc.laz").points.size(), 1200u);
  }

  // A LAZ file cut short: its first chunks convert, and the rest is reported.
  auto laz = test::read_bytes(test::testdata("copcjs/ellipsoid.laz"));
  laz.resize(160000);
  test::write_bytes(dir / "cut.laz", laz);
  auto run = convert(dir / "cut.laz", dir / "laz.copc.laz");
  ASSERT_TRUE(run.answer) << run.answer.error();
  const auto out = read_copc(dir / "laz.copc.laz");
  std::size_t warnings = 0;
  for (const auto& e : run.events) {
    if (!message_of(e).starts_with("Warning: ")) continue;
    ++warnings;
    EXPECT_TRUE(message_of(e).starts_with(
        fmt::format("Warning: {} points skipped (read error: ", 100000 - out.points.size())))
        << message_of(e);
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(out.points.size(), 61440u);
}

TEST(EndToEnd, AnOutputThatNamesTheInputIsRefusedAndTheInputKept) {
  test::TempDir dir;
  // A plain LAZ file whose name ends in .copc.laz: its default output is the input itself.
  fs::copy_file(test::testdata("pdal/simple.laz"), dir / "x.copc.laz");
  fs::create_symlink(dir / "x.copc.laz", dir / "alias.copc.laz");
  const auto before = test::read_bytes(dir / "x.copc.laz");
  for (const std::optional<fs::path>& output :
       {std::optional<fs::path>{}, std::optional(dir / "alias.copc.laz")}) {
    auto run = convert(dir / "x.copc.laz", output);
    ASSERT_FALSE(run.answer);
    EXPECT_TRUE(run.answer.error().starts_with("Output file would overwrite the input file: "))
        << run.answer.error();
    EXPECT_EQ(run.events.back().payload["status"], "error");
    EXPECT_EQ(test::read_bytes(dir / "x.copc.laz"), before);
  }
}

TEST(EndToEnd, ValidateFileDescribesInputs) {
  auto copc_answer = validate_file(test::testdata("pdal/1.2-with-color.copc.laz").string());
  ASSERT_TRUE(copc_answer);
  EXPECT_EQ((*copc_answer)["isCopc"], true);
  EXPECT_EQ((*copc_answer)["message"], "File is already in COPC format");

  const auto utm = test::testdata("pdal/utm15.las");
  auto utm_answer = validate_file(utm.string());
  ASSERT_TRUE(utm_answer);
  EXPECT_EQ(
      utm_answer->dump(),
      fmt::format(
          R"({{"valid":true,"isCopc":false,"hasCrs":true,"epsgCode":{},"pointCount":1,"pointFormat":3,"fileSize":{},"message":null}})",
          (*utm_answer)["epsgCode"].dump(), fs::file_size(utm)));
  EXPECT_FALSE((*utm_answer)["epsgCode"].is_null());

  auto plain = validate_file(test::testdata("pdal/simple.las").string());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["hasCrs"], false);
  EXPECT_EQ((*plain)["epsgCode"], nullptr);
  EXPECT_EQ((*plain)["message"], "Warning: No CRS information found. Output may not display correctly.");

  EXPECT_EQ(validate_file("/no/such/file.las").error(), "File not found: /no/such/file.las");
  test::TempDir dir;
  test::write_bytes(dir / "x.las", {'x'});
  EXPECT_TRUE(validate_file((dir / "x.las").string()).error().starts_with("Invalid file: "));
}

}  // namespace
}  // namespace zavo::convert

namespace zavo::convert {
namespace {

// Points in WGS 84 degrees, `bad` of them at an impossible latitude.
fs::path write_degree_fixture(const fs::path& path, int count, int bad) {
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{1e-7, -94}, {1e-7, 42}, {0.001, 0}};
  auto writer = las::LasWriter::create(path, header);
  EXPECT_TRUE(writer);
  for (int i = 0; i < count; ++i) {
    las::LasPoint p;
    p.x = -93.0 + (i % 100) * 1e-4;
    p.y = i < bad ? 91.0 : 42.0 + (i / 100) * 1e-4;
    p.z = 100.0 + i % 10;
    p.gps_time = i;
    EXPECT_TRUE(writer->write(p));
  }
  EXPECT_TRUE(writer->close());
  return path;
}

TEST(EndToEnd, PointsThatCannotBeTransformedAreCountedSkippedAndReported) {
  test::TempDir dir;
  auto run = convert(write_degree_fixture(dir / "geo.las", 3000, 3), dir / "utm.copc.laz",
                     CrsOptions{4326, 32615, std::nullopt});
  ASSERT_TRUE(run.answer) << run.answer.error();
  std::vector<std::string> messages;
  for (const auto& e : run.events) messages.push_back(message_of(e));
  auto warning = std::find(messages.begin(), messages.end(), "Warning: 3 points skipped (transform error)");
  ASSERT_NE(warning, messages.end());
  EXPECT_EQ(run.events[warning - messages.begin()].payload["percent"], 93);
  EXPECT_EQ(std::next(warning)->substr(0, 15), "Writing COPC...");
  auto out = read_copc(dir / "utm.copc.laz");
  EXPECT_EQ(out.points.size(), 2997u);

  auto none = convert(write_degree_fixture(dir / "bad.las", 50, 50), dir / "none.copc.laz",
                      CrsOptions{4326, 32615, std::nullopt});
  EXPECT_EQ(none.answer.error(), "No valid points after reprojection");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(EndToEnd, ScanProgressComesEveryHundredthOfTheFile) {
  test::TempDir dir;
  const auto input = write_utm_fixture(dir / "big.las", 150'000);
  auto run = convert(input, dir / "big.copc.laz", CrsOptions{32615, std::nullopt, std::nullopt});
  ASSERT_TRUE(run.answer) << run.answer.error();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> scan;  // pointsProcessed, percent
  for (const auto& e : run.events) {
    if (message_of(e) == "Scanning bounds...")
      scan.emplace_back(e.payload["pointsProcessed"], e.payload["percent"]);
  }
  ASSERT_EQ(scan.size(), 101u);  // the start, then every 1,500 points
  EXPECT_EQ(scan[0], std::make_pair(std::uint64_t{0}, 2u));
  EXPECT_EQ(scan[1], std::make_pair(std::uint64_t{1500}, 2u));
  EXPECT_EQ(scan[9], std::make_pair(std::uint64_t{13500}, 2u));
  EXPECT_EQ(scan[10], std::make_pair(std::uint64_t{15000}, 3u));
  EXPECT_EQ(scan[100], std::make_pair(std::uint64_t{150000}, 12u));
}

// The bounds scan reads the records' integers: a negative scale turns their order around, and the scan must
// still find the points' extent. Here the header's maximum x falls short of the last point by less than the
// tolerance, so the writer is handed bounds widened to the scanned extent and must keep that point.
TEST(EndToEnd, NegativeScalesGiveTheScanTheExtentOfThePoints) {
  test::TempDir dir;
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{-0.001, 500000}, {0.001, 4649000}, {-0.01, 0}};
  header.vlrs.push_back(crs::wkt_vlr(crs::lookup_epsg_definition(32615)->wkt));
  const fs::path input = dir / "flipped.las";
  {
    auto writer = las::LasWriter::create(input, header);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 3000; ++i) {
      las::LasPoint p;
      p.x = 500000.0 + (i % 100) * 1.5, p.y = 4649776.0 + (i / 100) * 0.5, p.z = 250.0 + (i % 7);
      p.gps_time = i;
      ASSERT_TRUE(writer->write(p));
    }
    ASSERT_TRUE(writer->close());
  }
  auto bytes = test::read_bytes(input);
  constexpr std::size_t kMaxX = 179;
  io::store_le(bytes.data() + kMaxX, io::load_le<double>(bytes.data() + kMaxX) - 5e-7);
  test::write_bytes(input, bytes);

  auto run = convert(input, dir / "flipped.copc.laz");
  ASSERT_TRUE(run.answer) << run.answer.error();
  for (const auto& e : run.events) {
    EXPECT_NE(message_of(e), "Fixing bounds...");
    EXPECT_NE(message_of(e), "Warning: some boundary points were skipped (float precision)");
  }
  EXPECT_EQ(read_copc(dir / "flipped.copc.laz").points.size(), 3000u);
}

}  // namespace
}  // namespace zavo::convert

namespace zavo::convert {
namespace {

TEST(EndToEnd, TemporaryFilesNeverReplaceOrRemoveAFileThatWasThere) {
  test::TempDir dir;
  // The names a temporary file of a.copc.laz could once have taken: an unrelated file, and the input.
  test::write_bytes(dir / "a.copc.tmp.laz", {'m', 'i', 'n', 'e'});
  fs::copy_file(test::testdata("lazperf/point-time.las.laz"), dir / "b.copc.tmp.laz");
  const auto input_before = test::read_bytes(dir / "b.copc.tmp.laz");
  for (const auto& [input, output] :
       {std::pair{test::testdata("lazperf/point-time.las.laz"), dir / "a.copc.laz"},
        std::pair{dir / "b.copc.tmp.laz", dir / "b.copc.laz"}}) {
    SCOPED_TRACE(input.string());
    // A source code makes the job copy the points into a temporary LAZ file first.
    auto run = convert(input, output, CrsOptions{26910, std::nullopt, std::nullopt});
    ASSERT_TRUE(run.answer) << run.answer.error();
    EXPECT_EQ(read_copc(output).points.size(), 1065u);
  }
  EXPECT_EQ(test::read_bytes(dir / "a.copc.tmp.laz"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(test::read_bytes(dir / "b.copc.tmp.laz"), input_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(EndToEnd, AnExistingOutputIsReplacedOnlyByACompleteFile) {
  test::TempDir dir;
  const auto output = dir / "keep.copc.laz";
  const std::vector<std::uint8_t> kept{'k', 'e', 'e', 'p'};
  test::write_bytes(output, kept);
  const auto input = test::testdata("laszip/autzen14_6.laz");
  auto only_output_left = [&] {
    EXPECT_EQ(test::read_bytes(output), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  };

  // The writer refuses an input without a coordinate system.
  auto no_crs = convert(test::testdata("pdal/simple.las"), output);
  ASSERT_FALSE(no_crs.answer);
  EXPECT_TRUE(no_crs.answer.error().starts_with("Failed to create output file: ")) << no_crs.answer.error();
  only_output_left();
  // Cancelled half way through writing the COPC file, straight from the input and from a temporary file.
  for (const auto& crs :
       {std::optional<CrsOptions>{}, std::optional(CrsOptions{2992, std::nullopt, std::nullopt})}) {
    auto cancelled = convert(input, output, crs, [&](const RecordedEvent& e) {
      if (message_of(e) == "Writing COPC..." && e.payload["pointsProcessed"].get<std::uint64_t>() >= 50000)
        (void)cancel_conversion(input.string());
    });
    EXPECT_EQ(cancelled.answer.error(), "Conversion cancelled");
    only_output_left();
  }
  auto done = convert(input, output);
  ASSERT_TRUE(done.answer) << done.answer.error();
  EXPECT_EQ(read_copc(output).points.size(), 110000u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zavo::convert

namespace zavo::convert {
namespace {

// The two ways a conversion reaches its output: straight from the input, and through a temporary LAZ file
// (a source code to record), with the name each is traced by.
const std::optional<CrsOptions> kBothPaths[] = {std::nullopt, CrsOptions{26910, std::nullopt, std::nullopt}};
const char* path_name(const std::optional<CrsOptions>& crs) {
  return crs ? "with a temporary file" : "direct";
}

// Scratch files named, as on a file system without unnamed files, while it lives.
struct NamedScratchFiles {
  NamedScratchFiles() { base::force_named_scratch_files(true); }
  ~NamedScratchFiles() { base::force_named_scratch_files(false); }
};

TEST(EndToEnd, AnOutputLinkIsFollowedOnlyToARegularCopcFile) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named scratch files" : "unnamed scratch files");
    std::optional<NamedScratchFiles> force;
    if (named) force.emplace();
    test::TempDir dir;
    fs::copy_file(test::testdata("lazperf/point-time.las.laz"), dir / "scan.laz");
    ASSERT_TRUE(test::make_output_links(dir.path()));
    // A temporary LAZ file first (a source code to record), then the output: both go beside the target.
    const CrsOptions crs{26910, std::nullopt, std::nullopt};
    const std::pair<std::optional<fs::path>, std::string> refused[] = {
        {dir / "to_notes.copc.laz",
         "Failed to create output file: The extension of the file to write does not match .copc.laz"},
        {dir / "to_pipe.copc.laz", "Failed to create output file: not a regular file"},
        {dir / "pipe.copc.laz", "Failed to create output file: not a regular file"},
    };
    const auto before = test::folder_contents(dir.path());
    for (const auto& [output, message] : refused) {
      SCOPED_TRACE(output->string());
      auto run = convert(dir / "scan.laz", output, crs);
      ASSERT_FALSE(run.answer);
      EXPECT_EQ(run.answer.error(), message);
      EXPECT_EQ(run.events.size(), 2u);  // refused as the job starts: nothing scanned, no temporary file
      EXPECT_EQ(test::folder_contents(dir.path()), before);
    }
    auto through = convert(dir / "scan.laz", dir / "to_real.copc.laz", crs);
    ASSERT_TRUE(through.answer) << through.answer.error();
    EXPECT_EQ(*through.answer, (dir / "to_real.copc.laz").string());
    EXPECT_TRUE(fs::is_symlink(dir / "to_real.copc.laz"));
    EXPECT_EQ(read_copc(dir / "kept" / "real.copc.laz").points.size(), 1065u);

    // The default output name is held to the same rule.
    fs::create_symlink("notes.txt", dir / "scan.copc.laz");
    auto by_default = convert(dir / "scan.laz", std::nullopt);
    EXPECT_EQ(by_default.answer.error(),
              "Failed to create output file: The extension of the file to write does not match .copc.laz");
    fs::remove(dir / "scan.copc.laz");
    fs::create_symlink("kept/default.copc.laz", dir / "scan.copc.laz");
    by_default = convert(dir / "scan.laz", std::nullopt);
    ASSERT_TRUE(by_default.answer) << by_default.answer.error();
    EXPECT_EQ(read_copc(dir / "kept" / "default.copc.laz").points.size(), 1065u);
    EXPECT_TRUE(fs::is_symlink(dir / "scan.copc.laz"));
    EXPECT_EQ(test::read_bytes(dir / "notes.txt"), (std::vector<std::uint8_t>{'n', 'o', 't', 'e', 's'}));
    EXPECT_EQ(fs::status(dir / "pipe.copc.laz").type(), fs::file_type::fifo);
    auto count = [](const fs::path& folder) {
      return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    EXPECT_EQ(count(dir.path()), 8);  // nothing left beside
    EXPECT_EQ(count(dir / "kept"), 2);
  }
}

// The output path changed after every check the job made, as its output is put in place (as the commit
// starts, and between its last look and the exchange): the output goes nowhere the change leads, and nothing
// there changes. Straight from the input, and through a temporary LAZ file (a source code to record).
TEST(EndToEnd, AnOutputPathChangedDuringTheJobIsRefusedAndNothingChanges) {
  for (const bool named : {false, true}) {
    std::optional<NamedScratchFiles> force;
    if (named) force.emplace();
    for (const auto& crs : kBothPaths) {
      for (const auto step : {base::CommitStep::Start, base::CommitStep::BeforeRename}) {
        SCOPED_TRACE(fmt::format("{} scratch files, {}, at the {}", named ? "named" : "unnamed",
                                 path_name(crs), step == base::CommitStep::Start ? "start" : "exchange"));
        test::TempDir dir;
        fs::copy_file(test::testdata("lazperf/point-time.las.laz"), dir / "scan.laz");
        test::expect_output_changes_refused(
            dir.path(), dir / "scan.laz", dir / "out.copc.laz",
            [&]() -> std::optional<std::string> {
              auto run = convert(dir / "scan.laz", dir / "out.copc.laz", crs);
              if (run.answer) return std::nullopt;
              EXPECT_EQ(run.events.back().payload["status"], "error");
              return run.answer.error();
            },
            step);
      }
    }
  }
}

// The output's folder moved, and a link to another folder put at its path, while the job runs: the output
// goes to the folder decided as the job started, the temporary LAZ file before it.
TEST(EndToEnd, TheOutputGoesToTheFolderDecidedAsTheJobStarted) {
  for (const auto& crs : kBothPaths) {
    SCOPED_TRACE(path_name(crs));
    test::TempDir dir;
    const auto landed = test::expect_output_in_the_folder_decided(dir.path(), [&](const fs::path& output) {
      auto run = convert(test::testdata("lazperf/point-time.las.laz"), output, crs);
      return run.answer ? std::nullopt : std::optional(run.answer.error());
    });
    EXPECT_EQ(read_copc(landed).points.size(), 1065u);
  }
}

// A link that another user planted where the output goes, in a shared sticky folder (/tmp), is refused as
// the job starts, before any point is read or any temporary file written: the file it leads to stays as it
// was, and no dangling link makes a file appear. The same link in a folder others may not write is followed.
TEST(EndToEnd, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  test::TempDir dir;
  fs::create_directory(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  const std::vector<std::uint8_t> important{'m', 'a', 'p'};
  test::write_bytes(dir / "important.copc.laz", important);
  if (!test::plant_link_of_another_user(dir / "important.copc.laz", dir / "shared" / "out.copc.laz") ||
      !test::plant_link_of_another_user(dir / "new.copc.laz", dir / "shared" / "dangling.copc.laz"))
    GTEST_SKIP() << "only the superuser makes links of another user";
  const auto input = test::testdata("lazperf/point-time.las.laz");
  for (const auto& crs : kBothPaths) {
    for (const char* name : {"out.copc.laz", "dangling.copc.laz"}) {
      SCOPED_TRACE(fmt::format("{}, {}", name, path_name(crs)));
      auto run = convert(input, dir / "shared" / name, crs);
      EXPECT_EQ(run.answer.error(), "Failed to create output file: Permission denied (os error 13)");
      EXPECT_EQ(run.events.size(), 2u);  // "reading", then the final "error"
    }
  }
  EXPECT_EQ(test::read_bytes(dir / "important.copc.laz"), important);
  EXPECT_FALSE(fs::exists(dir / "new.copc.laz"));
  EXPECT_EQ(test::names_in(dir / "shared"), (std::set<std::string>{"out.copc.laz", "dangling.copc.laz"}));

  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01755), 0);
  auto followed = convert(input, dir / "shared" / "out.copc.laz");
  ASSERT_TRUE(followed.answer) << followed.answer.error();
  EXPECT_EQ(read_copc(dir / "important.copc.laz").points.size(), 1065u);
}

// A folder the job's user may not write is refused as the job starts, before a point is read, with the
// output's message, on the direct path and through a temporary LAZ file alike, whether the output is new,
// named by default or an existing file that user may write; nothing appears there. A folder that user may
// write takes the output. Run as an ordinary user, "nobody": the superuser may write any folder.
TEST(EndToEnd, AnOutputFolderTheUserMayNotWriteIsRefusedBeforeTheScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser runs a job as another user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the superuser's: others may read and search it
  fs::copy_file(test::testdata("lazperf/point-time.las.laz"), dir / "scan.laz");
  test::write_bytes(dir / "theirs.copc.laz", {'o', 'l', 'd'});
  ASSERT_EQ(::chmod((dir / "theirs.copc.laz").c_str(), 0666), 0);
  fs::create_directory(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  const auto before = test::folder_contents(dir.path());
  const auto status = test::in_child(
      [&] {
        if (!test::become_nobody()) return 2;
        for (const auto& crs : kBothPaths) {
          for (const auto& output : {std::optional(dir / "out.copc.laz"), std::optional<fs::path>{},
                                     std::optional(dir / "theirs.copc.laz")}) {
            SCOPED_TRACE(fmt::format("{}, {}", output ? output->filename().string() : "the default output",
                                     path_name(crs)));
            auto run = convert(dir / "scan.laz", output, crs);
            EXPECT_EQ(run.answer.error(), "Failed to create output file: Permission denied (os error 13)");
            EXPECT_EQ(run.events.size(), 2u);  // "reading", then the final "error": nothing scanned
          }
          auto written = convert(dir / "scan.laz", dir / "open" / "out.copc.laz", crs);
          EXPECT_TRUE(written.answer) << written.answer.error();
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      "the conversions as nobody");
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  auto after = test::folder_contents(dir.path());
  EXPECT_EQ(after.erase("open/out.copc.laz"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_copc(dir / "open" / "out.copc.laz").points.size(), 1065u);
}

// A termination signal sent to the process while the output is being put in place ends it once the output
// has its name: the whole new output, and no scratch file left, named or not.
TEST(EndToEnd, ATerminationSignalAtTheCommitLeavesTheWholeOutputAndNoScratchFile) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named scratch files" : "unnamed scratch files");
    std::optional<NamedScratchFiles> force;
    if (named) force.emplace();
    test::TempDir dir;
    test::write_bytes(dir / "out.copc.laz", {'o', 'l', 'd'});
    const auto status = test::signalled_at_commit(SIGTERM, [&] {
      (void)convert(test::testdata("lazperf/point-time.las.laz"), dir / "out.copc.laz",
                    CrsOptions{26910, std::nullopt, std::nullopt});
    });
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_EQ(read_copc(dir / "out.copc.laz").points.size(), 1065u);
    EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"out.copc.laz"});
  }
}

// An output of the longest name the system allows is written, then replaced.
TEST(EndToEnd, AnOutputOfTheLongestNameIsReplaced) {
  test::TempDir dir;
  const std::string name = std::string(255 - 9, 'o') + ".copc.laz";
  for (int time = 0; time < 2; ++time) {
    auto run = convert(test::testdata("lazperf/point-time.las.laz"), dir / name);
    ASSERT_TRUE(run.answer) << run.answer.error();
  }
  EXPECT_EQ(read_copc(dir / name).points.size(), 1065u);
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{name});
}

}  // namespace
}  // namespace zavo::convert
