/*
 * Reads the classification request from its JSON value. Each vertex is an array of three numbers,
 * each polyline a sequence of vertices, and each feature list a sequence of polylines. The two
 * records are read through field tables that map camelCase keys to members. The polyline readers
 * feed the request's eight feature fields, and the codes reader feeds its "classes" field.
 */
#include "classify/input.hpp"

namespace zavo::classify {
namespace {

json::Read<Vertex> read_vertex(const json::Value& value) {
  // Exactly three numbers; an array of another length is rejected.
  return json::read_array<double, 3>(value, json::read_f64);
}

json::Read<Polyline> read_polyline(const json::Value& value) {
  return json::read_sequence<Vertex>(value, read_vertex);
}

}  // namespace

json::Read<std::vector<Polyline>> read_polylines(const json::Value& value) {
  return json::read_sequence<Polyline>(value, read_polyline);
}

json::Read<ClassificationCodes> read_classification_codes(const json::Value& value) {
  using C = ClassificationCodes;
  // Built once, on the first call. Its order is the order of the values when the record comes as
  // an array, so reordering entries changes how such arrays are read.
  static const std::array<json::Field<C>, 8> fields{{
      json::member_field("poles", &C::poles, json::read_u8),
      json::member_field("primaryWires", &C::primary_wires, json::read_u8),
      json::member_field("secondaryWires", &C::secondary_wires, json::read_u8),
      json::member_field("telecomWires", &C::telecom_wires, json::read_u8),
      json::member_field("underbuiltWires", &C::underbuilt_wires, json::read_u8),
      json::member_field("guyWires", &C::guy_wires, json::read_u8),
      json::member_field("serviceWires", &C::service_wires, json::read_u8),
      json::member_field("crossarms", &C::crossarms, json::read_u8),
  }};
  return json::read_record<C>(value, "ClassificationCodes", fields);
}

json::Read<ClassifyInput> read_classify_input(const json::Value& value) {
  using I = ClassifyInput;
  // The same positional rule holds here; the eleven entries cover every member of ClassifyInput.
  static const std::array<json::Field<I>, 11> fields{{
      json::member_field("inputPath", &I::input_path, json::read_string),
      json::member_field("outputPath", &I::output_path, json::read_string),
      json::member_field("poles", &I::poles, read_polylines),
      json::member_field("primaryWires", &I::primary_wires, read_polylines),
      json::member_field("secondaryWires", &I::secondary_wires, read_polylines),
      json::member_field("telecomWires", &I::telecom_wires, read_polylines),
      json::member_field("underbuiltWires", &I::underbuilt_wires, read_polylines),
      json::member_field("guyWires", &I::guy_wires, read_polylines),
      json::member_field("serviceWires", &I::service_wires, read_polylines),
      json::member_field("crossarms", &I::crossarms, read_polylines),
      json::member_field("classes", &I::classes, read_classification_codes),
  }};
  return json::read_record<I>(value, "ClassifyInput", fields);
}

}  // namespace zavo::classify
