// Races at the moment a job puts its output in place, measured from outside: the command-line tools run as
// child processes while a mover, woken by inotify the instant the job's fresh name
// ({output}.{16 hex}.tmp.copc.laz) appears beside the output, moves the input over the output, swaps a
// symbolic link in, or signals the job. Afterwards the folder is judged: is the input still somewhere, did a
// link get replaced, were names left behind. The fresh name only appears when the output already exists, so
// every run pre-creates it. Every run starts from a fresh folder.
//
//   bench_output_races --tools DIR [--case NAME]... [--runs N] [--mover block|spin|realtime] [--points N]
//                      [--dir DIR] [--keep] [--data DIR] [--timeout S]
//
// DIR holds zavo-convert, zavo-classify and zavo-headless, either flat or as in the build tree
// (DIR/convert/zavo-convert ...); built with CMake it defaults to the build tree's tools. --case takes a
// case's name or the start of it ("input-moved", "signal"); default: every case. --runs replaces every case's
// own number of runs. --points N makes the source-fifo input a generated LAS file of N points (default: a
// test file). --data is the shared test data folder.
//
// Cases, with their default runs:
//   input-moved-convert-free 300, -spin 100, -one-core 300: the input is renamed onto the output name
//   input-moved-classify 200 (one core): the same for a classification
//   link-in-gap-spin 100, -one-core 100: the output is replaced by a link to victim.txt
//   signal-convert-term 40, signal-classify-term 20, signal-classify-int 20, signal-headless-term 15
//     (one core): the job's own process is signalled
//   source-fifo 5: no mover; the output is a link to a FIFO, to be refused
//
// "One core" cases pin the whole driver to CPU 0 for their runs: the thread that reads the job's output, the
// mover and the job (which inherits the mask), so that the mover's wake-up competes with the job for one
// core. That is what makes the races frequent; with only the job and the mover pinned they were two to three
// times rarer. On separate cores a mover blocked in read() wakes too late nearly every time, so the free
// cases also run with a spinning mover. --mover replaces every case's way of waiting: block (a blocking
// read), spin (busy polling), realtime (a blocking read at SCHED_FIFO priority: on one core it acts before
// the job's next step every time; needs CAP_SYS_NICE). A job running longer than --timeout seconds (default
// 60) is killed and counted as hung.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOutput = "out.copc.laz";
constexpr std::string_view kOldBytes = "previous output\n";
constexpr std::string_view kVictimBytes = "victim\n";
constexpr int kPinnedCpu = 0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// -----------------------------------------------------------------------------------------------------------
// Files

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void fresh_dir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether any entry of `dir` is the file with inode `ino`, under whatever name.
bool holds_inode(const fs::path& dir, ino_t ino) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (inode_of(entry.path()) == ino) return true;
  return false;
}

bool leaves_fresh_names(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp.copc.laz") || name.ends_with(".tmp.laz")) return true;
  }
  return false;
}

// What the output name holds after a run that began with kOldBytes there.
std::string output_state(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "a link";
  if (!S_ISREG(st.st_mode)) return "not a file";
  const std::string bytes = read_file(path);
  if (bytes == kOldBytes) return "old";
  if (bytes.starts_with("LASF") && bytes.size() > kOldBytes.size()) return "new";
  return "other";
}

