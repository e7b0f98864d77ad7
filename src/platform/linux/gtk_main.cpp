#include "platform/linux/gtk_main.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <X11/Xlib.h>
// Xlib's macro would shadow base::Status.
#undef Status

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace corvane::platform::linux_ {
namespace {

std::atomic<bool> callerLoop{false};

// One queued call. The caller may give up before it starts; then it is skipped.
struct Job {
  enum State { Queued, Running, Done, Abandoned };
  std::mutex mu;
  std::condition_variable cv;
  State state = Queued;
  std::function<void()> fn;
};

gboolean runJob(gpointer p) {
  auto job = *static_cast<std::shared_ptr<Job>*>(p);
  {
    std::lock_guard g(job->mu);
    if (job->state == Job::Abandoned) return G_SOURCE_REMOVE;
    job->state = Job::Running;
  }
  job->fn();
  {
    std::lock_guard g(job->mu);
    job->state = Job::Done;
    job->fn = nullptr;
  }
  job->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void freeJob(gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); }

// The X server went away (or the connection broke). Nothing of GTK's state can
// be used again and Xlib ends the process after this handler anyway; say why
// first, then end it as GDK would.
int onDisplayLost(Display* d) {
  base::Logger(base::LogLevel::Error)
      .Error("lost the connection to the X display", {base::Attr("display", d ? DisplayString(d) : "")});
  _exit(1);
}

base::Status initGtk() {
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr)) {
    XSetIOErrorHandler(onDisplayLost);  // replaces GDK's silent exit
    return base::Ok();
  }
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return base::Fail("no X display: DISPLAY is not set", base::Errc::Unavailable);
  return base::Fail(std::string("no X display: cannot open ") + name, base::Errc::Unavailable);
}

}  // namespace

void GtkMain::UseCallerLoop() { callerLoop.store(true); }

GtkMain& GtkMain::Get() {
  // Deliberately never destroyed: the loop thread serves the clipboard until exit.
  static GtkMain* instance = new GtkMain();
  return *instance;
}

GtkMain::GtkMain() {
  if (callerLoop.load()) {
    mainThread_ = std::this_thread::get_id();
    status_ = base::Ok();
    return;
  }
  std::promise<base::Status> ready;
  auto started = ready.get_future();
  std::thread loop([&ready] {
    auto st = initGtk();
    bool ok = st.has_value();
    ready.set_value(std::move(st));
    if (ok) gtk_main();
  });
  mainThread_ = loop.get_id();
  loop.detach();
  status_ = started.get();
}

bool GtkMain::run(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (!status_) return false;
  if (OnMainThread()) {
    fn();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  g_idle_add_full(G_PRIORITY_DEFAULT, runJob, new std::shared_ptr<Job>(job), freeJob);
  std::unique_lock lk(job->mu);
  if (!job->cv.wait_for(lk, timeout, [&] { return job->state != Job::Queued; })) {
    job->state = Job::Abandoned;
    return false;
  }
  job->cv.wait(lk, [&] { return job->state == Job::Done; });
  return true;
}

}  // namespace corvane::platform::linux_
