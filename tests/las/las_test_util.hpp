#pragma once
// Helpers for the LAS tests: the point records of a file as raw bytes, and whole-file reads.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "las/reader.hpp"
#include "support/test_support.hpp"

namespace zavo::las::test {

// The point data bytes of an uncompressed LAS file, located through its own header fields.
struct RecordBlock {
  std::vector<std::uint8_t> bytes;
  std::size_t record_length = 0;
  std::size_t count() const { return record_length ? bytes.size() / record_length : 0; }
  std::span<const std::uint8_t> record(std::size_t i) const {
    return std::span(bytes).subspan(i * record_length, record_length);
  }
};

inline RecordBlock record_block(const std::filesystem::path& path, std::uint64_t count) {
  auto file = zavo::test::read_bytes(path);
  std::uint32_t offset = 0;
  std::uint16_t length = 0;
  std::memcpy(&offset, file.data() + 96, 4);
  std::memcpy(&length, file.data() + 105, 2);
  RecordBlock block;
  block.record_length = length;
  const std::size_t end = std::min<std::size_t>(file.size(), offset + count * length);
  block.bytes.assign(file.begin() + offset, file.begin() + static_cast<std::ptrdiff_t>(end));
  return block;
}

struct ReadAll {
  std::vector<LasPoint> points;
  std::vector<std::string> errors;
};

inline ReadAll read_all(LasReader& reader) {
  ReadAll all;
  while (auto item = reader.next()) {
    if (*item) {
      all.points.push_back(std::move(**item));
    } else {
      all.errors.push_back(item->error().message);
    }
  }
  return all;
}

}  // namespace zavo::las::test
