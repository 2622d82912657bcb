// Record selection, WKT fix-up and output header derivation for the COPC writer.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/utf8.hpp"
#include "copc/writer.hpp"

namespace zavo::copc {
namespace {

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool valid_day_of_year(std::uint16_t day, std::uint16_t year) {
  return day >= 1 && day <= (is_leap(year) ? 366 : 365);
}

}  // namespace

bool is_wkt_record(const las::Vlr& r) {
  return r.record_id == 2112 && r.user_id_is("lasf_projection");
}

// The user id is tested first, so the same record id under another user id is kept; an unknown
// user id is never dropped.
bool is_dropped_record(const las::Vlr& r) {
  const std::uint16_t id = r.record_id;
  if (r.user_id_is("copc")) return id == kCopcInfoRecordId || id == kHierarchyRecordId;
  if (r.user_id_is("lasf_spec")) return (id >= 100 && id <= 354) || id == 65535;
  if (r.user_id_is("laszip encoded")) return id == 22204;
  if (r.user_id_is("lasf_projection")) return id >= 34735 && id <= 34737;
  return false;
}

// WKT records are tested after the drop test, then fixed and always put in the output VLRs, even
// when they came from the EVLRs. Other kept records stay in their own list, and both lists keep
// input order.
SelectedRecords select_records(const las::LasHeader& input) {
  SelectedRecords out;
  auto visit = [&](const las::Vlr& r, std::vector<las::Vlr>& same_kind) {
    if (is_dropped_record(r)) return;
    if (is_wkt_record(r)) {
      las::Vlr fixed = r;
      fixed.data = fix_vert_datum_wkt(r.data);
      out.vlrs.push_back(std::move(fixed));
      out.found_wkt = true;
      return;
    }
    same_kind.push_back(r);
  };
  for (const auto& r : input.vlrs) visit(r, out.vlrs);
  for (const auto& r : input.evlrs) visit(r, out.evlrs);
  return out;
}

// Returns a copy of the input when the text is not valid UTF-8, has no VERT_DATUM clause, has no
// quote and comma after it, or already has a digit after that comma. Example:
// VERT_DATUM["MSL",AUTHORITY[...]] becomes VERT_DATUM["MSL",2005,AUTHORITY[...]].
std::vector<std::uint8_t> fix_vert_datum_wkt(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> unchanged(data.begin(), data.end());
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!base::is_valid_utf8(text)) return unchanged;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  const std::size_t datum = text.find("VERT_DATUM[");
  if (datum == std::string_view::npos) return unchanged;
  const std::size_t quote = text.find("\",", datum + std::strlen("VERT_DATUM["));
  if (quote == std::string_view::npos) return unchanged;
  const std::size_t rest = quote + 2;  // just after the comma
  std::size_t i = rest;
  // Skips white space one decoded character at a time, so VERT_DATUM["MSL", 2005,...] still counts
  // as having its number and is left as it is.
  while (i < text.size()) {
    std::size_t next = i;
    if (!base::is_unicode_white_space(base::decode_utf8_at(text, next))) break;
    i = next;
  }
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') return unchanged;
  std::string fixed;
  fixed.reserve(text.size() + 5);
  fixed.append(text.substr(0, rest));
  fixed.append("2005,");
  fixed.append(text.substr(rest));
  return {fixed.begin(), fixed.end()};
}

bool has_copc_extension(const std::filesystem::path& path) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::filesystem::path name = path.filename();
  // Example: "Scan.COPC.LAZ" passes because both extensions are lowercased; ".copc.laz" fails
  // because the name ".copc", starting with a dot, has no extension.
  return lower(name.extension().string()) == ".laz" && lower(name.stem().extension().string()) == ".copc";
}

Result<laz::LazVlr> laz_vlr_for_format(const las::PointFormat& format) {
  auto number = format.to_number();
  if (!number) return fail(CopcError::las(number.error().message));
  // A variable chunk size lets each chunk hold one octree node's points, whatever their count.
  auto vlr = laz::LazVlr::for_point_format(*number, format.extra_bytes, laz::kVariableChunkSize);
  if (!vlr) return fail(CopcError::laszip(vlr.error().message));
  return *vlr;
}

Result<las::LasHeader> derive_output_header(const las::LasHeader& input) {
  auto raw_or = input.to_raw();
  if (!raw_or) return fail(CopcError::las(raw_or.error().message));
  las::RawHeader raw = std::move(*raw_or);

  // The low six bits give the format number; the high bits of the input are ignored, and 0x80 is
  // set again below to mark the output as compressed.
  const std::uint8_t number = raw.point_data_record_format & 0x3F;
  std::uint8_t out_format = 0;
  std::uint16_t out_length = raw.point_data_record_length;
  if (number > 10) return fail(CopcError::las(las::invalid_format_number_error(number).message));
  // Formats 1 and 3 become 6 and 7, which are two bytes longer, so extra bytes keep their size: a
  // format 1 record of 31 bytes (28 plus 3 extra) becomes 33. Formats 6, 7 and 8 pass through;
  // every other number up to 10 fails.
  switch (number) {
    case 1:
      out_format = 6, out_length = static_cast<std::uint16_t>(out_length + 2);
      break;
    case 3:
      out_format = 7, out_length = static_cast<std::uint16_t>(out_length + 2);
      break;
    case 6:
    case 7:
    case 8:
      out_format = number;
      break;
    default:
      return fail(CopcError::las(las::invalid_point_format_error(number).message));
  }

  raw.version_major = 1;
  raw.version_minor = 4;
  raw.global_encoding = static_cast<std::uint16_t>((raw.global_encoding & 0b1001) | 0b10000);
  raw.generating_software.fill(0);
  std::memcpy(raw.generating_software.data(), kGeneratingSoftware, std::strlen(kGeneratingSoftware));
  if (!valid_day_of_year(raw.file_creation_day_of_year, raw.file_creation_year)) {
    raw.file_creation_day_of_year = 0;
    raw.file_creation_year = 0;
  }
  // 375 is the LAS 1.4 header block size; with no VLRs counted, the point data offset equals it.
  raw.header_size = 375;
  raw.offset_to_point_data = 375;
  raw.number_of_variable_length_records = 0;
  raw.point_data_record_format = static_cast<std::uint8_t>(out_format | 0x80);
  raw.point_data_record_length = out_length;
  raw.number_of_point_records = 0;
  raw.number_of_points_by_return.fill(0);
  raw.start_of_waveform_data_packet_record = 0;
  raw.evlr = las::RawHeader::Evlr{};
  raw.large_file = las::RawHeader::LargeFile{};
  raw.padding.clear();

  auto header = las::LasHeader::from_raw(raw);
  if (!header) return fail(CopcError::las(header.error().message));
  header->vlrs.clear();
  header->evlrs.clear();
  header->padding.clear();
  header->vlr_padding.clear();
  header->number_of_points = 0;
  header->number_of_points_by_return.fill(0);
  return std::move(*header);
}

}  // namespace zavo::copc
