#pragma once
// Density clustering of a pole's upper points: DBSCAN with a minimum neighbourhood of 3 points (the point
// itself counted), a point exactly eps away counting as a neighbour.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "classify/geometry.hpp"

namespace zavo::classify {

// The ascending indices of every point within sqrt(eps2) of points[i], i itself included.
void region_query(const std::vector<Point3>& points, std::size_t i, double eps2,
                  std::vector<std::size_t>& out);

// One cluster number per point, -1 for noise. A core point has at least 3 points within eps; clusters are
// the groups of core points joined by steps of at most eps, numbered from 0 in the order of their first
// core point; a point that is no core point takes the lowest number among the clusters of the core points
// within eps of it. This is exactly what the sequential walk over the points in index order gives, with
// each cluster's queue grown from the neighbourhoods of its core points.
std::vector<std::int32_t> dbscan(const std::vector<Point3>& points, double eps);

// dbscan, giving up (nothing) once `stop` answers true; it is asked every 16,384 points or distance tests.
std::optional<std::vector<std::int32_t>> dbscan(const std::vector<Point3>& points, double eps,
                                                const std::function<bool()>& stop);

}  // namespace zavo::classify
