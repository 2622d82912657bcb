// Whole-classification benchmark. Each case generates a LAS file, converts it to COPC with the conversion
// (the reference figures: the ratio of a classification to the conversion of the same file) and classifies
// it against its request as the page sends it (JSON, read by the request reader). Each job runs in a child
// process so that its wall and CPU time and its peak memory are its own. Then, per phase of the job (set-up,
// planning, poles, stream, close), one more classification is cancelled a quarter into that phase, as
// timed in the first run, and the time from the cancel to the answer is the phase's cancel latency.
//
//   bench_classify [--case NAME]... [--points N] [--no-cancel] [--dir DIR] [--keep]
//
// Cases (default: the first four):
//   sparse      a 2 km power-line corridor of N points (--points, default 10,000,000): ground, 41 poles with
//               crossarms, primary, telecom and guy wires, vegetation
//   dense       a 200 m corridor of 2,000,000 points whose 5 poles hold about 55,000 points each inside their
//               query boxes, as a mobile-mapping scan gives them
//   many-poles  100,000 poles spread over a file of 100,000 points
//   segments    1,000,000 wire segments over a corridor of 1,000,000 points
//   zero-length 1,000 poles of zero length along the sparse corridor
//   identical   60,000 identical poles over a corridor of 60,000 points
// --keep leaves the generated files and the requests (request_NAME.json, for zavo-classify).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "base/allocator.hpp"
#include "classify/commands.hpp"
#include "convert/commands.hpp"
#include "crs/crs_records.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"
#include "las/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace las = zavo::las;
namespace classify = zavo::classify;
using zavo::bench::Clock;
using zavo::bench::seconds_since;

constexpr double kX0 = 500000, kY0 = 4640000, kGround = 200, kWidth = 100, kPoleSpacing = 50,
                 kPoleHeight = 12;

// ---- scenes ----

// Features in UTM zone 15N metres.
struct Features {
  std::vector<classify::Polyline> poles, primary, telecom, guy, crossarms;
};

// A corridor along x from kX0, kWidth wide, with a pole every kPoleSpacing metres.
Features corridor_features(double length) {
  Features c;
  const double y = kY0 + kWidth / 2;
  for (double x = kX0; x <= kX0 + length; x += kPoleSpacing) {
    c.poles.push_back({{x, y, kGround}, {x, y, kGround + kPoleHeight}});
    c.crossarms.push_back({{x, y - 1.5, kGround + kPoleHeight - 1}, {x, y + 1.5, kGround + kPoleHeight - 1}});
    if (static_cast<int>((x - kX0) / kPoleSpacing) % 5 == 0)
      c.guy.push_back({{x, y, kGround + kPoleHeight - 0.5}, {x, y + 6, kGround}});
  }
  for (double offset : {-1.4, 0.0, 1.4}) {
    classify::Polyline wire;
    for (double x = kX0; x <= kX0 + length; x += kPoleSpacing) {
      wire.push_back({x, y + offset, kGround + kPoleHeight - 0.9});
      if (x + kPoleSpacing <= kX0 + length)
        wire.push_back({x + kPoleSpacing / 2, y + offset, kGround + kPoleHeight - 2.5});
    }
    c.primary.push_back(std::move(wire));
  }
  classify::Polyline telecom;
  for (double x = kX0; x <= kX0 + length; x += kPoleSpacing) telecom.push_back({x, y - 0.3, kGround + 7});
  c.telecom.push_back(std::move(telecom));
  return c;
}

