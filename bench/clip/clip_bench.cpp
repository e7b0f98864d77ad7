// Clipboard watcher benchmarks on a live X display (see README.md):
//   clip_bench idle    --interval MS --seconds S [--no-watcher]
//   clip_bench latency --kind text|png --count N --interval MS --fixture PATH
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/clock.h"
#include "clip/watcher.h"
#include "platform/linux/x11_bridge.h"
#include "child.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using corvane::clip::Bridge;

// Adds user and system CPU time for the whole process, including every thread, so the watcher's
// tick thread is counted too. Seconds and microseconds are summed separately, and the microsecond
// sum is divided by 1e6, so a sum above one million still comes out right.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Returns the argument that follows the first entry equal to name, or def. The loop stops one
// entry short of the end, so an option written last with no value falls back to def.
std::string arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}
// True when name appears anywhere after argv[0]. A flag takes no value.
bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// Sleeps for --seconds with or without the watcher ticking, measures the process CPU time used,
// and scales it to an hourly figure; for example, 0.05 s of CPU over 60.0 s of wall time gives
// 0.05 * 3600 / 60 = 3.000 cpu_s_per_hour.
int idle(int argc, char** argv) {
  const int intervalMs = std::stoi(arg(argc, argv, "--interval", "300"));
  const int seconds = std::stoi(arg(argc, argv, "--seconds", "60"));
  auto bridge = corvane::platform::linux_::NewX11Bridge();
  // Exits with status 1 and the bridge's error text when no X display can be reached, before any
  // watcher is created.
  if (auto st = bridge->Available(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  // The watcher is created in both modes, so the on and off runs differ only in whether Start is
  // called.
  auto watcher = corvane::clip::NewWatcher(*bridge, corvane::base::SystemClock(),
                                           std::chrono::milliseconds(intervalMs), nullptr);
  const bool withWatcher = !flag(argc, argv, "--no-watcher");
  std::this_thread::sleep_for(1s);  // start-up work is not idle cost
  // Both baselines are taken before Start, so thread start-up and the first tick fall inside the
  // measured window.
  const double c0 = cpuSeconds();
  const auto t0 = Steady::now();
  if (withWatcher) watcher->Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  // Stop runs after the CPU and wall readings, so shutdown cost is not in the reported numbers.
  watcher->Stop();
  std::printf("idle interval_ms=%d watcher=%s wall_s=%.1f cpu_s=%.4f cpu_s_per_hour=%.3f\n", intervalMs,
              withWatcher ? "on" : "off", wall, cpu, cpu * 3600.0 / wall);
  return 0;
}

// Records when the watcher's tick first saw each new counter value.
class TimingBridge final : public Bridge {
 public:
  // Holds a reference to the real X11 bridge, which must outlive this wrapper.
  explicit TimingBridge(Bridge& inner) : inner_(inner) {}
  // Forwards the sequence read, and stamps seen at the first call that returns a value different
  // from the last one. Because the watcher polls Sequence on its ticks, seen marks the tick that
  // noticed a copy; latency subtracts it from the delivery time. last_ starts at -1, so the first
  // read always records.
  int64_t Sequence() override {
    int64_t s = inner_.Sequence();
    if (s != last_) {
      last_ = s;
      std::lock_guard g(mu);
      seen = Steady::now();
    }
    return s;
  }
  corvane::clip::RawClip ReadRaw() override { return inner_.ReadRaw(); }
  corvane::clip::Source FrontmostApp() override { return inner_.FrontmostApp(); }
  corvane::clip::Point CursorPosition() override { return inner_.CursorPosition(); }
  // Paste, activation, window and write calls do nothing or report false, so the benchmark never
  // acts on the desktop through this bridge.
  void SendPaste() override {}
  bool CanSendPaste() override { return false; }
  bool RequestPastePermission() override { return false; }
  void Activate(const corvane::clip::Source&) override {}
  void ActivateSelf() override {}
  void SetDockIconVisible(bool) override {}
  std::string DebugWindows() override { return ""; }
  // Guards seen, which is written on the watcher's thread and read by latency on the main thread.
  std::mutex mu;
  Steady::time_point seen;

 protected:
  bool WriteText(std::string_view) override { return false; }
  bool WritePNG(std::span<const uint8_t>) override { return false; }
  bool WriteFiles(const std::vector<std::string>&) override { return false; }

 private:
  Bridge& inner_;
  int64_t last_ = -1;
};

// A PNG of noise, so it does not compress: about 5 MB.
std::string noisePng(int w, int h, unsigned seed) {
  // Fills every byte of the pixel buffer, row padding included, from a generator seeded by seed,
  // so each seed always gives the same image. 1300 x 1300 RGB pixels are 5,070,000 bytes, and
  // noise barely compresses, so a low compression level keeps encoding quick.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  std::mt19937 rng(seed);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const size_t n = static_cast<size_t>(gdk_pixbuf_get_rowstride(pb)) * h;
  for (size_t i = 0; i < n; ++i) px[i] = static_cast<guchar>(rng());
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, "compression", "1", nullptr);
  // The encoded bytes are copied into the string before g_free releases GLib's buffer.
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// Takes the samples by value, so sorting leaves the caller's vector alone. Returns 0 for no
// samples, the middle value for an odd count, and the mean of the two middle values for an even
// count; for example, {4,1,3,2} sorts to {1,2,3,4} and gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// For each of count copies, a fixture child process takes the clipboard with a payload read from a
// file, and the main thread waits for the watcher's callback. It records two figures: delivery
// time minus the moment the child reported ownership, and delivery time minus the tick that first
// saw the new sequence.
int latency(int argc, char** argv) {
  const std::string kind = arg(argc, argv, "--kind", "text");
  const int count = std::stoi(arg(argc, argv, "--count", "20"));
  const int intervalMs = std::stoi(arg(argc, argv, "--interval", "300"));
  const std::string fixture = arg(argc, argv, "--fixture", "");
  auto inner = corvane::platform::linux_::NewX11Bridge();
  if (auto st = inner->Available(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  TimingBridge bridge(*inner);
  // mu guards delivered, lastSize and deliveredAt, which the callback writes on the watcher's
  // thread. cv wakes the main thread on each delivery.
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  size_t lastSize = 0;
  Steady::time_point deliveredAt;
  auto watcher = corvane::clip::NewWatcher(
      bridge, corvane::base::SystemClock(), std::chrono::milliseconds(intervalMs),
      [&](const corvane::clip::Content& c, const corvane::clip::Source&) {
        std::lock_guard g(mu);
        ++delivered;
        // Records the size of whichever payload arrived, so it can be compared with the size
        // copied.
        lastSize = c.Kind == corvane::clip::Kind::Image ? c.PNG.size() : c.Text.size();
        deliveredAt = Steady::now();
        cv.notify_all();
      });
  watcher->Start();
  // A temporary directory named for this process id, so separate runs do not overwrite each
  // other's payload file.
  auto tmp = std::filesystem::temp_directory_path() / ("clip_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  std::vector<double> total, afterTick;
  // A fixed seed, so the sequence of pauses is the same on every run.
  std::mt19937 pauses(42);
  size_t payload = 0;
  for (int i = 0; i < count; ++i) {
    std::string data, target;
    if (kind == "png") {
      data = noisePng(1300, 1300, static_cast<unsigned>(i));
      target = "image/png";
    } else {
      // A text payload is 1024 bytes of one letter that cycles from a to z, with the copy number
      // written over its start, so consecutive copies always differ; copy 27 becomes "27" followed
      // by 1022 'b' characters.
      data = std::string(1024, 'a' + i % 26);
      data.replace(0, std::to_string(i).size(), std::to_string(i));
      target = "UTF8_STRING";
    }
    payload = data.size();
    auto file = tmp / "payload";
    // The temporary stream is flushed and closed at the end of this statement, before the child
    // reads the file.
    std::ofstream(file, std::ios::binary) << data;
    int before;
    {
      std::lock_guard g(mu);
      // The delivery count is read before the child starts, so a delivery that arrives before the
      // wait begins is still seen as new.
      before = delivered;
    }
    // owner is local to the loop body, so its lifetime ends with each iteration.
    corvane::testing::Child owner({fixture, "--own", target + "=@" + file.string()});
    if (!owner.WaitFor("owned", 30s)) {
      std::fprintf(stderr, "fixture did not take the clipboard\n");
      return 1;
    }
    // copiedAt is taken after the child reports ownership, so the child's start-up time is not in
    // the total.
    const auto copiedAt = Steady::now();
    std::unique_lock lk(mu);
    // Waits at most 30 s for delivered to pass before. The predicate covers spurious wakeups and a
    // notify that happened before the wait started.
    if (!cv.wait_for(lk, 30s, [&] { return delivered > before; })) {
      std::fprintf(stderr, "copy %d was not delivered\n", i);
      return 1;
    }
    // A size mismatch is only reported; the sample is still kept.
    if (lastSize != payload) std::fprintf(stderr, "copy %d: delivered %zu bytes, copied %zu\n", i, lastSize, payload);
    // bridge.mu is taken while mu is still held, always in that order here.
    Steady::time_point seen;
    {
      std::lock_guard g(bridge.mu);
      seen = bridge.seen;
    }
    total.push_back(std::chrono::duration<double, std::milli>(deliveredAt - copiedAt).count());
    afterTick.push_back(std::chrono::duration<double, std::milli>(deliveredAt - seen).count());
    // mu is released before the pause, so the callback is not blocked while this thread sleeps.
    lk.unlock();
    // A random pause, so copies do not keep the same phase against the ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, intervalMs)(pauses)));
  }
  watcher->Stop();
  std::filesystem::remove_all(tmp);
  // bytes is the size of the last payload. max_from_tick is the worst delay between the tick that
  // noticed a change and its delivery.
  std::printf(
      "latency kind=%s bytes=%zu count=%d interval_ms=%d median_total_ms=%.1f median_from_tick_ms=%.1f "
      "max_from_tick_ms=%.1f\n",
      kind.c_str(), payload, count, intervalMs, median(total), median(afterTick),
      *std::max_element(afterTick.begin(), afterTick.end()));
  return 0;
}

}  // namespace

// The first argument selects the mode. Anything else prints usage and returns 2, which differs
// from the run-time failure status 1.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") return idle(argc, argv);
  if (mode == "latency") return latency(argc, argv);
  std::fprintf(stderr, "usage: clip_bench idle|latency [options]\n");
  return 2;
}
