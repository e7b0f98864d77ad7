// Sync engine on the shared-folder transport, measured against plain file I/O
// in the same run, and peak memory while pushing large entries.
//
//   engine_bench                 all of the below
//   engine_bench throughput [N]  push N text entries (200-2000 bytes) to an empty
//                                folder and pull them into an empty store; baseline:
//                                writing N same-size files with temp + fsync +
//                                rename, and reading them back
//   engine_bench memory files|image [MB]
//                                peak RSS of one process that pushes one file-list
//                                (default 100 MB) or image (default 25 MB) entry;
//                                the entry is stored by a separate set-up process
//
// Figures go to stdout as "key value" lines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/malloc_policy.h"
#include "store/content.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/folder.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fixed key bytes, with no derivation. Each call yields equal keys, so the pushing and pulling
// engines, even in separate processes, can open each other's data.
sync::Keys BenchKeys() {
  sync::Keys k;
  std::vector<uint8_t> enc(32, 7), id(32, 9);
  k.Enc = base::SecretBytes(std::span<const uint8_t>(enc));
  k.ID = base::SecretBytes(std::span<const uint8_t>(id));
  return k;
}

// Counts finished cycles through OnStatus. Statuses reported on the thread
// that calls Start are copies, not cycle boundaries.
struct Cycles {
  std::mutex mu;
  std::condition_variable cv;
  // The thread that constructed this Cycles. The callback ignores statuses reported on it.
  const std::thread::id owner = std::this_thread::get_id();
  bool inCycle = false;
  int done = 0;
  std::string lastError;
  // A Syncing status opens a cycle, and the next non-Syncing status closes it, counts it and
  // records its error. A non-Syncing status with no open cycle is ignored.
  std::function<void(sync::Status)> Callback() {
    return [this](sync::Status s) {
      std::lock_guard g(mu);
      if (std::this_thread::get_id() == owner) return;
      if (s.Syncing) {
        inCycle = true;
      } else if (inCycle) {
        inCycle = false;
        ++done;
        lastError = s.Error;
        cv.notify_all();
      }
    };
  }
  // n is a running total since construction, not a count of further cycles. That is why callers
  // wait for 1 and then 2.
  void Wait(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done >= n; });
  }
};

// Opens the store with the given clock and exits the process on failure.
std::unique_ptr<store::Store> OpenStore(const std::string& path, base::Clock* clock) {
  store::OpenOptions o;
  o.clock = clock;
  auto s = store::Store::Open(path, o);
  if (!s) {
    fmt::print(stderr, "open store: {}\n", s.error().Text());
    std::exit(1);
  }
  return std::move(*s);
}

// With a 24-hour pull interval on a fake clock, no periodic pull falls within a run, so cycles
// come from Start and from advancing this clock. Logging is kept at Warn.
std::unique_ptr<sync::Engine> NewEngine(store::Store& db, const std::string& folder, base::FakeClock& clock,
                                        Cycles& cycles, const std::string& device, const std::string& filesDir) {
  sync::Options o;
  o.DeviceID = device;
  o.FilesDir = filesDir;
  o.PullInterval = 24h;
  o.Log = std::make_shared<base::Logger>(base::LogLevel::Warn);
  o.OnStatus = cycles.Callback();
  o.Clock = &clock;
  // The folder's Watch gets a clock that never moves: cycles come only from here.
  static base::FakeClock still;
  return sync::Engine::New(db, BenchKeys(), sync::NewFolderTransport(folder, &still), o);
}

// Atomic-write baseline: a temp file with a fixed suffix, opened with O_EXCL, then written,
// fsynced, closed and renamed. A leftover temp file or any failing step exits the process.
void WriteViaRename(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-000000.000000000";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0 ||
      ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("baseline write");
    std::exit(1);
  }
}

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  if (!r) std::exit(1);
  return *r;
}