// Writes generated points as LAS 1.4 format 6 at millimetre scale with the WKT of EPSG:32615.
class SceneWriter {
 public:
  SceneWriter(const fs::path& path, std::uint64_t count) : count_(count) {
    las::LasHeader header;
    header.version = {1, 4};
    header.point_format = *las::PointFormat::from_number(6);
    header.transforms = {{0.001, kX0}, {0.001, kY0}, {0.001, 0}};
    header.vlrs.push_back(zavo::crs::wkt_vlr(zavo::crs::lookup_epsg_definition(32615)->wkt));
    auto writer = las::LasWriter::create(path, header);
    if (writer) writer_.emplace(std::move(*writer));
  }
  bool full() const { return written_ >= count_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t left() const { return count_ - std::min(count_, written_); }
  std::mt19937_64& rng() { return rng_; }

  void add(double x, double y, double z) {
    if (full() || !writer_) return;
    las::LasPoint p;
    p.x = x, p.y = y, p.z = z;
    p.intensity = static_cast<std::uint16_t>(rng_());
    p.return_number = 1;
    p.number_of_returns = 1;
    p.classification = 1;
    p.gps_time = 1.0e8 + static_cast<double>(written_) * 1e-5;
    ok_ = ok_ && writer_->write(p).has_value();
    ++written_;
  }
  bool close() { return writer_ && ok_ && writer_->close().has_value(); }

 private:
  std::optional<las::LasWriter> writer_;
  std::uint64_t count_;
  std::uint64_t written_ = 0;
  bool ok_ = true;
  std::mt19937_64 rng_{42};
};

// Points along a polyline, scattered about it by up to `spread`.
void sample_line(const classify::Polyline& line, double step, double spread, SceneWriter& out) {
  std::uniform_real_distribution<double> u(-spread, spread);
  for (std::size_t i = 1; i < line.size(); ++i) {
    const auto& a = line[i - 1];
    const auto& b = line[i];
    const double length = std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    for (double t = 0; t < length; t += step) {
      const double f = t / length;
      out.add(a[0] + f * (b[0] - a[0]) + u(out.rng()), a[1] + f * (b[1] - a[1]) + u(out.rng()),
              a[2] + f * (b[2] - a[2]) + u(out.rng()));
    }
  }
}

// Vegetation beside the corridor's centre line, then ground in scan lines across it until the count is
// reached, as a survey would record them.
void fill_corridor(double length, SceneWriter& out) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto& rng = out.rng();
  const std::uint64_t vegetation = out.written() + out.left() / 10;
  while (out.written() < vegetation) {
    const double x = kX0 + u(rng) * length, y = kY0 + (u(rng) < 0.5 ? u(rng) * 40 : 60 + u(rng) * 40);
    out.add(x, y, kGround + u(rng) * 8);
  }
  const double density = static_cast<double>(out.left()) / (length * kWidth);
  const double step = 1.0 / std::sqrt(density);
  for (double x = kX0; !out.full(); x += step) {
    for (double y = kY0; y < kY0 + kWidth && !out.full(); y += step)
      out.add(x + u(rng) * step, y, kGround + 0.5 * std::sin(x * 0.01) + 0.05 * u(rng));
    if (x > kX0 + length) x = kX0 + u(rng) * step;
  }
}

// The structures (poles as rings of points, crossarms, wires) first, then the fill. `pole_points`
// points on each pole, at random heights and angles; 0 for rings of 6 points every 2 cm.
bool write_corridor(const fs::path& path, std::uint64_t count, double length, const Features& f,
                    std::uint64_t pole_points) {
  SceneWriter out(path, count);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const auto& pole : f.poles) {
    if (pole_points == 0) {
      for (double h = 0; h < kPoleHeight; h += 0.02)
        for (int k = 0; k < 6; ++k)
          out.add(pole[0][0] + 0.15 * std::cos(k), pole[0][1] + 0.15 * std::sin(k), kGround + h);
    } else {
      for (std::uint64_t i = 0; i < pole_points; ++i) {
        const double a = u(out.rng()) * 6.283185307179586, r = 0.15 + 0.01 * u(out.rng());
        out.add(pole[0][0] + r * std::cos(a), pole[0][1] + r * std::sin(a),
                kGround + u(out.rng()) * kPoleHeight);
      }
    }
  }
  for (const auto& arm : f.crossarms) sample_line(arm, 0.005, 0.05, out);
  for (const auto& wire : f.primary) sample_line(wire, 0.01, 0.08, out);
  for (const auto& wire : f.telecom) sample_line(wire, 0.02, 0.08, out);
  for (const auto& wire : f.guy) sample_line(wire, 0.01, 0.05, out);
  fill_corridor(length, out);
  return out.close();
}

// Ground and low vegetation scattered over the corridor's whole area.
bool write_scattered(const fs::path& path, std::uint64_t count, double length) {
  SceneWriter out(path, count);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  while (!out.full()) {
    const double x = kX0 + u(out.rng()) * length, y = kY0 + u(out.rng()) * kWidth;
    out.add(x, y, kGround + (u(out.rng()) < 0.7 ? 0.05 * u(out.rng()) : u(out.rng()) * kPoleHeight));
  }
  return out.close();
}

// `count` poles at random places of the corridor's area.
std::vector<classify::Polyline> scattered_poles(std::size_t count, double length) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<classify::Polyline> poles;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = kX0 + u(rng) * length, y = kY0 + u(rng) * kWidth;
    poles.push_back({{x, y, kGround}, {x, y, kGround + kPoleHeight}});
  }
  return poles;
}

