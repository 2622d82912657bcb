// The framework's core commands without a window (application, events, paths, resources): their answers and
// argument errors in the shapes of the framework's page API, and the path rules against Node's path.posix
// and the POSIX dirname and basename utilities (the expected texts are theirs).
#include "app/core_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/paths.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

// Records each delivered event as its name followed by its payload's JSON dump. The mutex lets
// events arrive on any thread while the test reads them.
class RecordingTransport : public Transport {
 public:
  std::expected<void, std::string> deliver_event(std::string_view event,
                                                 const events::Payload& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(fmt::format("{} {}", event, payload.dump()));
    return {};
  }
  // Returns a copy made under the lock, so the caller can keep reading it while events keep
  // arriving.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

struct Fixture {
  test::TempDir dir;
  // Data and local data share one directory; every application directory ends in the identifier
  // segment "id".
  AppDirs dirs{dir / "config" / "id", dir / "data" / "id", dir / "data" / "id", dir / "cache" / "id",
               dir / "data" / "id" / "logs"};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  // The hosted page lives at this address, and call() passes the matching origin so that calls
  // pass the origin check.
  Application app{*build_config({false, "https://app.zavo.example/"}), transport};

  Fixture() {
    // Only framework commands are served: the handler returns false for window and dialog
    // commands.
    app.set_plugin_handler([this](Call& call) { return serve_framework_command(app, dirs, call); });
  }
  // A call from the hosted page, through the origin and permission checks.
  Answer call(const std::string& command, const char* payload) {
    // The responder may answer at once or later; the test blocks on the promise under a label that
    // names the command.
    std::promise<Answer> answer;
    app.handle_call({command, json::Value::parse(payload),
                     Responder(command, [&](Answer a) { answer.set_value(std::move(a)); }),
                     "https://app.zavo.example"});
    return test::settled(answer.get_future(), "the answer to " + command);
  }
};

// Folds success and failure into one string, either the value's JSON dump or the error text, so
// one table column can hold both kinds of answer.
std::string text_of(const Answer& a) {
  return a ? a->dump() : a.error();
}

TEST(CoreCommands, AnswersAndArgumentErrorsInTheFrameworksShapes) {
  Fixture f;
  // Expected directory texts are built from the fixture's temporary directory, which is new on
  // each run.
  const std::string data = f.dirs.data.string(), cache = f.dirs.cache.string();
  struct Case {
    const char* command;
    const char* payload;
    std::string answer;  // the answer's JSON, or the failure text
  };
  // For example, join of an empty array gives "."; resolve_directory normalizes "db/../app.sqlite"
  // under the data directory; a directory number outside 1 to 23 or a handler without a numeric
  // channel id is rejected with the argument's name and the command.
  const Case cases[] = {
      // Paths: arrays of segments under "paths", one path under "path".
      {"path|join", R"({"paths":["/data","users","avatar.png"]})", R"("/data/users/avatar.png")"},
      {"path|join", R"({"paths":[]})", R"(".")"},
      {"path|join", R"({"path":"/data"})",
       "invalid args `paths` for command `path|join`: command path|join missing required key paths"},
      {"path|join", R"({"paths":"/data"})",
       "invalid args `paths` for command `path|join`: invalid type: string \"/data\", expected a sequence"},
      {"path|join", R"({"paths":["/data",5]})",
       "invalid args `paths` for command `path|join`: invalid type: integer `5`, expected a string"},
      {"path|resolve", R"({"paths":["/foo/bar","/tmp/file/"]})", R"("/tmp/file")"},
      {"path|resolve", R"({"paths":null})",
       "invalid args `paths` for command `path|resolve`: invalid type: null, expected a sequence"},
      {"path|normalize", R"({"path":"/foo/bar//baz/asdf/quux/.."})", R"("/foo/bar/baz/asdf")"},
      {"path|dirname", R"({"path":"/a/b/"})", R"("/a")"},
      {"path|basename", R"({"path":"/etc/app.conf","ext":".conf"})", R"("app")"},
      {"path|basename", R"({"path":"/etc/app.conf","ext":null})", R"("app.conf")"},
      {"path|basename", R"({"path":"/etc/app.conf","ext":1})",
       "invalid args `ext` for command `path|basename`: invalid type: integer `1`, expected a string"},
      {"path|extname", R"({"path":"/etc/app.conf"})", R"("conf")"},
      {"path|is_absolute", R"({"path":"a/b"})", "false"},
      {"path|is_absolute", R"({"paths":["/a"]})",
       "invalid args `path` for command `path|is_absolute`: command path|is_absolute missing required key "
       "path"},
      // Base directories by the framework's numbers (the application's own under its identifier).
      {"path|resolve_directory", R"({"directory":16})", events::Payload(cache).dump()},
      {"path|resolve_directory", R"({"directory":14,"path":"db/../app.sqlite"})",
       events::Payload(data + "/app.sqlite").dump()},
      {"path|resolve_directory", R"({"directory":2})", events::Payload((f.dir / "cache").string()).dump()},
      {"path|resolve_directory", R"({"directory":"AppData"})", events::Payload(data).dump()},
      {"path|resolve_directory", R"({"directory":24})",
       "invalid args `directory` for command `path|resolve_directory`: invalid value: integer `24`, expected "
       "a base "
       "directory (1 to 23)"},
      {"path|resolve_directory", R"({"directory":14,"path":7})",
       "invalid args `path` for command `path|resolve_directory`: invalid type: integer `7`, expected a "
       "string"},
      // Application facts and listeners.
      {"app|bundle_type", "{}", "null"},
      {"app|listen", R"({"event":"back-button","handler":"__CHANNEL__:3"})", "null"},
      {"app|listen", R"({"event":"back-button","handler":3})",
       "invalid args `handler` for command `app|listen`: invalid type: integer `3`, expected a channel"},
      {"app|listen", R"({"event":"back-button","handler":"__CHANNEL__:x"})",
       "invalid args `handler` for command `app|listen`: invalid value: string \"__CHANNEL__:x\", expected a "
       "channel "
       "(\"__CHANNEL__:<id>\")"},
      {"app|unlisten", R"({"event":"back-button","channelId":3})", "null"},
      {"app|unlisten", R"({"event":"back-button"})",
       "invalid args `channelId` for command `app|unlisten`: command app|unlisten missing required key "
       "channelId"},
      // Events: the name, the target and the page's handler.
      {"event|listen", R"({"event":"a b","target":{"kind":"Any"},"handler":1})",
       "invalid args `event` for command `event|listen`: invalid value: string \"a b\", expected an event "
       "name of "
       "letters, digits, '-', '/', ':' and '_'"},
      {"event|listen", R"({"event":"x","target":{"kind":"Window"},"handler":1})",
       "invalid args `target` for command `event|listen`: missing field `label`"},
      {"event|listen", R"({"event":"x","target":{"kind":"Tab","label":"main"},"handler":1})",
       "invalid args `target` for command `event|listen`: unknown variant `Tab`, expected one of `Any`, "
       "`AnyLabel`, "
       "`App`, `Window`, `Webview`, `WebviewWindow`"},
      {"event|listen", R"({"event":"x","target":"main","handler":1})",
       "invalid args `target` for command `event|listen`: invalid type: string \"main\", expected internally "
       "tagged "
       "enum EventTarget"},
      {"event|listen", R"({"event":"x","target":{"kind":"Any"},"handler":-1})",
       "invalid args `handler` for command `event|listen`: invalid value: integer `-1`, expected u32"},
      {"event|unlisten", R"({"event":"x"})",
       "invalid args `eventId` for command `event|unlisten`: command event|unlisten missing required key "
       "eventId"},
      {"event|emit", R"({"payload":1})",
       "invalid args `event` for command `event|emit`: command event|emit missing required key event"},
      {"event|emit_to", R"({"event":"x","target":{"kind":"AnyLabel"}})",
       "invalid args `target` for command `event|emit_to`: missing field `label`"},
      // Resources: this application holds none.
      {"resources|close", R"({"rid":5})", "no resource has the id 5"},
      {"resources|close", R"({"rid":"5"})",
       "invalid args `rid` for command `resources|close`: invalid type: string \"5\", expected u32"},
  };
  for (const auto& c : cases) {
    // Puts the command and payload into any failure message of this iteration.
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.payload));
    EXPECT_EQ(text_of(f.call(c.command, c.payload)), c.answer);
  }
  // None of these commands, app|listen included, sends an event.
  EXPECT_TRUE(f.transport->events().empty());
}

