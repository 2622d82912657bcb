// Whole classifications through classify_from_model: a generated corridor checked point by point against a
// brute-force computation, COPC files of other software, file units, cancels and failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "classify/commands.hpp"
#include "convert/commands.hpp"
#include "copc/writer.hpp"
#include "crs/detector.hpp"
#include "crs/epsg_table.hpp"
#include "scene.hpp"
#include "support/commit_seam.hpp"
#include "support/test_support.hpp"

namespace zavo::classify {
namespace {

using namespace testing;
using events::RecordedEvent;

struct Run {
  Answer answer;
  std::vector<RecordedEvent> events;
  std::vector<std::string> diagnostics;
};

Run classify(ClassifyInput input, std::function<void(const RecordedEvent&)> hook = {}) {
  auto sink = std::make_shared<events::RecordingSink>();
  if (hook) sink->set_hook(std::move(hook));
  auto answer = classify_from_model(events::AppHandle(sink), std::move(input));
  return {std::move(answer), sink->events(), sink->diagnostics()};
}

std::string message_of(const RecordedEvent& e) {
  return e.payload["message"].get<std::string>();
}

std::vector<std::string> messages_of(const Run& run) {
  std::vector<std::string> out;
  for (const auto& e : run.events) out.push_back(message_of(e));
  return out;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// The scene as a COPC file made by our conversion, with the WKT of EPSG:32615.
fs::path scene_copc(const test::TempDir& dir, const Scene& scene) {
  write_scene_las(scene, dir / "scene.las");
  auto converted = convert::convert_file(events::AppHandle(), (dir / "scene.las").string(),
                                         (dir / "scene.copc.laz").string(), convert::CrsOptions{32615, {}, {}});
  EXPECT_TRUE(converted) << converted.error();
  return dir / "scene.copc.laz";
}

void write_copc(const fs::path& path, const las::LasHeader& header, const std::vector<las::LasPoint>& points) {
  auto writer = copc::CopcWriter::from_path(path, header);
  ASSERT_TRUE(writer) << writer.error().message;
  std::size_t at = 0;
  auto written = writer->write(
      [&]() -> std::optional<las::LasPoint> {
        if (at == points.size()) return std::nullopt;
        return points[at++];
      },
      static_cast<std::int32_t>(points.size()));
  ASSERT_TRUE(written) << written.error().message;
}

// Checks that `output` holds each point of `input` exactly once with the class the brute force gives; returns
// how many points of each class the output holds. `pole_lines`, if given, receives the brute force's
// "[poles]" lines.
std::map<int, int> expect_classified(const fs::path& input, const fs::path& output, const Features& file_features,
                                     const ClassificationCodes& codes, double units_per_meter,
                                     std::vector<std::string>* pole_lines = nullptr) {
  las::LasHeader header;
  auto points = read_all(input, &header);
  const auto classes =
      expected_classes(points, header.transforms, file_features, codes, units_per_meter, pole_lines);
  std::map<int, int> counts;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].classification = classes[i];
    ++counts[classes[i]];
  }
  las::LasHeader out_header;
  const auto written = read_all(output, &out_header);
  EXPECT_EQ(written.size(), points.size());
  EXPECT_EQ(out_header.number_of_points, points.size());
  EXPECT_TRUE(record_multiset(written, out_header) == record_multiset(points, header));
  return counts;
}

TEST(Classification, CorridorSceneMatchesTheBruteForceWithEveryPointOnce) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const fs::path output = dir / "classified.copc.laz";
  const auto utm = utm_projection(32615);
  const auto wgs84 = wgs84_projection();
  const Features degrees = transformed(scene.features, utm, wgs84);

