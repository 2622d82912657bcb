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

// BYTE14 keeps, per channel, the last value and a model of every extra byte. Each byte has a layer of its
// own, so the layers are coded one after the other, each walking the chunk's contexts: a record of many
// extra bytes then needs the models of one byte at a time, not one per byte per channel.
//
// A layer's values lie a record apart; for long records every one of them would be a cache and TLB miss.
// So the bytes go in groups: a group's columns are first copied out of the records into a small buffer,
// column after column, and coded from there (decoded into it, then copied into the records).
class ByteState {
 protected:
  ByteState(std::size_t count, bool own_last, bool decoding);
  // Bytes per group for a chunk of `records` records: a group's columns take at most about 256 KB.
  std::size_t group_width(std::size_t records) const;

  // Where one record of a byte layer takes its model and its last value from (see the version note).
  struct Step {
    std::uint32_t models;  // the channel whose model codes the value
    std::uint32_t last;    // the channel whose last value predicts it and receives it
    bool started;          // `models` is first seen in this chunk: it starts from `from`'s last value
    std::uint32_t from;
  };
  // The channel selection of a chunk, replayed for each byte layer.
  class Walk {
   public:
    Walk(bool own_last, std::uint32_t first_context) : own_last_(own_last), current_(first_context) {
      active_[first_context] = true;
    }
    Step next(std::uint32_t context) {
      const std::uint32_t previous = current_;
      if (context == previous) return {context, context, false, 0};
      current_ = context;
      if (!active_[context]) {
        active_[context] = true;
        return {context, context, true, previous};
      }
      return {context, own_last_ ? context : previous, false, 0};
    }

   private:
    bool own_last_;
    std::uint32_t current_;
    std::array<bool, kChannels> active_{};
  };

  std::size_t count_;
  bool own_last_;
  std::array<SymbolModel, kChannels> models_;  // of the byte being coded
  std::vector<std::uint8_t> columns_;          // a group's columns, one record's value after another
};

class ByteEncoder : private ByteState {
 public:
  ByteEncoder(std::size_t count, bool own_last);
  std::size_t layer_count() const { return count_; }
  // Codes the extra bytes of a chunk's records (`stride` bytes apart from `first`, the first record's
  // extra bytes); contexts[i] is record i's context.
  void encode(const std::uint8_t* first, std::size_t stride, std::span<const std::uint8_t> contexts);
  std::span<const std::uint8_t> layer(std::size_t i) const;

 private:
  // Codes byte b's layer from its values, one per record.
  void encode_layer(std::size_t b, const std::uint8_t* values, std::span<const std::uint8_t> contexts);

  std::vector<std::vector<std::uint8_t>> bytes_;
  std::vector<std::uint8_t> changed_;
};

class ByteDecoder : private ByteState {
 public:
  ByteDecoder(std::size_t count, bool own_last);
  std::size_t layer_count() const { return count_; }
  // Decodes the extra bytes of records 1..n-1 of a chunk in place (`stride` bytes apart from `first`, the
  // first record's extra bytes, which are there already); contexts[i] is record i's context.
  void decode(std::uint8_t* first, std::size_t stride, std::span<const std::uint8_t> contexts,
              std::span<const std::span<const std::uint8_t>> layers);
  // A layer ended before its points did.
  bool failed() const { return failed_; }

 private:
  // Decodes one byte's values of records 1..n-1 into values[1..n-1]; values[0] holds the first record's.
  void decode_layer(std::uint8_t* values, std::span<const std::uint8_t> contexts, std::span<const std::uint8_t> layer);

  ArithmeticDecoder dec_;
  bool failed_ = false;
};

}  // namespace zavo::laz::detail