// `count` straight wire segments of about 2 m, in polylines of 1,000 segments wandering over the area.
std::vector<classify::Polyline> wandering_wires(std::size_t count, double length) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<classify::Polyline> wires;
  for (std::size_t done = 0; done < count;) {
    classify::Polyline line;
    double x = kX0 + u(rng) * length, y = kY0 + u(rng) * kWidth;
    line.push_back({x, y, kGround + 8});
    for (std::size_t i = 0; i < 1000 && done < count; ++i, ++done) {
      const double a = u(rng) * 6.283185307179586;
      x = std::clamp(x + 2 * std::cos(a), kX0, kX0 + length);
      y = std::clamp(y + 2 * std::sin(a), kY0, kY0 + kWidth);
      line.push_back({x, y, kGround + 6 + 4 * u(rng)});
    }
    wires.push_back(std::move(line));
  }
  return wires;
}

struct Case {
  std::string name;
  std::uint64_t points = 0;
  Features features;  // file coordinates
  std::function<bool(const fs::path&)> write;
};

Case make_case(const std::string& name, std::uint64_t sparse_points) {
  Case c;
  c.name = name;
  if (name == "sparse" || name == "zero-length") {
    constexpr double length = 2000;
    c.points = sparse_points;
    c.features = corridor_features(length);
    const Features structures = c.features;
    c.write = [n = c.points, structures](const fs::path& p) {
      return write_corridor(p, n, length, structures, 0);
    };
    if (name == "zero-length") {
      c.features.poles.clear();
      std::mt19937_64 rng(5);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      for (int i = 0; i < 1000; ++i) {
        const double x = kX0 + u(rng) * length, y = kY0 + u(rng) * kWidth, z = kGround + u(rng) * kPoleHeight;
        c.features.poles.push_back({{x, y, z}, {x, y, z}});
      }
    }
  } else if (name == "dense") {
    constexpr double length = 200;
    c.points = 2'000'000;
    c.features = corridor_features(length);
    const Features structures = c.features;
    c.write = [n = c.points, structures](const fs::path& p) {
      return write_corridor(p, n, length, structures, 54'000);
    };
  } else if (name == "many-poles") {
    constexpr double length = 2000;
    c.points = 100'000;
    c.features.poles = scattered_poles(100'000, length);
    c.write = [n = c.points](const fs::path& p) { return write_scattered(p, n, length); };
  } else if (name == "identical") {
    constexpr double length = 200;
    c.points = 60'000;
    c.features = corridor_features(length);
    const Features structures = c.features;
    c.features.poles.assign(60'000, structures.poles[1]);
    c.write = [n = c.points, structures](const fs::path& p) {
      return write_corridor(p, n, length, structures, 0);
    };
  } else if (name == "segments") {
    constexpr double length = 2000;
    c.points = 1'000'000;
    c.features = corridor_features(length);
    const Features structures = c.features;
    c.features.primary = wandering_wires(1'000'000, length);
    c.write = [n = c.points, structures](const fs::path& p) {
      return write_corridor(p, n, length, structures, 0);
    };
  } else {
    c.name.clear();
  }
  return c;
}

std::vector<classify::Polyline> to_degrees(const std::vector<classify::Polyline>& lines) {
  auto utm = zavo::crs::Projection::from_proj_string(zavo::crs::find_epsg_entry(32615)->proj_string);
  auto wgs84 = zavo::crs::Projection::from_proj_string("+proj=longlat +datum=WGS84 +no_defs");
  auto t = zavo::crs::Transformer::create(*utm, *wgs84, zavo::crs::AngleUnit::Degrees);
  std::vector<classify::Polyline> out = lines;
  for (auto& line : out)
    for (auto& v : line) {
      zavo::crs::Point3 p{v[0], v[1], v[2]};
      (void)t->transform(p);
      v = {p.x, p.y, p.z};
    }
  return out;
}

// The request as the page would send it, in JSON.
void write_request(const fs::path& path, const Features& f, const std::string& input,
                   const std::string& output) {
  auto lines = [](const std::vector<classify::Polyline>& list) {
    zavo::json::Value out = zavo::json::Value::array();
    for (const auto& line : to_degrees(list)) {
      zavo::json::Value vertices = zavo::json::Value::array();
      for (const auto& v : line) vertices.push_back({v[0], v[1], v[2]});
      out.push_back(std::move(vertices));
    }
    return out;
  };
  const zavo::json::Value none = zavo::json::Value::array();
  const zavo::json::Value request = {{"inputPath", input},
                                     {"outputPath", output},
                                     {"poles", lines(f.poles)},
                                     {"primaryWires", lines(f.primary)},
                                     {"secondaryWires", none},
                                     {"telecomWires", lines(f.telecom)},
                                     {"underbuiltWires", none},
                                     {"guyWires", lines(f.guy)},
                                     {"serviceWires", none},
                                     {"crossarms", lines(f.crossarms)},
                                     {"classes", {15, 14, 14, 14, 14, 14, 14, 13}}};
  std::ofstream(path) << request.dump();
}

// ---- one classification, its phases and a cancel ----

// When each phase of a classification began, in seconds from the call; -1 when it never did.
enum Phase { kSetup, kPlanning, kPoles, kStream, kClose, kPhases };
constexpr const char* kPhaseNames[kPhases] = {"set-up", "planning", "poles", "stream", "close"};

struct Timeline {
  double start[kPhases] = {0, -1, -1, -1, -1};
  double end = -1;  // the answer

  // The phase under way at `t`, or -1.
  int phase_at(double t) const {
    int at = -1;
    for (int p = 0; p < kPhases; ++p)
      if (start[p] >= 0 && start[p] <= t) at = p;
    return at;
  }
  // The length of a phase that took place: up to the next phase that did, or the answer.
  std::optional<double> length(int p) const {
    if (start[p] < 0 || (p == kPlanning && start[kPoles] < 0)) return std::nullopt;  // no pole was queried
    double until = end;
    for (int q = p + 1; q < kPhases; ++q)
      if (start[q] >= 0) {
        until = start[q];
        break;
      }
    return until - start[p];
  }
};

// Notes when the markers of the phases pass: the planning begins with the pole phase's event, the poles
// with the first pole's line, the stream with the wire index's event, the close with the stream's last point.
// Armed with a phase and a delay, it requests the job's cancel that long after the phase began.
class PhaseSink : public zavo::events::EventSink {
 public:
  PhaseSink(Clock::time_point start, std::string key) : start_(start), key_(std::move(key)) {}
  ~PhaseSink() override { stop(); }

  void arm(int phase, double delay) {
    canceller_ = std::jthread([this, phase, delay] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopped_ || timeline_.start[phase] >= 0; });
      if (stopped_) return;
      const auto due = start_ + to_duration(timeline_.start[phase] + delay);
      if (changed_.wait_until(lock, due, [&] { return stopped_; })) return;
      classify::classification_cancel_flags().set(key_, true);
      cancelled_at_ = seconds_since(start_);
    });
  }
  // No cancel after this; the time the cancel was requested, or -1.
  double stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (canceller_.joinable()) canceller_.join();
    return cancelled_at_;
  }

  std::expected<void, std::string> emit(std::string_view, const zavo::events::Payload& payload) override {
    const auto& message = payload["message"];
    if (!message.is_string()) return {};
    const std::string& text = message.get_ref<const std::string&>();
    if (text.starts_with("Phase 1: Classifying poles")) mark(kPlanning);
    if (text.starts_with("Phase 2: Building wire index")) mark(kStream);
    if (text.starts_with("Classifying & writing") && payload["percent"] == 95) mark(kClose);
    return {};
  }
  void diagnostic(std::string_view line) override {
    if (line.starts_with("[poles] ")) mark(kPoles);
  }
  Timeline timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }

 private:
  static Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  void mark(Phase p) {
    {
      std::lock_guard lock(mutex_);
      if (timeline_.start[p] >= 0) return;
      timeline_.start[p] = seconds_since(start_);
    }
    changed_.notify_all();
  }

  Clock::time_point start_;
  std::string key_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Timeline timeline_;
  bool stopped_ = false;
  double cancelled_at_ = -1;
  std::jthread canceller_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A cancel requested `delay` seconds after `phase` began.
