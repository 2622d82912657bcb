/*
 * Codes the colour items (RGB, optionally near infrared) and BYTE14 bytes of layered chunks into
 * arithmetic-coded layers. Both keep models and last values per context, the context being the
 * value the point coder returns for each record. A context first reached in a chunk resets its
 * models and copies its starting values from another context. Colour is coded record by record
 * beside the point coder, while bytes are coded afterwards over the whole chunk, one byte column
 * per layer. An unneeded layer is reported empty, and decoders then carry earlier values forward.
 */
#include "laz/detail/layered_extras.hpp"

#include <algorithm>

namespace zavo::laz::detail {
namespace {

// Bytes 0, 2 and 4 hold red, green and blue, and byte 6 holds near infrared; without nir that slot
// stays 0 and is never coded.
std::array<std::uint16_t, 4> load_color(const std::uint8_t* item, bool nir) {
  return {load_u16(item), load_u16(item + 2), load_u16(item + 4),
          nir ? load_u16(item + 6) : std::uint16_t{0}};
}

// The low and high byte of a 16-bit channel: 0x1234 gives 0x34 and 0x12. Each byte is coded
// separately.
std::uint32_t lo(std::uint32_t v) {
  return v & 0xFFu;
}
std::uint32_t hi(std::uint32_t v) {
  return v >> 8;
}

}  // namespace

// rgb_used has 128 symbols for the seven change bits built in encode, and nir_used has 4 for two
// bits. rgb_diff indexes 0/1 are red low/high, 2/3 green and 4/5 blue.
ColorChannel::ColorChannel(bool decoding)
    : rgb_used(128, decoding),
      rgb_diff{SymbolModel(256, decoding), SymbolModel(256, decoding), SymbolModel(256, decoding),
               SymbolModel(256, decoding), SymbolModel(256, decoding), SymbolModel(256, decoding)},
      nir_used(4, decoding),
      nir_diff{SymbolModel(256, decoding), SymbolModel(256, decoding)} {}

// One channel per context. own_last decides whether a return to an already used context predicts
// from that context's own values or from the previous context's values.
ColorState::ColorState(bool nir, bool own_last, bool decoding) : nir_(nir), own_last_(own_last) {
  channels_.reserve(kChannels);
  for (std::uint32_t c = 0; c < kChannels; ++c) channels_.emplace_back(decoding);
}

void ColorChannel::start(const std::array<std::uint16_t, 4>& from) {
  active = true;
  last = from;
  rgb_used.reset();
  for (auto& m : rgb_diff) m.reset();
  nir_used.reset();
  for (auto& m : nir_diff) m.reset();
}

void ColorState::start_chunk(const std::uint8_t* first, std::uint32_t context) {
  for (auto& c : channels_) c.active = false;
  current_ = context;
  channels_[current_].start(load_color(first, nir_));
}

std::array<std::uint16_t, 4>& ColorState::select(std::uint32_t context) {
  std::array<std::uint16_t, 4>* last = &channels_[current_].last;
  // Example: going from context 0 to an unused context 2 starts channel 2 from channel 0's values.
  // Going to an already used context 2 with own_last_ false, this record still predicts from, and
  // is stored into, channel 0's array.
  if (context != current_) {
    current_ = context;
    ColorChannel& c = channels_[current_];
    if (!c.active) {
      c.start(*last);
      last = &c.last;
    } else if (own_last_) {
      last = &c.last;
    }
  }
  return *last;
}

// ---------------------------------------------------------------------------------------------------

void ColorEncoder::begin(const std::uint8_t* first, std::uint32_t context) {
  // Both buffers are cleared and fresh encoders are built over them. The first record itself is
  // not coded; the caller stores it raw.
  for (std::size_t i = 0; i < 2; ++i) {
    bytes_[i].clear();
    enc_[i].emplace(bytes_[i]);
  }
  changed_.fill(false);
  start_chunk(first, context);
}

void ColorEncoder::encode(const std::uint8_t* item, std::uint32_t context) {
  std::array<std::uint16_t, 4>& last = select(context);
  ColorChannel& c = channels_[current_];
  const std::array<std::uint16_t, 4> v = load_color(item, nir_);

  // Bits 0-5 flag each changed low or high byte of red, green and blue, and bit 6 is set unless
  // green and blue both equal red. Example: grey 0x1234 followed by grey 0x1256 gives sym 1 | 4 |
  // 16 = 21.
  std::uint32_t sym = (lo(last[0]) != lo(v[0]) ? 1u : 0u) | (hi(last[0]) != hi(v[0]) ? 2u : 0u) |
                      (lo(last[1]) != lo(v[1]) ? 4u : 0u) | (hi(last[1]) != hi(v[1]) ? 8u : 0u) |
                      (lo(last[2]) != lo(v[2]) ? 16u : 0u) | (hi(last[2]) != hi(v[2]) ? 32u : 0u) |
                      (v[0] != v[1] || v[0] != v[2] ? 64u : 0u);
  ArithmeticEncoder& e = *enc_[0];
  e.encode_symbol(c.rgb_used, sym);
  // These stay 0 when red's byte did not change, so green and blue are then predicted with no
  // change.
  std::int32_t diff_l = 0;
  std::int32_t diff_h = 0;
  if (sym & 1) {
    diff_l = static_cast<std::int32_t>(lo(v[0])) - static_cast<std::int32_t>(lo(last[0]));
    e.encode_symbol(c.rgb_diff[0], fold_u8(diff_l));
  }
  if (sym & 2) {
    diff_h = static_cast<std::int32_t>(hi(v[0])) - static_cast<std::int32_t>(hi(last[0]));
    e.encode_symbol(c.rgb_diff[1], fold_u8(diff_h));
  }
  // Without bit 6, green and blue equal red: their bits may be set, but no differences are sent,
  // and the decoder copies red.
  if (sym & 64) {
    auto code = [&e](SymbolModel& m, std::uint32_t actual, std::int32_t predicted) __attribute__((always_inline)) {
      e.encode_symbol(m, fold_u8(static_cast<std::int32_t>(actual) - clamp_u8(predicted)));
    };
    // Green is predicted as its last value plus red's change, passed through clamp_u8. If red low
    // goes from 100 to 110 and the last green was 50, the prediction is 60, and a green of 63
    // sends a folded 3.
    if (sym & 4) code(c.rgb_diff[2], lo(v[1]), diff_l + static_cast<std::int32_t>(lo(last[1])));
    if (sym & 16) {
      // Blue is predicted from the mean of red's and green's changes, (10 + 13) / 2 = 11 above.
      // Integer division truncates toward zero, just as in the decoder.
      diff_l = (diff_l + static_cast<std::int32_t>(lo(v[1])) - static_cast<std::int32_t>(lo(last[1]))) / 2;
      code(c.rgb_diff[4], lo(v[2]), diff_l + static_cast<std::int32_t>(lo(last[2])));
    }
    if (sym & 8) code(c.rgb_diff[3], hi(v[1]), diff_h + static_cast<std::int32_t>(hi(last[1])));
    if (sym & 32) {
      diff_h = (diff_h + static_cast<std::int32_t>(hi(v[1])) - static_cast<std::int32_t>(hi(last[1]))) / 2;
      code(c.rgb_diff[5], hi(v[2]), diff_h + static_cast<std::int32_t>(hi(last[2])));
    }
  }
  // The RGB layer is kept only if some record had a non-zero symbol.
  if (sym != 0) changed_[0] = true;

  if (nir_) {
    sym = (lo(last[3]) != lo(v[3]) ? 1u : 0u) | (hi(last[3]) != hi(v[3]) ? 2u : 0u);
    ArithmeticEncoder& n = *enc_[1];
    n.encode_symbol(c.nir_used, sym);
    if (sym & 1) {
      n.encode_symbol(c.nir_diff[0],
                      fold_u8(static_cast<std::int32_t>(lo(v[3])) - static_cast<std::int32_t>(lo(last[3]))));
    }
    if (sym & 2) {
      n.encode_symbol(c.nir_diff[1],
                      fold_u8(static_cast<std::int32_t>(hi(v[3])) - static_cast<std::int32_t>(hi(last[3]))));
    }
    if (sym != 0) changed_[1] = true;
  }
  // Written through the reference select returned, so the chosen channel carries these values to
  // the next record.
  last = v;
}

void ColorEncoder::finish() {
  for (std::size_t i = 0; i < layer_count(); ++i) enc_[i]->done();
}

std::span<const std::uint8_t> ColorEncoder::layer(std::size_t i) const {
  if (!changed_[i]) return {};
  return bytes_[i];
}

// ---------------------------------------------------------------------------------------------------

void ColorDecoder::begin(const std::uint8_t* first, std::uint32_t context,
                         std::span<const std::span<const std::uint8_t>> layers) {
  for (std::size_t i = 0; i < layer_count(); ++i) {
    // An empty layer is never opened; decode then keeps those channels at their last values.
    present_[i] = !layers[i].empty();
    if (present_[i]) dec_[i].init(layers[i]);
  }
  start_chunk(first, context);
}

bool ColorDecoder::failed() const {
  for (std::size_t i = 0; i < layer_count(); ++i) {
    if (present_[i] && dec_[i].overrun()) return true;
  }
  return false;
}

void ColorDecoder::decode(std::uint8_t* item, std::uint32_t context) {
  std::array<std::uint16_t, 4>& last = select(context);
  ColorChannel& c = channels_[current_];

  if (present_[0]) {
    ArithmeticDecoder& d = dec_[0];
    const std::uint32_t sym = d.decode_symbol(c.rgb_used);
    auto add = [&d](SymbolModel& m, std::int32_t base) __attribute__((always_inline)) {
      return static_cast<std::uint32_t>(fold_u8(static_cast<std::int32_t>(d.decode_symbol(m)) + base));
    };
    // Each red byte is a decoded difference added to the last byte, or just the last byte when its
    // bit is clear.
    std::uint32_t r = (sym & 1) ? add(c.rgb_diff[0], static_cast<std::int32_t>(lo(last[0]))) : lo(last[0]);
    r |= ((sym & 2) ? add(c.rgb_diff[1], static_cast<std::int32_t>(hi(last[0]))) : hi(last[0])) << 8;
    std::uint32_t g = r;
    std::uint32_t b = r;
    if (sym & 64) {
      // Equals the encoder's diff_l: red's low change, or 0 when bit 0 was clear, since lo(r) then
      // equals lo(last[0]).
      std::int32_t diff = static_cast<std::int32_t>(lo(r)) - static_cast<std::int32_t>(lo(last[0]));
      g = (sym & 4) ? add(c.rgb_diff[2], clamp_u8(diff + static_cast<std::int32_t>(lo(last[1]))))
                    : lo(last[1]);
      if (sym & 16) {
        diff = (diff + static_cast<std::int32_t>(lo(g)) - static_cast<std::int32_t>(lo(last[1]))) / 2;
        b = add(c.rgb_diff[4], clamp_u8(diff + static_cast<std::int32_t>(lo(last[2]))));
      } else {
        b = lo(last[2]);
      }
      diff = static_cast<std::int32_t>(hi(r)) - static_cast<std::int32_t>(hi(last[0]));
      g |= ((sym & 8) ? add(c.rgb_diff[3], clamp_u8(diff + static_cast<std::int32_t>(hi(last[1]))))
                      : hi(last[1]))
           << 8;
      if (sym & 32) {
        diff = (diff + static_cast<std::int32_t>(hi(g)) - static_cast<std::int32_t>(hi(last[1]))) / 2;
        b |= add(c.rgb_diff[5], clamp_u8(diff + static_cast<std::int32_t>(hi(last[2])))) << 8;
      } else {
        b |= last[2] & 0xFF00u;
      }
    }
    // last is updated only while the RGB layer is present, so without the layer every record
    // repeats the carried values.
    last[0] = static_cast<std::uint16_t>(r);
    last[1] = static_cast<std::uint16_t>(g);
    last[2] = static_cast<std::uint16_t>(b);
  }
  store_u16(item, last[0]);
  store_u16(item + 2, last[1]);
  store_u16(item + 4, last[2]);

  if (!nir_) return;
  if (present_[1]) {
    ArithmeticDecoder& d = dec_[1];
    const std::uint32_t sym = d.decode_symbol(c.nir_used);
    std::uint32_t v = lo(last[3]);
    if (sym & 1) v = fold_u8(static_cast<std::int32_t>(d.decode_symbol(c.nir_diff[0]) + v));
    std::uint32_t h = hi(last[3]);
    if (sym & 2) h = fold_u8(static_cast<std::int32_t>(d.decode_symbol(c.nir_diff[1]) + h));
    last[3] = static_cast<std::uint16_t>(v | (h << 8));
  }
  store_u16(item + 6, last[3]);
}

// ---------------------------------------------------------------------------------------------------

ByteState::ByteState(std::size_t count, bool own_last, bool decoding)
    : count_(count),
      own_last_(own_last),
      models_{SymbolModel(256, decoding), SymbolModel(256, decoding), SymbolModel(256, decoding),
              SymbolModel(256, decoding)} {}

// The number of byte columns per group, chosen so width × records is near 256 KiB and kept between
// 1 and min(64, count_). 50,000 records give 5; 1,000 records give 262, which is cut to at most
// 64.
std::size_t ByteState::group_width(std::size_t records) const {
  constexpr std::size_t kGroupBytes = 256 << 10;
  constexpr std::size_t kMostBytes = 64;  // a cache line of each record
  return std::clamp<std::size_t>(kGroupBytes / std::max<std::size_t>(records, 1), 1,
                                 std::min(kMostBytes, std::max<std::size_t>(count_, 1)));
}

namespace {

// columns[j * n + i] = record i's byte j of the group that starts at `first` (n records `stride` apart).
void gather(const std::uint8_t* first, std::size_t stride, std::size_t n, std::size_t width, std::uint8_t* columns) {
  // Transposes the group so each byte's values across all records sit together, in the order
  // encode_layer reads them.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* r = first + i * stride;
    for (std::size_t j = 0; j < width; ++j) columns[j * n + i] = r[j];
  }
}

// The other way: the columns' values of records from `from` on back into the records.
void scatter(const std::uint8_t* columns, std::size_t from, std::size_t n, std::size_t width, std::uint8_t* first,
             std::size_t stride) {
  // Starting at from = 1 leaves record 0, the raw first record, untouched.
  for (std::size_t i = from; i < n; ++i) {
    std::uint8_t* r = first + i * stride;
    for (std::size_t j = 0; j < width; ++j) r[j] = columns[j * n + i];
  }
}

}  // namespace

