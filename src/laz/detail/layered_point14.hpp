#pragma once
// The POINT14 item of layered LAZ chunks: the 30-byte core of LAS 1.4 point records coded in nine
// layers, each with its own arithmetic coder so that a reader can skip what it does not need:
//   0 scanner channel, returns and X/Y; 1 Z; 2 classification; 3 flags; 4 intensity; 5 scan angle;
//   6 user data; 7 point source ID; 8 GPS time.
// All state exists once per scanner channel; a channel's state starts from the last point of the
// channel coded before it when the channel first appears in a chunk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "laz/detail/arithmetic_coder.hpp"
#include "laz/detail/integer_compressor.hpp"
#include "laz/detail/layered_fields.hpp"

namespace zavo::laz::detail {

inline constexpr std::size_t kPoint14Layers = 9;

// Models and predictors of one scanner channel. Models that the format creates on first use are
// allocated on first use and reset once per chunk when first touched (the masks say which are live).
struct Point14Channel {
  explicit Point14Channel(bool decoding);

  bool decoding;

  bool active = false;  // seen in the current chunk
  Point14 last;
  bool last_gps_changed = false;

  // layer 0
  std::array<SymbolModel, 8> changed_values;
  SymbolModel scanner_channel;
  std::array<std::optional<SymbolModel>, 16> number_of_returns;
  std::array<std::optional<SymbolModel>, 16> return_number;
  std::uint32_t number_of_returns_live = 0;
  std::uint32_t return_number_live = 0;
  SymbolModel return_number_gps_same;
  IntegerCompressor dx;
  IntegerCompressor dy;
  std::array<Median5, 12> x_median;
  std::array<Median5, 12> y_median;
  // layer 1
  IntegerCompressor z;
  std::array<std::int32_t, 8> last_z{};
  // layers 2, 3, 6: one model per context, 64 contexts each
  std::array<std::optional<SymbolModel>, 64> classification;
  std::array<std::optional<SymbolModel>, 64> flags;
  std::array<std::optional<SymbolModel>, 64> user_data;
  std::uint64_t classification_live = 0;
  std::uint64_t flags_live = 0;
  std::uint64_t user_data_live = 0;
  // layer 4
  IntegerCompressor intensity;
  std::array<std::uint16_t, 8> last_intensity{};
  // layer 5
  IntegerCompressor scan_angle;
  // layer 7
  IntegerCompressor point_source;
  // layer 8: up to four interleaved GPS time sequences
  SymbolModel gps_multi;
  SymbolModel gps_zero_diff;
  IntegerCompressor gps;
  std::uint32_t gps_last = 0;
  std::uint32_t gps_next = 0;
  std::array<std::uint64_t, 4> gps_time{};
  std::array<std::int32_t, 4> gps_diff{};
  std::array<std::int32_t, 4> gps_extreme{};

  // Fresh state for a chunk, predicting from `from`.
  void start(const Point14& from);
  SymbolModel& number_of_returns_model(std::uint32_t i);
  SymbolModel& return_number_model(std::uint32_t i);
  SymbolModel& classification_model(std::uint32_t i);
  SymbolModel& flags_model(std::uint32_t i);
  SymbolModel& user_data_model(std::uint32_t i);
};

// Common state of the encoder and decoder: the four channels and the current one.
class Point14State {
 protected:
  Point14State(bool context_every_point, bool decoding);
  // Starts a chunk at `first`; returns the context handed to the items that follow.
  std::uint32_t start_chunk(const Point14& first);
  Point14Channel& channel(std::uint32_t c) { return channels_[c]; }

  // Version 3 hands the channel to the following items only on the points where it changes (0
  // otherwise); version 4 hands it on every point.
  bool context_every_point_;
  std::uint32_t current_ = 0;
  std::vector<Point14Channel> channels_;  // kChannels of them
};

class Point14Encoder : private Point14State {
 public:
  explicit Point14Encoder(bool context_every_point);
  // Starts a chunk whose first (raw) record is `first`; returns the item context.
  std::uint32_t begin(const std::uint8_t* first);
  // Codes the next record; returns the item context.
  std::uint32_t encode(const std::uint8_t* record);
  // Flushes the layers; layer(i) is then empty for layers whose values never changed.
  void finish();
  std::span<const std::uint8_t> layer(std::size_t i) const;

 private:
  void encode_gps_time(Point14Channel& c, std::uint64_t t);

  std::array<std::vector<std::uint8_t>, kPoint14Layers> bytes_;
  std::array<std::optional<ArithmeticEncoder>, kPoint14Layers> enc_;
  std::array<bool, kPoint14Layers> changed_{};
};

class Point14Decoder : private Point14State {
 public:
  // `coordinates_only`: the layers other than X/Y (with the returns and the changed flags) and Z are not
  // decoded; those fields keep the chunk's first record's values.
  Point14Decoder(bool context_every_point, bool coordinates_only = false);
  // Starts a chunk whose first (raw) record is `first`, over the given layers (empty: the values of
  // that layer never change in the chunk). Returns the item context.
  std::uint32_t begin(const std::uint8_t* first, std::span<const std::span<const std::uint8_t>> layers);
  // Decodes the next record into `out` (30 bytes); returns the item context.
  std::uint32_t decode(std::uint8_t* out);
  // True once any layer ran out of bytes or held impossible values.
  bool failed() const;

 private:
  void decode_gps_time(Point14Channel& c);

  std::array<ArithmeticDecoder, kPoint14Layers> dec_;
  std::array<bool, kPoint14Layers> present_{};
  bool coordinates_only_;
  bool corrupt_ = false;
};

}  // namespace zavo::laz::detail
