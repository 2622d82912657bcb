#pragma once
// The file's length unit and the distances of one classification in it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zavo::classify {

// The distances of one job in file units: each its metre value times `units_per_meter`.
struct ClassifyDistances {
  double pole_distance = 0.2;            // seed corridor half-width and seed distance limit
  double wire_distance = 0.3;            // primary, secondary, telecom, underbuilt and service wires
  double crossarm_distance = 0.3;        // crossarms
  double guy_distance = 0.2;             // guy wires
  double pole_query_margin = 0.5;        // margin of a pole's query box, half-width of its corridor
  double dbscan_eps = 0.2;               // clustering radius
  double min_height_above_lowest = 1.0;  // height above a pole's lowest corridor point that admits clustering
  double units_per_meter = 1.0;

  static ClassifyDistances in_units(double units_per_meter);
};

// The horizontal units per metre of a file whose WKT is `wkt`: 1 / S for the factor S of the last UNIT[
// at depth 1 of the first PROJCS[ (1.0 when |S - 1| < 1e-10); 1.0 without a PROJCS, a unit or a readable
// factor. A factor that is not a positive finite number cannot give distances: its text is the error.
std::expected<double, std::string> units_per_meter_from_wkt(std::optional<std::string_view> wkt);

}  // namespace zavo::classify