ByteEncoder::ByteEncoder(std::size_t count, bool own_last)
    : ByteState(count, own_last, false), bytes_(count), changed_(count, 0) {}

void ByteEncoder::encode(const std::uint8_t* first, std::size_t stride,
                         std::span<const std::uint8_t> contexts) {
  const std::size_t n = contexts.size();
  const std::size_t width = group_width(n);
  columns_.resize(width * n);
  // Bytes are processed width at a time, with the last group narrower: count_ 10 and width 4 give
  // groups of 4, 4 and 2.
  for (std::size_t b0 = 0; b0 < count_; b0 += width) {
    const std::size_t w = std::min(width, count_ - b0);
    gather(first + b0, stride, n, w, columns_.data());
    for (std::size_t j = 0; j < w; ++j) encode_layer(b0 + j, columns_.data() + j * n, contexts);
  }
}

// models_ is shared by every byte layer, so each layer resets a context's models on first use,
// which keeps the layers independent. last starts at zero except for the first record's context.
void ByteEncoder::encode_layer(std::size_t b, const std::uint8_t* values, std::span<const std::uint8_t> contexts) {
  bytes_[b].clear();
  ArithmeticEncoder enc(bytes_[b]);
  bool changed = false;
  std::array<std::uint8_t, kChannels> last{};
  last[contexts[0]] = values[0];
  models_[contexts[0]].reset();
  Walk walk(own_last_, contexts[0]);
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    const Step step = walk.next(contexts[i]);
    // A context first reached here copies its starting value from step.from and resets its models,
    // exactly as the decoder does.
    if (step.started) {
      last[step.models] = last[step.from];
      models_[step.models].reset();
    }
    std::uint8_t& value = last[step.last];
    const std::uint8_t item = values[i];
    const std::int32_t diff = static_cast<std::int32_t>(item) - static_cast<std::int32_t>(value);
    enc.encode_symbol(models_[step.models], fold_u8(diff));
    if (diff != 0) {
      changed = true;
      value = item;
    }
  }
  enc.done();
  // layer() reports unchanged layers as empty, so the chunk stores a byte count of 0 for them.
  changed_[b] = changed ? 1 : 0;
}