  auto run = classify(request_for(degrees, input.string(), output.string()));
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.answer->get<std::string>(), output.string());

  const auto counts = expect_classified(input, output, transformed(degrees, wgs84, utm), kCodes, 1.0);
  // The scene reaches every rule: pole, crossarm, primary, telecom and guy points all change; much stays.
  for (int code : {14, 15, 17, 19, 21}) EXPECT_GT(counts.count(code) ? counts.at(code) : 0, 10) << code;
  EXPECT_GT(counts.at(1) + counts.at(2), 3000);

  // Events: the fixed steps, one streaming event (fewer than 50,000 points) at 95, then done.
  const std::size_t n = scene.points.size();
  ASSERT_EQ(run.events.size(), 9u);
  const auto messages = messages_of(run);
  const std::vector<std::uint32_t> percents{0, 2, 5, 8, 20, 22, 25, 95, 100};
  for (std::size_t i = 0; i < run.events.size(); ++i) {
    EXPECT_EQ(run.events[i].name, "classification-progress");
    EXPECT_EQ(run.events[i].payload["percent"], percents[i]);
    EXPECT_EQ(run.events[i].payload["status"], i + 1 == run.events.size() ? "done" : "classifying");
    EXPECT_EQ(run.events[i].payload["file"], input.string());
  }
  const auto pole_keys = lines_starting(run.diagnostics, "[classify] Phase 1 complete: ");
  ASSERT_EQ(pole_keys.size(), 1u);
  const std::string key_count = pole_keys[0].substr(29, pole_keys[0].find(' ', 29) - 29);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Opening input file...", "Setting up coordinate projection...",
                          "Transforming feature coordinates...", "Phase 1: Classifying poles...",
                          fmt::format("Phase 1 complete: {} pole points classified", key_count),
                          "Phase 2: Building wire index...", fmt::format("Phase 2: Streaming {} points...", n),
                          "Classifying & writing: 0.0M / 0.0M points", "Classification complete: " + output.string()}));

  // Diagnostics: the job's lines in order, three pole queries (the one-vertex pole is skipped), at most three
  // hit lines of each kind, and a summary whose counts agree with the output.
  const auto& d = run.diagnostics;
  ASSERT_GE(d.size(), 14u);
  EXPECT_TRUE(d[0].starts_with("[classify] File bounds: x=[500000.00, 500039.")) << d[0];
  EXPECT_EQ(d[1], "[classify] units_per_meter=1.000000, pole_distance=0.2000, wire_distance=0.3000");
  EXPECT_EQ(d[2], "[classify] Input: 4 poles, 1 primary wires, 1 guy wires, 2 crossarms");
  EXPECT_EQ(d[3], fmt::format("[classify] First pole (EPSG:4979): [[{}, {}, 250.0], [{}, {}, 260.5]]",
                              copc::render_debug(degrees.poles[0][0][0]), copc::render_debug(degrees.poles[0][0][1]),
                              copc::render_debug(degrees.poles[0][1][0]), copc::render_debug(degrees.poles[0][1][1])));
  EXPECT_EQ(d[4], R"x([classify] First pole (file CRS): ["(500010.00, 4649786.00, 250.00)", "(500010.00, 4649786.00, 260.50)"])x");
  EXPECT_EQ(lines_starting(d, "[poles] ").size(), 3u);
  EXPECT_EQ(lines_starting(d, "[poles] ").back(), "[poles] Pole bbox query returned 0 points, 0 inside polygon");
  EXPECT_EQ(lines_starting(d, "[classify] Total wire/crossarm segments: "),
            std::vector<std::string>{"[classify] Total wire/crossarm segments: 6"});
  EXPECT_EQ(lines_starting(d, "[classify] First segment: "),
            std::vector<std::string>{"[classify] First segment: (500010.00,4649785.00,259.00) -> "
                                     "(500010.00,4649787.00,259.00), threshold=0.3000"});
  EXPECT_EQ(lines_starting(d, "[classify] First point coords: (").size(), 1u);
  EXPECT_EQ(lines_starting(d, "[classify] Pole hit #").size(), 3u);
  EXPECT_EQ(lines_starting(d, "[classify] Wire hit #").size(), 3u);
  const int wire_hits = counts.at(15) + counts.at(17) + counts.at(19) + counts.at(21);
  const auto summary = lines_starting(d, "[classify] Phase 2 complete: ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].ends_with(fmt::format(" pole hits, {} wire hits out of {} total points", wire_hits, n)))
      << summary[0];
  EXPECT_EQ(d.back(), summary[0]);
}

