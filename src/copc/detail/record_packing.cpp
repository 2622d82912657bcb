/*
 * Turns blocks of point records into a compact form and back. The constructor lays out one coded
 * field per part of the record. pack() codes each field against the record before it and sizes
 * each field by its widest value in the block. It writes a count byte, one width byte per field,
 * the first record whole when no previous record is given, then the values bit-packed. unpack()
 * reads that layout in the same field order.
 */
#include "copc/detail/record_packing.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

namespace zavo::copc::detail {
namespace {

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // little-endian machine, as the records are
  return v;
}

template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <class T>
std::uint64_t zigzag(T d) {
  const auto wide = static_cast<std::int64_t>(d);
  // Small differences of either sign need few bits: 0→0, -1→1, 1→2, -2→3.
  return (static_cast<std::uint64_t>(wide) << 1) ^ static_cast<std::uint64_t>(wide >> 63);
}

std::uint64_t unzigzag(std::uint64_t v) {
  // Inverse of zigzag: 3 gives 1 ^ ~0, which is -2.
  return (v >> 1) ^ (0 - (v & 1));
}

template <class U, class S>
std::uint64_t difference(const std::uint8_t* now, const std::uint8_t* before) {
  // The subtraction wraps at the field's width and is read as signed: for 16 bits, before 65535
  // and now 0 give 1, coded as 2.
  return zigzag(static_cast<S>(static_cast<U>(load<U>(now) - load<U>(before))));
}

template <class U>
void undo_difference(std::uint64_t v, const std::uint8_t* before, std::uint8_t* now) {
  store(now, static_cast<U>(load<U>(before) + static_cast<U>(unzigzag(v))));
}

template <class U>
std::uint64_t changed(const std::uint8_t* now, const std::uint8_t* before) {
  // Equal fields give 0, so a field that never changes in a block takes no bits.
  return static_cast<std::uint64_t>(load<U>(now) ^ load<U>(before));
}

template <class U>
void undo_changed(std::uint64_t v, const std::uint8_t* before, std::uint8_t* now) {
  store(now, static_cast<U>(load<U>(before) ^ static_cast<U>(v)));
}

// Bits appended from the lowest up into room sized beforehand, a whole word at a time (so the room has 8
// bytes to spare).
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  // Each width comes from its field's widest value, so v fits. Fewer than 64 bits wait in the
  // 128-bit accumulator, so adding up to 64 more never overflows it.
  void put(std::uint64_t v, unsigned width) {
    acc_ |= static_cast<Wide>(v) << filled_;
    filled_ += width;
    if (filled_ >= 64) {
      store(out_, static_cast<std::uint64_t>(acc_));
      out_ += 8;
      acc_ >>= 64;
      filled_ -= 64;
    }
  }
  // Writes the last word whole, up to 8 bytes past the last bit: the slack that pack() adds and
  // then trims.
  void finish() { store(out_, static_cast<std::uint64_t>(acc_)); }

 private:
  __extension__ using Wide = unsigned __int128;
  std::uint8_t* out_;
  Wide acc_ = 0;
  unsigned filled_ = 0;
};

// Reads whole 64-bit words, so up to 8 bytes past the last bit are touched.
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* in) : in_(in) {}
  std::uint64_t get(unsigned width) {
    // At most 63 bits are left here, so a further 64-bit word still fits in 128.
    if (filled_ < width) {
      acc_ |= static_cast<Wide>(load<std::uint64_t>(in_)) << filled_;
      in_ += 8;
      filled_ += 64;
    }
    // Width 64 needs its own mask, as shifting 1 by 64 is undefined; width 0 returns 0 without
    // reading.
    const std::uint64_t v = static_cast<std::uint64_t>(acc_) & (width == 64 ? ~0ull : (1ull << width) - 1);
    acc_ >>= width;
    filled_ -= width;
    return v;
  }

 private:
  __extension__ using Wide = unsigned __int128;
  const std::uint8_t* in_;
  Wide acc_ = 0;
  unsigned filled_ = 0;
};

}  // namespace