std::span<const std::uint8_t> ByteEncoder::layer(std::size_t i) const {
  if (!changed_[i]) return {};
  return bytes_[i];
}

ByteDecoder::ByteDecoder(std::size_t count, bool own_last) : ByteState(count, own_last, true) {}

void ByteDecoder::decode(std::uint8_t* first, std::size_t stride, std::span<const std::uint8_t> contexts,
                         std::span<const std::span<const std::uint8_t>> layers) {
  // Cleared for each chunk; decoding stops at the first byte layer that overran.
  failed_ = false;
  const std::size_t n = contexts.size();
  const std::size_t width = group_width(n);
  columns_.resize(width * n);
  for (std::size_t b0 = 0; b0 < count_ && !failed_; b0 += width) {
    const std::size_t w = std::min(width, count_ - b0);
    for (std::size_t j = 0; j < w && !failed_; ++j) {
      std::uint8_t* values = columns_.data() + j * n;
      // A column's first value is the raw first record's byte, where that layer's predictions
      // start.
      values[0] = first[b0 + j];
      decode_layer(values, contexts, layers[b0 + j]);
    }
    scatter(columns_.data(), 1, n, w, first + b0, stride);
  }
}

void ByteDecoder::decode_layer(std::uint8_t* values, std::span<const std::uint8_t> contexts,
                               std::span<const std::uint8_t> layer) {
  // A byte whose layer is left out keeps the first record's value throughout.
  const bool present = !layer.empty();
  if (present) dec_.init(layer);
  std::array<std::uint8_t, kChannels> last{};
  last[contexts[0]] = values[0];
  models_[contexts[0]].reset();
  Walk walk(own_last_, contexts[0]);
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    const Step step = walk.next(contexts[i]);
    if (step.started) {
      last[step.models] = last[step.from];
      models_[step.models].reset();
    }
    std::uint8_t& value = last[step.last];
    // The decoded difference is added to the last value and folded by fold_u8; without a layer the
    // value carries over unchanged.
    if (present) value = fold_u8(static_cast<std::int32_t>(value + dec_.decode_symbol(models_[step.models])));
    values[i] = value;
    // A damaged layer need not be decoded to its end to be known as damaged.
    if ((i & 0xFFF) == 0 && present && dec_.overrun()) break;
  }
  failed_ = present && dec_.overrun();
}

}  // namespace zavo::laz::detail
