/*
 * Finds the horizontal EPSG code of a LAS header's coordinate reference system.
 * detect_horizontal_epsg picks the projection records out of the VLRs and EVLRs and sends the WKT
 * text to PROJ, or the GeoTIFF key directory to a small binary reader. horizontal_epsg_from_wkt
 * parses the WKT in the calling thread's PROJ context, takes its horizontal part and asks PROJ for
 * a matching EPSG identity. horizontal_epsg_from_geotiff reads the system code straight from the
 * keys without PROJ. Each failure is a CrsErrorKind, so the caller can tell a missing record from
 * one that cannot be read.
 */
#include "crs/detector.hpp"

#include <proj.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "crs/detail/proj_handles.hpp"

namespace zavo::crs {
namespace {

using detail::PjPtr;

constexpr std::uint16_t kWktRecord = 2112;
constexpr std::uint16_t kKeyDirectoryRecord = 34735;
constexpr std::uint16_t kDoubleParamsRecord = 34736;
constexpr std::uint16_t kAsciiParamsRecord = 34737;

// GeoTIFF keys and codes (GeoTIFF 1.0 / OGC 19-008).
constexpr std::uint16_t kModelTypeKey = 1024;
constexpr std::uint16_t kCitationKey = 1026;
constexpr std::uint16_t kGeographicTypeKey = 2048;
constexpr std::uint16_t kGeogCitationKey = 2049;
constexpr std::uint16_t kProjectedTypeKey = 3072;
constexpr std::uint16_t kProjCitationKey = 3073;
constexpr std::uint16_t kVerticalCitationKey = 4097;
constexpr std::uint16_t kModelProjected = 1;
constexpr std::uint16_t kModelGeographic = 2;
constexpr std::uint16_t kUserDefined = 32767;

// Wraps a bare error kind so each failure path returns in one expression.
std::unexpected<CrsError> fail(CrsErrorKind kind) {
  return std::unexpected(CrsError{kind});
}

// The user id must have exactly the length of "lasf_projection". Only ASCII capitals are folded to
// lower case, so "LASF_Projection" matches, but a longer or padded id does not.
bool is_projection_record(const las::Vlr& vlr, std::uint16_t record_id) {
  if (vlr.record_id != record_id) return false;
  constexpr std::string_view kUserId = "lasf_projection";
  if (vlr.user_id.size() != kUserId.size()) return false;
  for (std::size_t i = 0; i < kUserId.size(); ++i) {
    char c = vlr.user_id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUserId[i]) return false;
  }
  return true;
}

// VLRs are searched before EVLRs, and the first match wins, so a later duplicate record is
// ignored.
const las::Vlr* find_record(const las::LasHeader& header, std::uint16_t record_id) {
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& vlr : *list) {
      if (is_projection_record(vlr, record_id)) return &vlr;
    }
  }
  return nullptr;
}


// The whole text must be digits, with no sign or spaces: "4326" gives 4326, while "4326a", "0" and
// "70000" (above 65535) give nothing.
std::optional<std::uint16_t> epsg_code_of_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The EPSG code the object carries itself, or the one PROJ identifies it with: the best candidate
// when it is at least "equivalent, name differs" (70) and no other candidate is as good.
std::optional<std::uint16_t> epsg_code_of(PJ_CONTEXT* ctx, const PJ* crs) {
  // An EPSG identifier the object carries is final: if its code is not a valid 16-bit number, the
  // result is empty and PROJ's identification is not tried.
  for (int i = 0; const char* auth = proj_get_id_auth_name(crs, i); ++i) {
    if (std::string_view(auth) == "EPSG") return epsg_code_of_text(proj_get_id_code(crs, i));
  }
  int* confidence = nullptr;
  detail::PjListPtr candidates(proj_identify(ctx, crs, "EPSG", nullptr, &confidence));
  std::optional<std::uint16_t> code;
  if (candidates && confidence != nullptr) {
    const int count = proj_list_get_count(candidates.get());
    // Candidates come best first. Confidences [90, 70] give a unique best, but [90, 90] are a tie
    // and yield no code.
    const bool unique_best = count == 1 || (count > 1 && confidence[1] < confidence[0]);
    if (count > 0 && confidence[0] >= 70 && unique_best) {
      PjPtr best(proj_list_get(ctx, candidates.get(), 0));
      if (best) code = epsg_code_of_text(proj_get_id_code(best.get(), 0));
    }
  }
  // The confidence list is released on every path, whether or not a code was found.
  proj_int_list_destroy(confidence);
  return code;
}