RecordPacking::RecordPacking(const las::PointFormat& format) : record_len_(format.len()) {
  using K = Kind;
  // x, y, z, intensity; the return, flag, class and user bytes; scan angle, point source, GPS time.
  fields_ = {{0, K::Difference32},  {4, K::Difference32},   {8, K::Difference32}, {12, K::Difference16},
             {14, K::Changed8},     {15, K::ChangedFlags8}, {16, K::Changed8},    {17, K::Difference8},
             {18, K::Difference16}, {20, K::Difference16},  {22, K::Difference64}};
  // Colours follow the 8-byte GPS time at 22: three colour words, then NIR, two bytes each.
  std::uint16_t at = 30;
  const int colours = (format.has_color ? 3 : 0) + (format.has_nir ? 1 : 0);
  for (int i = 0; i < colours; ++i, at += 2) fields_.push_back({at, K::Difference16});
  // Extra bytes mean anything: their changed bits, up to eight bytes at a time.
  for (std::uint16_t left = format.extra_bytes; left > 0;) {
    // 7 extra bytes become fields of 4, 2 and 1 bytes.
    const std::uint16_t size = left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1;
    fields_.push_back({at, size == 8   ? K::Changed64
                           : size == 4 ? K::Changed32
                           : size == 2 ? K::Changed16
                                       : K::Changed8});
    at = static_cast<std::uint16_t>(at + size);
    left = static_cast<std::uint16_t>(left - size);
  }
}

namespace {

template <class Fields>
void code_record(const Fields& fields, const std::uint8_t* now, const std::uint8_t* before,
                 std::uint64_t* out) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::uint8_t* a = now + fields[f].offset;
    const std::uint8_t* b = before + fields[f].offset;
    std::uint64_t v = 0;
    switch (fields[f].kind) {
      using K = std::remove_cvref_t<decltype(fields[f].kind)>;
      case K::Difference8:
        v = difference<std::uint8_t, std::int8_t>(a, b);
        break;
      case K::Difference16:
        v = difference<std::uint16_t, std::int16_t>(a, b);
        break;
      case K::Difference32:
        v = difference<std::uint32_t, std::int32_t>(a, b);
        break;
      case K::Difference64:
        v = difference<std::uint64_t, std::int64_t>(a, b);
        break;
      case K::ChangedFlags8:
        v = changed<std::uint8_t>(a, b);
        // Rotates left by two so the top two bits land at the bottom: a change of only 0x80
        // becomes 0x02, 2 bits wide instead of 8.
        v = ((v << 2) | (v >> 6)) & 0xFF;
        break;
      case K::Changed8:
        v = changed<std::uint8_t>(a, b);
        break;
      case K::Changed16:
        v = changed<std::uint16_t>(a, b);
        break;
      case K::Changed32:
        v = changed<std::uint32_t>(a, b);
        break;
      case K::Changed64:
        v = changed<std::uint64_t>(a, b);
        break;
    }
    out[f] = v;
  }
}

template <class Fields>
void decode_record(const Fields& fields, const std::uint8_t* widths, BitReader& bits,
                   const std::uint8_t* before, std::uint8_t* now) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // Reads the width pack() wrote for this field; before is the record decoded just ahead.
    const std::uint64_t v = bits.get(widths[f]);
    const std::uint8_t* b = before + fields[f].offset;
    std::uint8_t* a = now + fields[f].offset;
    switch (fields[f].kind) {
      using K = std::remove_cvref_t<decltype(fields[f].kind)>;
      case K::Difference8:
        undo_difference<std::uint8_t>(v, b, a);
        break;
      case K::Difference16:
        undo_difference<std::uint16_t>(v, b, a);
        break;
      case K::Difference32:
        undo_difference<std::uint32_t>(v, b, a);
        break;
      case K::Difference64:
        undo_difference<std::uint64_t>(v, b, a);
        break;
      case K::ChangedFlags8:
        // Rotates right by two, undoing code_record.
        undo_changed<std::uint8_t>(((v >> 2) | (v << 6)) & 0xFF, b, a);
        break;
      case K::Changed8:
        undo_changed<std::uint8_t>(v, b, a);
        break;
      case K::Changed16:
        undo_changed<std::uint16_t>(v, b, a);
        break;
      case K::Changed32:
        undo_changed<std::uint32_t>(v, b, a);
        break;
      case K::Changed64:
        undo_changed<std::uint64_t>(v, b, a);
        break;
    }
  }
}

}  // namespace

