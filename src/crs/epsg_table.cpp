#include "crs/epsg_table.hpp"

#include <proj_experimental.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "crs/detail/proj_handles.hpp"

namespace zavo::crs {
namespace {

using detail::PjPtr;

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

  return std::make_unique<const EpsgEntry>(EpsgEntry{proj_string, wkt});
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