int Throughput(int n) {
  // The directory is named by pid so concurrent runs do not collide. It is removed before and
  // after use.
  const std::string root = std::filesystem::temp_directory_path() / fmt::format("corvane-engine-bench-{}", ::getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/folder");
  std::filesystem::create_directories(root + "/baseline");

  // The fixed seed makes the texts the same on every run.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(200, 2000), ch('a', 'z');
  std::vector<std::string> texts(n);
  for (int i = 0; i < n; ++i) {
    std::string t = fmt::format("{} ", i);
    t.resize(static_cast<size_t>(len(rng)), 'x');
    // Each text starts with its index and a space, then random letters up to its length. For i = 7
    // and length 500, characters 2 to 499 are random, and the index prefix keeps texts distinct.
    for (size_t j = t.find(' ') + 1; j < t.size(); ++j) t[j] = static_cast<char>(ch(rng));
    texts[i] = std::move(t);
  }

  // Baseline: the same number of same-size files, written atomically, then read.
  auto t0 = Clock::now();
  // Baseline write time includes one fsync per file.
  for (int i = 0; i < n; ++i) WriteViaRename(fmt::format("{}/baseline/{}.json", root, i), texts[i]);
  const double baseWrite = Seconds(Clock::now() - t0);
  t0 = Clock::now();
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += ReadAll(fmt::format("{}/baseline/{}.json", root, i)).size();
  const double baseRead = Seconds(Clock::now() - t0);

  // Push from a store holding n dirty text entries.
  base::FakeClock clockA;
  auto a = OpenStore(root + "/a.db", &clockA);
  for (const auto& t : texts) {
    // Each Upsert leaves one dirty entry to push. A failure exits.
    if (!a->Upsert({.Kind = "text", .Text = t})) std::exit(1);
  }
  Cycles ca;
  auto ea = NewEngine(*a, root + "/folder", clockA, ca, "bench-a", root + "/files-a");
  ea->Start();
  ca.Wait(1);  // the first pull of the empty folder (also assigns identifiers)
  t0 = Clock::now();
  // Only the cycle that completes after the fake clock moves 500 ms is timed.
  clockA.Advance(500ms);
  ca.Wait(2);
  const double push = Seconds(Clock::now() - t0);
  // Success needs an error-free cycle and no dirty entries left.
  if (!ca.lastError.empty() || *a->DirtyCount() != 0) {
    fmt::print(stderr, "push failed: {}\n", ca.lastError);
    return 1;
  }
  ea->Stop();

  // Pull all of them into an empty store.
  base::FakeClock clockB;
  auto b = OpenStore(root + "/b.db", &clockB);
  Cycles cb;
  auto eb = NewEngine(*b, root + "/folder", clockB, cb, "bench-b", root + "/files-b");
  // The timing includes Start, since the first cycle on the empty store pulls everything.
  t0 = Clock::now();
  eb->Start();
  cb.Wait(1);
  const double pull = Seconds(Clock::now() - t0);
  eb->Stop();
  // The pull must store exactly n entries. Otherwise the run reports the shortfall and fails.
  if (*b->Count() != n) {
    fmt::print(stderr, "pull stored {} of {} entries: {}\n", *b->Count(), n, cb.lastError);
    return 1;
  }

  fmt::print("entries {}\n", n);
  fmt::print("text_bytes {}\n", total);
  fmt::print("push_seconds {:.3f}\npush_entries_per_s {:.0f}\n", push, n / push);
  fmt::print("baseline_write_seconds {:.3f}\n", baseWrite);
  // Ratios above 1 mean the engine took longer than the plain file baseline.
  fmt::print("push_ratio {:.2f}\n", push / baseWrite);
  fmt::print("pull_seconds {:.3f}\npull_entries_per_s {:.0f}\n", pull, n / pull);
  fmt::print("baseline_read_seconds {:.3f}\n", baseRead);
  fmt::print("pull_ratio {:.2f}\n", pull / baseRead);
  fmt::print("pull_ratio_vs_write_baseline {:.2f}\n", pull / baseWrite);
  std::filesystem::remove_all(root);
  return 0;
}

// Peak over the process's lifetime, in KiB on Linux.
long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The second statm field is resident pages, converted to KiB: with 4096-byte pages, 25000 pages is
// 100000 KiB. It returns 0 if the file cannot be read.
long CurrentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<uint8_t> NoisePNG(size_t bytes) {
  // Noise does not compress: the PNG is about as large as its pixels.
  const uint32_t w = 2048;
  // Four bytes per pixel over 2048 columns: 25 MiB is 26214400 / 8192 = 3200 rows, plus one,
  // giving 3201 rows. Encoding failure yields an empty vector.
  const uint32_t h = static_cast<uint32_t>(bytes / (w * 4)) + 1;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (auto& p : px) p = static_cast<uint8_t>(rng());
  auto png = store::encodePNG(px, w, h);
  return png ? std::move(*png) : std::vector<uint8_t>{};
}

// Set-up in its own process, so its peak does not hide the push's.
int MemorySetup(const std::string& root, const std::string& kind, long mb) {
  base::FakeClock clock;
  auto db = OpenStore(root + "/m.db", &clock);
  if (kind == "files") {
    std::filesystem::create_directories(root + "/src");
    std::string paths;
    // Data is split into 10 MiB parts, so 25 MB gives parts of 10, 10 and 5 MiB.
    const long perFile = 10L * 1024 * 1024;
    std::mt19937 rng(3);
    for (long done = 0, i = 0; done < mb * 1024 * 1024; ++i) {
      long size = std::min(perFile, mb * 1024 * 1024 - done);
      std::string data(static_cast<size_t>(size), '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      std::string p = fmt::format("{}/src/part-{}.bin", root, i);
      WriteViaRename(p, data);
      paths += p + "\n";
      done += size;
    }
    // The entry's text is the newline-separated list of part paths. A failure of Upsert or
    // RequestSync returns 1.
    auto r = db->Upsert({.Kind = "files", .Text = paths});
    if (!r || !db->RequestSync(r->Entry.ID)) return 1;
    // Records the entry's byte count for the push process, which runs separately.
    WriteViaRename(root + "/entry_size", std::to_string(mb * 1024 * 1024));
  } else {
    auto png = NoisePNG(static_cast<size_t>(mb) * 1024 * 1024);
    // For images, the recorded size is the encoded PNG's, not mb.
    WriteViaRename(root + "/entry_size", std::to_string(png.size()));
    auto r = db->Upsert({.Kind = "image", .PNG = png});
    if (!r) {
      fmt::print(stderr, "store image: {}\n", r.error().Text());
      return 1;
    }
  }
  return 0;
}

int MemoryPush(const std::string& root, const std::string& kind) {
  base::FakeClock clock;
  auto db = OpenStore(root + "/m.db", &clock);
  // Measured after opening the store and before the engine starts.
  const long before = CurrentKiB();
  Cycles c;
  auto eng = NewEngine(*db, root + "/folder", clock, c, "bench-m", root + "/files");
  eng->Start();
  // Same two-cycle pattern as Throughput: the first cycle after Start, then the one after
  // advancing the clock.
  c.Wait(1);
  clock.Advance(500ms);
  c.Wait(2);
  eng->Stop();
  if (!c.lastError.empty() || *db->DirtyCount() != 0) {
    fmt::print(stderr, "push failed: {}\n", c.lastError);
    return 1;
  }
  // A lifetime peak, so it also covers the store opening.
  const long peak = PeakKiB();
  const double entry = std::stod(ReadAll(root + "/entry_size"));
  fmt::print("kind {}\n", kind);
  fmt::print("entry_mb {:.1f}\n", entry / 1048576);
  fmt::print("rss_before_push_mb {:.1f}\n", before / 1024.0);
  fmt::print("peak_rss_mb {:.1f}\n", peak / 1024.0);
  fmt::print("push_peak_over_start_mb {:.1f}\n", (peak - before) / 1024.0);
  // Peak in bytes over entry bytes: a 150 MiB peak for a 100 MiB entry gives 1.50.
  fmt::print("peak_over_entry_ratio {:.2f}\n", peak / 1024.0 * 1048576 / entry);
  return 0;
}

// Re-executes this binary through /proc/self/exe, so each step starts with a fresh RSS peak. An
// abnormal exit counts as 1.
int RunSelf(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Set-up and push run in separate processes, and the directory is removed whatever the result.
int Memory(const std::string& kind, long mb) {
  const std::string root =
      std::filesystem::temp_directory_path() / fmt::format("corvane-engine-mem-{}-{}", kind, ::getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/folder");
  int rc = RunSelf({"memory-setup", kind, std::to_string(mb), root});
  if (rc == 0) rc = RunSelf({"memory-push", kind, std::to_string(mb), root});
  std::filesystem::remove_all(root);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::base::UseMappedLargeBuffers();  // as the program does
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? "all" : args[0];
  if (mode == "throughput") return Throughput(args.size() > 1 ? std::stoi(args[1]) : 10000);
  if (mode == "memory") {
    if (args.size() < 2) return 2;
    // The default size is 100 MB for files and 25 MB otherwise.
    long def = args[1] == "files" ? 100 : 25;
    return Memory(args[1], args.size() > 2 ? std::stol(args[2]) : def);
  }
  // The internal modes take kind, MB and root, in that order, after the mode.
  if (mode == "memory-setup" && args.size() == 4) return MemorySetup(args[3], args[1], std::stol(args[2]));
  if (mode == "memory-push" && args.size() == 4) return MemoryPush(args[3], args[1]);
  if (mode == "all") {
    int rc = Throughput(10000);
    // OR-ing the exit codes makes the result nonzero if any part failed.
    rc |= Memory("files", 100);
    rc |= Memory("image", 25);
    return rc;
  }
  fmt::print(stderr, "usage: engine_bench [throughput [N] | memory files|image [MB]]\n");
  return 2;
}
