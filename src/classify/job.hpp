#pragma once
// The classification job: one COPC file and the page's modelled features into a new COPC file whose points
// near poles, wires and crossarms carry the class codes the page chose.
#include <expected>
#include <string>
#include <vector>

#include "base/job.hpp"
#include "classify/input.hpp"
#include "crs/projection.hpp"
#include "events/app_handle.hpp"

namespace zavo::classify {

// Each vertex [longitude, latitude, height in metres] moved into the file's system: [x, y, z x
// units_per_meter]. `transformer` takes degrees in and gives the file's own units (degrees for a geographic
// file). Fails with "Projection transform failed: {}".
std::expected<std::vector<Polyline>, std::string> transform_features(const std::vector<Polyline>& polylines,
                                                                     crs::Transformer& transformer,
                                                                     double units_per_meter);

// Runs one classification on the calling thread; answers the request's output path.
base::JobResult<std::string> run_classification(const events::AppHandle& app, const ClassifyInput& input,
                                                const std::string& cancel_key);

}  // namespace zavo::classify