TEST(Classification, CopcFilesOfOtherSoftwareKeepEveryPoint) {
  // Features put on the files' own points, in the files' own systems (Pseudo-Mercator; Oregon Lambert in a
  // compound system), with the overlap code 12 chosen for poles: matched points become class 0.
  const ClassificationCodes codes{12, 5, 6, 7, 8, 9, 10, 11};
  for (const char* name : {"copcjs/ellipsoid.copc.laz", "pdal/1.2-with-color.copc.laz"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const fs::path input = test::testdata(name);
    las::LasHeader header;
    const auto points = read_all(input, &header);
    ASSERT_FALSE(points.empty());
    const auto code = crs::detect_horizontal_epsg(header);
    ASSERT_TRUE(code);
    auto file_crs = std::move(*crs::Projection::from_proj_string(crs::find_epsg_entry(*code)->proj_string));
    const auto& p = points[points.size() / 2];
    const auto& q = points[points.size() / 3];
    Features in_file;
    in_file.poles.push_back({{p.x, p.y, p.z - 5}, {p.x, p.y, p.z + 5}});
    in_file.primary.push_back({{p.x, p.y, p.z}, {q.x, q.y, q.z}});
    const Features degrees = transformed(in_file, file_crs, wgs84_projection());
    const fs::path output = dir / "out.copc.laz";
    auto run = classify(request_for(degrees, input.string(), output.string(), codes));
    ASSERT_TRUE(run.answer) << run.answer.error();
    const auto counts = expect_classified(input, output, transformed(degrees, wgs84_projection(), file_crs), codes, 1.0);
    EXPECT_GT(counts.count(5) ? counts.at(5) : 0, 0);
  }
}

TEST(Classification, DistancesFollowTheFilesLinearUnit) {
  // A file in US survey feet (NAD83 / Florida East, EPSG:2236): every distance is 3.2808333 times its metre
  // value. Points sit 0.25 m and 0.35 m beside a wire: only the first are within its 0.3 m.
  test::TempDir dir;
  const crs::EpsgEntry* entry = crs::find_epsg_entry(2236);
  ASSERT_NE(entry, nullptr);
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.001, 0}, {0.001, 0}, {0.001, 0}};
  header.bounds = {{700000, 1000000, 0}, {700100, 1000100, 100}};
  header.vlrs.push_back(las::Vlr{"LASF_Projection", 2112, "", {entry->wkt.begin(), entry->wkt.end()}});
  constexpr double ft = 1 / 0.3048006096012192;
  std::vector<las::LasPoint> points;
  for (int i = 0; i < 400; ++i) {
    const double side = (i % 2 == 0 ? 0.25 : 0.35) * ft * (i % 4 < 2 ? 1 : -1);
    points.push_back(scene_point(700010 + i * 0.2, 1000050 + side, 50, static_cast<std::uint32_t>(i)));
  }
  points.push_back(scene_point(700000, 1000000, 0, 9001));  // corners, so the cube spans the whole box
  points.push_back(scene_point(700100, 1000100, 100, 9002));
  write_copc(dir / "feet.copc.laz", header, points);
  auto feet = std::move(*crs::Projection::from_proj_string(entry->proj_string));
  Features in_file;
  in_file.primary.push_back({{700000, 1000050, 50}, {700100, 1000050, 50}});
  // Heights are given in metres and become feet: the wire's z in feet is 50.
  Features degrees = transformed(in_file, feet, wgs84_projection(), 1 / ft);
  auto run = classify(request_for(degrees, (dir / "feet.copc.laz").string(), (dir / "out.copc.laz").string()));
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_EQ(run.diagnostics[1], "[classify] units_per_meter=3.280833, pole_distance=0.6562, wire_distance=0.9843");
  const auto counts = expect_classified(dir / "feet.copc.laz", dir / "out.copc.laz",
                                        transformed(degrees, wgs84_projection(), feet, ft), kCodes, ft);
  EXPECT_EQ(counts.at(15), 200);

  // The unit comes from the first WKT record whatever its user id: here an older writer's record in feet
  // before the projection record of a system in metres (which gives the EPSG code).
  const crs::EpsgEntry* metres = crs::find_epsg_entry(26917);
  ASSERT_NE(metres, nullptr);
  header.vlrs = {las::Vlr{"liblas", 2112, "", {entry->wkt.begin(), entry->wkt.end()}},
                 las::Vlr{"LASF_Projection", 2112, "", {metres->wkt.begin(), metres->wkt.end()}}};
  write_copc(dir / "liblas.copc.laz", header, points);
  auto other =
      classify(request_for({}, (dir / "liblas.copc.laz").string(), (dir / "out2.copc.laz").string()));
  ASSERT_TRUE(other.answer) << other.answer.error();
  EXPECT_EQ(other.diagnostics[1],
            "[classify] units_per_meter=3.280833, pole_distance=0.6562, wire_distance=0.9843");
}

