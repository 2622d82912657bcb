/*
 * Encodes and decodes the POINT14 item of layered LAZ chunks, spreading each record's fields over
 * nine separately coded layers that a reader may skip. Both sides keep one Point14Channel per
 * scanner channel: start_chunk seeds the channel of the chunk's first record, and each later
 * record is coded against the last record of the channel it belongs to, starting with a change
 * mask on the xy layer. Encoder and decoder must see the records in the same order, because every
 * model choice and every stored last value on one side mirrors the other. Each encode or decode
 * call returns the context that the items after POINT14 use to pick their own channel state.
 */
#include "laz/detail/layered_point14.hpp"

#include <limits>

namespace zavo::laz::detail {
namespace {

// Indices into the per-layer arrays; kXy carries the change mask, the channel switch and the
// return numbers as well as x and y.
enum Layer : std::size_t {
  kXy = 0,
  kZ = 1,
  kClassification = 2,
  kFlags = 3,
  kIntensity = 4,
  kScanAngle = 5,
  kUserData = 6,
  kPointSource = 7,
  kGpsTime = 8,
};

// GPS time deltas are predicted as a multiple of the last delta: symbols 1..499 are multiples,
// 500 stands for >= 500, 501..509 for -1..-9, 510 for <= -10 and 0 for "no useful multiple". 511 sends
// the upper half of the time in full and opens a new sequence; 512..514 switch to another sequence.
constexpr std::int32_t kGpsMulti = 500;
constexpr std::int32_t kGpsMultiMinus = -10;
// 500 - (-10) + 1 = 511; the three symbols after it, 512..514, hop one to three sequences round
// the ring of four, so there are 515 symbols.
constexpr std::uint32_t kGpsCodeFull = kGpsMulti - kGpsMultiMinus + 1;  // 511
constexpr std::uint32_t kGpsSymbols = kGpsMulti - kGpsMultiMinus + 5;   // 515

// True when v survives truncation to 32 bits: 2^31 fails, -2^31 passes.
bool fits_i32(std::int64_t v) {
  return v == static_cast<std::int32_t>(v);
}

// Unsigned subtraction wraps, so the distance between two GPS bit patterns is defined even across
// 2^63; for example a = 5, b = 7 gives 2^64 - 2, which casts to -2.
std::int64_t sub_u64(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a - b);
}

// Rounds the delta ratio the way the format's reference encoder does on x86: float arithmetic,
// half away from zero, with out-of-range ratios becoming INT32_MIN.
std::int32_t quantize_ratio(std::int32_t num, std::int32_t den) {
  // Callers pass a nonzero den, so f is never NaN; for example 7/2 = 3.5 rounds to 4 and -7/2 to
  // -4.
  const float f = static_cast<float>(num) / static_cast<float>(den);
  const float q = f >= 0 ? f + 0.5f : f - 0.5f;
  // INT32_MIN lands in the encoder's "multiple <= -10" case.
  if (!(q < 2147483648.0f) || !(q >= -2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(q);
}

// k rounded down to even and capped at 20, plus 1 for a single return, gives 0..21; for example k
// = 7 with a single return gives 7, k = 25 gives 21.
std::uint32_t y_context(std::uint32_t k, bool single) {
  return static_cast<std::uint32_t>(single) + (k < 20 ? (k & ~1u) : 20u);
}
// Same as y_context with a cap of 18, so the result lies in 0..19.
std::uint32_t z_context(std::uint32_t k, bool single) {
  return static_cast<std::uint32_t>(single) + (k < 18 ? (k & ~1u) : 18u);
}

// 1 first return, 2 last return, 3 single return, 0 intermediate.
std::uint32_t return_class(std::uint32_t r, std::uint32_t n) {
  // r = 1, n = 1 gives 3; r = 1, n = 3 gives 1; r = 3, n = 3 gives 2; a return number above n also
  // counts as last.
  return (r == 1 ? 1u : 0u) + (r >= n ? 2u : 0u);
}

// Creates the model in its slot on first use and resets it the first time bit i is clear in
// `live`; start clears those masks, so models a chunk never touches cost no reset. The index must
// be below 64.
SymbolModel& lazy_model(std::optional<SymbolModel>& slot, std::uint64_t& live, std::uint32_t i,
                        std::uint32_t symbols, bool decoding) {
  if (!(live >> i & 1)) {
    if (!slot) slot.emplace(symbols, decoding);
    slot->reset();
    live |= std::uint64_t{1} << i;
  }
  return *slot;
}

}  // namespace

// The eight changed_values models cover lpr 0..7 (return class plus the GPS-changed bit); the
// scanner channel model has three symbols for the steps 0..2 to another channel.
Point14Channel::Point14Channel(bool decoding_models)
    : decoding(decoding_models),
      changed_values{SymbolModel(128, decoding), SymbolModel(128, decoding), SymbolModel(128, decoding),
                     SymbolModel(128, decoding), SymbolModel(128, decoding), SymbolModel(128, decoding),
                     SymbolModel(128, decoding), SymbolModel(128, decoding)},
      scanner_channel(3, decoding),
      return_number_gps_same(13, decoding),
      dx(32, 2, decoding),
      dy(32, 22, decoding),
      z(32, 20, decoding),
      intensity(16, 4, decoding),
      scan_angle(16, 2, decoding),
      point_source(16, 1, decoding),
      gps_multi(kGpsSymbols, decoding),
      gps_zero_diff(5, decoding),
      gps(32, 9, decoding) {}

// Seeds the channel from `from`: its last record, the per-level z and per-context intensity
// predictions and GPS sequence 0 all start from that record. Clearing the live masks makes the
// lazily created models reset on their first use.
void Point14Channel::start(const Point14& from) {
  active = true;
  last = from;
  last_gps_changed = false;
  for (auto& m : changed_values) m.reset();
  scanner_channel.reset();
  number_of_returns_live = 0;
  return_number_live = 0;
  return_number_gps_same.reset();
  dx.reset();
  dy.reset();
  for (auto& m : x_median) m.reset();
  for (auto& m : y_median) m.reset();
  z.reset();
  last_z.fill(from.z);
  classification_live = 0;
  flags_live = 0;
  user_data_live = 0;
  intensity.reset();
  last_intensity.fill(from.intensity);
  scan_angle.reset();
  point_source.reset();
  gps_multi.reset();
  gps_zero_diff.reset();
  gps.reset();
  gps_last = 0;
  gps_next = 0;
  gps_time = {from.gps_time, 0, 0, 0};
  gps_diff = {};
  gps_extreme = {};
}

// The live mask goes through a 64-bit temporary for lazy_model and is narrowed back; i comes from
// a 4-bit field, so it stays below 16.
SymbolModel& Point14Channel::number_of_returns_model(std::uint32_t i) {
  std::uint64_t live = number_of_returns_live;
  SymbolModel& m = lazy_model(number_of_returns[i], live, i, 16, decoding);
  number_of_returns_live = static_cast<std::uint32_t>(live);
  return m;
}
SymbolModel& Point14Channel::return_number_model(std::uint32_t i) {
  std::uint64_t live = return_number_live;
  SymbolModel& m = lazy_model(return_number[i], live, i, 16, decoding);
  return_number_live = static_cast<std::uint32_t>(live);
  return m;
}
SymbolModel& Point14Channel::classification_model(std::uint32_t i) {
  return lazy_model(classification[i], classification_live, i, 256, decoding);
}
SymbolModel& Point14Channel::flags_model(std::uint32_t i) {
  return lazy_model(flags[i], flags_live, i, 64, decoding);
}
SymbolModel& Point14Channel::user_data_model(std::uint32_t i) {
  return lazy_model(user_data[i], user_data_live, i, 256, decoding);
}

Point14State::Point14State(bool context_every_point, bool decoding)
    : context_every_point_(context_every_point) {
  channels_.reserve(kChannels);
  for (std::uint32_t c = 0; c < kChannels; ++c) channels_.emplace_back(decoding);
}

// Deactivating every channel makes a channel reached later in the chunk start from whichever
// channel was current when it is first switched to.
std::uint32_t Point14State::start_chunk(const Point14& first) {
  for (auto& c : channels_) c.active = false;
  current_ = first.scanner_channel;
  channels_[current_].start(first);
  return current_;
}

// ---------------------------------------------------------------------------------------------------

Point14Encoder::Point14Encoder(bool context_every_point) : Point14State(context_every_point, false) {}

// Each layer gets a fresh encoder writing into its own byte vector. The xy and z layers are marked
// changed up front because x, y and z are coded for every point; the others are marked only when
// some record differs.
std::uint32_t Point14Encoder::begin(const std::uint8_t* first) {
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    bytes_[i].clear();
    enc_[i].emplace(bytes_[i]);
  }
  changed_.fill(false);
  changed_[kXy] = true;
  changed_[kZ] = true;
  return start_chunk(Point14::unpack(first));
}

// Returns the context of this record for the items that follow POINT14.
std::uint32_t Point14Encoder::encode(const std::uint8_t* record) {
  const Point14 p = Point14::unpack(record);
  Point14Channel* c = &channels_[current_];
  const Point14* last = &c->last;

  // The mask's model is picked from the current channel's previous record, before any switch, as
  // the decoder does.
  const std::uint32_t lpr =
      return_class(last->return_number, last->number_of_returns) | (c->last_gps_changed ? 4u : 0u);

  const std::uint32_t sc = p.scanner_channel;
  const bool switched = sc != current_;
  // Comparisons use the target channel's last record if it is active; otherwise the current one's,
  // which equals what the decoder sees after starting the target from it.
  if (switched && channels_[sc].active) last = &channels_[sc].last;

  const bool point_source_changed = p.point_source_id != last->point_source_id;
  // Bit patterns, not values: -0.0 and NaN payloads must survive.
  const bool gps_changed = p.gps_time != last->gps_time;
  const bool scan_angle_changed = p.scan_angle != last->scan_angle;
  const std::uint32_t last_n = last->number_of_returns;
  const std::uint32_t last_r = last->return_number;
  const std::uint32_t n = p.number_of_returns;
  const std::uint32_t r = p.return_number;

  // Bit 6 is a channel switch, 5 point source, 4 GPS time, 3 scan angle, 2 number of returns; bits
  // 0..1 give the return number: 1 for +1 and 2 for -1 modulo 16 (last 15, now 0 gives 1), 3 for
  // any other change.
  std::uint32_t changed = (switched ? 1u << 6 : 0u) | (point_source_changed ? 1u << 5 : 0u) |
                          (gps_changed ? 1u << 4 : 0u) | (scan_angle_changed ? 1u << 3 : 0u) |
                          (n != last_n ? 1u << 2 : 0u);
  if (r != last_r) {
    if (r == ((last_r + 1) & 15)) {
      changed |= 1;
    } else if (r == ((last_r + 15) & 15)) {
      changed |= 2;
    } else {
      changed |= 3;
    }
  }
  ArithmeticEncoder& xy = *enc_[kXy];
  xy.encode_symbol(c->changed_values[lpr], changed);

  // Without a switch the context is the current channel when context_every_point_ is set, else 0;
  // a switch always passes the new channel.
  std::uint32_t item_context = context_every_point_ ? current_ : 0;
  if (switched) {
    // For example current 1, target 3: (3 + 4 - 1 - 1) % 4 = 1, and the decoder gets (1 + 1 + 1) %
    // 4 = 3. Since sc differs from current_, the step lies in 0..2.
    const std::uint32_t step = (sc + kChannels - current_ - 1) % kChannels;  // next channel = + step + 1
    xy.encode_symbol(c->scanner_channel, step);
    // A channel first seen in this chunk starts from the channel being left.
    if (!channels_[sc].active) channels_[sc].start(c->last);
    current_ = sc;
    c = &channels_[sc];
    last = &c->last;
    item_context = sc;
  }

  // The models for number of returns and return number are picked by the previous values.
  if (changed & (1u << 2)) xy.encode_symbol(c->number_of_returns_model(last_n), n);
  if ((changed & 3) == 3) {
    if (gps_changed) {
      xy.encode_symbol(c->return_number_model(last_r), r);
    } else {
      // Steps of +1 and -1 modulo 16 are excluded, so diff lies in 2..14 or -14..-2 and maps to
      // 0..12: diff 3 gives 1, diff -2 gives 12, and the decoder adds symbol + 2 modulo 16.
      const std::int32_t diff = static_cast<std::int32_t>(r) - static_cast<std::int32_t>(last_r);
      xy.encode_symbol(c->return_number_gps_same,
                       static_cast<std::uint32_t>(diff > 1 ? diff - 2 : diff + 14));
    }
  }

  const std::uint32_t m = kReturnMap6[n][r];
  const std::uint32_t l = kReturnLevel8[n][r];
  const std::uint32_t cpr = return_class(r, n);
  // Twelve median slots: return map context times two, plus the GPS-changed bit.
  const std::uint32_t xy_ctx = (m << 1) | (gps_changed ? 1u : 0u);

  // x is coded as a wrapping delta against the median of earlier deltas in the same slot, and the
  // true delta is then added to that median.
  std::int32_t diff = wrap_add(p.x, -last->x);
  c->dx.compress(xy, c->x_median[xy_ctx].get(), diff, n == 1);
  c->x_median[xy_ctx].add(diff);
  diff = wrap_add(p.y, -last->y);
  // The dy context comes from dx's k() read after x is coded, a value the decoder has at the same
  // point.
  c->dy.compress(xy, c->y_median[xy_ctx].get(), diff, y_context(c->dx.k(), n == 1));
  c->y_median[xy_ctx].add(diff);

  // z is predicted from the last z of the same return level, not from the previous record.
  c->z.compress(*enc_[kZ], c->last_z[l], p.z, z_context((c->dx.k() + c->dy.k()) / 2, n == 1));
  c->last_z[l] = p.z;

  // Every symbol is coded, but a layer whose values never change in the chunk is dropped; the
  // decoder then keeps the last values, which is lossless.
  if (p.classification != last->classification) changed_[kClassification] = true;
  enc_[kClassification]->encode_symbol(
      c->classification_model(((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u)),
      p.classification);

  const std::uint32_t last_flags = last->flags_symbol();
  const std::uint32_t flags = p.flags_symbol();
  if (flags != last_flags) changed_[kFlags] = true;
  enc_[kFlags]->encode_symbol(c->flags_model(last_flags), flags);

  if (p.intensity != last->intensity) changed_[kIntensity] = true;
  // Eight intensity slots: return class times two, plus the GPS-changed bit.
  const std::uint32_t ictx = (cpr << 1) | (gps_changed ? 1u : 0u);
  c->intensity.compress(*enc_[kIntensity], c->last_intensity[ictx], p.intensity, cpr);
  c->last_intensity[ictx] = p.intensity;

  // Scan angle and point source are coded only when their mask bit is set, since the decoder reads
  // them only then.
  if (scan_angle_changed) {
    changed_[kScanAngle] = true;
    c->scan_angle.compress(*enc_[kScanAngle], last->scan_angle, p.scan_angle, gps_changed ? 1 : 0);
  }

  if (p.user_data != last->user_data) changed_[kUserData] = true;
  // Context last user data / 4, which lies in 0..63.
  enc_[kUserData]->encode_symbol(c->user_data_model(last->user_data / 4u), p.user_data);

  if (point_source_changed) {
    changed_[kPointSource] = true;
    c->point_source.compress(*enc_[kPointSource], last->point_source_id, p.point_source_id, 0);
  }

  if (gps_changed) {
    changed_[kGpsTime] = true;
    encode_gps_time(*c, p.gps_time);
  }

  // Stored in the channel the record belongs to, after any switch.
  c->last = p;
  c->last_gps_changed = gps_changed;
  return item_context;
}

// Four GPS sequences are kept per channel, each with its last time and last delta. When the delta
// to the current sequence does not fit 32 bits, another sequence within 32 bits is sought and
// switched to; after that the delta fits, so the second pass codes it.
void Point14Encoder::encode_gps_time(Point14Channel& c, std::uint64_t t) {
  ArithmeticEncoder& e = *enc_[kGpsTime];
  // Loops at most twice: a switch to another sequence is taken only when the delta to it fits.
  for (;;) {
    const std::int64_t diff64 = sub_u64(t, c.gps_time[c.gps_last]);
    const auto diff = static_cast<std::int32_t>(diff64);
    std::uint32_t other = 0;
    if (!fits_i32(diff64)) {
      for (std::uint32_t i = 1; i < 4 && other == 0; ++i) {
        if (fits_i32(sub_u64(t, c.gps_time[(c.gps_last + i) & 3]))) other = i;
      }
    }
    // A sequence with no delta yet uses the five-symbol model: 0 a delta, 1 a full time, 2..4 a
    // hop of other + 1.
    const bool zero_context = c.gps_diff[c.gps_last] == 0;
    SymbolModel& model = zero_context ? c.gps_zero_diff : c.gps_multi;
    if (!fits_i32(diff64)) {
      if (other != 0) {
        e.encode_symbol(model, zero_context ? other + 1 : kGpsCodeFull + other);
        c.gps_last = (c.gps_last + other) & 3;
        continue;
      }
      // No sequence is near: send the upper half predicted, the lower half raw, start a sequence.
      e.encode_symbol(model, zero_context ? 1 : kGpsCodeFull);
      c.gps.compress(e, static_cast<std::int32_t>(c.gps_time[c.gps_last] >> 32),
                     static_cast<std::int32_t>(t >> 32), 8);
      e.write_int(static_cast<std::uint32_t>(t));
      c.gps_next = (c.gps_next + 1) & 3;
      c.gps_last = c.gps_next;
      c.gps_diff[c.gps_last] = 0;
      c.gps_extreme[c.gps_last] = 0;
    } else if (zero_context) {
      e.encode_symbol(model, 0);
      c.gps.compress(e, 0, diff, 0);
      c.gps_diff[c.gps_last] = diff;
      c.gps_extreme[c.gps_last] = 0;
    } else {
      const std::int32_t last_diff = c.gps_diff[c.gps_last];
      // For example last delta 1000 and delta 3020 give 3.02, so symbol 3 with prediction 3000 and
      // context 2; delta -2000 gives -2, symbol 502 and context 5.
      const std::int32_t multi = quantize_ratio(diff, last_diff);
      // Counts out-of-range ratios since the last ratio of one; on the fourth, the sequence's
      // delta is replaced by the current one.
      auto extreme = [&c, diff] {
        if (++c.gps_extreme[c.gps_last] > 3) {
          c.gps_diff[c.gps_last] = diff;
          c.gps_extreme[c.gps_last] = 0;
        }
      };
      if (multi == 1) {
        e.encode_symbol(model, 1);
        c.gps.compress(e, last_diff, diff, 1);
        c.gps_extreme[c.gps_last] = 0;
      } else if (multi > 0 && multi < kGpsMulti) {
        e.encode_symbol(model, static_cast<std::uint32_t>(multi));
        c.gps.compress(e, wrap_mul(multi, last_diff), diff, multi < 10 ? 2 : 3);
      } else if (multi >= kGpsMulti) {
        e.encode_symbol(model, kGpsMulti);
        c.gps.compress(e, wrap_mul(kGpsMulti, last_diff), diff, 4);
        extreme();
      } else if (multi < 0 && multi > kGpsMultiMinus) {
        e.encode_symbol(model, static_cast<std::uint32_t>(kGpsMulti - multi));
        c.gps.compress(e, wrap_mul(multi, last_diff), diff, 5);
      } else if (multi < 0) {
        e.encode_symbol(model, static_cast<std::uint32_t>(kGpsMulti - kGpsMultiMinus));
        c.gps.compress(e, wrap_mul(kGpsMultiMinus, last_diff), diff, 6);
        extreme();
      } else {
        // A ratio that rounds to 0: the delta is coded against 0 with context 7.
        e.encode_symbol(model, 0);
        c.gps.compress(e, 0, diff, 7);
        extreme();
      }
    }
    // Reached on every path, so the current sequence, old or new, always ends at t.
    c.gps_time[c.gps_last] = t;
    return;
  }
}

// Layers never marked changed are not flushed, and layer() returns them empty.
void Point14Encoder::finish() {
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    if (changed_[i]) enc_[i]->done();
  }
}

std::span<const std::uint8_t> Point14Encoder::layer(std::size_t i) const {
  if (!changed_[i]) return {};
  return bytes_[i];
}

// ---------------------------------------------------------------------------------------------------

Point14Decoder::Point14Decoder(bool context_every_point, bool coordinates_only)
    : Point14State(context_every_point, true), coordinates_only_(coordinates_only) {}

std::uint32_t Point14Decoder::begin(const std::uint8_t* first,
                                    std::span<const std::span<const std::uint8_t>> layers) {
  corrupt_ = false;
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    // A layer is used only when it has bytes and, in coordinates-only mode, only for xy and z; the
    // fields of unused layers keep their last values.
    present_[i] = !layers[i].empty() && (!coordinates_only_ || i == kXy || i == kZ);
    if (present_[i]) dec_[i].init(layers[i]);
  }
  return start_chunk(Point14::unpack(first));
}

