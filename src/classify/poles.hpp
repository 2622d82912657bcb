#pragma once
// Pole extraction: for every modelled pole, the points of a box around it that lie in a corridor around its
// axis; seeds near the axis; clusters of the corridor's upper points; the keys of the seeds and of every
// cluster that holds a seed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/job.hpp"
#include "classify/distances.hpp"
#include "classify/geometry.hpp"
#include "classify/input.hpp"
#include "copc/reader.hpp"
#include "events/app_handle.hpp"

namespace zavo::classify {

// The ascending indices of every point within sqrt(eps2) of points[i], i itself included.
void region_query(const std::vector<Point3>& points, std::size_t i, double eps2, std::vector<std::size_t>& out);

// DBSCAN over `points` (minimum neighbourhood 3, i itself counted): one cluster number per point, -1 for
// noise; clusters are numbered from 0 in the order their first point comes.
std::vector<std::int32_t> dbscan(const std::vector<Point3>& points, double eps);

// Opens one more reader of the input file (the pole phase reads it on several threads at once).
using OpenReader = std::function<copc::Result<copc::CopcReader>()>;

// The key set of all pole points. `poles` are in the file's coordinate system; `transforms` are the
// header's. One box query per pole with two or more vertices; the cancel flag of `cancel_key` is read before
// each pole ("Classification cancelled"). A query that fails or cannot be read ends the phase with "Failed to
// query pole region: {}". One "[poles]" diagnostic line per queried pole, in pole order, goes to `app`.
base::JobResult<PoleKeySet> classify_poles(const OpenReader& open_reader, const std::vector<Polyline>& poles,
                                           const ClassifyDistances& distances, const las::Transforms& transforms,
                                           std::string_view cancel_key, const events::AppHandle& app);

}  // namespace zavo::classify
