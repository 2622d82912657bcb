// The file-system plugin as a page calls it, in the framework's argument shapes: confined to the
// application's directories by opening beneath them (also while a link is swapped in and out during the
// reads), whole files as bytes, text files a line at a time as resources of the page, and the edges.
#include "app/file_system.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "base/beneath.hpp"
#include "support/test_support.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

constexpr int kAppData = 14, kAppCache = 16, kAppLog = 17, kCache = 2, kHome = 21;

struct Plugin {
  test::TempDir dir;
  AppDirs dirs{dir / "config", dir / "data", dir / "data", dir / "cache", dir / "data" / "logs"};
  Application app{*build_config({false, "https://app.zavo.example/"}), nullptr};

  Plugin() {
    fs::create_directories(dirs.data);
    fs::create_directories(dirs.config);
  }
  // Through the framework commands' entry, which serves resources|close too.
  Answer call(const std::string& command, json::Value args) {
    std::promise<Answer> promise;
    Call c{command, std::move(args), Responder(command, [&](Answer a) { promise.set_value(std::move(a)); }),
           ""};
    EXPECT_TRUE(serve_framework_command(app, dirs, c));
    return test::settled(promise.get_future(), "the answer to " + command);
  }
  Answer read_text(const fs::path& path) { return call("fs|read_text_file", {{"path", path.string()}}); }
  Answer next_line(const Answer& rid) { return call("fs|read_text_file_lines_next", {{"rid", *rid}}); }
};

std::string error_of(const Answer& a) {
  return a ? "(answered " + a->dump() + ")" : a.error();
}

// A binary answer as text, anything else as its JSON or its failure.
std::string text_of(const Answer& a) {
  if (!a) return a.error();
  if (!a->is_binary()) return a->dump();
  const auto& bytes = a->get_binary();
  return std::string(bytes.begin(), bytes.end());
}

json::Value in(const std::string& path, int base) {
  return {{"path", path}, {"options", {{"baseDir", base}}}};
}

// Both resolvers: the kernel's openat2 where it is, and the walk of kernels without it.
class FileSystemPlugin : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    base::force_beneath_walk(GetParam());
    if (!GetParam() && base::beneath_resolver() != base::BeneathResolver::Kernel)
      GTEST_SKIP() << "no openat2 here";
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
    std::optional<int> base;
    std::string answer;  // the text read, or the failure
  };
  const std::string data = dirs.data.string();
  const Case cases[] = {
      {data + "/notes.txt", std::nullopt, "a\nb"},
      {"notes.txt", kAppData, "a\nb"},
      {"data/notes.txt", kCache, "a\nb"},  // the user's cache folder holds the application's data here
      {data + "/./notes.txt", std::nullopt, "a\nb"},
      {data + "/near.txt", std::nullopt, GetParam() ? "forbidden path: " + data + "/near.txt" : "a\nb"},
      {p.dir.path().string() + "/secret.txt", std::nullopt,
       "forbidden path: " + p.dir.path().string() + "/secret.txt"},
      {data + "/../secret.txt", std::nullopt, "forbidden path: " + data + "/../secret.txt"},
      {"../secret.txt", kAppData, "forbidden path: ../secret.txt"},
      {data + "/link.txt", std::nullopt, "forbidden path: " + data + "/link.txt"},  // a link leading outside
      {data + "/escape/secret.txt", std::nullopt, "forbidden path: " + data + "/escape/secret.txt"},
      {"notes.txt", std::nullopt, "forbidden path: notes.txt"},  // relative without a base
      {p.dir.path().string() + "/datax/a", std::nullopt,
       "forbidden path: " + p.dir.path().string() + "/datax/a"},
      {"/etc/passwd", std::nullopt, "forbidden path: /etc/passwd"},
      {std::string("notes.txt\0x", 11), kAppData, "forbidden path: " + std::string("notes.txt\0x", 11)},
      {"notes.txt", kHome, "forbidden path: notes.txt"},  // a base directory outside the scope
      {data + "/missing.txt", std::nullopt,
       "cannot read " + data + "/missing.txt: No such file or directory (os error 2)"},
      {data, std::nullopt, "not a regular file: " + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a =
        p.call("fs|read_text_file", c.base ? in(c.path, *c.base) : json::Value{{"path", c.path}});
    EXPECT_EQ(text_of(a), c.answer);
  }
  EXPECT_EQ(p.call("fs|exists", {{"path", data + "/notes.txt"}})->dump(), "true");
  EXPECT_EQ(p.call("fs|exists", {{"path", data + "/none/deeper"}})->dump(), "false");
  EXPECT_EQ(error_of(p.call("fs|exists", {{"path", data + "/link.txt"}})),
            "forbidden path: " + data + "/link.txt");
  EXPECT_EQ(error_of(p.call("fs|read_dir", {{"path", data + "/escape"}})),
            "forbidden path: " + data + "/escape");
  EXPECT_EQ(error_of(p.call("fs|mkdir", {{"path", data + "/escape/made"}})),
            "forbidden path: " + data + "/escape/made");
  EXPECT_FALSE(fs::exists(p.dir / "made"));
  EXPECT_EQ(error_of(p.call("fs|read_text_file_lines", {{"path", data + "/link.txt"}})),
            "forbidden path: " + data + "/link.txt");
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
    } else if (text_of(a) == "in") {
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
                         [](const ::testing::TestParamInfo<bool>& walk) {
                           return walk.param ? "Walk" : "Kernel";
                         });