// One directory entry, with its four u16 values in file order: key id, the record holding the
// value (0 when the value is inline), the value count, and the inline value or the offset into
// that record.
struct GeoKey {
  std::uint16_t id, location, count, value;
};

// Citation keys only give names. A citation stored in the ASCII record does not mean the system is
// defined by parameters.
bool is_citation(std::uint16_t key) {
  return key == kCitationKey || key == kGeogCitationKey || key == kProjCitationKey ||
         key == kVerticalCitationKey;
}

}  // namespace

std::string CrsError::message() const {
  switch (kind) {
    case CrsErrorKind::NoCrsRecords:
      return "The header does not contain any CRS VLRs";
    case CrsErrorKind::UserDefinedCrs:
      return "Parsing of User Defined CRS not implemented";
    case CrsErrorKind::UnparsableWkt:
      return "Unable to parse the found WKT-CRS (E)VLR";
    case CrsErrorKind::UnparsableGeotiff:
      return "Unable to parse the found Geotiff (E)VLR(s)";
    case CrsErrorKind::InvalidGeotiffKey:
      return "Invalid key for Geotiff data";
    case CrsErrorKind::GeotiffStringDoubleData:
      return "The CRS parser does not handle CRS's defined by Geotiff String and Double data";
  }
  // Reached only for a kind value outside the enumerators.
  return "Unknown CRS error";
}

std::expected<std::uint16_t, CrsError> horizontal_epsg_from_wkt(std::span<const std::uint8_t> wkt) {
  // Trailing NULs are padding and are removed. A NUL left inside would cut the C string PROJ
  // reads, so the text is rejected instead.
  std::string_view text(reinterpret_cast<const char*>(wkt.data()), wkt.size());
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty() || text.find('\0') != std::string_view::npos || !base::is_valid_utf8(text)) {
    return fail(CrsErrorKind::UnparsableWkt);
  }
  detail::Context& context = detail::thread_context();
  PJ_CONTEXT* ctx = context.get();
  // Makes a NUL-terminated copy for proj_create_from_wkt.
  const std::string owned(text);
  // PROJ's warning and error lists are freed unread; failure is judged only by the returned
  // object.
  PROJ_STRING_LIST warnings = nullptr;
  PROJ_STRING_LIST errors = nullptr;
  PjPtr crs(proj_create_from_wkt(ctx, owned.c_str(), nullptr, &warnings, &errors));
  proj_string_list_destroy(warnings);
  proj_string_list_destroy(errors);
  if (!crs || !proj_is_crs(crs.get())) return fail(CrsErrorKind::UnparsableWkt);
  PjPtr horizontal = detail::horizontal_part(ctx, crs.get());
  // A vertical or geocentric system, or a compound system with no horizontal part, is treated as
  // unparsable WKT rather than as user defined.
  if (!horizontal || !detail::is_horizontal_type(proj_get_type(horizontal.get()))) {
    return fail(CrsErrorKind::UnparsableWkt);
  }
  if (auto code = epsg_code_of(ctx, horizontal.get())) return *code;
  // A valid horizontal system with no EPSG identity is reported as user defined.
  return fail(CrsErrorKind::UserDefinedCrs);
}

