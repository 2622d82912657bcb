// Calls from a page through the application: origin check, the seven commands, the argument contract and
// the answers, and the runtime's lanes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/application.hpp"
#include "app/invoke.hpp"
#include "convert/commands.hpp"
#include "json/parse.hpp"
#include "las/writer.hpp"
#include "server/file_server.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;
// The origin calls carry unless a test passes another one. It matches the page URL given to the
// fixture's config.
constexpr const char* kPage = "https://app.zavo.example";

// Records events; can hold back every "conversion-progress" event until released, which keeps a
// conversion (and its worker) busy for as long as a test needs.
class TestTransport : public Transport {
 public:
  // Each event is recorded under the lock, and waiters are woken before any hold. A
  // conversion-progress event then blocks the delivering thread (the conversion's worker) until
  // hold(false). If that takes longer than test::kPatience, the test gives up instead of hanging.
  std::expected<void, std::string> deliver_event(std::string_view event, const events::Payload& payload) override {
    std::unique_lock lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
    if (event == "conversion-progress" &&
        !changed_.wait_for(lock, test::kPatience, [&] { return !holding_; }))
      test::give_up("the held conversion events released", test::kPatience, std::source_location::current());
    return {};
  }
  void diagnostic(std::string_view) override {}

  // Changes the flag under the lock and notifies, so a delivery already blocked in deliver_event
  // checks holding_ again.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
    changed_.notify_all();
  }
  // Waits until `n` events with this status arrived.
  bool wait_for(const std::string& status, std::size_t n) {
    // On every notify this recounts all recorded events whose "status" equals the given status; an
    // event without "status" counts as "". It returns false if fewer than n arrive within 60
    // seconds.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t seen = 0;
      for (const auto& [name, payload] : events_) seen += payload.value("status", "") == status;
      return seen >= n;
    });
  }
  // Returns a copy taken under the lock, so callers can iterate over it while workers keep
  // delivering.
  std::vector<std::pair<std::string, events::Payload>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, events::Payload>> events_;
  bool holding_ = false;
};

struct Fixture {
  // The transport is declared before app, so it is built first and destroyed after the application
  // that holds it.
  std::shared_ptr<TestTransport> transport = std::make_shared<TestTransport>();
  Application app;

  // The workers count is handed to Application; the lane test passes 2, which it describes as two
  // workers per lane.
  explicit Fixture(unsigned workers = 0) : app(*build_config({false, "https://app.zavo.example/"}), transport, workers) {}
  // Held events go on before the application waits for its jobs, also after a failed assertion.
  ~Fixture() { transport->hold(false); }

  // Turns the Responder's callback into a future. The promise is held in a shared_ptr so the
  // callback can keep it alive on whichever thread answers.
  std::future<Answer> call(std::string command, CallPayload payload, std::string origin = kPage) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app.handle_call({command, std::move(payload), Responder(command, [promise](Answer a) { promise->set_value(std::move(a)); }),
                     std::move(origin)});
    return future;
  }
  // parse_external(...).value() throws if a test's JSON is malformed. The future goes to
  // test::settled together with a label naming the command.
  Answer call_json(std::string command, const char* json, std::string origin = kPage) {
    const std::string what = "the answer to " + command;
    return test::settled(call(std::move(command), json::parse_external(json).value(), std::move(origin)),
                         what);
  }
};

// A success becomes "(answered ...)", so an unexpected success shows up in the failing comparison
// instead of calling error() on a value.
std::string error_of(const Answer& a) {
  return a ? "(answered " + a->dump() + ")" : a.error();
}