TEST(FileSystemCommands, WholeFilesAsBytesFoldersAndDirectories) {
  Plugin p;
  const AppDirs& dirs = p.dirs;
  test::write_bytes(dirs.data / "bytes.bin", {0, 1, 127, 128, 255});
  test::write_bytes(dirs.data / "empty.bin", {});
  const Answer bytes = p.call("fs|read_file", in("bytes.bin", kAppData));
  ASSERT_TRUE(bytes && bytes->is_binary());
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(bytes->get_binary()),
            (std::vector<std::uint8_t>{0, 1, 127, 128, 255}));
  EXPECT_TRUE(p.call("fs|read_file", in("empty.bin", kAppData))->get_binary().empty());

  // Too large to hand over: refused from its size, before anything is read (a sparse file takes no room).
  {
    const int fd = ::open((dirs.data / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxReadBytes + 1)), 0);
    ::close(fd);
  }
  EXPECT_EQ(error_of(p.call("fs|read_file", in("huge.bin", kAppData))),
            "file too large to read whole: " + (dirs.data / "huge.bin").string() +
                " (2147483649 bytes, at most 2147483648)");
  // A FIFO is no file: refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dirs.data / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(p.call("fs|read_file", in("pipe", kAppData))),
            "not a regular file: " + (dirs.data / "pipe").string());

  // A name that is not UTF-8 is listed with U+FFFD in place of its bad byte.
  fs::create_directories(dirs.data / "odd");
  test::write_bytes(dirs.data / "odd" / "caf\xE9.las", {});
  fs::create_directories(dirs.data / "odd" / "sub");
  json::Value listed = json::Value::parse(p.call("fs|read_dir", in("odd", kAppData))->dump());
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(listed.dump(),
            "[{\"isDirectory\":false,\"isFile\":true,\"isSymlink\":false,\"name\":\"caf\xEF\xBF\xBD.las\"},"
            R"({"isDirectory":true,"isFile":false,"isSymlink":false,"name":"sub"}])");

  // Directories: the scope's own, made with its parents; below it, one at a time or with the missing ones.
  EXPECT_TRUE(
      p.call("fs|mkdir", {{"path", (dirs.cache / "a" / "b").string()}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(dirs.cache / "a" / "b"));
  EXPECT_TRUE(p.call("fs|mkdir", {{"path", (dirs.cache / "a" / "b").string()}}));  // there already
  EXPECT_EQ(
      error_of(p.call("fs|mkdir", {{"path", (dirs.cache / "x" / "y").string()}})),
      "cannot create " + (dirs.cache / "x" / "y").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of(p.call("fs|mkdir", {{"path", (dirs.data / "bytes.bin").string()}})),
            "cannot create " + (dirs.data / "bytes.bin").string() + ": File exists (os error 17)");
  EXPECT_EQ(p.call("fs|read_dir", {{"path", dirs.config.string()}})->dump(), "[]");
  EXPECT_EQ(p.call("fs|exists", in("x", kAppLog))->dump(), "false");  // no log folder yet
}

// The arguments as the framework's page API sends them ({path, options: {baseDir}}, mkdir's recursive and
// mode inside the options, {rid} for the next line), and failures that name the argument at fault.
TEST(FileSystemCommands, ArgumentsInTheFrameworksShapes) {
  Plugin p;
  test::write_bytes(p.dirs.data / "notes.txt", {'a'});
  struct Case {
    const char* command;
    const char* args;
    std::string answer;  // the text read (JSON for other answers), or the failure
  };
  const std::string invalid = "invalid args `options` for command `fs|read_text_file`: ";
  const Case cases[] = {
      {"fs|read_text_file", R"({"path":"notes.txt","options":{"baseDir":14}})", "a"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":{"baseDir":"AppData","other":1}})", "a"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":[14]})", "a"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":{"baseDir":null}})",
       "forbidden path: notes.txt"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":null})", "forbidden path: notes.txt"},
      // The shape this program's pages sent before: a top-level member the plugin does not read.
      {"fs|read_text_file", R"({"path":"notes.txt","baseDir":"AppData"})", "forbidden path: notes.txt"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":{"baseDir":99}})",
       invalid + "invalid value: integer `99`, expected a base directory (1 to 23)"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":{"baseDir":"Elsewhere"}})",
       invalid + "invalid value: string \"Elsewhere\", expected a base directory"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":"AppData"})",
       invalid + "invalid type: string \"AppData\", expected struct FileOptions"},
      {"fs|read_text_file", R"({"path":"notes.txt","options":[14,1]})",
       invalid + "invalid length 2, expected fewer elements in array"},
      {"fs|read_text_file", R"({"options":{"baseDir":14}})",
       "invalid args `path` for command `fs|read_text_file`: command fs|read_text_file missing required key "
       "path"},
      {"fs|exists", R"({"path":5,"options":{"baseDir":"x"}})",
       "invalid args `path` for command `fs|exists`: invalid type: integer `5`, expected a string"},
      {"fs|mkdir", R"({"path":"a/b","options":{"baseDir":16,"recursive":"yes"}})",
       "invalid args `options` for command `fs|mkdir`: invalid type: string \"yes\", expected a boolean"},
      {"fs|mkdir", R"({"path":"a","options":{"baseDir":16,"mode":-1}})",
       "invalid args `options` for command `fs|mkdir`: invalid value: integer `-1`, expected u32"},
      {"fs|read_text_file_lines_next", R"({"path":"notes.txt"})",
       "invalid args `rid` for command `fs|read_text_file_lines_next`: command fs|read_text_file_lines_next "
       "missing required key rid"},
      {"fs|read_text_file_lines_next", R"({"rid":"1"})",
       "invalid args `rid` for command `fs|read_text_file_lines_next`: invalid type: string \"1\", expected "
       "u32"},
      {"fs|read_text_file_lines_next", R"({"rid":12345})", "no resource has the id 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    EXPECT_EQ(text_of(p.call(c.command, json::Value::parse(c.args))), c.answer);
  }

  // mkdir: recursive and mode inside the options; the mode gives the new directories' permissions.
  const mode_t was = ::umask(022);
  EXPECT_EQ(text_of(p.call("fs|mkdir",
                           json::Value::parse(
                               R"({"path":"a/b","options":{"baseDir":16,"recursive":true,"mode":448}})"))),
            "null");
  ::umask(was);
  for (const fs::path& made : {p.dirs.cache / "a", p.dirs.cache / "a" / "b"}) {
    struct stat st;
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  EXPECT_EQ(
      text_of(p.call("fs|mkdir", json::Value::parse(R"({"path":"c/d","options":{"baseDir":16}})"))),
      "cannot create " + (p.dirs.cache / "c" / "d").string() + ": No such file or directory (os error 2)");
}

// Lines split as the lines of a text file are: at "\n", a "\r" before it dropped, a last line without "\n"
// kept as it is (an independent reading of the whole text, to hold the line reader to).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = text.size();
    std::string line = text.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// What the page's API makes of a next-line answer: the line's bytes and 0, or 1 once done.
std::optional<std::string> line_of(const Answer& a) {
  EXPECT_TRUE(a && a->is_binary()) << error_of(a);
  if (!a || !a->is_binary() || a->get_binary().empty()) return std::nullopt;
  const auto& bytes = a->get_binary();
  if (bytes.back() == 1) {
    EXPECT_EQ(bytes.size(), 1u);
    return std::nullopt;
  }
  EXPECT_EQ(bytes.back(), 0);
  return std::string(bytes.begin(), bytes.end() - 1);
}

std::vector<std::string> read_all_lines(Plugin& p, const std::string& name) {
  const Answer rid = p.call("fs|read_text_file_lines", in(name, kAppData));
  EXPECT_TRUE(rid && rid->is_number_unsigned()) << error_of(rid);
  std::vector<std::string> lines;
  if (!rid) return lines;
  while (auto line = line_of(p.next_line(rid))) lines.push_back(std::move(*line));
  // Done: the file was closed with it.
  EXPECT_EQ(error_of(p.next_line(rid)), "no resource has the id " + rid->dump());
  return lines;
}

TEST(FileSystemCommands, TextFilesLineByLineAsResourcesOfThePage) {
  Plugin p;
  const std::string small = "a\r\nb\n\nlast";
  // Lines of every length around the 64 KiB reads, "\r\n" across their edges, bytes that are not UTF-8.
  std::string large;
  std::mt19937 random(7);
  const std::size_t lengths[] = {0, 1, 65'534, 65'535, 65'536, 140'000};
  while (large.size() < 600'000) {
    large.append(random() % 2 ? lengths[random() % std::size(lengths)] : random() % 3000, 'x');
    large += random() % 2 ? "\r\n" : "\xff\n";
  }
  large += "\r";  // a last line without "\n" keeps its "\r"
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"small.txt", small},
                                   {"large.txt", large},
                                   {"empty.txt", ""},
                                   {"newline.txt", "\n"}}) {
    SCOPED_TRACE(name);
    test::write_bytes(p.dirs.data / name, std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(read_all_lines(p, name), lines_of(text));
  }
  EXPECT_EQ(read_all_lines(p, "small.txt"), (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(lines_of(large).back(), "\r");

  EXPECT_EQ(
      error_of(p.call("fs|read_text_file_lines", in("missing.txt", kAppData))),
      "cannot read " + (p.dirs.data / "missing.txt").string() + ": No such file or directory (os error 2)");
  fs::create_directory(p.dirs.data / "folder");
  EXPECT_EQ(error_of(p.call("fs|read_text_file_lines", in("folder", kAppData))),
            "not a regular file: " + (p.dirs.data / "folder").string());

  // resources|close closes a reader the page leaves unfinished; an id closed is no longer known.
  const Answer rid = p.call("fs|read_text_file_lines", in("small.txt", kAppData));
  EXPECT_EQ(line_of(p.next_line(rid)), "a");
  EXPECT_EQ(text_of(p.call("resources|close", {{"rid", *rid}})), "null");
  EXPECT_EQ(error_of(p.next_line(rid)), "no resource has the id " + rid->dump());
  EXPECT_EQ(error_of(p.call("resources|close", {{"rid", *rid}})), "no resource has the id " + rid->dump());
}

// Calls for the next line of one reader at once get every line exactly once.
TEST(FileSystemCommands, ConcurrentNextLinesOfOneReader) {
  Plugin p;
  std::string text;
  for (int i = 0; i < 4000; ++i) text += fmt::format("line {}\n", i);
  test::write_bytes(p.dirs.data / "lines.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
  const Answer rid = p.call("fs|read_text_file_lines", in("lines.txt", kAppData));
  std::vector<std::vector<std::string>> seen(6);
  std::vector<std::thread> readers;
  for (auto& mine : seen)
    readers.emplace_back([&p, &rid, &mine] {
      for (;;) {
        const Answer a = p.next_line(rid);
        if (!a) return;  // closed by another, once done
        const std::vector<std::uint8_t>& bytes = a->get_binary();
        if (bytes.back() == 1) return;
        mine.emplace_back(bytes.begin(), bytes.end() - 1);
      }
    });
  for (auto& t : readers) t.join();
  std::multiset<std::string> all;
  for (const auto& mine : seen) all.insert(mine.begin(), mine.end());
  const auto expected = lines_of(text);
  EXPECT_EQ(all, std::multiset<std::string>(expected.begin(), expected.end()));
}

// A page holds at most so many readers at once; a new top document starts with none, and what a call of the
// document that went away opens is not kept.
TEST(FileSystemCommands, OpenReadersAreBoundedAndGoWithTheDocument) {
  Plugin p;
  test::write_bytes(p.dirs.data / "notes.txt", {'a', '\n'});
  std::vector<Answer> open;
  for (std::size_t i = 0; i < PageResources::kMaxOpen; ++i) {
    open.push_back(p.call("fs|read_text_file_lines", in("notes.txt", kAppData)));
    ASSERT_TRUE(open.back()) << open.back().error();
  }
  EXPECT_EQ(error_of(p.call("fs|read_text_file_lines", in("notes.txt", kAppData))),
            "too many resources open (at most 64): close one with resources|close first");
  EXPECT_EQ(text_of(p.call("resources|close", {{"rid", *open.front()}})), "null");
  const Answer again = p.call("fs|read_text_file_lines", in("notes.txt", kAppData));
  ASSERT_TRUE(again) << again.error();

  const std::uint64_t before = p.app.page_resources().document();
  p.app.new_page_document();
  EXPECT_EQ(error_of(p.next_line(again)), "no resource has the id " + again->dump());
  EXPECT_EQ(error_of(p.next_line(open.back())), "no resource has the id " + open.back()->dump());
  for (std::size_t i = 0; i < PageResources::kMaxOpen; ++i)
    ASSERT_TRUE(p.call("fs|read_text_file_lines", in("notes.txt", kAppData)));
  p.app.new_page_document();

  struct Held : PageResources::Resource {};
  EXPECT_EQ(error_of(p.app.page_resources().add(std::make_shared<Held>(), before)),
            "the page that asked went away");
  EXPECT_TRUE(p.app.page_resources().add(std::make_shared<Held>(), p.app.page_resources().document()));
}

}  // namespace
}  // namespace zavo::app
