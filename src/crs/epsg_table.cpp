#include "crs/epsg_table.hpp"

#include <proj_experimental.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crs/detail/proj_handles.hpp"

namespace zavo::crs {
namespace {

using detail::PjPtr;

// "degree" -> "degrees". Every EPSG degree unit ("degree (supplier to define representation)", the
// sexagesimal forms) measures in degrees.
std::string plural_unit_name(std::string_view name) {
  if (name.starts_with("degree")) return "degrees";
  if (name.empty() || name.find(' ') != std::string_view::npos || name.ends_with('s'))
    return std::string(name);
  return std::string(name) + "s";
}

// The angular unit of a geographic system's first axis; empty for any other system.
std::string angular_unit_of(PJ_CONTEXT* ctx, const PJ* crs) {
  const PJ_TYPE type = proj_get_type(crs);
  if (type != PJ_TYPE_GEOGRAPHIC_2D_CRS && type != PJ_TYPE_GEOGRAPHIC_3D_CRS) return {};
  PjPtr cs(proj_crs_get_coordinate_system(ctx, crs));
  const char* unit = nullptr;
  if (!cs ||
      !proj_cs_get_axis_info(ctx, cs.get(), 0, nullptr, nullptr, nullptr, nullptr, &unit, nullptr, nullptr) ||
      unit == nullptr || *unit == '\0')
    return "angles";
  return plural_unit_name(unit);
}

std::unique_ptr<const EpsgEntry> load_entry(std::uint16_t code) {
  PJ_CONTEXT* ctx = detail::thread_context().get();
  const std::string code_text = std::to_string(code);
  PjPtr crs(proj_create_from_database(ctx, "EPSG", code_text.c_str(), PJ_CATEGORY_CRS, 0, nullptr));
  if (!crs || !detail::is_horizontal_type(proj_get_type(crs.get()))) return nullptr;

  // STRICT=NO lets a geographic 3D system be written as a GEOGCS, as GDAL does.
  const char* const wkt_options[] = {"MULTILINE=NO", "STRICT=NO", nullptr};
  const char* wkt = proj_as_wkt(ctx, crs.get(), PJ_WKT1_GDAL, wkt_options);
  if (wkt == nullptr) return nullptr;

  // Bound to WGS 84 the string carries the datum shift (+towgs84) that a bare PROJ string loses.
  PjPtr bound(proj_crs_create_bound_crs_to_WGS84(ctx, crs.get(), nullptr));
  const char* proj_string = bound ? proj_as_proj_string(ctx, bound.get(), PJ_PROJ_4, nullptr) : nullptr;
  if (proj_string == nullptr) proj_string = proj_as_proj_string(ctx, crs.get(), PJ_PROJ_4, nullptr);
  if (proj_string == nullptr) return nullptr;

  return std::make_unique<const EpsgEntry>(EpsgEntry{proj_string, wkt, angular_unit_of(ctx, crs.get())});
}

struct Cache {
  std::shared_mutex mutex;
  // Null entries remember codes that the database does not hold. Node-based, so entries never move.
  std::unordered_map<std::uint16_t, std::unique_ptr<const EpsgEntry>> entries;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

const EpsgEntry* find_epsg_entry(std::uint16_t code) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.entries.find(code); it != c.entries.end()) return it->second.get();
  }
  // The database is read outside the lock; two threads that race on one code keep the first result.
  auto loaded = load_entry(code);
  std::unique_lock lock(c.mutex);
  auto [it, inserted] = c.entries.try_emplace(code, std::move(loaded));
  return it->second.get();
}

}  // namespace zavo::crs
