#pragma once
// Pole extraction: for every modelled pole, the points of a box around it that lie in a corridor around its
// axis; seeds near the axis; clusters of the corridor's upper points (classify/dbscan.hpp); the keys of the
// seeds and of every cluster that holds a seed.
#include <filesystem>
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

// Opens one more reader of the input file (the pole phase reads it on several threads at once).
using OpenReader = std::function<copc::Result<copc::CopcReader>()>;

// The key set of all pole points. `poles` are in the file's coordinate system; `transforms` are the
// header's; `file` is the file that `open_reader` opens (nodes that several poles' queries meet are read
// from it once). One box query per pole with two or more vertices; poles with the same first two vertices
// are worked once. A query that fails or cannot be read ends the phase with "Failed to query pole region:
// {}". One "[poles]" diagnostic line per queried pole, in pole order, goes to `app`. A cancel of `cancel_key`
// ends the phase with "Classification cancelled": it is looked at before each pole, as the sequential phase
// does, and also throughout the work that runs ahead of the poles, so that it is answered at any moment.
base::JobResult<PoleKeySet> classify_poles(const OpenReader& open_reader, const std::filesystem::path& file,
                                           const std::vector<Polyline>& poles,
                                           const ClassifyDistances& distances,
                                           const las::Transforms& transforms, std::string_view cancel_key,
                                           const events::AppHandle& app);

}  // namespace zavo::classify