TEST(Dispatch, NamesOriginsAndTheArgumentContract) {
  Fixture f;
  struct Case {
    const char* command;
    const char* payload;
    const char* answer;  // the answer's JSON, or the failure text
    bool ok;
  };
  // The cases cover several boundaries. 65535 fits in u16 and is answered as not valid, while
  // 70000, -1 and integers beyond 64 bits are rejected before the body runs. Unknown members such
  // as "extra", "x" and a miscapitalised "SourceEpsg" are ignored. A crs array must have all 3
  // fields.
  const Case cases[] = {
      {"validate_epsg", R"({"code":5703})", R"({"valid":true,"code":5703,"name":"NAVD88 height"})", true},
      {"validate_epsg", R"({"code":0,"extra":[1,2]})", R"({"valid":false,"code":0,"name":null})", true},
      {"validate_epsg", R"({"code":65535})", R"({"valid":false,"code":65535,"name":null})", true},
      {"validate_epsg", R"({"code":70000})",
       "invalid args `code` for command `validate_epsg`: invalid value: integer `70000`, expected u16",
       false},
      {"validate_epsg", R"({"code":-1})",
       "invalid args `code` for command `validate_epsg`: invalid value: integer `-1`, expected u16", false},
      // Integers beyond 64 bits are told as written, positive or negative.
      {"validate_epsg", R"({"code":18446744073709551616})",
       "invalid args `code` for command `validate_epsg`: invalid value: integer `18446744073709551616`, "
       "expected u16",
       false},
      {"validate_epsg", R"({"code":-18446744073709551617})",
       "invalid args `code` for command `validate_epsg`: invalid value: integer `-18446744073709551617`, "
       "expected u16",
       false},
      {"validate_epsg", R"({"code":1.5})",
       "invalid args `code` for command `validate_epsg`: invalid type: floating point `1.5`, expected u16",
       false},
      {"validate_epsg", R"({"code":"4326"})",
       "invalid args `code` for command `validate_epsg`: invalid type: string \"4326\", expected u16", false},
      {"validate_epsg", R"({"code":null})",
       "invalid args `code` for command `validate_epsg`: invalid type: null, expected u16", false},
      {"validate_epsg", "{}",
       "invalid args `code` for command `validate_epsg`: command validate_epsg missing required key code",
       false},
      {"cancel_conversion", "[]",
       "invalid args `inputPath` for command `cancel_conversion`: command cancel_conversion missing required "
       "key inputPath",
       false},
      {"cancel_conversion", R"({"inputPath":"nobody.las"})", "null", true},
      {"cancel_classification", R"({"inputPath":7})",
       "invalid args `inputPath` for command `cancel_classification`: invalid type: integer `7`, expected a "
       "string",
       false},
      {"validate_file", R"({"path":"/nonexistent/x.las"})", "File not found: /nonexistent/x.las", false},
      // Only the first failing argument is reported.
      {"convert_file", R"({"crs":[4326,null]})",
       "invalid args `inputPath` for command `convert_file`: command convert_file missing required key "
       "inputPath",
       false},
      {"convert_file", R"({"inputPath":"/nonexistent/a.las","crs":[4326,null]})",
       "invalid args `crs` for command `convert_file`: invalid length 2, expected struct CrsOptions with 3 "
       "elements",
       false},
      {"convert_file", R"({"inputPath":"/nonexistent/a.las","crs":{"sourceEpsg":70000}})",
       "invalid args `crs` for command `convert_file`: invalid value: integer `70000`, expected u16", false},
      {"convert_file", R"({"inputPath":"/nonexistent/a.las","crs":{"sourceEpsg":"4326"}})",
       "invalid args `crs` for command `convert_file`: invalid type: string \"4326\", expected u16", false},
      {"convert_file", R"({"inputPath":"/nonexistent/a.las","outputPath":5})",
       "invalid args `outputPath` for command `convert_file`: invalid type: integer `5`, expected a string",
       false},
      // Null optional arguments and unknown members reach the body (which finds no file).
      {"convert_file", R"({"inputPath":"/nonexistent/a.las","outputPath":null,"crs":null,"x":{}})",
       "File not found: /nonexistent/a.las", false},
      {"convert_file", R"({"inputPath":"/nonexistent/a.las","crs":{"SourceEpsg":4326,"note":"x"}})",
       "File not found: /nonexistent/a.las", false},
      {"classify_from_model", R"({"input":null})",
       "invalid args `input` for command `classify_from_model`: invalid type: null, expected struct "
       "ClassifyInput",
       false},
      {"classify_from_model", R"({"input":["a","b",[],[],[],[],[],[],[],[]]})",
       "invalid args `input` for command `classify_from_model`: invalid length 10, expected struct "
       "ClassifyInput with 11 "
       "elements",
       false},
      {"classify_from_model", R"({"input":{"inputPath":"a","outputPath":"b"}})",
       "invalid args `input` for command `classify_from_model`: missing field `poles`", false},
      {"classify_from_model",
       R"({"input":["a","b",[],[],[],[],[],[],[],[],{"crossarms":1,"poles":18446744073709551616}]})",
       "invalid args `input` for command `classify_from_model`: invalid value: integer "
       "`18446744073709551616`, expected u8",
       false},
      {"classify_from_model", R"({})",
       "invalid args `input` for command `classify_from_model`: command classify_from_model missing required "
       "key input",
       false},
      // Names are matched whole and byte for byte.
      {"convert_file ", R"({"inputPath":"a"})", "Command convert_file  not found", false},
      {"Convert_File", R"({"inputPath":"a"})", "Command Convert_File not found", false},
      {"convert", R"({"inputPath":"a"})", "Command convert not found", false},
      // A framework or plugin command not on the permission list is refused; one on it goes to the plugins,
      // of which this application has none here.
      {"dialog|convert_file", "{}", "Command dialog|convert_file not allowed by ACL", false},
      {"dialog|open", "{}", "Command dialog|open not found", false},
      // No file server state registered yet.
      {"get_file_serve_url", R"({"path":"/x"})",
       "state `FileServerState` is not managed for argument `state` of command `get_file_serve_url`", false},
  };
  // Successful cases must match the answer's JSON exactly; failing ones are compared as text
  // through error_of.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.payload));
    Answer a = f.call_json(c.command, c.payload);
    if (c.ok) {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->dump(), c.answer);
    } else {
      EXPECT_EQ(error_of(a), c.answer);
    }
  }
  // Calls from pages that are not admitted run nothing, whatever the command.
  for (const char* origin : {"https://evilzavo.example", "http://localhost:3000", "null"}) {
    // The refusal comes before the arguments are read, so even a valid call runs nothing.
    EXPECT_EQ(error_of(f.call_json("validate_epsg", R"({"code":4326})", origin)), "Command validate_epsg not allowed by ACL");
    EXPECT_EQ(error_of(f.call_json("cancel_conversion", R"({"inputPath":"acl.las"})", origin)),
              "Command cancel_conversion not allowed by ACL");
  }
  // The refused cancel must not have set a flag for acl.las. The accepted cancel of nobody.las is
  // removed from the process-wide flags so that later tests do not see it.
  EXPECT_FALSE(convert::conversion_cancel_flags().is_cancelled("acl.las"));
  convert::conversion_cancel_flags().remove("nobody.las");
}

