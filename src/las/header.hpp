#pragma once
// The LAS 1.0-1.4 public header block with its VLRs and EVLRs.
//
// Three forms, as the conversion code needs them:
//   RawHeader     - every field exactly as stored on disk (LAS 1.4 layout; older versions leave the
//                   1.3/1.4 fields absent);
//   LasHeader     - the header as the rest of the program uses it: version, point format, transforms,
//                   bounds, 64-bit point counts, VLR and EVLR lists, and the bytes found between the
//                   header and the VLRs and between the VLRs and the points;
//   HeaderBuilder - a LasHeader under construction whose fields may be changed before build()
//                   validates them against the version.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "las/error.hpp"
#include "las/file_io.hpp"
#include "las/point_format.hpp"
#include "las/transform.hpp"
#include "las/vlr.hpp"

namespace zavo::las {

struct LasPoint;

struct Version {
  std::uint8_t major = 1;
  std::uint8_t minor = 2;
  bool operator==(const Version&) const = default;
  auto operator<=>(const Version&) const = default;
};

struct RawHeader {
  std::array<std::uint8_t, 4> file_signature{'L', 'A', 'S', 'F'};
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::array<std::uint8_t, 16> guid{};
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 2;
  std::array<std::uint8_t, 32> system_identifier{};
  std::array<std::uint8_t, 32> generating_software{};
  std::uint16_t file_creation_day_of_year = 0;
  std::uint16_t file_creation_year = 0;
  std::uint16_t header_size = 227;
  std::uint32_t offset_to_point_data = 227;
  std::uint32_t number_of_variable_length_records = 0;
  std::uint8_t point_data_record_format = 0;
  std::uint16_t point_data_record_length = 20;
  std::uint32_t number_of_point_records = 0;
  std::array<std::uint32_t, 5> number_of_points_by_return{};
  double x_scale_factor = 0.001, y_scale_factor = 0.001, z_scale_factor = 0.001;
  double x_offset = 0, y_offset = 0, z_offset = 0;
  double max_x = 0, min_x = 0, max_y = 0, min_y = 0, max_z = 0, min_z = 0;
  // LAS 1.3+
  std::optional<std::uint64_t> start_of_waveform_data_packet_record;
  // LAS 1.4+
  struct Evlr {
    std::uint64_t start_of_first_evlr = 0;
    std::uint32_t number_of_evlrs = 0;
  };
  std::optional<Evlr> evlr;
  struct LargeFile {
    std::uint64_t number_of_point_records = 0;
    std::array<std::uint64_t, 15> number_of_points_by_return{};
  };
  std::optional<LargeFile> large_file;
  // Bytes of the header block beyond the fields the version defines (header_size is larger).
  std::vector<std::uint8_t> padding;

  // Reads the header block at the reader's position. Errors: "the file signature is not 'LASF': {}",
  // "offset to the point data is too small: {}", truncated input, a header size smaller than the
  // version's, ...
  static Result<RawHeader> read(io::FileReader& in);
  // Writes the header block (header_size bytes, padding included) at the writer's position. The
  // header size must be the version's plus the padding; version fields left absent are written as 0.
  Result<void> write(io::FileWriter& out) const;
};

class HeaderBuilder;

class LasHeader {
 public:
  Version version{1, 2};
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::array<std::uint8_t, 16> guid{};
  std::string system_identifier;
  std::string generating_software;
  std::uint16_t file_creation_day_of_year = 0;
  std::uint16_t file_creation_year = 0;
  PointFormat point_format;
  Transforms transforms;
  Bounds3 bounds;
  std::uint64_t number_of_points = 0;
  std::array<std::uint64_t, 15> number_of_points_by_return{};
  std::uint64_t start_of_waveform_data_packet_record = 0;
  std::vector<Vlr> vlrs;
  std::vector<Vlr> evlrs;
  std::vector<std::uint8_t> padding;      // between the standard header fields and the first VLR
  std::vector<std::uint8_t> vlr_padding;  // between the last VLR and the point data

  // Reads the header, its VLRs and the bytes up to the point data and, for LAS 1.4 with a non-zero
  // EVLR start and count, the EVLRs. Leaves the reader at the start of the point data.
  // VLRs live between the header and the point data: a VLR count larger than that space holds is
  // taken as overstated and the VLRs that are there are read (the point data is never read as VLRs).
  // A VLR that runs into the point data, EVLRs or a point data offset past the end of the file are
  // refused with an error that says so; nothing is allocated from an unchecked size.
  static Result<LasHeader> read(io::FileReader& in);

  // The raw on-disk form (LAS 1.4 layout, counts clipped to 32 bits where the version demands).
  // Fails when a value cannot be stored (e.g. more points than a pre-1.4 header can count).
  Result<RawHeader> to_raw() const;
  // Header from its raw form. Fails on an invalid point format or record length.
  static Result<LasHeader> from_raw(const RawHeader& raw);

  // Checks the header against its version: point formats 6-10 and EVLRs need 1.4, waveform formats
  // need 1.3, point counts above u32 need 1.4, ...
  Result<void> validate() const;

  // Writes the header block and its VLRs (offset to point data and VLR count computed from them,
  // vlr_padding after the VLRs). Leaves the writer at the start of the point data.
  Result<void> write_with_vlrs(io::FileWriter& out) const;

  // The add-point bookkeeping: one more point, one more of its return number (when 1-15),
  // bounds widened by its x, y and z (never narrowed: clear_point_statistics() first to start from
  // no points).
  void add_point(const LasPoint& point);
  // The same bookkeeping from coordinates and a return number.
  void count_point(const Vector3& xyz, std::uint8_t return_number);
  // Zero counts and an empty (inverted) box, before a writer accumulates them.
  void clear_point_statistics();

  bool operator==(const LasHeader&) const = default;
};

// A LasHeader under construction: every field may be changed before build() validates it.
class HeaderBuilder {
 public:
  LasHeader header;

  // Fails when the raw header holds an invalid point format or record length.
  static Result<HeaderBuilder> from_raw(const RawHeader& raw);
  // Validates (LasHeader::validate) and hands out the header.
  Result<LasHeader> build() const;
};

}  // namespace zavo::las
