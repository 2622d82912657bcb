#pragma once
// The EPSG definition table: the horizontal coordinate reference systems of the EPSG registry that
// PROJ's database holds (geographic 2D and 3D, projected), each with a PROJ string and an OGC WKT
// version 1 text in the flavour LAS and COPC software reads and writes (GDAL's).
//
// Vertical, compound, geocentric and engineering systems are not held: a code from the table always
// yields a horizontal projection.
#include <cstdint>
#include <string>

namespace zavo::crs {

struct EpsgEntry {
  // PROJ string of the system, with "+towgs84" when PROJ knows a single Helmert shift to WGS 84.
  std::string proj_string;
  // One-line WKT 1 text; its first quoted text is the system's name, e.g. GEOGCS["WGS 84",...
  std::string wkt;
  // For a geographic system (2D or 3D), whose horizontal coordinates are angles: the angular unit they are
  // measured in, in the plural ("degrees", "grads"). Empty for a projected system, which measures lengths.
  std::string angular_unit;
};

// The table's entry for `code`, or null when the table does not hold it. Entries are made once per
// process from PROJ's database and live until the process ends; any thread may call this.
const EpsgEntry* find_epsg_entry(std::uint16_t code);

}  // namespace zavo::crs