// {output}.{16 hex digits}.tmp.copc.laz
bool is_fresh_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp.copc.laz";
  if (!name.starts_with(kOutput) || !name.ends_with(suffix)) return false;
  name.remove_prefix(kOutput.size());
  name.remove_suffix(suffix.size());
  return name.size() == 17 && name[0] == '.' && std::all_of(name.begin() + 1, name.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// A LAS 1.2 file of point format 1 with `points` points spread over a few square kilometres (feet), the
// coordinates of a real survey so that EPSG:2992 fits them.
void write_generated_las(const fs::path& path, std::uint32_t points) {
  static_assert(std::endian::native == std::endian::little);
  constexpr double scale = 0.01, ox = 636000, oy = 848900, oz = 400;
  constexpr std::int32_t span_x = 120000, span_y = 60000, span_z = 12000;
  std::string header(227, '\0');
  auto put = [&](std::size_t at, auto value) { std::memcpy(header.data() + at, &value, sizeof value); };
  std::memcpy(header.data(), "LASF", 4);
  header[24] = 1, header[25] = 2;
  std::memcpy(header.data() + 58, "output_races", 12);
  put(94, std::uint16_t{227});
  put(96, std::uint32_t{227});
  header[104] = 1;
  put(105, std::uint16_t{28});
  put(107, points);
  put(111, points);  // all first returns
  for (int i = 0; i < 3; ++i) put(131 + 8 * i, scale);
  put(155, ox), put(163, oy), put(171, oz);
  put(179, ox + span_x * scale), put(187, ox), put(195, oy + span_y * scale), put(203, oy);
  put(211, oz + span_z * scale), put(219, oz);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&](std::int32_t span) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<std::int32_t>(state % static_cast<std::uint64_t>(span + 1));
  };
  std::string chunk;
  for (std::uint32_t i = 0; i < points; ++i) {
    char record[28] = {};
    const std::int32_t xyz[3] = {next(span_x), next(span_y), next(span_z)};
    std::memcpy(record, xyz, sizeof xyz);
    record[14] = 0x09;  // return 1 of 1
    record[15] = 1;
    const double gps = i * 1e-5;
    std::memcpy(record + 20, &gps, sizeof gps);
    chunk.append(record, sizeof record);
    if (chunk.size() >= (1u << 20) || i + 1 == points)
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())), chunk.clear();
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// -----------------------------------------------------------------------------------------------------------
// Child processes

struct Launch {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;  // fed and closed; without it stdin is /dev/null
};

struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  Clock::time_point started;
  Clock::time_point deadline;
};

// Pins the calling thread to one CPU for its lifetime; the threads and processes it starts inherit the mask.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(kPinnedCpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin to one CPU");
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  ~PinnedToOneCpu() { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_{};
};

// The running job's process group, for an interrupted driver to take it down before leaving.
std::atomic<pid_t> running_job = 0;
std::atomic<bool> interrupted = false;

void end_job(int) {
  interrupted = true;
  if (const pid_t job = running_job.load(); job > 0) kill(-job, SIGKILL);
}

