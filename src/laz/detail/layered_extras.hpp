#pragma once
// The items that follow POINT14 in layered LAZ chunks: RGB14 (one layer), RGBNIR14 (an RGB layer and a
// near-infrared layer) and BYTE14 (one layer per extra byte). They keep one state per scanner channel
// and switch state by the context that the POINT14 item hands them for every point.
//
// Version 3 of these items has a quirk the format depends on: when the context switches back to a
// channel seen before, that point is still predicted from (and stored into) the previous channel's
// last values. Version 4 predicts from the channel's own last values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "laz/detail/arithmetic_coder.hpp"
#include "laz/detail/layered_fields.hpp"

namespace zavo::laz::detail {

struct ColorChannel {
  explicit ColorChannel(bool decoding);
  bool active = false;
  std::array<std::uint16_t, 4> last{};  // red, green, blue, near infrared
  SymbolModel rgb_used;
  std::array<SymbolModel, 6> rgb_diff;
  SymbolModel nir_used;
  std::array<SymbolModel, 2> nir_diff;
  void start(const std::array<std::uint16_t, 4>& from);
};

class ColorState {
 protected:
  ColorState(bool nir, bool own_last, bool decoding);
  void start_chunk(const std::uint8_t* first, std::uint32_t context);
  // The last values to predict the next point of `context` from (see the version note above).
  std::array<std::uint16_t, 4>& select(std::uint32_t context);

  bool nir_;
  bool own_last_;
  std::uint32_t current_ = 0;
  std::vector<ColorChannel> channels_;  // kChannels of them
};

class ColorEncoder : private ColorState {
 public:
  ColorEncoder(bool nir, bool own_last) : ColorState(nir, own_last, false) {}
  std::size_t layer_count() const { return nir_ ? 2 : 1; }
  void begin(const std::uint8_t* first, std::uint32_t context);
  void encode(const std::uint8_t* item, std::uint32_t context);
  void finish();
  std::span<const std::uint8_t> layer(std::size_t i) const;

 private:
  std::array<std::vector<std::uint8_t>, 2> bytes_;
  std::array<std::optional<ArithmeticEncoder>, 2> enc_;
  std::array<bool, 2> changed_{};
};

class ColorDecoder : private ColorState {
 public:
  ColorDecoder(bool nir, bool own_last) : ColorState(nir, own_last, true) {}
  std::size_t layer_count() const { return nir_ ? 2 : 1; }
  void begin(const std::uint8_t* first, std::uint32_t context,
             std::span<const std::span<const std::uint8_t>> layers);
  void decode(std::uint8_t* item, std::uint32_t context);
  bool failed() const;

 private:
  std::array<ArithmeticDecoder, 2> dec_;
  std::array<bool, 2> present_{};
};

struct ByteChannel {
  bool active = false;
  std::vector<std::uint8_t> last;
  std::vector<SymbolModel> models;
};

class ByteState {
 protected:
  ByteState(std::size_t count, bool own_last, bool decoding);
  void start_channel(std::uint32_t c, const std::uint8_t* from);
  void start_chunk(const std::uint8_t* first, std::uint32_t context);
  std::uint8_t* select(std::uint32_t context);

  std::size_t count_;
  bool own_last_;
  std::uint32_t current_ = 0;
  std::array<ByteChannel, kChannels> channels_;
};

class ByteEncoder : private ByteState {
 public:
  ByteEncoder(std::size_t count, bool own_last);
  std::size_t layer_count() const { return count_; }
  void begin(const std::uint8_t* first, std::uint32_t context);
  void encode(const std::uint8_t* item, std::uint32_t context);
  void finish();
  std::span<const std::uint8_t> layer(std::size_t i) const;

 private:
  std::vector<std::vector<std::uint8_t>> bytes_;
  std::vector<std::optional<ArithmeticEncoder>> enc_;
  std::vector<std::uint8_t> changed_;
};

class ByteDecoder : private ByteState {
 public:
  ByteDecoder(std::size_t count, bool own_last);
  std::size_t layer_count() const { return count_; }
  void begin(const std::uint8_t* first, std::uint32_t context,
             std::span<const std::span<const std::uint8_t>> layers);
  void decode(std::uint8_t* item, std::uint32_t context);
  bool failed() const;

 private:
  std::vector<ArithmeticDecoder> dec_;
  std::vector<std::uint8_t> present_;
};

}  // namespace zavo::laz::detail
