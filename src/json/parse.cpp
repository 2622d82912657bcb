#include "json/parse.hpp"

#include <fmt/format.h>

#include <iterator>
#include <new>
#include <vector>

namespace zavo::json {
namespace {

// A pointer into the text that also tells the reader how far the parser has read: the parser copies its
// iterators, so the position lives outside them.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator(const char* at, const char** read_up_to) : at_(at), read_up_to_(read_up_to) {}
  reference operator*() const { return *at_; }
  TrackedIterator& operator++() {
    ++at_;
    if (read_up_to_ != nullptr) *read_up_to_ = at_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_up_to_;
};

// Builds the value as the parser reports it, refusing depth beyond kMaxDepth; optionally notes where the
// value of one top-level member begins and ends in the text.
class BoundedBuilder : public nlohmann::json_sax<Value> {
 public:
  BoundedBuilder(std::string_view text, std::optional<std::string_view> kept_key)
      : text_(text), kept_key_(kept_key), read_up_to_(text.data()) {}

  const char** read_up_to() { return &read_up_to_; }
  Value& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  std::optional<std::string> kept_text() const {
    if (!kept_) return std::nullopt;
    return std::string(text_.substr(kept_->first, kept_->second - kept_->first));
  }

  bool null() override { return scalar(Value(nullptr)); }
  bool boolean(bool v) override { return scalar(Value(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Value(v), true); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Value(v), true); }
  bool number_float(number_float_t v, const string_t& text) override {
    // The parser reports an integer literal beyond 64 bits as a float: keep the integer it was written as.
    if (text.find_first_of(".eE") == string_t::npos) return scalar(big_integer(text), true);
    return scalar(Value(v), true);
  }
  bool string(string_t& v) override { return scalar(Value(std::move(v))); }
  bool binary(binary_t& v) override { return scalar(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    if (kept_key_ && stack_.size() == 1 && pending_key_ == *kept_key_) key_end_ = offset();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(read_up_to_ - text_.data()); }

  // Where the kept member's value starts: after the key, the blanks and the colon.
  std::size_t value_start() const {
    std::size_t at = *key_end_;
    while (at < text_.size() && (text_[at] == ':' || text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' ||
                                 text_[at] == '\r'))
      ++at;
    return at;
  }

  // The parser reads one character past a number before it reports it: the number ends where its
  // characters do.
  std::size_t number_end(std::size_t start) const {
    std::size_t at = start;
    while (at < text_.size() && std::string_view("0123456789+-.eE").find(text_[at]) != std::string_view::npos) ++at;
    return at;
  }

  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(v));
      return &parent.get_ref<Value::array_t&>().back();
    }
    // The last of repeated keys wins.
    Value& slot = parent.get_ref<Value::object_t&>()[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(Value&& v, bool number = false) {
    const bool kept_member = key_end_ && stack_.size() == 1;
    place(std::move(v));
    if (kept_member) {
      const std::size_t start = value_start();
      kept_ = {start, number ? number_end(start) : offset()};
      key_end_.reset();
    }
    return true;
  }

  bool open(Value&& v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (key_end_ && stack_.size() == 1) {
      kept_start_ = value_start();
      key_end_.reset();
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (kept_start_ && stack_.size() == 1) {
      kept_ = {*kept_start_, offset()};
      kept_start_.reset();
    }
    return true;
  }

  std::string_view text_;
  std::optional<std::string_view> kept_key_;
  const char* read_up_to_;
  Value root_;
  std::vector<Value*> stack_;
  string_t pending_key_;
  bool too_deep_ = false;
  std::string error_;
  std::optional<std::size_t> key_end_;     // the kept key was just read; its value comes next
  std::optional<std::size_t> kept_start_;  // the kept member's value is an array or object still open
  std::optional<std::pair<std::size_t, std::size_t>> kept_;
};

std::expected<ParsedWithMember, std::string> parse(std::string_view text, std::optional<std::string_view> key) {
  BoundedBuilder builder(text, key);
  try {
    // Positions are tracked only when a member's text is wanted.
    const char** tracked = key ? builder.read_up_to() : nullptr;
    const bool ok = Value::sax_parse(TrackedIterator(text.data(), tracked),
                                     TrackedIterator(text.data() + text.size(), tracked), &builder);
    if (builder.too_deep()) return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
    if (!ok) return std::unexpected(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory to parse JSON"));
  }
  return ParsedWithMember{std::move(builder.root()), builder.kept_text()};
}

}  // namespace

std::expected<Value, std::string> parse_external(std::string_view text) {
  auto parsed = parse(text, std::nullopt);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->value);
}

std::expected<ParsedWithMember, std::string> parse_external_keeping(std::string_view text, std::string_view key) {
  return parse(text, key);
}

}  // namespace zavo::json