struct CancelAt {
  int phase = 0;
  double delay = 0;
};

// Runs the request of `request_file` as classify_from_model does for the page, optionally cancelled. Answers
// "ok", the timeline (the phase starts and the end), then for a cancel when it was requested and whether the
// job ended cancelled.
std::string classify_once(const fs::path& request_file, std::optional<CancelAt> cancel) {
  const zavo::json::Value value = zavo::json::Value::parse(read_text(request_file), nullptr, false);
  auto input = classify::read_classify_input(value);
  if (!input) return "request: " + input.error();
  const std::string key = input->input_path;
  const auto start = Clock::now();
  auto sink = std::make_shared<PhaseSink>(start, key);
  if (cancel) sink->arm(cancel->phase, cancel->delay);
  auto answer = classify::classify_from_model(zavo::events::AppHandle(sink), std::move(*input));
  const double end = seconds_since(start);
  const double cancelled_at = sink->stop();
  classify::classification_cancel_flags().remove(key);
  Timeline t = sink->timeline();
  t.end = end;
  const bool was_cancelled = !answer && answer.error() == "Classification cancelled";
  if (!answer && !was_cancelled) return answer.error();
  std::string out = "ok";
  for (double s : t.start) out += fmt::format(" {}", s);
  out += fmt::format(" {}", t.end);
  if (cancel) out += fmt::format(" {} {}", cancelled_at, was_cancelled ? 1 : 0);
  return out;
}

