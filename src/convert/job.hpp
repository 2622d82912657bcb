#pragma once
// The conversion job: one LAS/LAZ file into one COPC file, on the job's own thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/job.hpp"
#include "convert/progress.hpp"
#include "las/header.hpp"

namespace zavo::convert {

// What the requested codes and the input's own records make of the output's coordinate system.
struct OutputCrs {
  std::optional<std::uint16_t> source_epsg;  // known only when a target code was given
  bool reproject = false;
  std::optional<std::string> wkt;  // the text recorded in the output, if any
};

// Fails with "Target EPSG set but source CRS could not be detected. Please specify the source EPSG code.",
// or when the vertical code names a system that is not vertical. A code the lookup does not know leaves the
// output without a WKT text. A vertical code alone combines with the input's WKT text, or else with the
// horizontal system its GeoTIFF keys give.
std::expected<OutputCrs, std::string> resolve_output_crs(const CrsOptions& crs, const las::LasHeader& input);

// Scale for a target in degrees: the finest of 1e-8, 1e-7, ... degrees (1e-8 degrees is about a
// millimetre) at which [floor(min), max] still fits the 32-bit integer coordinates.
double degree_scale(double min, double max);

// Answers the output text, or the message of the step that failed ("Conversion cancelled" on a cancel).
base::JobResult<std::string> run_conversion(const ConversionJob& job);

}  // namespace zavo::convert