std::expected<std::uint16_t, CrsError> horizontal_epsg_from_geotiff(std::span<const std::uint8_t> directory) {
  // Header: key directory version, key revision, minor revision, number of keys; then four u16 per key.
  auto u16 = [&](std::size_t index) {
    // Values are little-endian 16-bit words, and index counts words, not bytes.
    return static_cast<std::uint16_t>(directory[2 * index] | (directory[2 * index + 1] << 8));
  };
  // Key directory version 1 is the only one accepted.
  if (directory.size() < 8 || u16(0) != 1) return fail(CrsErrorKind::UnparsableGeotiff);
  const std::size_t key_count = u16(3);
  // The 8-byte header is followed by 8-byte entries. A 36-byte directory holds 36 / 8 - 1 = 3
  // whole entries, so it fails if it claims 4 keys. Because size is at least 8, the subtraction
  // cannot wrap.
  if (directory.size() / 8 - 1 < key_count) return fail(CrsErrorKind::UnparsableGeotiff);

  std::vector<GeoKey> keys;
  keys.reserve(key_count);
  for (std::size_t k = 0; k < key_count; ++k) {
    // Entry k starts at word 4 + 4k, which is byte 8 + 8k, right after the four header words.
    const std::size_t at = 4 + 4 * k;
    const GeoKey key{u16(at), u16(at + 1), u16(at + 2), u16(at + 3)};
    if (key.id != 0) keys.push_back(key);  // some writers pad the directory with all-zero entries
  }
  auto find = [&](std::uint16_t id) -> const GeoKey* {
    for (const GeoKey& key : keys) {
      if (key.id == id) return &key;
    }
    return nullptr;
  };

  std::optional<std::uint16_t> model;
  // The model type is used only when its value is inline. Otherwise it stays unknown.
  if (const GeoKey* m = find(kModelTypeKey); m != nullptr && m->location == 0) model = m->value;
  const GeoKey* system = nullptr;
  if (model == kModelGeographic) {
    system = find(kGeographicTypeKey);
  } else if (model == kModelProjected) {
    system = find(kProjectedTypeKey);
  } else {
    // With no usable model type, the projected code is preferred and the geographic code is the
    // fallback.
    system = find(kProjectedTypeKey);
    if (system == nullptr) system = find(kGeographicTypeKey);
  }

  if (system == nullptr) {
    // No code: the system can only be described by parameters held in the double or ASCII records.
    for (const GeoKey& key : keys) {
      // Any non-citation key held in the double or ASCII records means the system is described by
      // parameters the parser does not read.
      if ((key.location == kDoubleParamsRecord || key.location == kAsciiParamsRecord) &&
          !is_citation(key.id)) {
        return fail(CrsErrorKind::GeotiffStringDoubleData);
      }
    }
    return fail(CrsErrorKind::UnparsableGeotiff);
  }
  if (system->location == kDoubleParamsRecord || system->location == kAsciiParamsRecord) {
    return fail(CrsErrorKind::GeotiffStringDoubleData);
  }
  // The system code must be one inline, non-zero value.
  if (system->location != 0 || system->count != 1 || system->value == 0) {
    return fail(CrsErrorKind::InvalidGeotiffKey);
  }
  // The GeoTIFF user-defined code means the system has no EPSG code.
  if (system->value == kUserDefined) return fail(CrsErrorKind::UserDefinedCrs);
  return system->value;
}

std::expected<std::uint16_t, CrsError> detect_horizontal_epsg(const las::LasHeader& header) {
  const las::Vlr* wkt = find_record(header, kWktRecord);
  const las::Vlr* keys = find_record(header, kKeyDirectoryRecord);
  // Double or ASCII records without a key directory still count as GeoTIFF, so the result is
  // UnparsableGeotiff rather than NoCrsRecords.
  const bool has_geotiff = keys != nullptr || find_record(header, kDoubleParamsRecord) != nullptr ||
                           find_record(header, kAsciiParamsRecord) != nullptr;
  if (wkt == nullptr && !has_geotiff) return fail(CrsErrorKind::NoCrsRecords);

  auto from_geotiff = [&]() -> std::expected<std::uint16_t, CrsError> {
    if (keys == nullptr) return fail(CrsErrorKind::UnparsableGeotiff);
    return horizontal_epsg_from_geotiff(keys->data);
  };
  if (wkt == nullptr) return from_geotiff();
  auto from_wkt = horizontal_epsg_from_wkt(wkt->data);
  // GeoTIFF is tried only after the WKT fails. If both fail, the WKT error is kept: for example,
  // an UnparsableWkt together with an InvalidGeotiffKey reports UnparsableWkt.
  if (from_wkt || !has_geotiff) return from_wkt;
  auto fallback = from_geotiff();
  return fallback ? fallback : from_wkt;
}

}  // namespace zavo::crs