// True after an invalid GPS sequence hop or when any used decoder ran past its bytes.
bool Point14Decoder::failed() const {
  if (corrupt_) return true;
  for (std::size_t i = 0; i < kPoint14Layers; ++i) {
    if (present_[i] && dec_[i].overrun()) return true;
  }
  return false;
}

std::uint32_t Point14Decoder::decode(std::uint8_t* out) {
  Point14Channel* c = &channels_[current_];
  Point14* last = &c->last;
  ArithmeticDecoder& xy = dec_[kXy];

  const std::uint32_t lpr =
      return_class(last->return_number, last->number_of_returns) | (c->last_gps_changed ? 4u : 0u);
  // Uses the model of the channel current before the switch, as the encoder did.
  const std::uint32_t changed = xy.decode_symbol(c->changed_values[lpr]);

  std::uint32_t item_context = context_every_point_ ? current_ : 0;
  if (changed & (1u << 6)) {
    const std::uint32_t sc = (current_ + xy.decode_symbol(c->scanner_channel) + 1) % kChannels;
    if (!channels_[sc].active) channels_[sc].start(c->last);
    current_ = sc;
    c = &channels_[sc];
    last = &c->last;
    // The channel field sits in no layer, and a channel just started carries the previous
    // channel's number, so it is set here.
    last->scanner_channel = static_cast<std::uint8_t>(sc);
    item_context = sc;
  }
  const bool point_source_changed = (changed & (1u << 5)) != 0;
  const bool gps_changed = (changed & (1u << 4)) != 0;
  const bool scan_angle_changed = (changed & (1u << 3)) != 0;

  const std::uint32_t last_r = last->return_number;
  std::uint32_t n = last->number_of_returns;
  // The new number of returns is read with a model picked by the old one, as the encoder wrote it.
  if (changed & (1u << 2)) n = xy.decode_symbol(c->number_of_returns_model(n)) & 15;
  std::uint32_t r = last_r;
  switch (changed & 3) {
    case 1:
      r = (last_r + 1) & 15;
      break;
    case 2:
      r = (last_r + 15) & 15;
      break;
    case 3:
      r = gps_changed ? xy.decode_symbol(c->return_number_model(last_r)) & 15
                      : (last_r + xy.decode_symbol(c->return_number_gps_same) + 2) & 15;
      break;
    default:
      break;
  }
  last->number_of_returns = static_cast<std::uint8_t>(n);
  last->return_number = static_cast<std::uint8_t>(r);

  const std::uint32_t m = kReturnMap6[n][r];
  const std::uint32_t l = kReturnLevel8[n][r];
  const std::uint32_t cpr = return_class(r, n);
  const std::uint32_t xy_ctx = (m << 1) | (gps_changed ? 1u : 0u);

  std::int32_t diff = c->dx.decompress(xy, c->x_median[xy_ctx].get(), n == 1);
  last->x = wrap_add(last->x, diff);
  c->x_median[xy_ctx].add(diff);
  diff = c->dy.decompress(xy, c->y_median[xy_ctx].get(), y_context(c->dx.k(), n == 1));
  last->y = wrap_add(last->y, diff);
  c->y_median[xy_ctx].add(diff);

  // Each field is read only if its layer is present; otherwise the channel's last value stands.
  if (present_[kZ]) {
    last->z = c->z.decompress(dec_[kZ], c->last_z[l], z_context((c->dx.k() + c->dy.k()) / 2, n == 1));
    c->last_z[l] = last->z;
  }
  if (present_[kClassification]) {
    const std::uint32_t ctx = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u);
    last->classification =
        static_cast<std::uint8_t>(dec_[kClassification].decode_symbol(c->classification_model(ctx)));
  }
  if (present_[kFlags]) {
    last->set_flags_symbol(dec_[kFlags].decode_symbol(c->flags_model(last->flags_symbol())));
  }
  if (present_[kIntensity]) {
    const std::uint32_t ictx = (cpr << 1) | (gps_changed ? 1u : 0u);
    const auto v =
        static_cast<std::uint16_t>(c->intensity.decompress(dec_[kIntensity], c->last_intensity[ictx], cpr));
    c->last_intensity[ictx] = v;
    last->intensity = v;
  }
  // Read only when the mask says it changed, matching the encoder.
  if (present_[kScanAngle] && scan_angle_changed) {
    last->scan_angle = static_cast<std::int16_t>(
        c->scan_angle.decompress(dec_[kScanAngle], last->scan_angle, gps_changed ? 1 : 0));
  }
  if (present_[kUserData]) {
    last->user_data =
        static_cast<std::uint8_t>(dec_[kUserData].decode_symbol(c->user_data_model(last->user_data / 4u)));
  }
  if (present_[kPointSource] && point_source_changed) {
    last->point_source_id =
        static_cast<std::uint16_t>(c->point_source.decompress(dec_[kPointSource], last->point_source_id, 0));
  }
  if (present_[kGpsTime] && gps_changed) {
    decode_gps_time(*c);
    // The new time is that of whichever sequence is current after decoding.
    last->gps_time = c->gps_time[c->gps_last];
  }

  // The whole record is packed from the channel's last record, so skipped fields repeat earlier
  // values.
  last->pack(out);
  c->last_gps_changed = gps_changed;
  return item_context;
}