// Every core command on the permission list is built: none answers that it is not available.
TEST(CoreCommands, EveryListedCoreCommandIsServed) {
  Fixture f;
  std::size_t served = 0;
  // Only the four core prefixes count; each command gets an empty payload, so an argument error
  // passes, but a "not available" answer does not.
  for (const std::string& command : f.app.config().allowed_commands) {
    if (!command.starts_with("app|") && !command.starts_with("event|") && !command.starts_with("path|") &&
        !command.starts_with("resources|"))
      continue;
    ++served;
    EXPECT_EQ(text_of(f.call(command, "{}")).find("not available"), std::string::npos) << command;
  }
  // The total of 20 is written as one term for each prefix, in the order the check above tests
  // them.
  EXPECT_EQ(served, 7u + 4u + 8u + 1u);
}

TEST(CoreCommands, EventsReachTheListenersThePageRegistered) {
  Fixture f;
  const Answer first =
      f.call("event|listen", R"({"event":"conversion-progress","target":{"kind":"Any"},"handler":11})");
  const Answer second =
      f.call("event|listen", R"({"event":"page:said","target":{"kind":"Any"},"handler":12})");
  ASSERT_TRUE(first && second);
  // Each listen answers a new id.
  EXPECT_NE(*first, *second);
  const auto listeners = f.app.page_listeners().of("conversion-progress");
  ASSERT_EQ(listeners.size(), 1u);
  // The registry keeps the answered id and the page's handler number under the event name.
  EXPECT_EQ(listeners[0].id, first->get<std::uint32_t>());
  EXPECT_EQ(listeners[0].handler, 11u);

  // The page's own events go out like the application's; one sent to another window's label reaches no one.
  EXPECT_EQ(text_of(f.call("event|emit", R"({"event":"page:said","payload":{"b":[1,2],"a":null}})")), "null");
  EXPECT_EQ(text_of(f.call("event|emit_to",
                           R"({"target":{"kind":"WebviewWindow","label":"main"},"event":"page:said"})")),
            "null");
  // The label "other" names no window, so nothing is delivered, yet the call still answers null.
  EXPECT_EQ(
      text_of(f.call("event|emit_to", R"({"target":{"kind":"Window","label":"other"},"event":"page:said"})")),
      "null");
  // Exactly two events: the emit and the emit_to to "main". The second has no payload, so it is
  // recorded as null.
  EXPECT_EQ(f.transport->events(),
            (std::vector<std::string>{R"(page:said {"a":null,"b":[1,2]})", "page:said null"}));

  // Removing is by name and id; a listener already gone is no failure.
  EXPECT_EQ(text_of(f.call("event|unlisten",
                           fmt::format(R"({{"event":"page:said","eventId":{}}})", first->dump()).c_str())),
            "null");
  // The id was registered under conversion-progress, so unlisten under page:said removes nothing
  // and still answers null.
  EXPECT_EQ(f.app.page_listeners().of("conversion-progress").size(), 1u);
  EXPECT_EQ(text_of(f.call(
                "event|unlisten",
                fmt::format(R"({{"event":"conversion-progress","eventId":{}}})", first->dump()).c_str())),
            "null");
  EXPECT_TRUE(f.app.page_listeners().of("conversion-progress").empty());
  // clear drops listeners of every name at once.
  f.app.page_listeners().clear();
  EXPECT_TRUE(f.app.page_listeners().of("page:said").empty());
}