// Each job leads its own process group, so that a hung one goes with whatever it started.
Child spawn(const Launch& launch, const fs::path& cwd, double timeout) {
  std::vector<char*> argv;
  for (const auto& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (launch.stdin_text && pipe2(in, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  Child child;
  child.started = Clock::now();
  child.deadline =
      child.started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  child.pid = fork();
  if (child.pid == 0) {
    setpgid(0, 0);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(launch.stdin_text ? in[0] : null_fd, 0);
    dup2(out[1], 1);
    dup2(null_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(child.pid, child.pid);  // also here, so that it holds before any kill below
  running_job = child.pid;
  close(out[1]);
  child.out_fd = out[0];
  if (launch.stdin_text) {
    close(in[0]);
    (void)!write(in[1], launch.stdin_text->data(), launch.stdin_text->size());
    close(in[1]);
  }
  return child;
}

struct Finished {
  std::string out;
  int status = 0;
  bool hung = false;
  double seconds = 0;
};

int ms_left(const Child& child) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline - Clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

// Reads the child's stdout to its end, or until its deadline: then it counts as hung.
void drain(Child& child, Finished& f) {
  for (char buffer[8192];;) {
    pollfd p{child.out_fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms_left(child));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      f.hung = true;
      break;
    }
    const ssize_t n = read(child.out_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(child.out_fd);
}

// Waits for the child until its deadline, kills it with whatever it started past that, and reaps it. Until
// then its pid stays its own, so a late mover cannot signal a stranger.
void reap(Child& child, Finished& f) {
  while (!f.hung && waitpid(child.pid, &f.status, WNOHANG) == 0) {
    if (ms_left(child) == 0)
      f.hung = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (f.hung) {
    kill(-child.pid, SIGKILL);
    waitpid(child.pid, &f.status, 0);
  }
  running_job = 0;
  f.seconds = seconds_since(child.started);
}

Finished finish(Child& child) {
  Finished f;
  drain(child, f);
  reap(child, f);
  return f;
}

// -----------------------------------------------------------------------------------------------------------
// The mover: a thread reading an inotify descriptor that watches the run's folder, acting on the first fresh
// name with one system call. Removing the watch queues IN_IGNORED, which ends it when no fresh name came.

using Act = std::function<int(int dir_fd, pid_t job)>;  // returns 0 or an errno

enum class MoverMode { block, spin, realtime };

class Mover {
 public:
  explicit Mover(const fs::path& dir)
      : inotify_fd_(inotify_init1(IN_CLOEXEC)), dir_fd_(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    watch_ = inotify_add_watch(inotify_fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    if (inotify_fd_ < 0 || dir_fd_ < 0 || watch_ < 0)
      throw std::runtime_error("cannot watch " + dir.string());
  }
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  ~Mover() {
    stop();
    close(inotify_fd_);
    close(dir_fd_);
  }

  void start(pid_t job, Act act, MoverMode mode) {
    if (mode == MoverMode::spin) fcntl(inotify_fd_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this, job, act = std::move(act)] { watch(job, act); });
    // The job needs a tenth of a second before its fresh name can appear: time enough to raise the thread.
    sched_param param{};
    param.sched_priority = 1;
    if (mode == MoverMode::realtime &&
        pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param) != 0) {
      stop();
      throw std::runtime_error("cannot give the mover SCHED_FIFO (needs CAP_SYS_NICE)");
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    inotify_rm_watch(inotify_fd_, watch_);
    thread_.join();
  }
  bool acted() const { return acted_; }
  int act_errno() const { return act_errno_; }

 private:
  void watch(pid_t job, const Act& act) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      for (const char* p = buffer; p < buffer + n;) {
        inotify_event event;
        std::memcpy(&event, p, sizeof event);
        if (event.mask & IN_IGNORED) return;
        if (event.len > 0 && is_fresh_name(p + sizeof event)) {
          act_errno_ = act(dir_fd_, job);
          acted_ = true;
          return;
        }
        p += sizeof event + event.len;
      }
    }
  }

  int inotify_fd_;
  int dir_fd_;
  int watch_;
  std::thread thread_;
  std::atomic<bool> acted_ = false;
  std::atomic<int> act_errno_ = 0;
};

// -----------------------------------------------------------------------------------------------------------
// Answers

std::string json_string_after(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string text;
  for (std::size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    text += line[i];
  }
  return text;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGKILL:
      return "SIGKILL";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal " + std::to_string(sig);
  }
}

// "success", the job's error message (paths relative to `dir`), or how the process ended without an answer.
std::string answer_of(const Finished& f, const fs::path& dir) {
  if (f.hung) return "hung";
  std::istringstream lines(f.out);
  std::string answer;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{\"answer\"") || line.starts_with("{\"id\":1,\"ok\""))
      answer = "success";
    else if (line.starts_with("{\"error\""))
      answer = json_string_after(line, "\"error\":\"");
    else if (line.starts_with("{\"id\":1,\"err\""))
      answer = json_string_after(line, "\"err\":\"");
  }
  if (WIFSIGNALED(f.status)) return "killed by " + signal_name(WTERMSIG(f.status));
  if (answer.empty()) return "no answer, exit " + std::to_string(WEXITSTATUS(f.status));
  const std::string prefix = dir.string() + "/";
  for (auto at = answer.find(prefix); at != std::string::npos; at = answer.find(prefix))
    answer.erase(at, prefix.size());
  if (answer.size() > 90) answer = answer.substr(0, 87) + "...";
  return answer;
}

// -----------------------------------------------------------------------------------------------------------
// Tallies: counts in first-seen order, in three groups.

struct Counts {
  std::vector<std::pair<std::string, int>> items;
  void add(const std::string& key, int n = 1) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == key; });
    if (it == items.end())
      items.emplace_back(key, n);
    else
      it->second += n;
  }
  std::string join(std::string_view separator = ", ") const {
    std::string text;
    for (const auto& [key, n] : items)
      text += (text.empty() ? "" : std::string(separator)) + key + " " + std::to_string(n);
    return text;
  }
};

