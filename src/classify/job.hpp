#pragma once
// The classification job: one COPC file and the page's modelled features into a new COPC file whose points
// near poles, wires and crossarms carry the class codes the page chose.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/job.hpp"
#include "classify/input.hpp"
#include "crs/projection.hpp"
#include "events/app_handle.hpp"

namespace zavo::classify {

// Moves each vertex [longitude, latitude, height in metres] into the file's system, in place: [x, y, z x
// units_per_meter]. `transformer` takes degrees in and gives the file's own units. Fails with "Projection
// transform failed: {}"; `cancelled` is asked every few thousand vertices ("Classification cancelled").
// Either way the lists are left part moved.
base::JobResult<void> transform_features(std::vector<Polyline>& polylines, crs::Transformer& transformer,
                                         double units_per_meter, const std::function<bool()>& cancelled = {});

// Runs one classification on the calling thread; answers the request's output path.
base::JobResult<std::string> run_classification(const events::AppHandle& app, ClassifyInput input,
                                                const std::string& cancel_key);

}  // namespace zavo::classify