struct Run {
  zavo::bench::Measure measure;
  Timeline timeline;
  double cancelled_at = -1;
  bool cancelled = false;
};

Run run_classification(const fs::path& request_file, std::optional<CancelAt> cancel_at) {
  Run run;
  run.measure = zavo::bench::in_child([&] { return classify_once(request_file, cancel_at); });
  if (!run.measure.ok) return run;
  std::istringstream in(run.measure.message.substr(2));
  for (double& s : run.timeline.start) in >> s;
  in >> run.timeline.end;
  int cancelled = 0;
  if (cancel_at) in >> run.cancelled_at >> cancelled;
  run.cancelled = cancelled != 0;
  return run;
}

// ---- the table ----

struct Row {
  std::string name;
  std::uint64_t points = 0;
  std::size_t poles = 0, segments = 0;
  zavo::bench::Measure convert, classify;
  // Per phase: milliseconds from the cancel to the answer, and what happened; empty when not measured.
  std::string cancel[kPhases];
};

void print_measure(const char* what, std::uint64_t points, const zavo::bench::Measure& m) {
  if (!m.ok) {
    fmt::print("  {:<9} FAILED: {}\n", what, m.message);
    return;
  }
  fmt::print(
      "  {:<9} {:>10} points  {:>7.2f} s wall  {:>7.2f} s cpu  {:>6.2f} Mpoints/s  peak {:>7.1f} MiB\n", what,
      points, m.seconds, m.cpu_seconds, static_cast<double>(points) / m.seconds / 1e6,
      static_cast<double>(m.peak_kib) / 1024.0);
}

// "12.3" (ms) when the cancel landed in the phase aimed at and ended the job; otherwise what happened.
std::string cancel_cell(const Run& run, int aimed) {
  if (!run.measure.ok) return "failed";
  if (run.cancelled_at < 0) return "late";  // the job ended before the cancel came
  const double ms = (run.timeline.end - run.cancelled_at) * 1000;
  const int landed = run.timeline.phase_at(run.cancelled_at);
  std::string cell = fmt::format("{:.1f}", ms);
  if (!run.cancelled) cell += " done";  // the job went on and succeeded
  if (landed != aimed) cell += fmt::format(" ({})", landed >= 0 ? kPhaseNames[landed] : "?");
  return cell;
}