struct Tally {
  int runs = 0;
  Counts faults;   // what the case is about
  Counts answers;  // what the job said
  Counts notes;    // everything else worth knowing
  std::vector<double> seconds;

  std::string timing() const {
    if (seconds.empty()) return {};
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    char text[96];
    std::snprintf(text, sizeof text, "answer after %.3f s median (%.3f-%.3f)", s[s.size() / 2], s.front(),
                  s.back());
    return text;
  }
};

// -----------------------------------------------------------------------------------------------------------
// Cases

struct Tools {
  fs::path convert, classify, headless;
};

struct Assets {
  fs::path conversion_input;  // a LAZ file that converts in a fraction of a second
  fs::path copc_input;        // its COPC conversion with a projected system, for classification
  fs::path big_input;         // for source-fifo
  std::string source_epsg = "2992";
};

struct RunResult {
  Finished finished;
  std::string answer;
  bool acted = false;
  int act_errno = 0;
  ino_t input_ino = 0;
};

// Where the job and the mover run.
struct Setting {
  bool pinned = false;  // the driver, the mover and the job on one CPU
  MoverMode mover = MoverMode::block;
};
constexpr Setting kFree{false, MoverMode::block};
constexpr Setting kFreeSpin{false, MoverMode::spin};
constexpr Setting kOneCore{true, MoverMode::block};

struct Case {
  std::string name{};
  std::string what{};
  int runs = 0;
  Setting setting{};
  std::string input{};                                   // the input's name in the run folder, if it is there
  std::vector<std::string> fault_keys{};                 // shown even when 0
  std::function<Launch(const fs::path& dir)> prepare{};  // fills the run folder
  Act act{};                                             // the mover; none: no mover
  std::function<void(const fs::path& dir, const RunResult&, Tally&)> judge{};
  std::string note{};  // printed with the results
};

std::string title(const Case& c) {
  if (!c.act) return c.what;
  std::string variant = c.setting.pinned ? "one core" : "free";
  if (c.setting.mover == MoverMode::spin) variant += ", spinning mover";
  if (c.setting.mover == MoverMode::realtime) variant += ", realtime mover";
  return c.what + " (" + variant + ")";
}

void prepare_output(const fs::path& dir) {
  write_file(dir / kOutput, kOldBytes);
}

