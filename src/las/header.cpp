/*
 * Reads, checks and writes a LAS file header in two layers: RawHeader mirrors the fixed byte
 * layout field by field, while LasHeader holds decoded values plus the VLRs, EVLRs and padding
 * around them. Reading runs RawHeader::read, then check_transforms, then LasHeader::from_raw, then
 * the VLRs up to the point data offset, then any EVLRs, and ends with a seek to the point data.
 * Writing runs the other way: to_raw derives header_size, offset_to_point_data and the legacy
 * counts, then write_with_vlrs emits the raw header, the VLRs and their padding in that order.
 * count_point, add_point and clear_point_statistics keep the counts and bounds that to_raw later
 * writes, and HeaderBuilder wraps a LasHeader that build() validates.
 */
#include "las/header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "las/point.hpp"

namespace zavo::las {

namespace {

using io::load_le;
using io::store_le;

// Size of the fixed part for each minor version; any bytes beyond it, up to header_size, are kept
// as padding.
constexpr std::uint16_t kHeaderSize12 = 227;  // LAS 1.0-1.2
constexpr std::uint16_t kHeaderSize13 = 235;  // adds the waveform data start
constexpr std::uint16_t kHeaderSize14 = 375;  // adds EVLRs and 64-bit counts
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Minor 0, 1 and 2 give 227 bytes, minor 3 gives 235, and minor 4 gives 375; read, write and
// to_raw all run check_version first, so a minor above 4 never reaches this.
std::uint16_t standard_header_size(std::uint8_t minor) {
  if (minor >= 4) return kHeaderSize14;
  if (minor == 3) return kHeaderSize13;
  return kHeaderSize12;
}

// Only versions 1.0 to 1.4 pass; for example 1.5 or 2.0 is rejected, and the error names the
// version.
Result<void> check_version(std::uint8_t major, std::uint8_t minor) {
  if (major != 1 || minor > 4) return fail(fmt::format("unsupported LAS version {}.{}", major, minor));
  return {};
}

// Prefixes the I/O message with context, giving for example "the LAS header is truncated: failed
// to fill whole buffer".
LasError io_fail(std::string_view what, const io::IoError& e) {
  return LasError{fmt::format("{}: {}", what, e.message)};
}

// Text of a fixed-width NUL-padded field, up to its first NUL.
template <std::size_t N>
std::string text_of(const std::array<std::uint8_t, N>& field) {
  // When the field holds no NUL, the whole width is taken, so 32 non-NUL bytes give a 32-character
  // string.
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// Inverse of text_of: the text is copied into a zero-filled array, so shorter text ends
// NUL-padded, and text of exactly N bytes fills the field with no NUL at all.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> field_of(const std::string& text, std::string_view name) {
  if (text.size() > N) return fail(fmt::format("the {} is longer than {} bytes: {}", name, N, text));
  std::array<std::uint8_t, N> field{};
  std::memcpy(field.data(), text.data(), text.size());
  return field;
}

// Renders bytes for an error message, keeping printable ASCII other than quote and backslash and
// writing every other byte as \xNN; for example 'L', 'A', 0, 'F' becomes "LA\x00F" in quotes.
std::string escaped(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  out.push_back('"');
  return out;
}

// Same rule as text_of, but for a field inside a raw byte buffer; it stops at the first NUL or
// after width bytes.
std::string text_field(const std::uint8_t* p, std::size_t width) {
  std::size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A scale of 0 or one that is not finite, or an offset that is not finite, leaves no coordinate where it
// was: every value read or written through it becomes the same number, NaN or infinite.
Result<void> check_transforms(const RawHeader& raw) {
  // LasHeader::read runs this check before from_raw; from_raw does not run it itself. A scale of
  // 0.01 with an offset of 1e6 passes, while a scale of 0 or of infinity fails.
  const std::pair<const char*, double> scales[] = {{"x scale factor", raw.x_scale_factor},
                                                   {"y scale factor", raw.y_scale_factor},
                                                   {"z scale factor", raw.z_scale_factor}};
  for (const auto& [name, value] : scales) {
    if (!std::isfinite(value) || value == 0)
      return fail(fmt::format("the {} is {}, not a finite number other than 0", name, value));
  }
  const std::pair<const char*, double> offsets[] = {
      {"x offset", raw.x_offset}, {"y offset", raw.y_offset}, {"z offset", raw.z_offset}};
  for (const auto& [name, value] : offsets) {
    if (!std::isfinite(value)) return fail(fmt::format("the {} is {}, not a finite number", name, value));
  }
  return {};
}

}  // namespace

// ---- RawHeader ----

Result<RawHeader> RawHeader::read(io::FileReader& in) {
  // Sized for the largest (1.4) fixed part, so every version's fields sit at their own offsets;
  // zero-filling leaves unread later fields at 0.
  std::array<std::uint8_t, kHeaderSize14> b{};
  // The signature is read alone so that a file that is not LAS fails on these 4 bytes instead of
  // with a truncation error.
  if (auto r = in.read_exact(b.data(), 4); !r)
    return std::unexpected(io_fail("cannot read the LAS header", r.error()));
  if (std::memcmp(b.data(), "LASF", 4) != 0) {
    return fail(fmt::format("the file signature is not 'LASF': {}", escaped(std::span(b.data(), 4))));
  }
  // Reads the rest of the 227 bytes that every version shares; later fields wait until the version
  // is known.
  if (auto r = in.read_exact(b.data() + 4, kHeaderSize12 - 4); !r) {
    return std::unexpected(io_fail("the LAS header is truncated", r.error()));
  }
  RawHeader h;
  std::memcpy(h.file_signature.data(), b.data(), 4);
  h.file_source_id = load_le<std::uint16_t>(&b[4]);
  h.global_encoding = load_le<std::uint16_t>(&b[6]);
  std::memcpy(h.guid.data(), &b[8], 16);
  h.version_major = b[24];
  h.version_minor = b[25];
  // The version must be checked before the size checks, because standard_header_size depends on
  // the minor number.
  if (auto v = check_version(h.version_major, h.version_minor); !v) return std::unexpected(v.error());
  std::memcpy(h.system_identifier.data(), &b[26], 32);
  std::memcpy(h.generating_software.data(), &b[58], 32);
  h.file_creation_day_of_year = load_le<std::uint16_t>(&b[90]);
  h.file_creation_year = load_le<std::uint16_t>(&b[92]);
  h.header_size = load_le<std::uint16_t>(&b[94]);
  h.offset_to_point_data = load_le<std::uint32_t>(&b[96]);
  h.number_of_variable_length_records = load_le<std::uint32_t>(&b[100]);
  // Kept as the raw byte; PointFormat::from_header decodes it together with the record length, and
  // to_raw sets 0x80 on it for compressed formats.
  h.point_data_record_format = b[104];
  h.point_data_record_length = load_le<std::uint16_t>(&b[105]);
  h.number_of_point_records = load_le<std::uint32_t>(&b[107]);
  for (std::size_t i = 0; i < 5; ++i)
    h.number_of_points_by_return[i] = load_le<std::uint32_t>(&b[111 + 4 * i]);
  h.x_scale_factor = load_le<double>(&b[131]);
  h.y_scale_factor = load_le<double>(&b[139]);
  h.z_scale_factor = load_le<double>(&b[147]);
  h.x_offset = load_le<double>(&b[155]);
  h.y_offset = load_le<double>(&b[163]);
  h.z_offset = load_le<double>(&b[171]);
  h.max_x = load_le<double>(&b[179]);
  h.min_x = load_le<double>(&b[187]);
  h.max_y = load_le<double>(&b[195]);
  h.min_y = load_le<double>(&b[203]);
  h.max_z = load_le<double>(&b[211]);
  h.min_z = load_le<double>(&b[219]);

  // For example, a 1.3 file that declares a 227-byte header fails here, because 235 bytes are
  // needed.
  const std::uint16_t standard = standard_header_size(h.version_minor);
  if (h.header_size < standard) {
    return fail(fmt::format("the header size {} is smaller than the {} bytes of a LAS {}.{} header",
                            h.header_size, standard, h.version_major, h.version_minor));
  }
  // The point data cannot start inside the header.
  if (h.offset_to_point_data < h.header_size) {
    return fail(fmt::format("offset to the point data is too small: {}", h.offset_to_point_data));
  }
  // Only 1.3 and 1.4 read more bytes: 8 bytes for 1.3, and 148 bytes (375 - 227) for 1.4, which
  // also hold the EVLR fields and the 64-bit counts. For 1.0 to 1.2 the waveform start stays
  // absent.
  if (standard > kHeaderSize12) {
    if (auto r = in.read_exact(b.data() + kHeaderSize12, standard - kHeaderSize12); !r) {
      return std::unexpected(io_fail("the LAS header is truncated", r.error()));
    }
    h.start_of_waveform_data_packet_record = load_le<std::uint64_t>(&b[227]);
  }
  // Layout of the 1.4 fields: the EVLR start is 8 bytes at 235, the EVLR count is 4 bytes at 243,
  // the total is 8 bytes at 247, and 15 counts of 8 bytes start at 255, ending at 375.
  if (standard >= kHeaderSize14) {
    h.evlr = Evlr{load_le<std::uint64_t>(&b[235]), load_le<std::uint32_t>(&b[243])};
    LargeFile large;
    large.number_of_point_records = load_le<std::uint64_t>(&b[247]);
    for (std::size_t i = 0; i < 15; ++i)
      large.number_of_points_by_return[i] = load_le<std::uint64_t>(&b[255 + 8 * i]);
    h.large_file = large;
  }
  // Cannot underflow, since header_size >= standard was checked above; a 1.3 header with
  // header_size 240 keeps 5 bytes of padding, which write later reproduces verbatim.
  h.padding.resize(h.header_size - standard);  // bounded by the 16-bit header size
  if (!h.padding.empty()) {
    if (auto r = in.read_exact(h.padding.data(), h.padding.size()); !r) {
      return std::unexpected(io_fail("the LAS header is truncated", r.error()));
    }
  }
  return h;
}

// Writes only the first `standard` bytes of the buffer and then the padding, so the unused tail of
// the 1.4-sized buffer never reaches older files.
Result<void> RawHeader::write(io::FileWriter& out) const {
  if (auto v = check_version(version_major, version_minor); !v) return v;
  const std::uint16_t standard = standard_header_size(version_minor);
  // For example, a 1.2 header with 3 padding bytes must declare 230; any other size would misplace
  // everything that follows the header.
  if (header_size != standard + padding.size()) {
    return fail(
        fmt::format("the header size {} is not the {} bytes of a LAS {}.{} header plus {} bytes of padding",
                    header_size, standard, version_major, version_minor, padding.size()));
  }
  std::array<std::uint8_t, kHeaderSize14> b{};
  std::memcpy(&b[0], file_signature.data(), 4);
  store_le(&b[4], file_source_id);
  store_le(&b[6], global_encoding);
  std::memcpy(&b[8], guid.data(), 16);
  b[24] = version_major;
  b[25] = version_minor;
  std::memcpy(&b[26], system_identifier.data(), 32);
  std::memcpy(&b[58], generating_software.data(), 32);
  store_le(&b[90], file_creation_day_of_year);
  store_le(&b[92], file_creation_year);
  store_le(&b[94], header_size);
  store_le(&b[96], offset_to_point_data);
  store_le(&b[100], number_of_variable_length_records);
  b[104] = point_data_record_format;
  store_le(&b[105], point_data_record_length);
  store_le(&b[107], number_of_point_records);
  for (std::size_t i = 0; i < 5; ++i) store_le(&b[111 + 4 * i], number_of_points_by_return[i]);
  // Twelve doubles at consecutive 8-byte offsets from 131, in the same order that read loads them:
  // three scales, three offsets, then max and min for each axis.
  const double doubles[12] = {x_scale_factor, y_scale_factor, z_scale_factor, x_offset, y_offset, z_offset,
                              max_x,          min_x,          max_y,          min_y,    max_z,    min_z};
  for (std::size_t i = 0; i < 12; ++i) store_le(&b[131 + 8 * i], doubles[i]);
  // A field the version has but the raw header leaves absent is written as zero (cleared).
  if (standard >= kHeaderSize13) store_le(&b[227], start_of_waveform_data_packet_record.value_or(0));
  if (standard >= kHeaderSize14) {
    const Evlr e = evlr.value_or(Evlr{});
    const LargeFile l = large_file.value_or(LargeFile{});
    store_le(&b[235], e.start_of_first_evlr);
    store_le(&b[243], e.number_of_evlrs);
    store_le(&b[247], l.number_of_point_records);
    for (std::size_t i = 0; i < 15; ++i) store_le(&b[255 + 8 * i], l.number_of_points_by_return[i]);
  }
  // Write errors become a LasError carrying only the OS message, without the context prefix that
  // read errors get.
  if (auto w = out.write(b.data(), standard); !w) return fail(w.error().message);
  if (!padding.empty()) {
    if (auto w = out.write(padding); !w) return fail(w.error().message);
  }
  return {};
}

// ---- LasHeader ----

Result<LasHeader> LasHeader::from_raw(const RawHeader& raw) {
  // Transforms are not checked here. Strings lose their NUL padding, and the point format comes
  // from both the format byte and the record length.
  if (auto v = check_version(raw.version_major, raw.version_minor); !v) return std::unexpected(v.error());
  auto format = PointFormat::from_header(raw.point_data_record_format, raw.point_data_record_length);
  if (!format) return std::unexpected(format.error());
  LasHeader h;
  h.version = {raw.version_major, raw.version_minor};
  h.file_source_id = raw.file_source_id;
  h.global_encoding = raw.global_encoding;
  h.guid = raw.guid;
  h.system_identifier = text_of(raw.system_identifier);
  h.generating_software = text_of(raw.generating_software);
  h.file_creation_day_of_year = raw.file_creation_day_of_year;
  h.file_creation_year = raw.file_creation_year;
  h.point_format = *format;
  h.transforms = {{raw.x_scale_factor, raw.x_offset},
                  {raw.y_scale_factor, raw.y_offset},
                  {raw.z_scale_factor, raw.z_offset}};
  h.bounds = {{raw.min_x, raw.min_y, raw.min_z}, {raw.max_x, raw.max_y, raw.max_z}};
  // LAS 1.4 keeps the true counts in the 64-bit fields; some writers fill only the legacy ones.
  h.number_of_points = raw.number_of_point_records;
  for (std::size_t i = 0; i < 5; ++i) h.number_of_points_by_return[i] = raw.number_of_points_by_return[i];
  // The 64-bit counts replace the legacy total and every per-return count, but only when the
  // 64-bit total is nonzero. For example, a 1.4 file with a legacy total of 0 and a 64-bit total
  // of 5e9 yields 5e9, while a 64-bit total of 0 keeps the legacy values.
  if (raw.large_file && raw.large_file->number_of_point_records != 0) {
    h.number_of_points = raw.large_file->number_of_point_records;
    h.number_of_points_by_return = raw.large_file->number_of_points_by_return;
  }
  // When the field is absent (before 1.3) it becomes 0; to_raw writes it back only for minor 3 and
  // above.
  h.start_of_waveform_data_packet_record = raw.start_of_waveform_data_packet_record.value_or(0);
  h.padding = raw.padding;
  return h;
}

Result<RawHeader> LasHeader::to_raw() const {
  // header_size, offset_to_point_data and the VLR count are derived here from padding, vlrs and
  // vlr_padding, never taken from stored fields.
  if (auto v = check_version(version.major, version.minor); !v) return std::unexpected(v.error());
  auto number = point_format.to_number();
  if (!number) return std::unexpected(number.error());
  // Checked before len() is stored as the 16-bit record length, so a sum above 65535 is rejected
  // instead of wrapping.
  if (static_cast<std::uint32_t>(point_format.base_len()) + point_format.extra_bytes > 0xFFFF) {
    return fail(fmt::format("the point record length {} + {} extra bytes exceeds 65535",
                            point_format.base_len(), point_format.extra_bytes));
  }
  RawHeader raw;
  raw.file_source_id = file_source_id;
  raw.global_encoding = global_encoding;
  raw.guid = guid;
  raw.version_major = version.major;
  raw.version_minor = version.minor;
  auto system = field_of<32>(system_identifier, "system identifier");
  if (!system) return std::unexpected(system.error());
  auto software = field_of<32>(generating_software, "generating software");
  if (!software) return std::unexpected(software.error());
  raw.system_identifier = *system;
  raw.generating_software = *software;
  raw.file_creation_day_of_year = file_creation_day_of_year;
  raw.file_creation_year = file_creation_year;

  const std::uint16_t standard = standard_header_size(version.minor);
  // header_size is 16 bits; a 1.4 header therefore allows at most 65160 bytes of padding (65535 -
  // 375).
  if (standard + padding.size() > 0xFFFF)
    return fail(fmt::format("the header padding is too long: {}", padding.size()));
  raw.header_size = static_cast<std::uint16_t>(standard + padding.size());
  std::uint64_t offset = raw.header_size;
  // The point data starts after the header, each VLR's fixed header and data, and vlr_padding,
  // which is the same order write_with_vlrs emits them in.
  for (const Vlr& vlr : vlrs) offset += kVlrHeaderSize + vlr.data.size();
  offset += vlr_padding.size();
  if (offset > kU32Max)
    return fail(fmt::format("the VLRs are too long: the point data would start at {}", offset));
  raw.offset_to_point_data = static_cast<std::uint32_t>(offset);
  if (vlrs.size() > kU32Max) return fail(fmt::format("too many VLRs: {}", vlrs.size()));
  raw.number_of_variable_length_records = static_cast<std::uint32_t>(vlrs.size());
  // The high bit marks a compressed point format.
  raw.point_data_record_format = static_cast<std::uint8_t>(*number | (point_format.is_compressed ? 0x80 : 0));
  raw.point_data_record_length = point_format.len();

  // Legacy 32-bit counts: LAS 1.4 sets a count that does not fit to 0, older versions cannot store it.
  const bool large = version.minor >= 4;
  // For example, with 5,000,000,000 points a 1.4 header stores 0 here and keeps the true count in
  // large_file, while a 1.2 header fails.
  auto legacy = [&](std::uint64_t n, std::string_view what) -> Result<std::uint32_t> {
    if (n <= kU32Max) return static_cast<std::uint32_t>(n);
    if (large) return 0u;
    return fail(fmt::format("LAS {}.{} cannot store {} {}: at most {}", version.major, version.minor, n, what,
                            kU32Max));
  };
  auto total = legacy(number_of_points, "points");
  if (!total) return std::unexpected(total.error());
  raw.number_of_point_records = *total;
  for (std::size_t i = 0; i < 5; ++i) {
    auto n = legacy(number_of_points_by_return[i], "points of one return");
    if (!n) return std::unexpected(n.error());
    raw.number_of_points_by_return[i] = *n;
  }

  raw.x_scale_factor = transforms.x.scale;
  raw.y_scale_factor = transforms.y.scale;
  raw.z_scale_factor = transforms.z.scale;
  raw.x_offset = transforms.x.offset;
  raw.y_offset = transforms.y.offset;
  raw.z_offset = transforms.z.offset;
  // With no points, the bounds are written without this check. inverse is called only for its
  // error, and its value is discarded.
  if (number_of_points > 0) {
    // Bounds must lie on the integer grid that the transforms span.
    const std::pair<const Transform*, double> checks[6] = {
        {&transforms.x, bounds.min.x}, {&transforms.y, bounds.min.y}, {&transforms.z, bounds.min.z},
        {&transforms.x, bounds.max.x}, {&transforms.y, bounds.max.y}, {&transforms.z, bounds.max.z}};
    for (const auto& [t, value] : checks) {
      if (auto r = t->inverse(value); !r) return std::unexpected(r.error());
    }
  }
  raw.max_x = bounds.max.x;
  raw.min_x = bounds.min.x;
  raw.max_y = bounds.max.y;
  raw.min_y = bounds.min.y;
  raw.max_z = bounds.max.z;
  raw.min_z = bounds.min.z;
  // Left absent before 1.3, where the fixed part has no room for it.
  if (version.minor >= 3) raw.start_of_waveform_data_packet_record = start_of_waveform_data_packet_record;
  if (large) {
    if (evlrs.size() > kU32Max) return fail(fmt::format("too many EVLRs: {}", evlrs.size()));
    // The start of the first EVLR is known only once the points are written.
    raw.evlr = RawHeader::Evlr{0, static_cast<std::uint32_t>(evlrs.size())};
    // Filled for every 1.4 header from the true counts, even when they fit the legacy fields.
    raw.large_file = RawHeader::LargeFile{number_of_points, number_of_points_by_return};
  }
  raw.padding = padding;
  return raw;
}

Result<void> LasHeader::validate() const {
  // Adds checks that to_raw does not make: point formats 6 and up need 1.4, formats 4 and 5 need
  // 1.3, and EVLRs need 1.4; for example, format 7 in a 1.2 header fails. Each VLR is also checked
  // through vlr_bytes.
  if (auto v = check_version(version.major, version.minor); !v) return v;
  auto number = point_format.to_number();
  if (!number) return std::unexpected(number.error());
  if (*number >= 6 && version < Version{1, 4}) {
    return fail(
        fmt::format("point format {} needs LAS 1.4, not LAS {}.{}", *number, version.major, version.minor));
  }
  if ((*number == 4 || *number == 5) && version < Version{1, 3}) {
    return fail(fmt::format("point format {} needs LAS 1.3 or later, not LAS {}.{}", *number, version.major,
                            version.minor));
  }
  if (static_cast<std::uint32_t>(point_format.base_len()) + point_format.extra_bytes > 0xFFFF) {
    return fail(fmt::format("the point record length {} + {} extra bytes exceeds 65535",
                            point_format.base_len(), point_format.extra_bytes));
  }
  if (!evlrs.empty() && version < Version{1, 4}) {
    return fail(fmt::format("EVLRs need LAS 1.4, not LAS {}.{}", version.major, version.minor));
  }
  if (number_of_points > kU32Max && version < Version{1, 4}) {
    return fail(fmt::format("LAS {}.{} cannot count {} points: at most {}", version.major, version.minor,
                            number_of_points, kU32Max));
  }
  if (system_identifier.size() > 32)
    return fail(fmt::format("the system identifier is longer than 32 bytes: {}", system_identifier));
  if (generating_software.size() > 32) {
    return fail(fmt::format("the generating software is longer than 32 bytes: {}", generating_software));
  }
  for (const Vlr& vlr : vlrs) {
    if (auto bytes = vlr_bytes(vlr); !bytes) return std::unexpected(bytes.error());
  }
  return {};
}

// Does not call validate. The order of header, VLRs and padding matches the sum to_raw used for
// offset_to_point_data, so the writer ends at the point data offset. EVLRs are not written here.
Result<void> LasHeader::write_with_vlrs(io::FileWriter& out) const {
  auto raw = to_raw();
  if (!raw) return std::unexpected(raw.error());
  if (auto w = raw->write(out); !w) return w;
  for (const Vlr& vlr : vlrs) {
    if (auto w = write_vlr(out, vlr); !w) return w;
  }
  if (!vlr_padding.empty()) {
    if (auto w = out.write(vlr_padding); !w) return fail(w.error().message);
  }
  return {};
}

// A return number outside 1 to 15 counts toward the total only; for example, return 0 increments
// number_of_points but no per-return slot.
void LasHeader::count_point(const Vector3& xyz, std::uint8_t return_number) {
  ++number_of_points;
  if (return_number >= 1 && return_number <= 15) ++number_of_points_by_return[return_number - 1];
  bounds.grow(xyz);
}

void LasHeader::add_point(const LasPoint& point) {
  count_point({point.x, point.y, point.z}, point.return_number);
}

// Resets the bounds too, so the next grow starts from the first point.
void LasHeader::clear_point_statistics() {
  number_of_points = 0;
  number_of_points_by_return = {};
  bounds = Bounds3::empty();
}

Result<LasHeader> LasHeader::read(io::FileReader& in) {
  // Every offset in the header is taken relative to where the header starts, so a header that does
  // not begin at byte 0 is still read correctly.
  const std::uint64_t start = in.tell();
  const std::uint64_t file_size = in.size();
  auto raw = RawHeader::read(in);
  if (!raw) return std::unexpected(raw.error());
  if (auto checked = check_transforms(*raw); !checked) return std::unexpected(checked.error());
  auto header = from_raw(*raw);
  if (!header) return header;

  // The sum is done in 64 bits, and the offset is only 32 bits, so it cannot overflow.
  const std::uint64_t points_at = start + raw->offset_to_point_data;
  if (points_at > file_size) {
    return fail(fmt::format("the point data offset {} lies beyond the end of the file ({} bytes)",
                            raw->offset_to_point_data, file_size));
  }
  // VLRs fill the space between the header and the point data. A count that announces more than
  // that space holds is taken as overstated: the records that are there are read, the rest never
  // existed (nothing is read from the point data).
  std::uint64_t pos = start + raw->header_size;
  const std::uint32_t announced = raw->number_of_variable_length_records;
  // Stops at the announced count or when no full VLR header fits before the point data; for
  // example, 3 announced VLRs with room for only 2 headers gives 2 VLRs.
  for (std::uint32_t i = 0; i < announced && pos + kVlrHeaderSize <= points_at; ++i) {
    std::array<std::uint8_t, kVlrHeaderSize> b{};
    if (auto r = in.read_exact(b.data(), b.size()); !r)
      return std::unexpected(io_fail("cannot read a vlr", r.error()));
    Vlr vlr;
    // Layout: 2 unread bytes, the user id in 2..18, the record id in 18..20, a 16-bit length in
    // 20..22, and the description in 22..54.
    vlr.user_id = text_field(&b[2], 16);
    vlr.record_id = load_le<std::uint16_t>(&b[18]);
    const std::uint16_t length = load_le<std::uint16_t>(&b[20]);
    vlr.description = text_field(&b[22], 32);
    pos += kVlrHeaderSize;
    // Unlike an overstated count, a VLR whose data crosses into the point data is an error.
    if (pos + length > points_at) {
      return fail(fmt::format("vlr {} of {} ({} bytes) runs past the start of the point data at {}", i + 1,
                              announced, length, raw->offset_to_point_data));
    }
    vlr.data.resize(length);
    if (auto r = in.read_exact(vlr.data.data(), length); !r) {
      return std::unexpected(io_fail("cannot read a vlr", r.error()));
    }
    pos += length;
    header->vlrs.push_back(std::move(vlr));
  }
  // pos cannot pass points_at, because of the loop condition and the length check; the leftover
  // bytes are kept verbatim.
  header->vlr_padding.resize(points_at - pos);  // bounded by the file size checked above
  if (!header->vlr_padding.empty()) {
    if (auto r = in.read_exact(header->vlr_padding.data(), header->vlr_padding.size()); !r) {
      return std::unexpected(io_fail("cannot read the bytes before the point data", r.error()));
    }
  }

  // A 1.4 header with either the start or the count at 0 has no EVLRs read.
  if (raw->evlr && raw->evlr->start_of_first_evlr != 0 && raw->evlr->number_of_evlrs != 0) {
    std::uint64_t at = start + raw->evlr->start_of_first_evlr;
    const std::uint32_t count = raw->evlr->number_of_evlrs;
    if (at > file_size) {
      return fail(fmt::format("the EVLRs start at {}, beyond the end of the file ({} bytes)",
                              raw->evlr->start_of_first_evlr, file_size));
    }
    if (auto s = in.seek(at); !s) return std::unexpected(io_fail("cannot seek to the EVLRs", s.error()));
    for (std::uint32_t i = 0; i < count; ++i) {
      // Compared by subtraction, since at never exceeds file_size, which avoids overflow in at +
      // size.
      if (file_size - at < kEvlrHeaderSize) {
        return fail(
            fmt::format("evlr {} of {} lies past the end of the file ({} bytes)", i + 1, count, file_size));
      }
      std::array<std::uint8_t, kEvlrHeaderSize> b{};
      if (auto r = in.read_exact(b.data(), b.size()); !r) {
        return std::unexpected(io_fail("cannot read an evlr", r.error()));
      }
      at += kEvlrHeaderSize;
      Vlr evlr;
      evlr.user_id = text_field(&b[2], 16);
      evlr.record_id = load_le<std::uint16_t>(&b[18]);
      // The length is 64 bits at 20..28, which moves the description to 28..60.
      const std::uint64_t length = load_le<std::uint64_t>(&b[20]);
      evlr.description = text_field(&b[28], 32);
      // The length is checked against the bytes that remain before resizing, so a huge declared
      // length never sizes the buffer past the file.
      if (length > file_size - at) {
        return fail(fmt::format("evlr {} of {} ({} bytes) runs past the end of the file ({} bytes)", i + 1,
                                count, length, file_size));
      }
      evlr.data.resize(static_cast<std::size_t>(length));
      if (auto r = in.read_exact(evlr.data.data(), evlr.data.size()); !r) {
        return std::unexpected(io_fail("cannot read an evlr", r.error()));
      }
      at += length;
      header->evlrs.push_back(std::move(evlr));
    }
  }
  // Returns to the first point, whether or not EVLRs moved the reader.
  if (auto s = in.seek(points_at); !s)
    return std::unexpected(io_fail("cannot seek to the point data", s.error()));
  return header;
}

// ---- HeaderBuilder ----

Result<HeaderBuilder> HeaderBuilder::from_raw(const RawHeader& raw) {
  // Neither check_transforms nor validate runs here; validate runs only in build().
  auto header = LasHeader::from_raw(raw);
  if (!header) return std::unexpected(header.error());
  return HeaderBuilder{std::move(*header)};
}

// Returns a copy after validation, so the builder keeps its header and can be built again.
Result<LasHeader> HeaderBuilder::build() const {
  if (auto v = header.validate(); !v) return std::unexpected(v.error());
  return header;
}

}  // namespace zavo::las
