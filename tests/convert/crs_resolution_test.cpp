/*
 * Tests resolve_output_crs, which turns CrsOptions and an input header into the WKT to record and
 * whether points must be reprojected, together with degree_scale, estimated_ram_mib,
 * validate_epsg, cancel_conversion and the wrapper that runs a conversion job. Small helpers build
 * headers from hand-made VLRs so each rule for finding the input's own WKT can be hit on its own.
 * The last test drives detail::convert_file_with with a job function that records the
 * ConversionJob it is given and returns a chosen result, then checks the events sent and the
 * cancel flag map around the job.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "convert/commands.hpp"
#include "convert/copc_stage.hpp"
#include "convert/job.hpp"
#include "crs/crs_records.hpp"
#include "las/reader.hpp"
#include "support/test_support.hpp"

namespace zavo::convert {
namespace {

// The compound name takes this text's first quoted string, "NAD83 / UTM zone 15N", as the
// horizontal part.
constexpr const char* kUtm15Wkt =
    R"(PROJCS["NAD83 / UTM zone 15N",GEOGCS["NAD83"],AUTHORITY["EPSG","26915"]])";
// The vertical WKT that EPSG 5703 combines with in every expectation below.
const std::string kNavd88 = std::string(crs::builtin_vertical_crs[1].wkt);

// Copies the text's bytes as they are, adding no terminator; callers append NUL bytes themselves
// where a test needs them.
las::Vlr record(std::string user, std::uint16_t id, std::string data) {
  las::Vlr v;
  v.user_id = std::move(user);
  v.record_id = id;
  v.data.assign(data.begin(), data.end());
  return v;
}

// Only the VLR and EVLR lists are set; every other header field keeps its default.
las::LasHeader header_with(std::vector<las::Vlr> vlrs, std::vector<las::Vlr> evlrs = {}) {
  las::LasHeader h;
  h.vlrs = std::move(vlrs);
  h.evlrs = std::move(evlrs);
  return h;
}

TEST(OutputCrs, VerticalAloneCombinesWithTheInputsOwnWkt) {
  // The lowercase user id still matches, and the two trailing NUL bytes are dropped, since the
  // expected compound holds kUtm15Wkt without them.
  auto with_wkt =
      header_with({record("lasf_projection", 2112, std::string(kUtm15Wkt) + std::string(2, '\0'))});
  auto out = resolve_output_crs({std::nullopt, std::nullopt, 5703}, with_wkt);
  ASSERT_TRUE(out);
  // A vertical code alone records a system but never asks for reprojection.
  EXPECT_FALSE(out->reproject);
  EXPECT_EQ(out->wkt,
            fmt::format("COMPD_CS[\"NAD83 / UTM zone 15N + NAVD88 height\",{},{}]", kUtm15Wkt, kNavd88));

  // Invalid UTF-8 is passed over; the EVLR's text is found; a text without quotes is named "Horizontal".
  auto skipped =
      header_with({record("LASF_Projection", 2112, "\xff\xfe")}, {record("LASF_Projection", 2112, "LOCAL")});
  EXPECT_EQ(resolve_output_crs({std::nullopt, std::nullopt, 5703}, skipped)->wkt,
            fmt::format("COMPD_CS[\"Horizontal + NAVD88 height\",LOCAL,{}]", kNavd88));

  // Eight zero bytes of GeoTIFF keys name no horizontal system, so the output WKT is the vertical
  // one alone.
  auto geotiff_only = header_with({record("LASF_Projection", 34735, std::string(8, '\0'))});
  EXPECT_EQ(resolve_output_crs({std::nullopt, std::nullopt, 5703}, geotiff_only)->wkt, kNavd88);
  // An unknown vertical code is not an error: the result succeeds with no WKT.
  EXPECT_EQ(resolve_output_crs({std::nullopt, std::nullopt, 1}, with_wkt)->wkt,
            std::nullopt);  // unknown code
  EXPECT_EQ(resolve_output_crs({}, with_wkt)->wkt, std::nullopt);
}

TEST(OutputCrs, VerticalAloneKeepsAHorizontalSystemGivenByGeotiffKeys) {
  // A real file whose horizontal system is known only from GeoTIFF keys, with no WKT record.
  auto reader = las::LasReader::open(test::testdata("pdal/test_utm16.las"));
  ASSERT_TRUE(reader) << reader.error().message;
  const auto code = crs::detect_epsg(reader->header());
  ASSERT_TRUE(code);
  const auto horizontal = crs::lookup_epsg_definition(*code);
  ASSERT_TRUE(horizontal);
  // The compound uses the name and WKT of the definition that the detected code looks up to.
  auto out = resolve_output_crs({std::nullopt, std::nullopt, 5703}, reader->header());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->wkt, crs::compound_wkt(horizontal->name, "NAVD88 height", horizontal->wkt, kNavd88));
}

TEST(OutputCrs, AVerticalCodeMustNameAVerticalSystem) {
  const auto with_wkt = header_with({record("LASF_Projection", 2112, kUtm15Wkt)});
  // Each horizontal code given as the vertical one is refused, whether or not source and target
  // codes are also set; the message names what the code actually is.
  for (const CrsOptions& options : {CrsOptions{std::nullopt, std::nullopt, 4326},
                                    CrsOptions{32615, std::nullopt, 4326}, CrsOptions{32615, 26915, 32615}}) {
    auto out = resolve_output_crs(options, with_wkt);
    ASSERT_FALSE(out);
    const auto named = crs::lookup_epsg_definition(*options.vertical_epsg);
    EXPECT_EQ(out.error(),
              fmt::format("Vertical EPSG code {} is not a vertical coordinate system: it names {}",
                          *options.vertical_epsg, named->name));
  }
}

TEST(OutputCrs, SourceAndTargetCodes) {
  const auto empty = header_with({});
  const auto utm15 = crs::lookup_epsg_definition(32615);
  const auto wgs84 = crs::lookup_epsg_definition(4326);
  ASSERT_TRUE(utm15 && wgs84);

  // A target with no source given and none detectable in an empty header is refused rather than
  // guessed.
  auto undetected = resolve_output_crs({std::nullopt, 4326, std::nullopt}, empty);
  ASSERT_FALSE(undetected);
  EXPECT_EQ(undetected.error(),
            "Target EPSG set but source CRS could not be detected. Please specify the source EPSG code.");

  auto only_source = resolve_output_crs({32615, std::nullopt, std::nullopt}, empty);
  EXPECT_FALSE(only_source->reproject);
  EXPECT_EQ(only_source->wkt, utm15->wkt);

  // Equal source and target codes need no reprojection; the source's WKT is recorded.
  auto same = resolve_output_crs({32615, 32615, std::nullopt}, empty);
  EXPECT_FALSE(same->reproject);
  EXPECT_EQ(same->wkt, utm15->wkt);

  // Different codes reproject; the recorded system is the target combined with the vertical code,
  // and the source code is kept for the transform.
  auto moved = resolve_output_crs({32615, 4326, 5703}, empty);
  EXPECT_TRUE(moved->reproject);
  EXPECT_EQ(moved->source_epsg, 32615);
  EXPECT_EQ(moved->wkt, crs::compound_wkt("WGS 84", "NAVD88 height", wgs84->wkt, kNavd88));

  // An unknown vertical code drops the recorded WKT but still leaves reproject on.
  auto unknown_vertical = resolve_output_crs({32615, 4326, 1}, empty);
  EXPECT_TRUE(unknown_vertical->reproject);
  EXPECT_EQ(unknown_vertical->wkt, std::nullopt);
}

TEST(OutputCrs, DegreeTargetsKeepMillimetresWhereTheExtentAllows) {
  // The wider the extent in degrees, the coarser the scale: a 1.5-degree span gets 1e-8, 30
  // degrees 1e-7, the full 360 degrees 1e-6.
  EXPECT_EQ(degree_scale(-97.5, -96.0), 1e-8);  // about 1.1 mm
  EXPECT_EQ(degree_scale(-180.0, 180.0), 1e-6);
  EXPECT_EQ(degree_scale(10.0, 40.0), 1e-7);
}

TEST(CopcStage, MemoryEstimate) {
  // The two neighbouring counts pin where the estimate moves from 1024 to 1025 MiB, so any change
  // to its rounding fails here; zero points estimate zero.
  EXPECT_EQ(estimated_ram_mib(23'342'213), 1024u);
  EXPECT_EQ(estimated_ram_mib(23'342'214), 1025u);
  EXPECT_EQ(estimated_ram_mib(30'000'000), 1317u);
  EXPECT_EQ(estimated_ram_mib(0), 0u);
}

TEST(Commands, ValidateEpsgAndCancel) {
  EXPECT_EQ(validate_epsg(5703)->dump(), R"({"valid":true,"code":5703,"name":"NAVD88 height"})");
  EXPECT_EQ(validate_epsg(32615)->dump(), R"({"valid":true,"code":32615,"name":"WGS 84 / UTM zone 15N"})");
  // An unknown code is answered, not failed: valid false with a null name.
  EXPECT_EQ(validate_epsg(1)->dump(), R"({"valid":false,"code":1,"name":null})");

  events::CancelFlagMap flags;
  // A key with no conversion running is still flagged and answered with null; once the map is
  // poisoned, setting the flag fails with this text.
  EXPECT_EQ(cancel_conversion("nobody.las", flags)->dump(), "null");
  EXPECT_TRUE(flags.is_cancelled("nobody.las"));
  flags.poison();
  EXPECT_EQ(cancel_conversion("nobody.las", flags).error(), "Failed to set cancel flag");
}

}  // namespace
}  // namespace zavo::convert

namespace zavo::convert {
namespace {

TEST(Commands, ConvertFileReportsTheJobsEndToThePage) {
  test::TempDir dir;
  test::write_bytes(dir / "in.las", {0});
  const std::string input = (dir / "in.las").string();
  auto sink = std::make_shared<events::RecordingSink>();
  events::AppHandle app(sink);
  std::optional<ConversionJob> seen;
  // Builds a job function that copies the job it is given into seen and returns the result fixed
  // when it was made.
  auto record = [&](base::JobResult<std::string> result) {
    return [&seen, result](const ConversionJob& job) {
      seen = job;
      return result;
    };
  };

  // The job record: both keys are the path as sent; the default output lies beside the input.
  auto ok =
      detail::convert_file_with(record(std::string("out")), app, input, std::nullopt, CrsOptions{1, 2, 3});
  EXPECT_EQ(ok->dump(), R"("out")");
  EXPECT_EQ(seen->event_file, input);
  EXPECT_EQ(seen->cancel_key, input);
  EXPECT_EQ(seen->output_text, (dir / "in.copc.laz").string());
  EXPECT_EQ(seen->crs, (CrsOptions{1, 2, 3}));
  auto events = sink->events();
  // Exactly the opening "reading" event and the final "done" one, whose message is built from the
  // job's answer.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[1].payload.dump(),
      fmt::format(
          R"({{"file":{},"percent":100,"pointsProcessed":0,"totalPoints":0,"status":"done","message":"Saved to out"}})",
          events::Payload(input).dump()));

  // An empty output path counts as given.
  (void)detail::convert_file_with(record(std::string("x")), app, input, std::string(), std::nullopt);
  EXPECT_EQ(seen->output_text, "");

  // Failures: a cancel gives the status "cancelled", anything else "error" (whatever its words); the entry
  // goes.
  sink->clear();
  // The flag is set before the call: the wrapper clears it as the job starts, so the job itself
  // decides that it was cancelled.
  conversion_cancel_flags().set(input, true);
  auto failed = detail::convert_file_with(record(base::job_cancelled("Conversion cancelled")), app, input, {}, {});
  EXPECT_EQ(failed.error(), "Conversion cancelled");
  EXPECT_EQ(sink->events().back().payload["status"], "cancelled");
  EXPECT_FALSE(conversion_cancel_flags().is_cancelled(input));  // set to false at the start, then removed
  (void)detail::convert_file_with(record(base::job_failed("File not found: /data/cancelled.las")), app, input,
                                  {}, {});
  EXPECT_EQ(sink->events().back().payload["status"], "error");

  // A job that ends abnormally: no final event, and its entry stays.
  sink->clear();
  // A job that throws is answered with a fixed message, gets no final event, and the flag it set
  // stays; the test removes that entry itself so later tests start without it.
  auto panicked = detail::convert_file_with(
      [&](const ConversionJob&) -> base::JobResult<std::string> {
        conversion_cancel_flags().set(input, true);
        throw std::runtime_error("boom");
      },
      app, input, {}, {});
  EXPECT_EQ(panicked.error(), "Conversion thread panicked");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].payload["status"], "reading");
  EXPECT_TRUE(conversion_cancel_flags().is_cancelled(input));
  conversion_cancel_flags().remove(input);

  // A missing input: nothing happens at all.
  sink->clear();
  // A missing input fails before any event is sent.
  EXPECT_EQ(convert_file(app, (dir / "gone.las").string(), {}, {}).error(),
            fmt::format("File not found: {}", (dir / "gone.las").string()));
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace zavo::convert