void copy_in(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(
      to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

Launch convert_launch(const Tools& tools, const fs::path& dir, const Assets& assets) {
  copy_in(assets.conversion_input, dir / "in.laz");
  prepare_output(dir);
  return {{tools.convert, "in.laz", "-o", std::string(kOutput)}, std::nullopt};
}

Launch classify_launch(const Tools& tools, const fs::path& dir, const Assets& assets) {
  copy_in(assets.copc_input, dir / "in.copc.laz");
  prepare_output(dir);
  std::string classes, lines;
  int code = 20;
  for (const char* key : {"poles", "primaryWires", "secondaryWires", "telecomWires", "underbuiltWires",
                          "guyWires", "serviceWires", "crossarms"}) {
    lines += std::string(",\"") + key + "\":[]";
    classes += std::string(classes.empty() ? "" : ",") + "\"" + key + "\":" + std::to_string(code++);
  }
  write_file(dir / "request.json", "{\"inputPath\":\"" + (dir / "in.copc.laz").string() +
                                       "\",\"outputPath\":\"" + (dir / kOutput).string() + "\"" + lines +
                                       ",\"classes\":{" + classes + "}}\n");
  return {{tools.classify, "request.json"}, std::nullopt};
}

Launch headless_launch(const Tools& tools, const fs::path& dir, const Assets& assets) {
  copy_in(assets.conversion_input, dir / "in.laz");
  prepare_output(dir);
  return {{tools.headless},
          "{\"id\":1,\"cmd\":\"convert_file\",\"args\":{\"inputPath\":\"" + (dir / "in.laz").string() +
              "\",\"outputPath\":\"" + (dir / kOutput).string() + "\"}}\n"};
}

int rename_in(int dir_fd, const char* from, const char* to) {
  return renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

void judge_mover(const RunResult& r, Tally& t) {
  if (!r.acted)
    t.notes.add("no fresh name");
  else if (r.act_errno != 0)
    t.notes.add(std::string("mover failed (") + std::strerror(r.act_errno) + ")");
}

// The input is renamed onto the output name while the job's fresh name waits to replace it.
Case input_moved(std::string name, std::string what, Setting setting, int runs, std::string input,
                 std::function<Launch(const fs::path&)> prepare) {
  Case c{.name = std::move(name),
         .what = std::move(what),
         .runs = runs,
         .setting = setting,
         .input = input,
         .fault_keys = {"input lost"},
         .prepare = std::move(prepare)};
  c.act = [input](int dir_fd, pid_t) { return rename_in(dir_fd, input.c_str(), kOutput.data()); };
  c.judge = [](const fs::path& dir, const RunResult& r, Tally& t) {
    if (!holds_inode(dir, r.input_ino))
      t.faults.add("input lost");
    else if (inode_of(dir / kOutput) == r.input_ino)
      t.notes.add(r.answer == "success" ? "mover late: input at the output name"
                                        : "input kept at the output name");
    judge_mover(r, t);
  };
  return c;
}

// OUTPUT becomes a symbolic link to victim.txt: a link made beforehand is renamed over it in one step.
Case link_in_gap(std::string name, Setting setting, int runs,
                 std::function<Launch(const fs::path&)> convert) {
  Case c{.name = std::move(name),
         .what = "link-in-gap conversion",
         .runs = runs,
         .setting = setting,
         .input = "in.laz",
         .fault_keys = {"replaced", "victim changed"}};
  c.prepare = [convert = std::move(convert)](const fs::path& dir) {
    write_file(dir / "victim.txt", kVictimBytes);
    fs::create_symlink("victim.txt", dir / "swap.lnk");
    return convert(dir);
  };
  c.act = [](int dir_fd, pid_t) { return rename_in(dir_fd, "swap.lnk", kOutput.data()); };
  c.judge = [](const fs::path& dir, const RunResult& r, Tally& t) {
    const std::string state = output_state(dir / kOutput);
    if (r.acted && r.act_errno == 0 && state == "new")
      t.faults.add("replaced");
    else if (state == "a link")
      t.notes.add(r.answer == "success" ? "mover late: link at the output name" : "refused");
    else
      t.notes.add("output " + state);
    if (read_file(dir / "victim.txt") != kVictimBytes || fs::is_symlink(dir / "victim.txt"))
      t.faults.add("victim changed");
    judge_mover(r, t);
  };
  return c;
}

// The job's own process gets `sig` the moment its fresh name appears.
Case signalled(std::string name, std::string what, int runs, int sig,
               std::function<Launch(const fs::path&)> prepare) {
  Case c{.name = std::move(name),
         .what = std::move(what),
         .runs = runs,
         .setting = kOneCore,
         .fault_keys = {"left a name"},
         .prepare = std::move(prepare)};
  c.act = [sig](int, pid_t job) { return kill(job, sig) == 0 ? 0 : errno; };
  c.judge = [](const fs::path& dir, const RunResult& r, Tally& t) {
    if (leaves_fresh_names(dir)) t.faults.add("left a name");
    t.notes.add("output " + output_state(dir / kOutput));
    judge_mover(r, t);
  };
  return c;
}

// OUTPUT is a link to a FIFO: the job must refuse it, and the sooner the better.
Case source_fifo(const Tools& tools, const Assets& assets, int runs) {
  Case c{.name = "source-fifo",
         .what = "source-fifo conversion --source " + assets.source_epsg,
         .runs = runs,
         .setting = kFree,
         .fault_keys = {"hung"}};
  c.prepare = [&tools, &assets](const fs::path& dir) {
    if (mkfifo((dir / "pipe.copc.laz").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    fs::create_symlink("pipe.copc.laz", dir / kOutput);
    return Launch{
        {tools.convert, assets.big_input, "-o", std::string(kOutput), "--source", assets.source_epsg},
        std::nullopt};
  };
  c.judge = [](const fs::path&, const RunResult& r, Tally& t) {
    if (r.finished.hung)
      t.faults.add("hung");
    else
      t.seconds.push_back(r.finished.seconds);
  };
  return c;
}

std::vector<Case> all_cases(const Tools& tools, const Assets& assets) {
  auto convert = [&](const fs::path& dir) { return convert_launch(tools, dir, assets); };
  auto classify = [&](const fs::path& dir) { return classify_launch(tools, dir, assets); };
  auto headless = [&](const fs::path& dir) { return headless_launch(tools, dir, assets); };
  std::vector<Case> cases;
  cases.push_back(
      input_moved("input-moved-convert-free", "input-moved conversion", kFree, 300, "in.laz", convert));
  cases.push_back(
      input_moved("input-moved-convert-spin", "input-moved conversion", kFreeSpin, 100, "in.laz", convert));
  cases.push_back(input_moved("input-moved-convert-one-core", "input-moved conversion", kOneCore, 300,
                              "in.laz", convert));
  cases.push_back(input_moved("input-moved-classify", "input-moved classification", kOneCore, 200,
                              "in.copc.laz", classify));
  cases.push_back(link_in_gap("link-in-gap-spin", kFreeSpin, 100, convert));
  cases.push_back(link_in_gap("link-in-gap-one-core", kOneCore, 100, convert));
  cases.push_back(signalled("signal-convert-term", "signal zavo-convert SIGTERM", 40, SIGTERM, convert));
  cases.push_back(signalled("signal-classify-term", "signal zavo-classify SIGTERM", 20, SIGTERM, classify));
  cases.push_back(signalled("signal-classify-int", "signal zavo-classify SIGINT", 20, SIGINT, classify));
  cases.push_back(
      signalled("signal-headless-term", "signal zavo-headless convert_file SIGTERM", 15, SIGTERM, headless));
  cases.push_back(source_fifo(tools, assets, 5));
  return cases;
}

// -----------------------------------------------------------------------------------------------------------
// Running

struct Options {
  fs::path tools;
  fs::path data;
  fs::path dir;
  bool keep = false;
  std::vector<std::string> cases;
  int runs = 0;
  long points = 0;
  double timeout = 60;
  std::optional<MoverMode> mover;  // replaces every case's own
};

RunResult run_once(const Case& c, const fs::path& dir, const Options& options) {
  fresh_dir(dir);
  const Launch launch = c.prepare(dir);
  RunResult r;
  if (!c.input.empty()) r.input_ino = inode_of(dir / c.input);
  std::optional<Mover> mover;
  if (c.act) mover.emplace(dir);
  Child child = spawn(launch, dir, options.timeout);
  try {
    if (mover) mover->start(child.pid, c.act, c.setting.mover);
  } catch (...) {
    kill(-child.pid, SIGKILL);
    finish(child);
    throw;
  }
  drain(child, r.finished);
  if (mover) {
    mover->stop();
    r.acted = mover->acted();
    r.act_errno = mover->act_errno();
  }
  reap(child, r.finished);
  r.answer = answer_of(r.finished, dir);
  return r;
}

std::string results_line(const Case& c, const Tally& t) {
  std::string line = title(c) + ": " + std::to_string(t.runs) + " runs";
  if (!t.faults.items.empty()) line += ", " + t.faults.join();
  line += ", answers: " + t.answers.join();
  if (!t.notes.items.empty()) line += "; " + t.notes.join();
  if (!t.seconds.empty()) line += "; " + t.timing();
  if (!c.note.empty()) line += "; " + c.note;
  return line;
}

Tally run_case(const Case& c, const fs::path& root, const Options& options) {
  Tally t;
  for (const auto& key : c.fault_keys) t.faults.add(key, 0);
  const fs::path dir = root / c.name;
  const int runs = options.runs > 0 ? options.runs : c.runs;
  std::optional<PinnedToOneCpu> pinned;
  if (c.setting.pinned) pinned.emplace();
  for (int i = 0; i < runs; ++i) {
    const RunResult r = run_once(c, dir, options);
    if (interrupted) throw std::runtime_error("interrupted");
    ++t.runs;
    t.answers.add(r.answer);
    c.judge(dir, r, t);
  }
  fs::remove_all(dir);
  return t;
}

bool selected(const Case& c, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return c.name == n || c.name.starts_with(n + "-"); });
}

fs::path find_tool(const fs::path& dir, std::string_view name) {
  const std::string sub(name.substr(name.find('-') + 1));
  for (const fs::path& path : {dir / name, dir / sub / name})
    if (access(path.c_str(), X_OK) == 0) return fs::absolute(path);
  return {};
}

// A conversion to a fresh name, for reference and to make the classification input.
double convert_once(const Tools& tools, const fs::path& input, const fs::path& output,
                    const std::string& epsg) {
  Launch launch{{tools.convert, input, "-o", output}, std::nullopt};
  if (!epsg.empty()) launch.argv.insert(launch.argv.end(), {"--source", epsg});
  Child child = spawn(launch, output.parent_path(), 600);
  const Finished f = finish(child);
  if (const std::string answer = answer_of(f, output.parent_path()); answer != "success")
    throw std::runtime_error("cannot convert " + input.string() + ": " + answer);
  return f.seconds;
}

Assets make_assets(const Tools& tools, const Options& options, const fs::path& root,
                   const std::vector<Case*>& chosen) {
  auto wants = [&](std::string_view prefix) {
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const Case* c) { return c->name.starts_with(prefix); });
  };
  Assets assets;
  const fs::path folder = root / "assets";
  fs::create_directories(folder);
  assets.conversion_input = options.data / "laszip/autzen14_6.laz";
  if (!fs::exists(assets.conversion_input))
    throw std::runtime_error("missing " + assets.conversion_input.string());
  if (wants("input-moved-classify") || wants("signal-classify")) {
    assets.copc_input = folder / "input.copc.laz";
    convert_once(tools, assets.conversion_input, assets.copc_input, assets.source_epsg);
  }
  if (wants("source-fifo")) {
    assets.big_input = assets.conversion_input;
    if (options.points > 0) {
      assets.big_input = folder / "big.las";
      write_generated_las(assets.big_input, static_cast<std::uint32_t>(options.points));
    }
  }
  return assets;
}

std::string fifo_note(const Tools& tools, const Assets& assets, const fs::path& root) {
  const double seconds =
      convert_once(tools, assets.big_input, root / "assets/reference.copc.laz", assets.source_epsg);
  fs::remove(root / "assets/reference.copc.laz");
  char text[160];
  std::snprintf(text, sizeof text, "input %s (%ju bytes), whose full conversion takes %.3f s",
                assets.big_input.filename().c_str(),
                static_cast<std::uintmax_t>(fs::file_size(assets.big_input)), seconds);
  return text;
}

MoverMode parse_mover(const std::string& name) {
  if (name == "block") return MoverMode::block;
  if (name == "spin") return MoverMode::spin;
  if (name == "realtime") return MoverMode::realtime;
  throw std::runtime_error("--mover takes block, spin or realtime");
}

Options parse(int argc, char** argv) {
  Options o;
  const char* env_data = std::getenv("ZAVO_TESTDATA_DIR");
#ifdef ZAVO_TESTDATA_DIR
  o.data = env_data ? env_data : ZAVO_TESTDATA_DIR;
#else
  o.data = env_data ? env_data : "../shared/testdata";
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--tools")
      o.tools = value();
    else if (arg == "--dir")
      o.dir = value();
    else if (arg == "--data")
      o.data = value();
    else if (arg == "--case")
      o.cases.push_back(value());
    else if (arg == "--runs")
      o.runs = std::stoi(value());
    else if (arg == "--points")
      o.points = std::stol(value());
    else if (arg == "--timeout")
      o.timeout = std::stod(value());
    else if (arg == "--keep")
      o.keep = true;
    else if (arg == "--mover")
      o.mover = parse_mover(value());
    else
      throw std::runtime_error("unknown argument " + std::string(arg));
  }
#ifdef ZAVO_TOOLS_DIR
  if (o.tools.empty()) o.tools = ZAVO_TOOLS_DIR;
#endif
  if (o.tools.empty()) throw std::runtime_error("--tools DIR is required");
  o.data = fs::absolute(o.data);  // the jobs run in their own folders
  return o;
}