TEST(Dispatch, FileServerUrlsOnTheCallersThreadAndBytesPayloads) {
  Fixture f;
  // Registers the file server state that the previous test found missing; if start_file_server
  // fails, setup returns its error.
  ASSERT_TRUE(f.app.setup([](Application& app) -> std::expected<void, std::string> {
    auto state = server::start_file_server();
    if (!state) return std::unexpected(state.error());
    app.state().manage(std::move(*state));
    return {};
  }));
  // Answered before handle_call returns, in the order of the calls.
  auto first = f.call("get_file_serve_url", json::Value::parse(R"({"path":"/data/a.copc.laz"})"));
  auto second = f.call("get_file_serve_url", json::Value::parse(R"({"path":"/data/b.copc.laz"})"));
  // A zero wait can only succeed if each answer was already set inside handle_call, on this
  // thread.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const std::string url = first.get()->get<std::string>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // Different paths get different URLs, and asking again for the same path gives the same URL.
  EXPECT_NE(url, second.get()->get<std::string>());
  EXPECT_EQ(f.call_json("get_file_serve_url", R"({"path":"/data/a.copc.laz"})")->get<std::string>(), url);
  // A bytes payload fails on a command's first named key; an empty Bytes{} is still a bytes
  // payload.
  EXPECT_EQ(error_of(test::settled(f.call("get_file_serve_url", Bytes{1, 2, 3}), "the answer to get_file_serve_url")),
            "invalid args `path` for command `get_file_serve_url`: command get_file_serve_url expected a value for key "
            "path but the IPC call used a bytes payload");
  EXPECT_EQ(error_of(test::settled(f.call("validate_file", Bytes{}), "the answer to validate_file")),
            "invalid args `path` for command `validate_file`: command validate_file expected a value for key path but "
            "the IPC call used a bytes payload");
}

// A LAS file large enough that its conversion runs a while.
fs::path write_las(const fs::path& path, int count) {
  // Point format 6 requires LAS 1.4. Coordinates are stored with a scale of 0.001 and offsets
  // close to the data.
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.001, 500000}, {0.001, 4649000}, {0.001, 0}};
  auto writer = las::LasWriter::create(path, header);
  for (int i = 0; i < count; ++i) {
    las::LasPoint p;
    // Points lie on a grid of 100 per row with 0.5 spacing, and z cycles through seven heights.
    // For example, i = 250 gives x 500025, y 4649777 and z 255.
    p.x = 500000.0 + (i % 100) * 0.5;
    p.y = 4649776.0 + (i / 100) * 0.5;
    p.z = 250.0 + (i % 7);
    p.return_number = p.number_of_returns = 1;
    p.gps_time = i;
    // EXPECT is used rather than ASSERT because this helper returns a value; a failed write is
    // recorded but the loop goes on.
    EXPECT_TRUE(writer->write(p));
  }
  EXPECT_TRUE(writer->close());
  return path;
}