TEST(Classification, FilesThatMeasureInAnglesAreRefusedBeforeAnyOutputIsOpened) {
  // The corridor scene reprojected by our conversion to WGS 84 degrees, also with a vertical system (a
  // compound system) and to the geographic 3D system.
  struct Case {
    convert::CrsOptions crs;
    const char* system;
  };
  const Case cases[] = {
      {{32615, 4326, {}}, "WGS 84 (EPSG:4326)"},
      {{32615, 4326, 5703}, "WGS 84 (EPSG:4326)"},
      {{32615, 4979, {}}, "WGS 84 (EPSG:4979)"},
  };
  const Scene scene = make_scene();
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    test::TempDir dir;
    write_scene_las(scene, dir / "scene.las");
    const fs::path input = dir / "geographic.copc.laz";
    auto converted =
        convert::convert_file(events::AppHandle(), (dir / "scene.las").string(), input.string(), c.crs);
    ASSERT_TRUE(converted) << converted.error();
    const std::vector<std::uint8_t> kept{'k', 'e', 'e', 'p'};
    test::write_bytes(dir / "out.copc.laz", kept);

    auto run = classify(request_for(degrees, input.string(), (dir / "out.copc.laz").string()));
    ASSERT_FALSE(run.answer);
    EXPECT_EQ(
        run.answer.error(),
        fmt::format("Failed to parse CRS from file: classification needs a projected coordinate system; {} "
                    "measures in degrees",
                    c.system));
    EXPECT_EQ(message_of(run.events.back()), "Setting up coordinate projection...");
    EXPECT_EQ(test::read_bytes(dir / "out.copc.laz"), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  }
}

