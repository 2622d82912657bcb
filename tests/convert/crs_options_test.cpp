/*
 * Checks how JSON values become CrsOptions through read_crs_options, how ConversionProgress lays
 * out its payload, how emit_conversion_progress reports to an AppHandle's sink, and how
 * stage_percent maps a point count onto a stage's share of the bar. Every expectation compares
 * exact values or strings, so the error wording and the order of payload members are part of what
 * is held fixed here.
 */
#include <gtest/gtest.h>

#include "convert/progress.hpp"

namespace zavo::convert {
namespace {

using zavo::json::Value;

// One row of the reading table: a present options means the text must read to exactly that value,
// an empty one means reading must fail with exactly this error text.
struct CrsCase {
  const char* json;
  std::optional<CrsOptions> options;  // nothing: an error
  const char* error = "";
};

TEST(CrsOptionsReading, ObjectsArraysAndTheirRejections) {
  // Keys are matched by exact case and unknown keys are ignored ("SourceEpsg" and "note" leave
  // members empty). An array is read by position as source, target, vertical and must hold exactly
  // three elements; a short array and a long one fail with different wording.
  const CrsCase cases[] = {
      {"null", CrsOptions{}},
      {"{}", CrsOptions{}},
      {R"({"sourceEpsg":null})", CrsOptions{}},
      {R"({"SourceEpsg":4326})", CrsOptions{}},
      {R"({"targetEpsg":32615,"note":"x"})", CrsOptions{std::nullopt, 32615, std::nullopt}},
      {R"({"sourceEpsg":0,"targetEpsg":65535,"verticalEpsg":5703})", CrsOptions{0, 65535, 5703}},
      {"[null,32615,5703]", CrsOptions{std::nullopt, 32615, 5703}},
      {"[4326,null,null]", CrsOptions{4326, std::nullopt, std::nullopt}},
      {"[4326,null]", std::nullopt, "invalid length 2, expected struct CrsOptions with 3 elements"},
      {"[]", std::nullopt, "invalid length 0, expected struct CrsOptions with 3 elements"},
      {"[1,2,3,4]", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"(["x"])", std::nullopt,
       "invalid type: string \"x\", expected u16"},  // element read before the length
      {R"({"sourceEpsg":70000})", std::nullopt, "invalid value: integer `70000`, expected u16"},
      {R"({"sourceEpsg":-1})", std::nullopt, "invalid value: integer `-1`, expected u16"},
      {R"({"sourceEpsg":"4326"})", std::nullopt, "invalid type: string \"4326\", expected u16"},
      {R"({"sourceEpsg":4326.5})", std::nullopt, "invalid type: floating point `4326.5`, expected u16"},
      {R"({"sourceEpsg":4326.0})", std::nullopt, "invalid type: floating point `4326.0`, expected u16"},
      {R"({"sourceEpsg":true})", std::nullopt, "invalid type: boolean `true`, expected u16"},
      {R"({"sourceEpsg":[1]})", std::nullopt, "invalid type: sequence, expected u16"},
      // Keys are visited in byte order: "sourceEpsg" fails before "targetEpsg", whatever the text's order.
      {R"({"targetEpsg":"t","sourceEpsg":"s"})", std::nullopt, "invalid type: string \"s\", expected u16"},
      {R"("4326")", std::nullopt, "invalid type: string \"4326\", expected struct CrsOptions"},
      {"32615", std::nullopt, "invalid type: integer `32615`, expected struct CrsOptions"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct CrsOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // SCOPED_TRACE labels any failure in this iteration with the JSON text that caused it.
    auto read = read_crs_options(Value::parse(c.json));
    if (c.options) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.options);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ConversionProgress, PayloadMembersInOrderWithNullMessage) {
  // Members appear as file, percent, pointsProcessed, totalPoints, status, message; the Windows
  // path shows that backslashes are escaped in the dump.
  ConversionProgress first{"C:\\data\\scan.las", 0, 0, 0, "reading", "Reading input file..."};
  EXPECT_EQ(
      first.to_json().dump(),
      R"({"file":"C:\\data\\scan.las","percent":0,"pointsProcessed":0,"totalPoints":0,"status":"reading","message":"Reading input file..."})");
  // A message of nullopt is written as JSON null rather than left out.
  ConversionProgress bare{"a.las", 5, 1, 2, "converting", std::nullopt};
  EXPECT_EQ(
      bare.to_json().dump(),
      R"({"file":"a.las","percent":5,"pointsProcessed":1,"totalPoints":2,"status":"converting","message":null})");
}

TEST(ConversionProgress, EmitSendsOneEventAndSwallowsFailures) {
  auto sink = std::make_shared<events::RecordingSink>();
  events::AppHandle app(sink);
  // The payload carries the percent given here as a number.
  emit_conversion_progress(app, "f.las", 12, 3, 4, "converting", "m");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "conversion-progress");
  EXPECT_EQ(sink->events()[0].payload["percent"], 12);
  // With the sink failing, the call returns normally and records nothing, so a conversion is never
  // stopped by its progress reports.
  sink->set_failing(true);
  emit_conversion_progress(app, "f.las", 12, 3, 4, "converting", "m");  // no throw, no record
  EXPECT_EQ(sink->events().size(), 1u);
}

// The result is start plus span times done over total, truncated, and never above the cap: 15 + 80
// * 1000 / 150000 = 15.5 gives 15; 2 + 10 * 15000 / 150000 = 3; 300000 of 150000 would give 175
// and is capped to 95. A zero total with work done goes straight to the cap.
TEST(ConversionProgress, StagePercentTruncatesClampsAndCaps) {
  EXPECT_EQ(stage_percent(1000, 150000, 15, 80, 95), 15u);
  EXPECT_EQ(stage_percent(150000, 150000, 15, 80, 95), 95u);
  EXPECT_EQ(stage_percent(300000, 150000, 15, 80, 95), 95u);  // more points than announced
  EXPECT_EQ(stage_percent(1500, 150000, 2, 10, 12), 2u);
  EXPECT_EQ(stage_percent(15000, 150000, 2, 10, 12), 3u);
  EXPECT_EQ(stage_percent(150000, 150000, 2, 10, 12), 12u);
  EXPECT_EQ(stage_percent(5, 0, 13, 80, 93), 93u);  // a zero total with work done
}

}  // namespace
}  // namespace zavo::convert
