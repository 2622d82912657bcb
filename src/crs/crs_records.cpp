/*
 * Resolves EPSG codes and edits the coordinate-reference records of LAS headers. Code lookups try
 * the EPSG definition table first; only lookup_epsg_definition falls back to builtin_vertical_crs,
 * so projection_for_epsg rejects a code held only there. Header edits work on a copy:
 * header_with_wkt strips projection records with remove_projection_vlrs and appends the one record
 * wkt_vlr builds. User ids are compared without regard to letter case, except in is_copc, whose
 * compares are exact.
 */
#include "crs/crs_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "crs/detector.hpp"
#include "crs/epsg_table.hpp"

namespace zavo::crs {

// Example: code 5703, when absent from the table, yields the built-in name "NAVD88 height" and its
// WKT; a table entry whose WKT has no quotes is named "EPSG:<code>".
std::optional<CrsDefinition> lookup_epsg_definition(std::uint16_t code) {
  if (const EpsgEntry* entry = find_epsg_entry(code)) {
    std::string name = first_quoted_name(entry->wkt).value_or(fmt::format("EPSG:{}", code));
    return CrsDefinition{std::move(name), entry->wkt};
  }
  for (const BuiltinVerticalCrs& row : builtin_vertical_crs) {
    if (row.code == code) return CrsDefinition{std::string(row.name), std::string(row.wkt)};
  }
  return std::nullopt;
}

// An empty pair of quotes gives an empty string, not nothing; text after the second quote is
// ignored.
std::optional<std::string> first_quoted_name(std::string_view text) {
  const auto open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

// Example: names "A" and "B" give COMPD_CS["A + B",<horizontal wkt>,<vertical wkt>].
std::string compound_wkt(std::string_view horizontal_name, std::string_view vertical_name,
                         std::string_view horizontal_wkt, std::string_view vertical_wkt) {
  return fmt::format("COMPD_CS[\"{} + {}\",{},{}]", horizontal_name, vertical_name, horizontal_wkt,
                     vertical_wkt);
}

std::expected<Projection, std::string> projection_for_epsg(std::uint16_t code) {
  const EpsgEntry* entry = find_epsg_entry(code);
  if (entry == nullptr) return std::unexpected(fmt::format("Unknown EPSG code: {}", code));
  auto projection = Projection::from_proj_string(entry->proj_string);
  if (!projection) {
    return std::unexpected(
        fmt::format("Failed to create projection for EPSG:{}: {}", code, projection.error()));
  }
  return std::move(*projection);
}

void remove_projection_vlrs(std::vector<las::Vlr>& records) {
  // erase_if keeps the order of the remaining records; the id test runs first, so most records
  // skip the lowercase copy.
  std::erase_if(records, [](const las::Vlr& vlr) {
    const std::uint16_t id = vlr.record_id;
    const bool projection_id = id == 34735 || id == 34736 || id == 34737 || id == 2112;
    if (!projection_id) return false;
    std::string lower = vlr.user_id;
    // Only ASCII letters are lowered, which is enough to match "lasf_projection" in any letter
    // case.
    std::ranges::transform(lower, lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower == "lasf_projection";
  });
}

las::Vlr wkt_vlr(std::string wkt) {
  las::Vlr vlr;
  vlr.user_id = "LASF_Projection";
  vlr.record_id = 2112;
  vlr.data.assign(wkt.begin(), wkt.end());
  return vlr;
}

std::expected<las::LasHeader, std::string> header_with_wkt(const las::LasHeader& header, std::string wkt) {
  las::LasHeader copy = header;
  auto raw = copy.to_raw();
  if (!raw) return std::unexpected(fmt::format("Header raw conversion: {}", raw.error().message));
  auto builder = las::HeaderBuilder::from_raw(*raw);
  if (!builder) return std::unexpected(fmt::format("Builder creation: {}", builder.error().message));
  // The raw form holds the header block only: the records travel beside it.
  builder->header.vlrs = std::move(copy.vlrs);
  builder->header.evlrs = std::move(copy.evlrs);
  builder->header.vlr_padding = std::move(copy.vlr_padding);
  // The input's point_format replaces whatever the builder derived from the raw block.
  builder->header.point_format = header.point_format;
  remove_projection_vlrs(builder->header.vlrs);
  remove_projection_vlrs(builder->header.evlrs);
  // Appended after the removals, so the new record is the header's only LASF_Projection record
  // with a projection id, and its last VLR.
  builder->header.vlrs.push_back(wkt_vlr(std::move(wkt)));
  auto built = builder->build();
  if (!built) return std::unexpected(fmt::format("Header build: {}", built.error().message));
  return std::move(*built);
}

std::optional<std::string> find_wkt_text(const las::LasHeader& header, WktUserIds user_ids) {
  for (const auto* records : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& record : *records) {
      if (record.record_id != 2112) continue;
      if (user_ids == WktUserIds::Projection && !record.user_id_is("lasf_projection")) continue;
      std::string_view text(reinterpret_cast<const char*>(record.data.data()), record.data.size());
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      if (text.empty() || !base::is_valid_utf8(text)) continue;
      return std::string(text);
    }
  }
  return std::nullopt;
}

bool is_copc(const las::LasHeader& header) {
  return std::ranges::any_of(header.vlrs, [](const las::Vlr& vlr) {
    return vlr.user_id == "copc" ||
           (vlr.user_id == "LASF_Spec" && vlr.description.find("copc") != std::string::npos);
  });
}

std::optional<std::uint16_t> detect_epsg(const las::LasHeader& header) {
  auto code = detect_horizontal_epsg(header);
  if (!code) return std::nullopt;
  return *code;
}

}  // namespace zavo::crs