TEST(Classification, ACancelAtAnyStepEndsTheJobAndLeavesTheOutputAsItWas) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  const std::string key = input.string();
  auto request = [&](const std::string& out) { return request_for(degrees, key, (dir / out).string()); };
  auto cancel_at = [&](const std::string& message, events::CancelFlagMap& flags) {
    return [&flags, message, key](const RecordedEvent& e) {
      if (e.payload["message"] == message) flags.set(key, true);
    };
  };

  const std::vector<std::uint8_t> kept{'k', 'e', 'e', 'p'};
  test::write_bytes(dir / "a.copc.laz", kept);
  const auto files_before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  const std::string streaming = fmt::format("Phase 2: Streaming {} points...", scene.points.size());
  const std::string last_points = "Classifying & writing: 0.0M / 0.0M points";
  // The event a cancel is sent at, and the last event of the job: a cancel before the poles is noticed once
  // the features are moved, one at the poles at the first pole, one at the index while it is built, one at
  // the stream before a point is read, and one at the last point read while the file is written.
  const std::pair<std::string, std::string> cases[] = {
      {"Setting up coordinate projection...", "Transforming feature coordinates..."},
      {"Phase 1: Classifying poles...", "Phase 1: Classifying poles..."},
      {"Phase 2: Building wire index...", "Phase 2: Building wire index..."},
      {streaming, streaming},
      {last_points, last_points},
  };
  for (const auto& [at, last] : cases) {
    SCOPED_TRACE(at);
    auto run = classify(request("a.copc.laz"), cancel_at(at, classification_cancel_flags()));
    ASSERT_FALSE(run.answer);
    EXPECT_EQ(run.answer.error(), "Classification cancelled");
    EXPECT_EQ(message_of(run.events.back()), last);  // nothing after the cancel is seen, and no event for it
    EXPECT_EQ(lines_starting(run.diagnostics, "[poles] ").empty(),
              at.starts_with("Setting") || at.starts_with("Phase 1"));
    // Every point was classified before the last cancel: it came while the file was being written.
    EXPECT_EQ(lines_starting(run.diagnostics, "[classify] Phase 2 complete").size(),
              at == last_points ? 1u : 0u);
    EXPECT_EQ(test::read_bytes(dir / "a.copc.laz"), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), files_before);
    EXPECT_FALSE(classification_cancel_flags().is_cancelled(key));  // the entry is gone
  }

  // A conversion's cancel for the same path does not reach a classification, nor the other way round.
  auto other = classify(request("c.copc.laz"), cancel_at("Phase 1: Classifying poles...", convert::conversion_cancel_flags()));
  ASSERT_TRUE(other.answer) << other.answer.error();
  convert::conversion_cancel_flags().remove(key);
  auto sink = std::make_shared<events::RecordingSink>();
  const std::string las_input = (dir / "scene.las").string();
  sink->set_hook([&](const RecordedEvent& e) {
    if (e.payload["message"] == "Scanning bounds...") classification_cancel_flags().set(las_input, true);
  });
  auto converted = convert::convert_file(events::AppHandle(sink), las_input, (dir / "d.copc.laz").string(),
                                         convert::CrsOptions{32615, {}, {}});
  EXPECT_TRUE(converted) << converted.error();
  classification_cancel_flags().remove(las_input);
}

TEST(Classification, FailuresAnswerTheirMessageAndSendNoFinalEvent) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  auto request = [&](const fs::path& in, const fs::path& out) { return request_for(degrees, in.string(), out.string()); };
  struct Case {
    ClassifyInput input;
    std::string error;
  };
  // A FIFO would hold the job in its open, out of reach of any cancel: only regular files are read.
  ASSERT_EQ(::mkfifo((dir / "fifo.copc.laz").c_str(), 0600), 0);
  const std::vector<Case> cases{
      {request(dir / "missing.copc.laz", dir / "o.copc.laz"),
       "Input file not found: " + (dir / "missing.copc.laz").string()},
      {request(dir / "scene.las", dir / "o.copc.laz"), "Failed to open COPC file: "},
      {request(dir / "fifo.copc.laz", dir / "o.copc.laz"), "Failed to open COPC file: not a regular file"},
      {request(input, dir / "out.laz"),
       "Failed to create output file: The extension of the file to write does not match .copc.laz"},
      {request(input, input), "Output file would overwrite the input file: " + input.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = classify(c.input);
    ASSERT_FALSE(run.answer);
    EXPECT_TRUE(run.answer.error().starts_with(c.error)) << run.answer.error();
    for (const auto& e : run.events) EXPECT_EQ(e.payload["status"], "classifying");
  }
  // The wrong ending is only found once the poles and the index are done.
  auto late = classify(request(input, dir / "out.laz"));
  EXPECT_EQ(message_of(late.events.back()), fmt::format("Phase 2: Streaming {} points...", scene.points.size()));
  // A link to the input is the input.
  fs::create_symlink(input, dir / "link.copc.laz");
  EXPECT_EQ(classify(request(input, dir / "link.copc.laz")).answer.error(),
            "Output file would overwrite the input file: " + (dir / "link.copc.laz").string());
  EXPECT_EQ(test::read_bytes(input).size(), fs::file_size(input));

  // A COPC file whose system has no EPSG code.
  las::LasHeader custom;
  custom.version = {1, 4};
  custom.point_format = *las::PointFormat::from_number(6);
  custom.bounds = {{0, 0, 0}, {10, 10, 10}};
  const std::string wkt =
      R"(PROJCS["custom",GEOGCS["g",DATUM["d",SPHEROID["s",6378137,298.257223563]],PRIMEM["Greenwich",0],)"
      R"(UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["central_meridian",3],)"
      R"(UNIT["metre",1]])";
  custom.vlrs.push_back(las::Vlr{"LASF_Projection", 2112, "", {wkt.begin(), wkt.end()}});
  write_copc(dir / "custom.copc.laz", custom, {scene_point(0, 0, 0, 1), scene_point(10, 10, 10, 2)});
  auto run = classify(request(dir / "custom.copc.laz", dir / "o.copc.laz"));
  ASSERT_FALSE(run.answer);
  EXPECT_TRUE(run.answer.error().starts_with("Failed to parse CRS from file: ")) << run.answer.error();
}