Row run_case(const Case& c, const fs::path& dir, bool keep, bool cancels) {
  Row row;
  row.name = c.name;
  row.points = c.points;
  row.poles = c.features.poles.size();
  for (const auto* list : {&c.features.primary, &c.features.telecom, &c.features.guy, &c.features.crossarms})
    for (const auto& line : *list) row.segments += line.empty() ? 0 : line.size() - 1;
  const fs::path las_path = dir / fmt::format("{}.las", c.name);
  const fs::path copc_path = dir / fmt::format("{}.copc.laz", c.name);
  const fs::path classified = dir / fmt::format("classified_{}.copc.laz", c.name);
  const fs::path request = dir / fmt::format("request_{}.json", c.name);
  const auto start = Clock::now();
  if (!c.write(las_path)) {
    row.convert.message = "cannot generate " + las_path.string();
    return row;
  }
  write_request(request, c.features, copc_path.string(), classified.string());
  fmt::print(
      "{}: generated {} ({:.1f} MiB) and its request ({:.1f} MiB) in {:.2f} s; {} poles, {} segments\n",
      c.name, las_path.filename().string(), static_cast<double>(fs::file_size(las_path)) / 1048576.0,
      static_cast<double>(fs::file_size(request)) / 1048576.0, seconds_since(start), row.poles, row.segments);

  row.convert = zavo::bench::in_child([&]() -> std::string {
    zavo::events::AppHandle app(std::make_shared<zavo::bench::NullSink>());
    auto answer = zavo::convert::convert_file(app, las_path.string(), copc_path.string(), std::nullopt);
    return answer ? std::string("ok") : answer.error();
  });
  print_measure("convert", c.points, row.convert);
  if (row.convert.ok) {
    const Run full = run_classification(request, std::nullopt);
    row.classify = full.measure;
    print_measure("classify", c.points, row.classify);
    if (full.measure.ok) {
      fmt::print("  {:<9}", "phases");
      for (int p = 0; p < kPhases; ++p) {
        if (const auto length = full.timeline.length(p)) fmt::print("  {} {:.3f} s", kPhaseNames[p], *length);
      }
      fmt::print("\n");
    }
    if (full.measure.ok && cancels) {
      for (int p = 0; p < kPhases; ++p) {
        const auto length = full.timeline.length(p);
        if (!length) {
          row.cancel[p] = "-";
          continue;
        }
        // A quarter into the phase: short phases vary from run to run, and the cancel should land in them.
        row.cancel[p] = cancel_cell(run_classification(request, CancelAt{p, *length / 4}), p);
      }
    }
  }
  if (!keep) {
    for (const auto& p : {las_path, copc_path, classified, request}) fs::remove(p);
  }
  return row;
}

void print_table(const std::vector<Row>& rows) {
  fmt::print("\n{:<11} {:>9} {:>7} {:>8} | {:>7} {:>7} {:>8} | {:>9} {:>8} | cancel to answer (ms) in\n",
             "case", "points", "poles", "segments", "wall s", "cpu s", "peak MiB", "wall/conv", "cpu/conv");
  fmt::print("{:<11} {:>9} {:>7} {:>8} | {:>7} {:>7} {:>8} | {:>9} {:>8} |", "", "", "", "", "", "", "", "",
             "");
  for (const char* name : kPhaseNames) fmt::print(" {:>14}", name);
  fmt::print("\n");
  for (const Row& r : rows) {
    fmt::print("{:<11} {:>9} {:>7} {:>8} |", r.name, r.points, r.poles, r.segments);
    if (!r.classify.ok || !r.convert.ok) {
      fmt::print(" FAILED: {}\n", r.convert.ok ? r.classify.message : r.convert.message);
      continue;
    }
    fmt::print(" {:>7.2f} {:>7.2f} {:>8.1f} | {:>9.2f} {:>8.2f} |", r.classify.seconds,
               r.classify.cpu_seconds, static_cast<double>(r.classify.peak_kib) / 1024.0,
               r.classify.seconds / r.convert.seconds, r.classify.cpu_seconds / r.convert.cpu_seconds);
    for (const auto& cell : r.cancel) fmt::print(" {:>14}", cell.empty() ? "-" : cell);
    fmt::print("\n");
  }
  fmt::print(
      "A cancel cell: ms from the cancel to the answer, requested a quarter into the phase; \"done\" when "
      "the job "
      "finished anyway, a phase in brackets when the cancel landed in another one, \"late\" when the job had "
      "ended "
      "before it.\n");
}

}  // namespace

int main(int argc, char** argv) {
  zavo::base::limit_heap_arenas();
  std::vector<std::string> names;
  std::uint64_t sparse_points = 10'000'000;
  fs::path dir = fs::temp_directory_path();
  bool keep = false, cancels = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      names.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) {
      sparse_points = std::stoull(argv[++i]);
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--no-cancel") == 0) {
      cancels = false;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      fmt::print(stderr,
                 "usage: bench_classify [--case NAME]... [--points N] [--no-cancel] [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  if (names.empty()) names = {"sparse", "dense", "many-poles", "segments"};
  dir /= fmt::format("zavo-bench-classify-{}", getpid());
  fs::create_directories(dir);

  std::vector<Row> rows;
  for (const std::string& name : names) {
    const Case c = make_case(name, sparse_points);
    if (c.name.empty()) {
      fmt::print(stderr, "unknown case {}\n", name);
      return 2;
    }
    rows.push_back(run_case(c, dir, keep, cancels));
  }
  print_table(rows);
  if (!keep) fs::remove_all(dir);
  return 0;
}
