// lascopy: copies a LAS/LAZ file through the LAS layer's reader and writer, optionally changing the
// point format or the LAS version. The output is LAZ when its name ends in ".laz".
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "las/reader.hpp"
#include "las/writer.hpp"

namespace {

// The line after --version also notes that formats 6 to 10 need LAS 1.4.
constexpr const char* kUsage =
    "usage: lascopy IN OUT [--point-format N] [--version MAJOR.MINOR]\n"
    "  Copies every point of IN to OUT (LAZ when OUT ends in .laz).\n"
    "  --point-format N      write point format N (0-10), keeping the extra bytes\n"
    "  --version MAJOR.MINOR write this LAS version (e.g. 1.4, needed for formats 6-10)\n";

struct Options {
  std::filesystem::path in, out;
  // Left unset, the input's own point format and version are copied unchanged.
  std::optional<std::uint8_t> point_format;
  std::optional<zavo::las::Version> version;
};

template <class T>
bool parse_number(std::string_view text, T& value) {
  // The whole text has to be consumed and fit T, so "12x" or a point format of "300" (out of range
  // for uint8) fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--point-format" && i + 1 < argc) {
      std::uint8_t n = 0;
      if (!parse_number(argv[++i], n)) return std::nullopt;
      o.point_format = n;
    } else if (arg == "--version" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto dot = v.find('.');
      zavo::las::Version version;
      if (dot == std::string_view::npos || !parse_number(v.substr(0, dot), version.major) ||
          !parse_number(v.substr(dot + 1), version.minor)) {
        return std::nullopt;
      }
      o.version = version;
    } else if (arg.starts_with("--") || positional == 2) {
      return std::nullopt;
    } else {
      (positional++ == 0 ? o.in : o.out) = std::filesystem::path(arg);
    }
  }
  if (positional != 2) return std::nullopt;
  return o;
}

int run(const Options& o) {
  std::error_code ec;
  // equivalent fails when either path is missing, so it is only asked once the output exists; this
  // stops the writer from truncating its own input.
  if (std::filesystem::exists(o.out, ec) && std::filesystem::equivalent(o.in, o.out, ec)) {
    fmt::print(stderr, "lascopy: the output {} is the input file\n", o.out.string());
    return 1;
  }
  auto reader = zavo::las::LasReader::open(o.in);
  if (!reader) {
    fmt::print(stderr, "lascopy: cannot open {}: {}\n", o.in.string(), reader.error().message);
    return 1;
  }
  zavo::las::LasHeader header = reader->header();
  if (o.version) header.version = *o.version;
  if (o.point_format) {
    auto format = zavo::las::PointFormat::from_number(*o.point_format);
    if (!format) {
      fmt::print(stderr, "lascopy: {}\n", format.error().message);
      return 1;
    }
    // The new format keeps the input's extra bytes, so each point's extra data still fits the
    // record length.
    format->extra_bytes = header.point_format.extra_bytes;
    header.point_format = *format;
  }
  auto writer = zavo::las::LasWriter::create(o.out, header);
  if (!writer) {
    fmt::print(stderr, "lascopy: cannot create {}: {}\n", o.out.string(), writer.error().message);
    return 1;
  }
  zavo::las::LasPoint point;
  std::uint64_t copied = 0;
  int status = 0;
  for (;;) {
    // read_into fills the reused point and answers an error, false at the end of the points, or
    // true for a point read.
    auto item = reader->read_into(point);
    if (!item) {
      fmt::print(stderr, "lascopy: reading point {} of {}: {}\n", copied + 1,
                 reader->header().number_of_points, item.error().message);
      status = 1;
      break;
    }
    if (!*item) break;
    if (auto w = writer->write(point); !w) {
      fmt::print(stderr, "lascopy: writing point {}: {}\n", copied + 1, w.error().message);
      status = 1;
      break;
    }
    ++copied;
  }
  // close runs even after a read or write error, so the points already written are finished off; a
  // failed close exits 1 and prints no count.
  if (auto c = writer->close(); !c) {
    fmt::print(stderr, "lascopy: closing {}: {}\n", o.out.string(), c.error().message);
    return 1;
  }
  fmt::print("{} points copied to {}\n", copied, o.out.string());
  // The count is printed even when the copy stopped early, and the status is still 1 in that case.
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(*options);
}