// The corridor scene on a denser ground (every 20 cm), with one more pole scanned as densely as mobile mapping
// does: 25,000 points on 12 m. The octree has several levels, so that a pole's box meets several nodes.
Scene pole_field_scene() {
  constexpr double x0 = 500000, y0 = 4649776, ground = 250;
  Scene s = make_scene();
  auto n = static_cast<std::uint32_t>(s.points.size());
  for (int i = 0; i < 200; ++i)
    for (int j = 0; j < 100; ++j)
      s.points.push_back(scene_point(x0 + 0.05 + i * 0.2, y0 + 0.05 + j * 0.2, ground + 0.03 * std::sin(i * 0.3), n++));
  std::mt19937 random(30);
  std::uniform_real_distribution<double> unit(0, 1);
  const double px = x0 + 20.5, py = y0 + 4.5;
  for (int i = 0; i < 25000; ++i) {
    const double a = unit(random) * 6.283185307179586, r = 0.15 + 0.01 * unit(random);
    s.points.push_back(scene_point(px + r * std::cos(a), py + r * std::sin(a), ground + unit(random) * 12, n++));
  }
  s.features.poles.push_back({{px, py, ground}, {px, py, ground + 12}});
  return s;
}

TEST(Classification, ADensePoleAmongManyOverlappingRepeatedAndDegeneratePolesMatchesTheBruteForce) {
  test::TempDir dir;
  const Scene scene = pole_field_scene();
  const fs::path input = scene_copc(dir, scene);
  Features f = scene.features;
  // Poles all over the scene: upright, leaning, of zero length, repeated exactly, reversed, with a third
  // vertex elsewhere, with one vertex or none.
  constexpr double x0 = 500000, y0 = 4649776, ground = 250;
  std::mt19937 random(31);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::size_t dense = f.poles.size() - 1;
  f.poles.push_back({{x0 + 30, y0 + 10, ground}, {x0 + 30.5, y0 + 10, ground + 10}});
  for (int k = 0; k < 150; ++k) {
    const Vertex a{x0 + unit(random) * 40, y0 + unit(random) * 20, ground - 1 + unit(random) * 3};
    const Polyline& earlier = f.poles[dense + 1 + static_cast<std::size_t>(unit(random) * static_cast<double>(f.poles.size() - dense - 1))];
    switch (k % 6) {
      case 0: f.poles.push_back({a, {a[0], a[1], a[2] + 6 + unit(random) * 6}}); break;
      case 1: f.poles.push_back({a, {a[0] + unit(random) * 2 - 1, a[1] + unit(random) * 2 - 1, a[2] + 8}}); break;
      case 2: f.poles.push_back({a, a}); break;
      case 3: f.poles.push_back(earlier); break;
      case 4: f.poles.push_back(earlier.size() >= 2 ? Polyline{earlier[1], earlier[0]} : earlier); break;
      default:
        f.poles.push_back(k % 12 == 5 ? Polyline{a, {a[0], a[1], a[2] + 9}, {x0, y0, ground}} : Polyline(k % 4, a));
    }
  }
  const fs::path output = dir / "classified.copc.laz";
  const Features degrees = transformed(f, utm_projection(32615), wgs84_projection());
  auto run = classify(request_for(degrees, input.string(), output.string()));
  ASSERT_TRUE(run.answer) << run.answer.error();

  std::vector<std::string> lines;
  const auto counts =
      expect_classified(input, output, transformed(degrees, wgs84_projection(), utm_projection(32615)), kCodes, 1.0, &lines);
  EXPECT_EQ(lines_starting(run.diagnostics, "[poles] "), lines);
  EXPECT_GT(counts.at(14), 20000);  // the dense pole's points
}

