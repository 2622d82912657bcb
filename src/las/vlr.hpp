#pragma once
// Variable-length records (VLRs, 54-byte record header) and extended ones (EVLRs, 60-byte header).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "las/error.hpp"
#include "las/file_io.hpp"

namespace zavo::las {

struct Vlr {
  std::string user_id;      // at most 16 bytes on disk, NUL-padded; read up to the first NUL
  std::uint16_t record_id = 0;
  std::string description;  // at most 32 bytes on disk
  std::vector<std::uint8_t> data;

  // User id compared case-insensitively as a whole with `lower_id` (given in lower case).
  bool user_id_is(std::string_view lower_id) const;
  bool operator==(const Vlr&) const = default;
};

constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::size_t kEvlrHeaderSize = 60;

// Writes one VLR; "the vlr is too long: {}" when the data exceeds 65,535 bytes.
Result<void> write_vlr(io::FileWriter& out, const Vlr& vlr);
// Writes one EVLR (64-bit length).
Result<void> write_evlr(io::FileWriter& out, const Vlr& vlr);
// The on-disk bytes of a VLR / EVLR (record header + data).
Result<std::vector<std::uint8_t>> vlr_bytes(const Vlr& vlr);
std::vector<std::uint8_t> evlr_bytes(const Vlr& vlr);

}  // namespace zavo::las