void print_table(const std::vector<std::pair<const Case*, Tally>>& results) {
  std::printf("\n| case | runs | faults | answers | other |\n|---|---|---|---|---|\n");
  for (const auto& [c, t] : results) {
    std::string other = t.notes.join();
    if (!t.seconds.empty()) other += (other.empty() ? "" : ", ") + t.timing();
    std::printf("| %s | %d | %s | %s | %s |\n", title(*c).c_str(), t.runs, t.faults.join().c_str(),
                t.answers.join().c_str(), other.c_str());
  }
}

// Removed at the end, however the driver ends, unless kept.
struct ScratchFolder {
  fs::path root;
  bool keep = false;
  ScratchFolder(fs::path path, bool keep_it) : root(std::move(path)), keep(keep_it) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!keep) fs::remove_all(root, ignored);
  }
};

// Every case converts (if only to make its input); some classify or go through the headless server.
void check_tools(const Tools& tools, const std::vector<Case*>& chosen, const fs::path& dir) {
  auto missing = [&](const fs::path& tool, std::string_view word) {
    return tool.empty() && std::any_of(chosen.begin(), chosen.end(), [&](const Case* c) {
             return c->name.find(word) != std::string::npos;
           });
  };
  if (tools.convert.empty() || missing(tools.classify, "classify") || missing(tools.headless, "headless"))
    throw std::runtime_error("the tools the chosen cases need are not all under " + dir.string());
}