TEST(Classification, NoPolesSkipsThePolePhase) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  Features f = scene.features;
  f.poles.clear();
  const Features degrees = transformed(f, utm_projection(32615), wgs84_projection());
  auto run = classify(request_for(degrees, input.string(), (dir / "o.copc.laz").string()));
  ASSERT_TRUE(run.answer) << run.answer.error();
  EXPECT_TRUE(lines_starting(run.diagnostics, "[poles] ").empty());
  EXPECT_TRUE(lines_starting(run.diagnostics, "[classify] First pole").empty());
  EXPECT_EQ(message_of(run.events[4]), "Phase 1 complete: 0 pole points classified");
  EXPECT_TRUE(lines_starting(run.diagnostics, "[classify] Pole hit").empty());
}

}  // namespace
}  // namespace zavo::classify

namespace zavo::classify {
namespace {

using namespace testing;

// A failed classification leaves an existing output as it was and no file of its own behind.
TEST(Classification, AChunkThatCannotBeDecodedEndsTheJobWithAMessageAndTheOutputUntouched) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  // Damage the layer sizes of the largest chunk: its first point stays readable, the rest cannot be.
  auto reader = copc::CopcReader::open(input);
  ASSERT_TRUE(reader);
  copc::Entry largest{};
  for (const auto& [key, entry] : reader->hierarchy_entries())
    if (entry.point_count > largest.point_count) largest = entry;
  auto bytes = test::read_bytes(input);
  for (std::size_t i = 0; i < 40; ++i) bytes[static_cast<std::size_t>(largest.offset) + 30 + i] = 0xFF;
  test::write_bytes(dir / "damaged.copc.laz", bytes);

  const Features no_poles = [&] {
    Features f = scene.features;
    f.poles.clear();
    return f;
  }();
  const std::vector<std::uint8_t> kept{'k', 'e', 'e', 'p'};
  test::write_bytes(dir / "o.copc.laz", kept);
  const auto files_before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  for (const auto* features : {&scene.features, &no_poles}) {
    const Features degrees = transformed(*features, utm_projection(32615), wgs84_projection());
    auto sink = std::make_shared<events::RecordingSink>();
    auto answer = classify_from_model(events::AppHandle(sink),
                                      request_for(degrees, (dir / "damaged.copc.laz").string(), (dir / "o.copc.laz").string()));
    ASSERT_FALSE(answer);
    const std::string expected = features->poles.empty() ? "Failed to read COPC file: " : "Failed to query pole region: ";
    EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
    EXPECT_NE(sink->events().back().payload["status"], "done");
    EXPECT_EQ(test::read_bytes(dir / "o.copc.laz"), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), files_before);
  }
}

}  // namespace
}  // namespace zavo::classify

namespace zavo::classify {
namespace {

using namespace testing;

// The output rule the conversion follows too: a link at the output path is written through only to a
// regular ".copc.laz" file, and the link stays.
TEST(Classification, AnOutputLinkIsFollowedOnlyToARegularCopcFile) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  auto request = [&](const char* out) { return request_for(degrees, input.string(), (dir / out).string()); };
  const std::vector<std::uint8_t> notes{'n', 'o', 't', 'e', 's'};
  ASSERT_TRUE(test::make_output_links(dir.path()));

  const std::pair<const char*, std::string> refused[] = {
      {"to_notes.copc.laz",
       "Failed to create output file: The extension of the file to write does not match .copc.laz"},
      {"to_pipe.copc.laz", "Failed to create output file: not a regular file"},
      {"pipe.copc.laz", "Failed to create output file: not a regular file"},
  };
  for (const auto& [output, message] : refused) {
    SCOPED_TRACE(output);
    EXPECT_EQ(classify(request(output)).answer.error(), message);
  }
  EXPECT_EQ(test::read_bytes(dir / "notes.txt"), notes);
  EXPECT_EQ(fs::status(dir / "pipe.copc.laz").type(), fs::file_type::fifo);