TEST(Paths, AsNodesPathPosixAndThePosixUtilities) {
  struct Join {
    std::vector<std::string> parts;
    const char* joined;
  };
  // ".." cannot climb above the root, so "/", "..", ".." stays "/". A relative path keeps leading
  // "..": "..", "a", "../../b" gives "../../b". Empty parts are skipped, and a trailing slash on
  // the last part is kept.
  const Join joins[] = {
      {{"/data/", "../etc", "./passwd"}, "/etc/passwd"},
      {{"a", "", "b/"}, "a/b/"},
      {{""}, "."},
      {{"/a", "/b"}, "/a/b"},
      {{"..", "a", "../../b"}, "../../b"},
      {{"/", "..", ".."}, "/"},
      {{"a/./b", "c/../d"}, "a/b/d"},
  };
  for (const auto& j : joins)
    EXPECT_EQ(paths::join(j.parts), j.joined) << fmt::format("{}", fmt::join(j.parts, ","));
  // resolve takes the working directory as its second argument. Relative results start from /work,
  // an absolute part restarts the path, and an empty list gives /work itself.
  const Join resolves[] = {
      {{"/foo/bar", "./baz"}, "/foo/bar/baz"},
      {{"/a", "b/../../../c"}, "/c"},
      {{"x/y", "../z"}, "/work/x/z"},
      {{}, "/work"},
  };
  for (const auto& r : resolves)
    EXPECT_EQ(paths::resolve(r.parts, "/work"), r.joined) << fmt::format("{}", fmt::join(r.parts, ","));
  // With an empty working directory the path stays relative: x/.. collapses to ".".
  EXPECT_EQ(paths::resolve(std::vector<std::string>{"x", ".."}, ""), ".");

  struct One {
    const char* path;
    const char* normalized;
    const char* dirname;
    const char* basename;
    const char* extname;
  };
  // dirname keeps a leading double slash ("//a//b/" gives "//a"); basename drops trailing slashes
  // first; extname answers without its dot, and both ".bashrc" and "b." give an empty one.
  const One ones[] = {
      {"a/../../b", "../b", "a/../..", "b", ""},
      {"./", "./", ".", ".", ""},
      {"", ".", ".", "", ""},
      {"//a//b/", "/a/b/", "//a", "b", ""},
      {"/..", "/", "/", "..", ""},
      {"/a//b", "/a/b", "/a", "b", ""},
      {"//a", "/a", "/", "a", ""},
      {"/", "/", "/", "/", ""},
      {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", "gz"},
      {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", ""},
      {"/a.b/c", "/a.b/c", "/a.b", "c", ""},
      {"/a/b.", "/a/b.", "/a", "b.", ""},
  };
  for (const auto& o : ones) {
    SCOPED_TRACE(o.path);
    EXPECT_EQ(paths::normalize(o.path), o.normalized);
    EXPECT_EQ(paths::dirname(o.path), o.dirname);
    EXPECT_EQ(paths::basename(o.path), o.basename);
    EXPECT_EQ(paths::extname(o.path), o.extname);
  }
  // The suffix goes unless it is the whole name.
  EXPECT_EQ(paths::basename("/a/b.txt/", ".txt"), "b");
  EXPECT_EQ(paths::basename("a.txt.txt", ".txt"), "a.txt");
  EXPECT_EQ(paths::basename(".txt", ".txt"), ".txt");
}

}  // namespace
}  // namespace zavo::app
