/*
 * Reads just enough of an in-memory LAS/LAZ/COPC file for the codec tests. parse_las takes the
 * header fields, then walks the variable-length records and keeps the laszip record, decoded by
 * parse_laz_record, and the raw copc info payload. copc_chunks starts from the root hierarchy page
 * named in that payload and collects every node that holds points. Header and hierarchy fields are
 * read through read_le, which gives zero instead of reading past the buffer, so an empty or short
 * file yields zero counts and no laszip record rather than a fault.
 */
#pragma once
// Just enough LAS 1.4 / LAZ / COPC file reading for the layered codec tests: header fields, the LAZ
// record, the raw point records of a LAS file and the chunk list of a COPC hierarchy.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "laz/laz.hpp"

namespace zavo::laz::test {

// Copies sizeof(T) bytes at the offset, or leaves T value-initialised when the field would pass
// the end; for example a uint32 at offset 104 of a 106-byte vector reads as 0.
template <class T>
T read_le(const std::vector<std::uint8_t>& d, std::size_t at) {
  T v{};
  if (at + sizeof(T) <= d.size()) std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

struct LasFile {
  std::vector<std::uint8_t> bytes;
  // Byte offset of the first point record, from the header.
  std::uint32_t point_offset = 0;
  std::uint16_t record_length = 0;
  // 64 bits because LAS 1.4 files store a 64-bit count; older files fill it from the 32-bit legacy
  // field.
  std::uint64_t point_count = 0;
  // Empty when no "laszip encoded" record with id 22204 was found.
  std::optional<LazVlr> laz;
  std::vector<std::uint8_t> copc_info;  // contents of the "copc" record 1, when present

  // Runs to the end of the file, so it may include bytes after the records; records_of trims it to
  // point_count records.
  std::span<const std::uint8_t> points() const {
    return std::span<const std::uint8_t>(bytes).subspan(point_offset);
  }
};

// The laszip payload is a 34-byte fixed part, with the item count at offset 32, followed by one
// 6-byte entry (type, size, version) per item; p must reach at least 34 + 6 * count bytes.
inline LazVlr parse_laz_record(const std::uint8_t* p) {
  LazVlr v;
  // Copies the fixed part so read_le can index it.
  std::vector<std::uint8_t> d(p, p + 34);
  v.compressor = read_le<std::uint16_t>(d, 0);
  v.coder = read_le<std::uint16_t>(d, 2);
  v.version_major = d[4];
  v.version_minor = d[5];
  v.version_revision = read_le<std::uint16_t>(d, 6);
  v.options = read_le<std::uint32_t>(d, 8);
  v.chunk_size = read_le<std::uint32_t>(d, 12);
  const std::uint16_t n = read_le<std::uint16_t>(d, 32);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint8_t* it = p + 34 + 6 * i;
    // Each item field is assembled from two bytes, low byte first.
    v.items.push_back(LazItem{static_cast<std::uint16_t>(it[0] | it[1] << 8),
                              static_cast<std::uint16_t>(it[2] | it[3] << 8),
                              static_cast<std::uint16_t>(it[4] | it[5] << 8)});
  }
  return v;
}

inline LasFile parse_las(std::vector<std::uint8_t> bytes) {
  LasFile f;
  f.bytes = std::move(bytes);
  const auto& d = f.bytes;
  // Standard LAS header offsets: header size at 94, point offset at 96, record count at 100,
  // record length at 105, legacy point count at 107; byte 25 is the minor version.
  const auto header_size = read_le<std::uint16_t>(d, 94);
  f.point_offset = read_le<std::uint32_t>(d, 96);
  const auto vlr_count = read_le<std::uint32_t>(d, 100);
  f.record_length = read_le<std::uint16_t>(d, 105);
  // Minor version 4 or higher uses the 64-bit count at 247; the size check keeps d[25] inside the
  // buffer.
  f.point_count =
      d.size() > 25 && d[25] >= 4 ? read_le<std::uint64_t>(d, 247) : read_le<std::uint32_t>(d, 107);
  std::size_t at = header_size;
  // Each record header is 54 bytes: user id at +2, record id at +18, payload length at +20. The
  // loop stops at the first header that would not fit.
  for (std::uint32_t i = 0; i < vlr_count && at + 54 <= d.size(); ++i) {
    // The user id field is 16 bytes and may lack a terminator, so strnlen bounds it.
    const std::string user(reinterpret_cast<const char*>(d.data() + at + 2),
                           strnlen(reinterpret_cast<const char*>(d.data() + at + 2), 16));
    const auto id = read_le<std::uint16_t>(d, at + 18);
    const auto length = read_le<std::uint16_t>(d, at + 20);
    if (user == "laszip encoded" && id == 22204) f.laz = parse_laz_record(d.data() + at + 54);
    if (user == "copc" && id == 1) f.copc_info.assign(d.begin() + at + 54, d.begin() + at + 54 + length);
    // Skips the header and payload to reach the next record.
    at += 54 + length;
  }
  return f;
}

// byte_size and point_count are signed; point_count -1 marks a child hierarchy page instead of a
// point node.
struct CopcChunk {
  std::uint64_t offset = 0;
  std::int32_t byte_size = 0;
  std::int32_t point_count = 0;
};

// Every node of the hierarchy that holds points, following child pages.
inline std::vector<CopcChunk> copc_chunks(const LasFile& f) {
  std::vector<CopcChunk> chunks;
  // The root page offset and size sit at bytes 40 and 48 of the copc info payload; an absent
  // payload reads both as 0, which gives an empty list.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pages{
      {read_le<std::uint64_t>(f.copc_info, 40), read_le<std::uint64_t>(f.copc_info, 48)}};
  // Pages are kept on a stack, so nodes come out in depth-first order rather than file order.
  while (!pages.empty()) {
    const auto [offset, size] = pages.back();
    pages.pop_back();
    // Entries are 32 bytes, with the data offset at +16, byte size at +24 and point count at +28;
    // reading stops at the page's end or the file's end, whichever comes first.
    for (std::uint64_t at = offset; at + 32 <= offset + size && at + 32 <= f.bytes.size(); at += 32) {
      CopcChunk c{read_le<std::uint64_t>(f.bytes, at + 16), read_le<std::int32_t>(f.bytes, at + 24),
                  read_le<std::int32_t>(f.bytes, at + 28)};
      // A count of 0 or any negative other than -1 adds nothing.
      if (c.point_count == -1) {
        pages.emplace_back(c.offset, static_cast<std::uint64_t>(c.byte_size));
      } else if (c.point_count > 0) {
        chunks.push_back(c);
      }
    }
  }
  return chunks;
}

}  // namespace zavo::laz::test