void RecordPacking::pack(const std::uint8_t* records, std::size_t count, const std::uint8_t* previous,
                         std::vector<std::uint8_t>& out) const {
  const std::size_t nfields = fields_.size();
  // Without a previous record, record 0 is stored whole and its slots in values are never read.
  const std::size_t first = previous == nullptr ? 1 : 0;  // the records coded against the one before
  thread_local std::vector<std::uint64_t> values, widest;
  values.resize(count * nfields);
  widest.assign(nfields, 0);
  for (std::size_t r = first; r < count; ++r) {
    const std::uint8_t* now = records + r * record_len_;
    code_record(fields_, now, r == 0 ? previous : now - record_len_, values.data() + r * nfields);
    // The OR has the same bit width as the largest value, which is all the width needs.
    for (std::size_t f = 0; f < nfields; ++f) widest[f] |= values[r * nfields + f];
  }
  std::size_t record_bits = 0;
  const std::size_t at = out.size();
  // Count byte (at most kBlockRecords), one width byte per field, and the first record when stored
  // whole.
  const std::size_t head = 1 + nfields + (first == 1 ? record_len_ : 0);
  out.resize(at + head);
  out[at] = static_cast<std::uint8_t>(count);
  std::uint8_t* widths = out.data() + at + 1;
  for (std::size_t f = 0; f < nfields; ++f) {
    widths[f] = static_cast<std::uint8_t>(std::bit_width(widest[f]));
    record_bits += widths[f];
  }
  if (first == 1) std::memcpy(out.data() + at + 1 + nfields, records, record_len_);
  // E.g. widths adding up to 90 bits, 32 records, no previous: 31 × 90 = 2790 bits, 349 bytes.
  const std::size_t bytes = ((count - first) * record_bits + 7) / 8;
  out.resize(at + head + bytes + 8);
  // Taken again: the resize may have moved the buffer.
  widths = out.data() + at + 1;
  BitWriter bits(out.data() + at + head);
  for (std::size_t r = first; r < count; ++r)
    for (std::size_t f = 0; f < nfields; ++f) bits.put(values[r * nfields + f], widths[f]);
  bits.finish();
  out.resize(at + head + bytes);
}

std::size_t RecordPacking::unpack(const std::uint8_t* in, const std::uint8_t* previous,
                                  std::vector<std::uint8_t>& out) const {
  const std::size_t nfields = fields_.size();
  const std::size_t count = in[0];
  const std::uint8_t* widths = in + 1;
  const std::uint8_t* body = widths + nfields;
  const std::size_t at = out.size();
  // out is not resized again in this call, so dst and previous stay valid while decoding.
  out.resize(at + count * record_len_);
  std::uint8_t* dst = out.data() + at;
  std::size_t r = 0;
  if (previous == nullptr) {
    std::memcpy(dst, body, record_len_);
    body += record_len_;
    previous = dst;
    r = 1;
  }
  std::size_t record_bits = 0;
  for (std::size_t f = 0; f < nfields; ++f) record_bits += widths[f];
  const std::size_t coded = count - r;
  BitReader bits(body);
  for (; r < count; ++r) {
    std::uint8_t* record = dst + r * record_len_;
    decode_record(fields_, widths, bits, previous, record);
    previous = record;
  }
  // Header bytes plus the rounded bit bytes that pack() wrote: where the next block starts.
  return static_cast<std::size_t>(body - in) + (coded * record_bits + 7) / 8;
}

std::uint64_t gps_order_key(const std::uint8_t* record) {
  // E.g. 1.0 gets its top bit set; -1.0 and -2.0 are flipped, and -2.0 flips to the smaller key.
  const auto bits = load<std::uint64_t>(record + kGpsTimeOffset);
  // Negative numbers order backwards by their bits: flip them all; positive ones go above them.
  return (bits >> 63) != 0 ? ~bits : bits | (1ull << 63);
}

}  // namespace zavo::copc::detail
