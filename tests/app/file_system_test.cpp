// The file-system plugin as a page calls it: confined to the application's directories by opening beneath
// them (also while a link is swapped in and out during the reads), whole files as bytes, and the edges.
#include "app/file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/beneath.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

struct Plugin {
  test::TempDir dir;
  AppDirs dirs{dir / "config", dir / "data", dir / "data", dir / "cache", dir / "data" / "logs"};
  Application app{*build_config({false, "https://app.zavo.example/"}), nullptr};

  Plugin() {
    fs::create_directories(dirs.data);
    fs::create_directories(dirs.config);
  }
  Answer call(const char* command, json::Value args) {
    std::promise<Answer> promise;
    Call c{command, std::move(args), Responder(command, [&](Answer a) { promise.set_value(std::move(a)); }), ""};
    EXPECT_TRUE(serve_file_system_command(app, dirs, c));
    return promise.get_future().get();
  }
  Answer read_text(const fs::path& path) { return call("fs|read_text_file", {{"path", path.string()}}); }
};

std::string error_of(const Answer& a) {
  return a ? "(answered " + a->dump() + ")" : a.error();
}

// Both resolvers: the kernel's openat2 where it is, and the walk of kernels without it.
class FileSystemPlugin : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base::force_beneath_walk(GetParam());
    if (!GetParam() && base::beneath_resolver() != base::BeneathResolver::Kernel) GTEST_SKIP() << "no openat2 here";
  }
  void TearDown() override { base::force_beneath_walk(false); }
};

TEST_P(FileSystemPlugin, ReadsOnlyInsideTheApplicationsDirectories) {
  Plugin p;
  const AppDirs& dirs = p.dirs;
  test::write_bytes(dirs.data / "notes.txt", {'a', '\n', 'b'});
  test::write_bytes(p.dir / "secret.txt", {'s'});
  fs::create_symlink(p.dir / "secret.txt", dirs.data / "link.txt");
  fs::create_symlink(p.dir.path(), dirs.data / "escape");
  fs::create_symlink("notes.txt", dirs.data / "near.txt");

  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::string answer;  // the text read, or the failure
  };
  const std::string data = dirs.data.string();
  const Case cases[] = {
      {data + "/notes.txt", std::nullopt, "a\nb"},
      {"notes.txt", "AppData", "a\nb"},
      {data + "/./notes.txt", std::nullopt, "a\nb"},
      {data + "/near.txt", std::nullopt, GetParam() ? "forbidden path: " + data + "/near.txt" : "a\nb"},
      {p.dir.path().string() + "/secret.txt", std::nullopt, "forbidden path: " + p.dir.path().string() + "/secret.txt"},
      {data + "/../secret.txt", std::nullopt, "forbidden path: " + data + "/../secret.txt"},
      {"../secret.txt", "AppData", "forbidden path: ../secret.txt"},
      {data + "/link.txt", std::nullopt, "forbidden path: " + data + "/link.txt"},  // a link leading outside
      {data + "/escape/secret.txt", std::nullopt, "forbidden path: " + data + "/escape/secret.txt"},
      {"notes.txt", std::nullopt, "forbidden path: notes.txt"},  // relative without a base
      {p.dir.path().string() + "/datax/a", std::nullopt, "forbidden path: " + p.dir.path().string() + "/datax/a"},
      {"/etc/passwd", std::nullopt, "forbidden path: /etc/passwd"},
      {std::string("notes.txt\0x", 11), "AppData", "forbidden path: " + std::string("notes.txt\0x", 11)},
      {"notes.txt", "Home", "unknown directory: Home"},
      {data + "/missing.txt", std::nullopt,
       "cannot read " + data + "/missing.txt: No such file or directory (os error 2)"},
      {data, std::nullopt, "not a regular file: " + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    json::Value args{{"path", c.path}};
    if (c.base) args["baseDir"] = *c.base;
    const Answer a = p.call("fs|read_text_file", args);
    EXPECT_EQ(a ? a->get<std::string>() : a.error(), c.answer);
  }
  EXPECT_EQ(p.call("fs|read_text_file_lines", {{"path", data + "/notes.txt"}})->dump(), R"(["a","b"])");
  EXPECT_EQ(p.call("fs|exists", {{"path", data + "/notes.txt"}})->dump(), "true");
  EXPECT_EQ(p.call("fs|exists", {{"path", data + "/none/deeper"}})->dump(), "false");
  EXPECT_EQ(error_of(p.call("fs|exists", {{"path", data + "/link.txt"}})), "forbidden path: " + data + "/link.txt");
  EXPECT_EQ(error_of(p.call("fs|read_dir", {{"path", data + "/escape"}})), "forbidden path: " + data + "/escape");
  EXPECT_EQ(error_of(p.call("fs|mkdir", {{"path", data + "/escape/made"}})), "forbidden path: " + data + "/escape/made");
  EXPECT_FALSE(fs::exists(p.dir / "made"));
}