  auto through = classify(request("to_real.copc.laz"));
  ASSERT_TRUE(through.answer) << through.answer.error();
  EXPECT_TRUE(fs::is_symlink(dir / "to_real.copc.laz"));
  expect_classified(input, dir / "kept" / "real.copc.laz",
                    transformed(degrees, wgs84_projection(), utm_projection(32615)), kCodes, 1.0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kept"), fs::directory_iterator()), 1);
}

// The output path changed after every check the job made, as its output is put in place (as the commit
// starts, and between its last look and the exchange): the output goes nowhere the change leads, and nothing
// there changes.
TEST(Classification, AnOutputPathChangedDuringTheJobIsRefusedAndNothingChanges) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  for (const bool named : {false, true}) {
    base::force_named_scratch_files(named);
    for (const auto step : {base::CommitStep::Start, base::CommitStep::BeforeRename}) {
      SCOPED_TRACE(fmt::format("{} scratch files, at the {}", named ? "named" : "unnamed",
                               step == base::CommitStep::Start ? "start" : "exchange"));
      const fs::path folder = dir / fmt::format("{}-{}", named, static_cast<int>(step));
      fs::create_directory(folder);
      fs::copy_file(input, folder / "scene.copc.laz");
      test::expect_output_changes_refused(
          folder, folder / "scene.copc.laz", folder / "out.copc.laz",
          [&]() -> std::optional<std::string> {
            auto run = classify(
                request_for(degrees, (folder / "scene.copc.laz").string(), (folder / "out.copc.laz").string()));
            if (run.answer) return std::nullopt;
            return run.answer.error();
          },
          step);
    }
    base::force_named_scratch_files(false);
  }
}

// The output's folder moved, and a link to another folder put at its path, while the job runs: the output
// goes to the folder decided as the job started.
TEST(Classification, TheOutputGoesToTheFolderDecidedAsTheJobStarted) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  const auto landed = test::expect_output_in_the_folder_decided(dir.path(), [&](const fs::path& output) {
    auto run = classify(request_for(degrees, input.string(), output.string()));
    return run.answer ? std::nullopt : std::optional(run.answer.error());
  });
  expect_classified(input, landed, transformed(degrees, wgs84_projection(), utm_projection(32615)), kCodes, 1.0);
}

// A link that another user planted where the output goes, in a shared sticky folder (/tmp), is refused
// before any work; the same link in a folder others may not write is followed. A termination signal at the
// commit ends the job once the whole output has its name.
TEST(Classification, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  test::TempDir dir;
  const Scene scene = make_scene();
  const fs::path input = scene_copc(dir, scene);
  const Features degrees = transformed(scene.features, utm_projection(32615), wgs84_projection());
  fs::create_directory(dir / "shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  const std::vector<std::uint8_t> important{'m', 'a', 'p'};
  test::write_bytes(dir / "important.copc.laz", important);
  if (!test::plant_link_of_another_user(dir / "important.copc.laz", dir / "shared" / "out.copc.laz"))
    GTEST_SKIP() << "only the superuser makes links of another user";
  const auto output = dir / "shared" / "out.copc.laz";

  auto refused = classify(request_for(degrees, input.string(), output.string()));
  EXPECT_EQ(refused.answer.error(), "Failed to create output file: Permission denied (os error 13)");
  EXPECT_EQ(messages_of(refused), std::vector<std::string>{"Opening input file..."});
  EXPECT_TRUE(refused.diagnostics.empty());
  EXPECT_EQ(test::read_bytes(dir / "important.copc.laz"), important);

  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01755), 0);
  const auto status = test::signalled_at_commit(
      SIGTERM, [&] { (void)classify(request_for(degrees, input.string(), output.string())); });
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  expect_classified(input, dir / "important.copc.laz", transformed(degrees, wgs84_projection(), utm_projection(32615)),
                    kCodes, 1.0);
  EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{"scene.las", "scene.copc.laz", "important.copc.laz", "shared"}));
}

}  // namespace
}  // namespace zavo::classify