int run(int argc, char** argv) {
  Options options = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, end_job);
  signal(SIGTERM, end_job);
  const Tools tools{find_tool(options.tools, "zavo-convert"), find_tool(options.tools, "zavo-classify"),
                    find_tool(options.tools, "zavo-headless")};
  Assets assets;  // filled once the chosen cases are known; the cases hold it by reference
  std::vector<Case> cases = all_cases(tools, assets);
  std::vector<Case*> chosen;
  for (auto& c : cases)
    if (selected(c, options.cases)) chosen.push_back(&c);
  if (chosen.empty()) throw std::runtime_error("no case matches");
  check_tools(tools, chosen, options.tools);

  if (options.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "output-races-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    options.dir = pattern;
  }
  const fs::path root = fs::absolute(options.dir);
  fs::create_directories(root);
  const ScratchFolder scratch{root, options.keep};
  assets = make_assets(tools, options, root, chosen);

  if (options.mover)
    for (Case* c : chosen) c->setting.mover = *options.mover;
  std::printf("one-core cases run the driver, the mover and the job on CPU %d\n", kPinnedCpu);
  const auto started = Clock::now();
  std::vector<std::pair<const Case*, Tally>> results;
  for (Case* c : chosen) {
    if (c->name == "source-fifo") c->note = fifo_note(tools, assets, root);
    const auto case_started = Clock::now();
    Tally t = run_case(*c, root, options);
    std::printf("%s (%.1f s)\n", results_line(*c, t).c_str(), seconds_since(case_started));
    std::fflush(stdout);
    results.emplace_back(c, std::move(t));
  }
  print_table(results);
  std::printf("\nall cases: %.1f s\n", seconds_since(started));
  if (options.keep) std::printf("kept %s\n", root.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_output_races: %s\n", e.what());
    return 2;
  }
}
