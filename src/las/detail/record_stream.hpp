#pragma once
// Where the raw point records of a file come from and go to. The uncompressed forms live in
// record_stream.cpp; the LAZ forms are made by make_laz_source / make_laz_sink (laz_stream.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "las/error.hpp"
#include "las/file_io.hpp"
#include "las/header.hpp"

namespace zavo::las::detail {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Fills `out` with whole records (out.size() is a multiple of the record length); returns how many
  // records were read. Fewer than asked only at the end of the data or together with an error on
  // the next call.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Appends whole records.
  virtual Result<void> write(std::span<const std::uint8_t> records) = 0;
  // Ends the point data; the writer then stands right after it (where EVLRs go).
  virtual Result<void> finish() = 0;
};

// Uncompressed records from `in`, positioned at the point data; at most `count` records.
std::unique_ptr<RecordSource> make_raw_source(io::FileReader in, const LasHeader& header, std::uint64_t count);
std::unique_ptr<RecordSink> make_raw_sink(io::FileWriter& out, const LasHeader& header);

// LAZ records; `in` is positioned at the point data, the header carries the "laszip encoded" VLR.
Result<std::unique_ptr<RecordSource>> make_laz_source(io::FileReader in, const LasHeader& header,
                                                      std::uint64_t count);
// LAZ sink for `header` (whose VLRs already include the "laszip encoded" record made by
// laz_vlr_for(header)); chunk table at the end.
Result<std::unique_ptr<RecordSink>> make_laz_sink(io::FileWriter& out, const LasHeader& header);
// The "laszip encoded" VLR that make_laz_sink writes for an uncompressed header: chunks of 50,000 records,
// fewer for long records (at most 8 MiB of them) and 132 for point formats 0-5 with over 256 extra bytes.
Result<Vlr> laz_vlr_for(const LasHeader& header);

}  // namespace zavo::las::detail
