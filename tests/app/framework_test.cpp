// Framework commands without a window: application facts and paths.
#include <gtest/gtest.h>

#include <future>

#include "app/framework.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

TEST(FrameworkCommands, ApplicationFactsAndDirectories) {
  test::TempDir dir;
  AppDirs dirs{dir / "config", dir / "data", dir / "data", dir / "cache", dir / "data" / "logs"};
  Application app(*build_config({false, "https://app.zavo.example/"}), nullptr);
  // Each call hands its answer back through the responder into a promise; serve_framework_command
  // must report the command as served, and test::settled then waits for that answer.
  auto call = [&](const char* command, json::Value args) {
    std::promise<Answer> promise;
    Call c{command, std::move(args), Responder(command, [&](Answer a) { promise.set_value(std::move(a)); }), ""};
    EXPECT_TRUE(serve_framework_command(app, dirs, c));
    return test::settled(promise.get_future(), std::string("the answer to ") + command);
  };
  EXPECT_EQ(call("app|version", json::Value::object())->dump(), R"("0.1.0")");
  // The directory is named as text here, and its answer must be the cache folder given in dirs.
  EXPECT_EQ(call("path|resolve_directory", {{"directory", "AppCache"}})->get<std::string>(), dirs.cache.string());
}

}  // namespace
}  // namespace zavo::app
