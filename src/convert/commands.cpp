/*
 * Page-facing conversion commands. convert_file checks the input, picks the output path, resets a
 * cancel flag keyed by the input path, runs the job body on its own thread and waits, then removes
 * the flag and reports how the run ended as a progress event. cancel_conversion sets that same
 * flag. validate_file opens the LAS header to report its COPC, CRS, EPSG, count and format
 * details, and validate_epsg looks up a code's name.
 */
#include "convert/commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "base/job.hpp"
#include "base/paths.hpp"
#include "convert/job.hpp"
#include "convert/paths.hpp"
#include "crs/crs_records.hpp"
#include "las/reader.hpp"

namespace zavo::convert {

Answer convert_file(const events::AppHandle& app, const std::string& input_path,
                    const std::optional<std::string>& output_path, const std::optional<CrsOptions>& crs) {
  return detail::convert_file_with(run_conversion, app, input_path, output_path, crs);
}

Answer detail::convert_file_with(const JobBody& body, const events::AppHandle& app,
                                 const std::string& input_path, const std::optional<std::string>& output_path,
                                 const std::optional<CrsOptions>& crs) {
  if (!base::path_exists(input_path)) return std::unexpected(fmt::format("File not found: {}", input_path));
  // Without an explicit output path, default_output_path derives one from the input path.
  const std::filesystem::path output =
      output_path ? std::filesystem::path(*output_path) : default_output_path(input_path);
  // The input path fills three of the job's path fields, and the output goes in both as a path and
  // as its text; absent CRS options become defaults.
  ConversionJob job{
      app, input_path, input_path, input_path, output, output.string(), crs.value_or(CrsOptions{})};

  auto& flags = conversion_cancel_flags();
  (void)flags.set(input_path, false);  // an unusable map is skipped silently
  emit_conversion_progress(app, input_path, 0, 0, 0, "reading", "Reading input file...");

  // Capturing body and job by reference relies on this call waiting for the thread to end.
  auto end = base::run_job_thread<base::JobResult<std::string>>([&body, &job] { return body(job); });
  if (auto* not_started = std::get_if<base::ThreadNotStarted>(&end)) {
    // Nothing ran, so the entry goes and the page learns why.
    (void)flags.remove(input_path);
    std::string message = fmt::format("Failed to start conversion thread: {}", not_started->reason);
    emit_conversion_progress(app, input_path, 0, 0, 0, "error", message);
    return std::unexpected(std::move(message));
  }
  if (std::holds_alternative<base::ThreadPanicked>(end))
    return std::unexpected(std::string("Conversion thread panicked"));
  (void)flags.remove(input_path);
  auto& result = std::get<base::JobResult<std::string>>(end);
  // A cancelled failure is reported with stage "cancelled", any other with "error"; both answer
  // the failure's message.
  if (!result) {
    const base::JobFailure& failure = result.error();
    emit_conversion_progress(app, input_path, 0, 0, 0, failure.cancelled() ? "cancelled" : "error",
                             failure.message);
    return std::unexpected(failure.message);
  }
  // Success reports 100 percent and answers the text the job returned, such as the saved path.
  emit_conversion_progress(app, input_path, 100, 0, 0, "done", fmt::format("Saved to {}", *result));
  return events::Payload(*result);
}

Answer cancel_conversion(const std::string& input_path, events::CancelFlagMap& flags) {
  // Unlike convert_file, which ignores a failed set, this answers the fixed failure text.
  if (!flags.set(input_path, true)) return std::unexpected(std::string("Failed to set cancel flag"));
  return events::Payload(nullptr);
}

Answer validate_file(const std::string& path) {
  if (!base::path_exists(path)) return std::unexpected(fmt::format("File not found: {}", path));
  std::error_code ec;
  std::uint64_t file_size = std::filesystem::file_size(path, ec);
  // An unreadable size is reported as 0 rather than failing validation.
  if (ec) file_size = 0;
  auto reader = las::LasReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Invalid file: {}", reader.error().message));
  const las::LasHeader& header = reader->header();

  const bool is_copc = crs::is_copc(header);
  bool has_crs = false;
  for (const auto& vlr : header.vlrs) {
    // A CRS counts as present when any VLR carries either user ID or either record ID; the first
    // match ends the scan.
    if (vlr.user_id == "LASF_Projection" || vlr.user_id == "liblas" || vlr.record_id == 34735 ||
        vlr.record_id == 2112) {
      has_crs = true;
      break;
    }
  }
  const auto epsg = crs::detect_epsg(header);
  const auto format = header.point_format.to_number();

  events::Payload answer = events::Payload::object();
  answer["valid"] = true;
  answer["isCopc"] = is_copc;
  answer["hasCrs"] = has_crs;
  answer["epsgCode"] = epsg ? events::Payload(*epsg) : events::Payload(nullptr);
  answer["pointCount"] = header.number_of_points;
  // A point format with no number is reported as 0.
  answer["pointFormat"] = format ? *format : std::uint8_t{0};
  answer["fileSize"] = file_size;
  // The COPC note takes precedence: a COPC file lacking a CRS gets only that note, never the
  // warning.
  if (is_copc) {
    answer["message"] = "File is already in COPC format";
  } else if (!has_crs) {
    answer["message"] = "Warning: No CRS information found. Output may not display correctly.";
  } else {
    answer["message"] = nullptr;
  }
  return answer;
}

Answer validate_epsg(std::uint16_t code) {
  auto definition = crs::lookup_epsg_definition(code);
  events::Payload answer = events::Payload::object();
  // An unknown code still answers successfully, with valid false and name null.
  answer["valid"] = definition.has_value();
  answer["code"] = code;
  answer["name"] = definition ? events::Payload(definition->name) : events::Payload(nullptr);
  return answer;
}

}  // namespace zavo::convert