// A folder of the scope swapped, over and over, with a link to a folder outside holding a file of the same
// name: no read ever answers with the outside file.
TEST_P(FileSystemPlugin, NoReadLeavesTheScopeWhileALinkIsSwappedInAndOut) {
  Plugin p;
  fs::create_directories(p.dirs.data / "race");
  test::write_bytes(p.dirs.data / "race" / "shadow", {'i', 'n'});
  fs::create_directories(p.dir / "outside");
  test::write_bytes(p.dir / "outside" / "shadow", {'S', 'E', 'C', 'R', 'E', 'T'});
  fs::create_symlink(p.dir / "outside", p.dirs.data / "swap");
  const std::string race = (p.dirs.data / "race").string(), swap = (p.dirs.data / "swap").string();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, race.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int inside = 0, refused = 0, outside = 0;
  for (int i = 0; i < 10'000; ++i) {
    const Answer a = p.read_text(p.dirs.data / "race" / "shadow");
    if (!a) {
      ++refused;
    } else if (a->get<std::string>() == "in") {
      ++inside;
    } else {
      ++outside;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(swaps.load(), 1000);
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);  // the link was met, and refused
}

INSTANTIATE_TEST_SUITE_P(Resolvers, FileSystemPlugin, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& walk) { return walk.param ? "Walk" : "Kernel"; });

TEST(FileSystemCommands, WholeFilesAsBytesFoldersAndDirectories) {
  Plugin p;
  const AppDirs& dirs = p.dirs;
  test::write_bytes(dirs.data / "bytes.bin", {0, 1, 127, 128, 255});
  test::write_bytes(dirs.data / "empty.bin", {});
  const Answer bytes = p.call("fs|read_file", {{"path", "bytes.bin"}, {"baseDir", "AppData"}});
  ASSERT_TRUE(bytes && bytes->is_binary());
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(bytes->get_binary()),
            (std::vector<std::uint8_t>{0, 1, 127, 128, 255}));
  EXPECT_TRUE(p.call("fs|read_file", {{"path", "empty.bin"}, {"baseDir", "AppData"}})->get_binary().empty());

  // Too large to hand over: refused from its size, before anything is read (a sparse file takes no room).
  {
    const int fd = ::open((dirs.data / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxReadBytes + 1)), 0);
    ::close(fd);
  }
  EXPECT_EQ(error_of(p.call("fs|read_file", {{"path", "huge.bin"}, {"baseDir", "AppData"}})),
            "file too large to read whole: " + (dirs.data / "huge.bin").string() + " (2147483649 bytes, at most 2147483648)");
  // A FIFO is no file: refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dirs.data / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(p.call("fs|read_file", {{"path", "pipe"}, {"baseDir", "AppData"}})),
            "not a regular file: " + (dirs.data / "pipe").string());

  // A name that is not UTF-8 is listed with U+FFFD in place of its bad byte.
  fs::create_directories(dirs.data / "odd");
  test::write_bytes(dirs.data / "odd" / "caf\xE9.las", {});
  fs::create_directories(dirs.data / "odd" / "sub");
  json::Value listed = json::Value::parse(p.call("fs|read_dir", {{"path", "odd"}, {"baseDir", "AppData"}})->dump());
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(listed.dump(),
            "[{\"isDirectory\":false,\"isFile\":true,\"isSymlink\":false,\"name\":\"caf\xEF\xBF\xBD.las\"},"
            R"({"isDirectory":true,"isFile":false,"isSymlink":false,"name":"sub"}])");

  // Directories: the scope's own, made with its parents; below it, one at a time or with the missing ones.
  EXPECT_TRUE(p.call("fs|mkdir", {{"path", (dirs.cache / "a" / "b").string()}, {"recursive", true}}));
  EXPECT_TRUE(fs::is_directory(dirs.cache / "a" / "b"));
  EXPECT_TRUE(p.call("fs|mkdir", {{"path", (dirs.cache / "a" / "b").string()}}));  // there already
  EXPECT_EQ(error_of(p.call("fs|mkdir", {{"path", (dirs.cache / "x" / "y").string()}})),
            "cannot create " + (dirs.cache / "x" / "y").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of(p.call("fs|mkdir", {{"path", (dirs.data / "bytes.bin").string()}})),
            "cannot create " + (dirs.data / "bytes.bin").string() + ": File exists (os error 17)");
  EXPECT_EQ(p.call("fs|read_dir", {{"path", dirs.config.string()}})->dump(), "[]");
  EXPECT_EQ(p.call("fs|exists", {{"path", "x"}, {"baseDir", "AppLog"}})->dump(), "false");  // no log folder yet
}

}  // namespace
}  // namespace zavo::app
