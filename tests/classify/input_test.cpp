// Reading the "input" argument: accepted forms and every rejection text.
#include <gtest/gtest.h>

#include "classify/input.hpp"

namespace zavo::classify {
namespace {

using json::Value;

// Eight distinct codes in field order, one per feature kind, so a read that swapped two fields
// fails the ClassificationCodes comparison. They are spliced in as the "classes" member of each
// request and as the last element of the array form.
const char* kCodes = R"({"poles":1,"primaryWires":2,"secondaryWires":3,"telecomWires":4,"underbuiltWires":5,
  "guyWires":6,"serviceWires":7,"crossarms":8})";

// A valid request with one member replaced (or removed when `value` is null text "REMOVE").
Value request_with(const std::string& key, const std::string& value) {
  // The base request has every required member: both paths, the eight feature lists empty, and the
  // codes. Each case then changes a single member, so the expected error can only come from that
  // member.
  Value v = Value::parse(std::string(R"({"inputPath":"in.copc.laz","outputPath":"out.copc.laz","poles":[],
    "primaryWires":[],"secondaryWires":[],"telecomWires":[],"underbuiltWires":[],"guyWires":[],
    "serviceWires":[],"crossarms":[],"classes":)") + kCodes + "}");
  // The text "REMOVE" deletes the key, so missing-field cases come from the same base. An empty
  // key skips both branches and returns the base unchanged, without parsing the value.
  if (value == "REMOVE") {
    v.erase(key);
  } else if (!key.empty()) {
    v[key] = Value::parse(value);
  }
  return v;
}

TEST(ClassifyInputReading, AcceptedForms) {
  // Empty key and value, so this reads the untouched base request.
  auto plain = read_classify_input(request_with("", ""));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->input_path, "in.copc.laz");
  EXPECT_EQ(plain->classes, (ClassificationCodes{1, 2, 3, 4, 5, 6, 7, 8}));

  // Integers as coordinates, an empty polyline and one of a single vertex, an unknown key, codes as an array.
  Value v = request_with("poles", "[[[-120, 45, 300], [-120.5, 45.25, 1e2]], [], [[1, 2, 3]]]");
  v["note"] = Value::parse(R"({"anything": [1, 2]})");
  // Codes given as an array are read in field order; 0 and 255, the two ends of u8, are both
  // accepted.
  v["classes"] = Value::parse("[0, 1, 2, 3, 4, 5, 6, 255]");
  auto read = read_classify_input(v);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->poles.size(), 3u);
  // The integers and the exponent form 1e2 are all read as f64, so 300 becomes 300.0 and 1e2
  // becomes 100.0.
  EXPECT_EQ(read->poles[0], (Polyline{{-120.0, 45.0, 300.0}, {-120.5, 45.25, 100.0}}));
  // The empty polyline is kept as its own entry, so the three input polylines stay three entries
  // in order.
  EXPECT_TRUE(read->poles[1].empty());
  EXPECT_EQ(read->classes.crossarms, 255);

  // The whole record as an array of its eleven values.
  auto array = read_classify_input(Value::parse(std::string(R"(["a", "b", [], [], [], [], [], [], [], [[[1,2,3],[4,5,6]]], )") +
                                                kCodes + "]"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->output_path, "b");
  // In the array form the two paths come first, then the eight lists, then the codes. The tenth
  // element is therefore crossarms, which holds one two-vertex polyline.
  EXPECT_EQ(array->crossarms.size(), 1u);
}

TEST(ClassifyInputReading, EveryRejectionText) {
  struct Case {
    Value value;
    const char* error;
  };
  // Each case pairs a value that has one fault with the full error text that fault must produce.
  const Case cases[] = {
      {request_with("poles", "[[[1, 2]]]"), "invalid length 2, expected an array of length 3"},
      {request_with("poles", "[[[1, 2, 3, 4]]]"), "invalid length 4, expected fewer elements in array"},
      {request_with("poles", "[[[1, null, 3]]]"), "invalid type: null, expected f64"},
      {request_with("poles", "[[[1, \"2\", 3]]]"), "invalid type: string \"2\", expected f64"},
      {request_with("poles", "[{\"a\": 1}]"), "invalid type: map, expected a sequence"},
      {request_with("poles", "{}"), "invalid type: map, expected a sequence"},
      {request_with("poles", "[[7]]"), "invalid type: integer `7`, expected an array of length 3"},
      {request_with("classes", R"({"poles":256})"), "invalid value: integer `256`, expected u8"},
      {request_with("classes", R"({"poles":-1})"), "invalid value: integer `-1`, expected u8"},
      {request_with("classes", R"({"poles":2.5})"), "invalid type: floating point `2.5`, expected u8"},
      {request_with("classes", R"({"poles":6.0})"), "invalid type: floating point `6.0`, expected u8"},
      {request_with("classes", "[1,2,3,4,5,6,7]"),
       "invalid length 7, expected struct ClassificationCodes with 8 elements"},
      {request_with("classes", "[1,2,3,4,5,6,7,8,9]"), "invalid length 9, expected fewer elements in array"},
      {request_with("classes", "null"), "invalid type: null, expected struct ClassificationCodes"},
      {request_with("classes", R"({"poles":1})"), "missing field `primaryWires`"},
      {Value::parse(R"(["a","b",[],[],[],[],[],[],[],[]])"),
       "invalid length 10, expected struct ClassifyInput with 11 elements"},
      {Value::parse(R"(["a","b",[],[],[],[],[],[],[],[],[1,2,3,4,5,6,7,8],null])"),
       "invalid length 12, expected fewer elements in array"},
      {Value(nullptr), "invalid type: null, expected struct ClassifyInput"},
      {Value("text"), "invalid type: string \"text\", expected struct ClassifyInput"},
      {Value::parse(R"({"inputPath":"a","outputPath":"b"})"), "missing field `poles`"},
      {request_with("inputPath", "REMOVE"), "missing field `inputPath`"},
      {request_with("outputPath", "7"), "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // Prints the dumped value with any failure, so a failing case can be identified.
    SCOPED_TRACE(c.value.dump());
    auto read = read_classify_input(c.value);
    ASSERT_FALSE(read);
    // Compares the whole message, not a prefix, so any change in wording fails here.
    EXPECT_EQ(read.error(), c.error);
  }

  // Keys are visited in byte order: "classes" fails before "inputPath"; a key differing in letter case is
  // ignored.
  Value both = request_with("inputPath", "5");
  // Now both "classes" and "inputPath" are wrong. Because "classes" sorts first by byte, only its
  // error is expected.
  both["classes"] = nullptr;
  EXPECT_EQ(read_classify_input(both).error(), "invalid type: null, expected struct ClassificationCodes");
  Value cased = request_with("inputPath", "REMOVE");
  // "InputPath" differs from the required key only in letter case. It is read as an unknown key,
  // so the field still counts as missing.
  cased["InputPath"] = "in.copc.laz";
  EXPECT_EQ(read_classify_input(cased).error(), "missing field `inputPath`");
}

}  // namespace
}  // namespace zavo::classify