TEST(Dispatch, ShortCommandsAndCancelsAreAnsweredWhileLongJobsFillTheirWorkers) {
  test::TempDir dir;
  Fixture f(2);  // two workers per lane
  const auto a = write_las(dir / "a.las", 20000), b = write_las(dir / "b.las", 20000);
  // Held before any call, so each conversion blocks in its first progress event and keeps its
  // worker busy.
  f.transport->hold(true);  // every conversion stays at its first event, holding its worker
  auto first = f.call("convert_file", json::Value{{"inputPath", a.string()}, {"crs", {{"sourceEpsg", 32615}}}});
  auto second = f.call("convert_file", json::Value{{"inputPath", b.string()}, {"crs", {{"sourceEpsg", 32615}}}});
  // Two "reading" events mean both long-job workers are taken.
  ASSERT_TRUE(f.transport->wait_for("reading", 2)) << f.transport->events().size();
  // Both long workers are busy: a third conversion waits, but a file check and a cancel are answered.
  auto third = f.call("convert_file", json::Value{{"inputPath", a.string()}, {"outputPath", (dir / "c.copc.laz").string()},
                                                   {"crs", {{"sourceEpsg", 32615}}}});
  // validate_file is answered even though both conversion workers are blocked.
  auto checked = f.call("validate_file", json::Value{{"path", a.string()}});
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The point count matches the 20000 points written.
  EXPECT_EQ(checked.get()->at("pointCount"), 20000);
  // The cancel is answered right away with null; the conversion itself stops only after its held
  // event is released.
  auto cancel = f.call("cancel_conversion", json::Value{{"inputPath", b.string()}});
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(cancel.get()->dump(), "null");
  // With no long-job worker free, the third conversion has not started within 50 ms.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Releasing lets the blocked deliveries return, so the conversions go on.
  f.transport->hold(false);
  // The cancelled conversion stops; the others finish; answers come as the jobs end.
  EXPECT_EQ(error_of(test::settled(std::move(second), "the cancelled conversion's answer")),
            "Conversion cancelled");
  // With no outputPath, a.las is written next to it as a.copc.laz.
  EXPECT_EQ(test::settled(std::move(first), "the first conversion's answer")->get<std::string>(),
            (dir / "a.copc.laz").string());
  EXPECT_EQ(test::settled(std::move(third), "the waiting conversion's answer")->get<std::string>(),
            (dir / "c.copc.laz").string());
  // Waiting for idle makes sure every task has ended before its events are counted.
  EXPECT_TRUE(f.app.runtime().wait_idle(test::kPatience)) << "the runtime's tasks: not within 60 s";
  std::size_t done = 0, cancelled = 0;
  // Every event is a conversion progress event: two end "done" (first and third) and one ends
  // "cancelled" (second).
  for (const auto& [name, payload] : f.transport->events()) {
    EXPECT_EQ(name, "conversion-progress");
    done += payload["status"] == "done";
    cancelled += payload["status"] == "cancelled";
  }
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(cancelled, 1u);
}

TEST(Responder, AnswersExactlyOnceAndSettlesWhenDroppedUnanswered) {
  std::vector<Answer> seen;
  {
    Responder r("x", [&](Answer a) { seen.push_back(std::move(a)); });
    // Only the first settlement is delivered; the later reject("late") is dropped.
    r.resolve(1);
    r.reject("late");
  }
  {
    Responder dropped("convert_file", [&](Answer a) { seen.push_back(std::move(a)); });
    // Moving leaves the source with nothing to settle. The moved-to Responder, destroyed
    // unanswered, settles once with an error naming its command.
    Responder moved = std::move(dropped);
  }
  // Three Responder objects give exactly two answers.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]->dump(), "1");
  EXPECT_EQ(seen[1].error(), "Command convert_file ended without an answer");
}

TEST(Events, ToEveryPageThenToTheApplicationsListeners) {
  Fixture f;
  std::vector<std::string> heard;
  // listen returns the id that unlisten takes to remove this listener.
  const auto id = f.app.listen("classification-progress", [&](const events::Payload& p) { heard.push_back(p.dump()); });
  auto handle = f.app.handle();
  // Every emit reaches the transport, which makes 3 events. The listener hears only matching
  // names, and only while it is registered, so it hears just the first.
  ASSERT_TRUE(handle.emit("classification-progress", events::Payload{{"percent", 1}}));
  ASSERT_TRUE(handle.emit("conversion-progress", events::Payload{{"percent", 2}}));
  f.app.unlisten(id);
  ASSERT_TRUE(handle.emit("classification-progress", events::Payload{{"percent", 3}}));
  EXPECT_EQ(heard, std::vector<std::string>{R"({"percent":1})"});
  EXPECT_EQ(f.transport->events().size(), 3u);
}

}  // namespace
}  // namespace zavo::app