// Mirrors encode_gps_time: each pass either codes the time in the current sequence or hops to
// another and tries again.
void Point14Decoder::decode_gps_time(Point14Channel& c) {
  ArithmeticDecoder& d = dec_[kGpsTime];
  // A valid stream switches sequence at most once per point; more means corrupt data.
  for (int hops = 0; hops < 2; ++hops) {
    std::int32_t& last_diff = c.gps_diff[c.gps_last];
    std::uint64_t& time = c.gps_time[c.gps_last];
    // The upper half is predicted from the sequence current before the jump; `time` still refers
    // to it.
    auto full = [&] {
      c.gps_next = (c.gps_next + 1) & 3;
      const auto high =
          static_cast<std::uint32_t>(c.gps.decompress(d, static_cast<std::int32_t>(time >> 32), 8));
      c.gps_time[c.gps_next] = (std::uint64_t{high} << 32) | d.read_int();
      c.gps_last = c.gps_next;
      c.gps_diff[c.gps_last] = 0;
      c.gps_extreme[c.gps_last] = 0;
    };
    auto extreme = [&c](std::int32_t diff) {
      if (++c.gps_extreme[c.gps_last] > 3) {
        c.gps_diff[c.gps_last] = diff;
        c.gps_extreme[c.gps_last] = 0;
      }
    };
    if (last_diff == 0) {
      const std::uint32_t multi = d.decode_symbol(c.gps_zero_diff);
      if (multi == 0) {
        // The first delta of a sequence becomes its delta and moves its time.
        last_diff = c.gps.decompress(d, 0, 0);
        time += static_cast<std::uint64_t>(static_cast<std::int64_t>(last_diff));
        c.gps_extreme[c.gps_last] = 0;
        return;
      }
      if (multi == 1) {
        full();
        return;
      }
      // Symbols 2..4 hop one to three sequences.
      c.gps_last = (c.gps_last + multi - 1) & 3;
      continue;
    }
    const std::uint32_t multi = d.decode_symbol(c.gps_multi);
    std::int32_t diff = 0;
    if (multi == 1) {
      diff = c.gps.decompress(d, last_diff, 1);
      c.gps_extreme[c.gps_last] = 0;
    } else if (multi == 0) {
      diff = c.gps.decompress(d, 0, 7);
      extreme(diff);
    } else if (multi < static_cast<std::uint32_t>(kGpsMulti)) {
      diff = c.gps.decompress(d, wrap_mul(static_cast<std::int32_t>(multi), last_diff), multi < 10 ? 2 : 3);
    } else if (multi == static_cast<std::uint32_t>(kGpsMulti)) {
      diff = c.gps.decompress(d, wrap_mul(kGpsMulti, last_diff), 4);
      extreme(diff);
    } else if (multi < kGpsCodeFull) {
      const std::int32_t negative = kGpsMulti - static_cast<std::int32_t>(multi);
      if (negative > kGpsMultiMinus) {
        diff = c.gps.decompress(d, wrap_mul(negative, last_diff), 5);
      } else {
        diff = c.gps.decompress(d, wrap_mul(kGpsMultiMinus, last_diff), 6);
        extreme(diff);
      }
    } else if (multi == kGpsCodeFull) {
      full();
      return;
    } else {
      // Symbols 512..514 hop one to three sequences.
      c.gps_last = (c.gps_last + multi - kGpsCodeFull) & 3;
      continue;
    }
    time += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
    return;
  }
  // Reached only after two hops in one point.
  corrupt_ = true;
}

}  // namespace zavo::laz::detail
