/*
 * Reads a request head line by line from a ByteSource into a fixed buffer, with begin_ and end_
 * marking the bytes not yet used, so bytes past one newline stay for the next line. read takes the
 * method and the target from the first line, then only looks for a Range header until a blank line
 * or the end of the stream.
 */
#include "server/detail/request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"
#include "server/detail/http_text.hpp"

namespace zavo::server::detail {

namespace {

// Matches only the header name, ASCII case-insensitively; "Range :" with a space before the colon
// does not match.
bool is_range_line(std::string_view line) {
  constexpr std::string_view name = "range:";
  if (line.size() < name.size()) return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char expected, char got) {
    const char lower = (got >= 'A' && got <= 'Z') ? static_cast<char>(got - 'A' + 'a') : got;
    return lower == expected;
  });
}

}  // namespace

RequestReader::RequestReader(ByteSource source, const ServerLimits& limits)
    : source_(std::move(source)), limits_(limits), buffer_(read_buffer_size, '\0') {}

std::expected<void, std::string> RequestReader::read_line(std::string& line, bool request_line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      auto got = source_(std::span<char>(buffer_.data(), buffer_.size()));
      if (!got) return std::unexpected(got.error());
      // The end of the stream ends the line as it is, so read sees an empty line and stops.
      if (*got == 0) break;
      begin_ = 0;
      end_ = *got;
    }
    const std::string_view available(buffer_.data() + begin_, end_ - begin_);
    const std::size_t feed = available.find('\n');
    const std::size_t take = feed == std::string_view::npos ? available.size() : feed + 1;
    // The limit counts the newline and is checked before appending, so line never grows past
    // max_line_bytes.
    if (line.size() + take > limits_.max_line_bytes) {
      return std::unexpected(fmt::format(
          "{} longer than {} bytes", request_line ? "request line" : "header line", limits_.max_line_bytes));
    }
    line.append(available.substr(0, take));
    begin_ += take;
    if (feed != std::string_view::npos) break;
  }
  // Validity is checked on the whole line, because a multi-byte character may be split between two
  // reads.
  if (!base::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return {};
}

std::expected<Request, std::string> RequestReader::read() {
  Request request;
  std::string line;
  if (auto ok = read_line(line, true); !ok) return std::unexpected(ok.error());
  const auto tokens = split_white_space(line, 2);
  if (!tokens.empty()) request.method = std::string(tokens[0]);
  if (tokens.size() > 1) {
    std::string_view target = tokens[1];
    // Leading slashes are removed, so "/tiles/a.laz" becomes "tiles/a.laz" and "///" becomes
    // empty.
    target.remove_prefix(std::min(target.find_first_not_of('/'), target.size()));
    request.target = std::string(target);
  }

  std::size_t header_lines = 0;
  for (;;) {
    if (auto ok = read_line(line, false); !ok) return std::unexpected(ok.error());
    // A line of only white space, such as "\r\n", ends the head, so a head cut short is returned
    // with what it held.
    if (base::trim_unicode_white_space(line).empty()) break;  // the blank line, or the end of the stream
    if (++header_lines > limits_.max_header_lines) {
      return std::unexpected(fmt::format("more than {} header lines", limits_.max_header_lines));
    }
    // Skips the six characters of "range:"; a later Range line replaces an earlier one.
    if (is_range_line(line)) request.range = std::string(base::trim_unicode_white_space(std::string_view(line).substr(6)));
  }
  return request;
}

}  // namespace zavo::server::detail
