// Framework commands without a window: the file-system plugin's confinement, paths and application facts.
#include <gtest/gtest.h>

#include <future>

#include "app/framework.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

TEST(FileSystemPlugin, ReadsOnlyInsideTheApplicationsDirectories) {
  test::TempDir dir;
  AppDirs dirs{dir / "config", dir / "data", dir / "data", dir / "cache", dir / "data" / "logs"};
  fs::create_directories(dirs.data);
  fs::create_directories(dirs.config);
  test::write_bytes(dirs.data / "notes.txt", {'a', '\n', 'b'});
  test::write_bytes(dir / "secret.txt", {'s'});
  fs::create_symlink(dir / "secret.txt", dirs.data / "link.txt");
  fs::create_symlink(dir.path(), dirs.data / "escape");

  struct Case {
    std::string path;
    std::optional<std::string> base;
    bool allowed;
  };
  const Case cases[] = {
      {(dirs.data / "notes.txt").string(), std::nullopt, true},
      {dirs.data.string(), std::nullopt, true},
      {(dirs.cache / "not-yet" / "x").string(), std::nullopt, true},  // may not exist yet
      {"notes.txt", std::string("AppData"), true},
      {(dir / "secret.txt").string(), std::nullopt, false},
      {(dirs.data / ".." / "secret.txt").string(), std::nullopt, false},
      {"../secret.txt", std::string("AppData"), false},
      {(dirs.data / "link.txt").string(), std::nullopt, false},          // a link leading outside
      {(dirs.data / "escape" / "secret.txt").string(), std::nullopt, false},
      {"notes.txt", std::nullopt, false},                                // relative without a base
      {(dir / "datax" / "a").string(), std::nullopt, false},            // a look-alike sibling
      {"/etc/passwd", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto real = confine(dirs, c.path, c.base ? std::optional<std::string_view>(*c.base) : std::nullopt);
    EXPECT_EQ(real.has_value(), c.allowed) << (real ? real->string() : real.error());
  }

  // Through the commands, as a page calls them.
  Application app(*build_config({false, "https://app.zavo.example/"}), nullptr);
  auto call = [&](const char* command, json::Value args) {
    std::promise<Answer> promise;
    Call c{command, std::move(args), Responder(command, [&](Answer a) { promise.set_value(std::move(a)); }), ""};
    EXPECT_TRUE(serve_framework_command(app, dirs, c));
    return promise.get_future().get();
  };
  EXPECT_EQ(call("fs|read_text_file", {{"path", "notes.txt"}, {"baseDir", "AppData"}})->get<std::string>(), "a\nb");
  EXPECT_EQ(call("fs|read_text_file_lines", {{"path", (dirs.data / "notes.txt").string()}})->dump(), R"(["a","b"])");
  EXPECT_EQ(call("fs|read_file", {{"path", (dirs.data / "notes.txt").string()}})->dump(), "[97,10,98]");
  EXPECT_EQ(call("fs|read_text_file", {{"path", "/etc/passwd"}}).error(), "forbidden path: /etc/passwd");
  EXPECT_TRUE(call("fs|mkdir", {{"path", (dirs.cache / "a" / "b").string()}, {"recursive", true}}));
  EXPECT_EQ(call("fs|exists", {{"path", (dirs.cache / "a" / "b").string()}})->dump(), "true");
  EXPECT_EQ(call("fs|read_dir", {{"path", dirs.config.string()}})->dump(), "[]");
  EXPECT_EQ(call("app|version", json::Value::object())->dump(), R"("0.1.0")");
  EXPECT_EQ(call("path|resolve_directory", {{"directory", "AppCache"}})->get<std::string>(), dirs.cache.string());
}

}  // namespace
}  // namespace zavo::app
