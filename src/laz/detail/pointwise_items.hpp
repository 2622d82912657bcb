#pragma once
// Item coders of the point-wise LAZ layout (item version 2): POINT10, GPSTIME11, RGB12 and BYTE.
// Each coder keeps the state of the previous record of its chunk and codes the next one against it;
// the same object encodes or decodes (the `decoding` flag only tunes the models for the direction).
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "laz/detail/arithmetic_coder.hpp"
#include "laz/detail/integer_compressor.hpp"
#include "laz/detail/median5.hpp"

namespace zavo::laz::detail {

static_assert(std::endian::native == std::endian::little, "records are handled in place as little-endian");

template <class T>
inline T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// 256 symbol models selected by a byte of the previous record; created on first use and started over
// lazily at each chunk, so a chunk pays only for the contexts it touches.
class ModelsByByte {
 public:
  explicit ModelsByByte(bool decoding) : decoding_(decoding) {}
  void new_chunk() { ++epoch_; }
  SymbolModel& at(std::uint8_t i) {
    auto& slot = models_[i];
    if (!slot) {
      slot = std::make_unique<SymbolModel>(256, decoding_);
      epochs_[i] = epoch_;
    } else if (epochs_[i] != epoch_) {
      slot->reset();
      epochs_[i] = epoch_;
    }
    return *slot;
  }

 private:
  bool decoding_;
  std::uint32_t epoch_ = 0;
  std::array<std::unique_ptr<SymbolModel>, 256> models_{};
  std::array<std::uint32_t, 256> epochs_{};
};

class Point10Coder {
 public:
  static constexpr std::uint16_t kSize = 20;
  explicit Point10Coder(bool decoding);
  void init(const std::uint8_t* first);
  void encode(ArithmeticEncoder& enc, const std::uint8_t* item);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  std::array<std::uint8_t, 20> last_{};
  std::array<std::uint16_t, 16> last_intensity_{};
  std::array<Median5, 16> x_diff_median_{};
  std::array<Median5, 16> y_diff_median_{};
  std::array<std::int32_t, 8> last_height_{};

  SymbolModel changed_values_;
  std::array<SymbolModel, 2> scan_angle_;
  ModelsByByte flags_;
  ModelsByByte classification_;
  ModelsByByte user_data_;
  IntegerCompressor ic_intensity_;
  IntegerCompressor ic_point_source_;
  IntegerCompressor ic_dx_;
  IntegerCompressor ic_dy_;
  IntegerCompressor ic_z_;
};

class GpsTime11Coder {
 public:
  static constexpr std::uint16_t kSize = 8;
  explicit GpsTime11Coder(bool decoding);
  void init(const std::uint8_t* first);
  void encode(ArithmeticEncoder& enc, const std::uint8_t* item);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  void encode_value(ArithmeticEncoder& enc, std::int64_t value);
  void decode_value(ArithmeticDecoder& dec);

  // Up to four interleaved time sequences (e.g. several scanners); `last_` is the current one.
  std::uint32_t last_ = 0;
  std::uint32_t next_ = 0;
  std::array<std::int64_t, 4> last_time_{};
  std::array<std::int32_t, 4> last_diff_{};
  std::array<std::int32_t, 4> extreme_count_{};
  SymbolModel multi_;
  SymbolModel zero_diff_;
  IntegerCompressor ic_time_;
};

class Rgb12Coder {
 public:
  static constexpr std::uint16_t kSize = 6;
  explicit Rgb12Coder(bool decoding);
  void init(const std::uint8_t* first);
  void encode(ArithmeticEncoder& enc, const std::uint8_t* item);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  std::array<std::uint16_t, 3> last_{};
  SymbolModel byte_used_;
  std::array<SymbolModel, 6> diff_;
};

// Every extra byte is coded against the previous record's with a model of its own. Records of tens of
// thousands of extra bytes would need as many models, 2-4 KB each, in every chunk, and would visit them all
// for every record. But a model keeps its starting distribution until its first update, a hundred and more
// symbols in, and every byte's model sees one symbol per record: so a chunk's first records are coded with
// one shared starting model and their symbols kept, and only a chunk that runs on past them builds the
// bytes' own models, from those symbols. A small chunk of wide records then costs no model at all.
class ByteCoder {
 public:
  ByteCoder(std::uint16_t size, bool decoding);
  void init(const std::uint8_t* first);
  void encode(ArithmeticEncoder& enc, const std::uint8_t* item);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  // The bytes' models as coding the early records would have left them.
  void build_models();

  std::vector<std::uint8_t> last_;
  SymbolModel start_;          // the starting state of every byte's model; never counts a symbol
  std::uint32_t early_limit_;  // records a chunk codes with start_ (after its first, raw one)
  std::uint32_t early_ = 0;    // records coded so far with start_ in this chunk
  std::vector<std::uint8_t> early_symbols_;  // their symbols, record after record
  std::vector<SymbolModel> models_;          // one per byte, made by the first chunk that needs them
  bool models_current_ = false;              // built for this chunk
};

// Item version 1 (files of LASzip 1.x): decoding only; we always write version 2.
class Point10V1Decoder {
 public:
  Point10V1Decoder();
  void init(const std::uint8_t* first);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  std::array<std::uint8_t, 20> last_{};
  std::array<std::int32_t, 3> last_x_diff_{};
  std::array<std::int32_t, 3> last_y_diff_{};
  std::uint32_t last_incr_ = 0;
  SymbolModel changed_values_;
  ModelsByByte flags_;
  ModelsByByte classification_;
  ModelsByByte user_data_;
  IntegerCompressor ic_dx_;
  IntegerCompressor ic_dy_;
  IntegerCompressor ic_z_;
  IntegerCompressor ic_intensity_;
  IntegerCompressor ic_scan_angle_;
  IntegerCompressor ic_point_source_;
};

class GpsTime11V1Decoder {
 public:
  GpsTime11V1Decoder();
  void init(const std::uint8_t* first);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  std::int64_t last_time_ = 0;
  std::int32_t last_diff_ = 0;
  std::int32_t extreme_count_ = 0;
  SymbolModel multi_;
  SymbolModel zero_diff_;
  IntegerCompressor ic_time_;
};

class Rgb12V1Decoder {
 public:
  Rgb12V1Decoder();
  void init(const std::uint8_t* first);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  std::array<std::uint8_t, 6> last_{};
  SymbolModel byte_used_;
  IntegerCompressor ic_rgb_;
};

class ByteV1Decoder {
 public:
  explicit ByteV1Decoder(std::uint16_t size);
  void init(const std::uint8_t* first);
  void decode(ArithmeticDecoder& dec, std::uint8_t* item);

 private:
  std::vector<std::uint8_t> last_;
  IntegerCompressor ic_byte_;
};

}  // namespace zavo::laz::detail
