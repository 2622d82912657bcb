#pragma once
// The request of one classification, as the page sends it in the argument "input": the two paths, eight
// lists of modelled features in WGS 84 longitude/latitude/height, and the class code of each feature kind.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json/record_reader.hpp"

namespace zavo::classify {

// [longitude in degrees, latitude in degrees, height in metres], or, once transformed, [x, y, z] in the
// file's coordinate system.
using Vertex = std::array<double, 3>;
using Polyline = std::vector<Vertex>;

// One LAS class code per feature kind (JSON keys in camelCase, in this order).
struct ClassificationCodes {
  std::uint8_t poles = 0;             // "poles"
  std::uint8_t primary_wires = 0;     // "primaryWires"
  std::uint8_t secondary_wires = 0;   // "secondaryWires"
  std::uint8_t telecom_wires = 0;     // "telecomWires"
  std::uint8_t underbuilt_wires = 0;  // "underbuiltWires"
  std::uint8_t guy_wires = 0;         // "guyWires"
  std::uint8_t service_wires = 0;     // "serviceWires"
  std::uint8_t crossarms = 0;         // "crossarms"
  bool operator==(const ClassificationCodes&) const = default;
};

struct ClassifyInput {
  std::string input_path;   // "inputPath": the COPC file to classify, also the job's cancel key
  std::string output_path;  // "outputPath": the COPC file to write
  std::vector<Polyline> poles;             // "poles": the first two vertices are the pole's axis
  std::vector<Polyline> primary_wires;     // "primaryWires"
  std::vector<Polyline> secondary_wires;   // "secondaryWires"
  std::vector<Polyline> telecom_wires;     // "telecomWires"
  std::vector<Polyline> underbuilt_wires;  // "underbuiltWires"
  std::vector<Polyline> guy_wires;         // "guyWires"
  std::vector<Polyline> service_wires;     // "serviceWires"
  std::vector<Polyline> crossarms;         // "crossarms"
  ClassificationCodes classes;             // "classes"
  bool operator==(const ClassifyInput&) const = default;
};

// Each reader gives the record or the message of the first rejection ("invalid type: map, expected a
// sequence", "invalid length 2, expected an array of length 3", "missing field `poles`", ...). Records are
// read from an object by key or from an array of their values in field order.
json::Read<ClassifyInput> read_classify_input(const json::Value& value);
json::Read<std::vector<Polyline>> read_polylines(const json::Value& value);
json::Read<ClassificationCodes> read_classification_codes(const json::Value& value);

}  // namespace zavo::classify
