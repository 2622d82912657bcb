#include "copc/detail/record_packing.hpp"

#include <bit>
#include <cstring>

namespace zavo::copc::detail {
namespace {

__extension__ using Wide = unsigned __int128;

std::uint64_t load(const std::uint8_t* p, std::size_t size) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, size);  // little-endian machine, as the records are
  return v;
}

void store(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  std::memcpy(p, &v, size);
}

// Bits appended from the lowest up; whole 64-bit words go out as they fill.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint64_t v, unsigned width) {
    acc_ |= static_cast<Wide>(v) << filled_;
    filled_ += width;
    if (filled_ >= 64) {
      emit(static_cast<std::uint64_t>(acc_), 8);
      acc_ >>= 64;
      filled_ -= 64;
    }
  }
  void finish() { emit(static_cast<std::uint64_t>(acc_), (filled_ + 7) / 8); }

 private:
  void emit(std::uint64_t word, std::size_t bytes) {
    const std::size_t at = out_.size();
    out_.resize(at + bytes);
    std::memcpy(out_.data() + at, &word, bytes);
  }
  std::vector<std::uint8_t>& out_;
  Wide acc_ = 0;
  unsigned filled_ = 0;
};

// Reads whole 64-bit words, so up to 8 bytes past the last bit are touched.
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* in) : in_(in) {}
  std::uint64_t get(unsigned width) {
    if (filled_ < width) {
      acc_ |= static_cast<Wide>(load(in_, 8)) << filled_;
      in_ += 8;
      filled_ += 64;
    }
    const std::uint64_t v = static_cast<std::uint64_t>(acc_) & (width == 64 ? ~0ull : (1ull << width) - 1);
    acc_ >>= width;
    filled_ -= width;
    return v;
  }

 private:
  const std::uint8_t* in_;
  Wide acc_ = 0;
  unsigned filled_ = 0;
};

}  // namespace

RecordPacking::RecordPacking(const las::PointFormat& format) : record_len_(format.len()) {
  // x, y, z, intensity; the return, flag, class and user bytes; scan angle, point source, GPS time.
  fields_ = {{0, 4, true},  {4, 4, true},  {8, 4, true},   {12, 2, true},  {14, 1, false}, {15, 1, false},
             {16, 1, false}, {17, 1, false}, {18, 2, true}, {20, 2, true}, {22, 8, true}};
  std::uint16_t at = 30;
  if (format.has_color) {
    for (int i = 0; i < 3; ++i, at += 2) fields_.push_back({at, 2, true});
  }
  if (format.has_nir) fields_.push_back({at, 2, true}), at += 2;
  // Extra bytes mean anything: their changed bits, eight bytes at a time.
  for (std::uint16_t left = format.extra_bytes; left > 0;) {
    const auto size = static_cast<std::uint8_t>(left >= 8 ? 8 : left >= 4 ? 4 : left >= 2 ? 2 : 1);
    fields_.push_back({at, size, false});
    at = static_cast<std::uint16_t>(at + size);
    left = static_cast<std::uint16_t>(left - size);
  }
}

std::uint64_t RecordPacking::code(const std::uint8_t* record, const std::uint8_t* previous, const Field& f) const {
  const std::uint64_t now = load(record + f.offset, f.size), before = load(previous + f.offset, f.size);
  if (!f.difference) return now ^ before;
  // The difference as a signed number of the field's width, then zigzag: small either way, few bits.
  const unsigned shift = 64 - 8u * f.size;
  const auto d = static_cast<std::int64_t>((now - before) << shift) >> shift;
  return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}

void RecordPacking::decode(std::uint64_t value, const std::uint8_t* previous, const Field& f,
                           std::uint8_t* record) const {
  const std::uint64_t before = load(previous + f.offset, f.size);
  if (!f.difference) return store(record + f.offset, value ^ before, f.size);
  const std::uint64_t d = (value >> 1) ^ (0 - (value & 1));
  store(record + f.offset, before + d, f.size);
}

void RecordPacking::pack(const std::uint8_t* records, std::size_t count, const std::uint8_t* previous,
                         std::vector<std::uint8_t>& out) const {
  const std::size_t nfields = fields_.size();
  const std::size_t first = previous == nullptr ? 1 : 0;  // the records coded against the one before
  thread_local std::vector<std::uint64_t> values, widest;
  values.resize(count * nfields);
  widest.assign(nfields, 0);
  for (std::size_t r = first; r < count; ++r) {
    const std::uint8_t* before = r == 0 ? previous : records + (r - 1) * record_len_;
    for (std::size_t f = 0; f < nfields; ++f) {
      const std::uint64_t v = code(records + r * record_len_, before, fields_[f]);
      values[r * nfields + f] = v;
      widest[f] |= v;
    }
  }
  out.push_back(static_cast<std::uint8_t>(count));
  const std::size_t widths_at = out.size();
  for (std::size_t f = 0; f < nfields; ++f) out.push_back(static_cast<std::uint8_t>(std::bit_width(widest[f])));
  if (first == 1) out.insert(out.end(), records, records + record_len_);
  thread_local std::vector<std::uint8_t> widths;
  widths.assign(out.begin() + static_cast<std::ptrdiff_t>(widths_at),
                out.begin() + static_cast<std::ptrdiff_t>(widths_at + nfields));
  BitWriter bits(out);
  for (std::size_t r = first; r < count; ++r)
    for (std::size_t f = 0; f < nfields; ++f) bits.put(values[r * nfields + f], widths[f]);
  bits.finish();
}

std::size_t RecordPacking::unpack(const std::uint8_t* in, const std::uint8_t* previous,
                                  std::vector<std::uint8_t>& out) const {
  const std::size_t nfields = fields_.size();
  const std::size_t count = in[0];
  const std::uint8_t* widths = in + 1;
  const std::uint8_t* body = widths + nfields;
  const std::size_t at = out.size();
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
    for (std::size_t f = 0; f < nfields; ++f) decode(bits.get(widths[f]), previous, fields_[f], record);
    previous = record;
  }
  return static_cast<std::size_t>(body - in) + (coded * record_bits + 7) / 8;
}

std::uint64_t gps_order_key(const std::uint8_t* record) {
  const std::uint64_t bits = load(record + kGpsTimeOffset, 8);
  // Negative numbers order backwards by their bits: flip them all; positive ones go above them.
  return (bits >> 63) != 0 ? ~bits : bits | (1ull << 63);
}

}  // namespace zavo::copc::detail
