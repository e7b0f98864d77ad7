// Capture intake: the watcher's handler, the exclusion rule, Start and Stop of
// the clipboard side, pausing and the status record.
#include "app/capture.h"

#include <locale.h>
#include <wctype.h>

#include "app/controller.h"
#include "base/strings.h"
#include "store/content.h"

namespace corvane::app {
namespace {

// Unicode simple case folding through the C.UTF-8 locale's tables (ASCII when
// the locale is missing); invalid bytes are kept as they are.
std::string foldCase(std::string_view s) {
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return base::AsciiLower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      // Upper then lower, so that letters with several cases fold alike.
      wint_t c = ::towupper_l(static_cast<wint_t>(r.rune), utf8);
      base::AppendRune(out, static_cast<char32_t>(::towlower_l(c, utf8)));
    }
    i += r.len;
  }
  return out;
}

}  // namespace

base::Json ToJson(const Info& i) {
  base::Json j = base::Json::object();
  j["os"] = i.OS;
  j["version"] = i.Version;
  j["hotkey"] = i.Hotkey;
  j["hotkeyError"] = i.HotkeyError;
  j["canPaste"] = i.CanPaste;
  j["paused"] = i.Paused;
  j["count"] = i.Count;
  j["autostartEnabled"] = i.AutostartEnabled;
  j["dataDir"] = i.DataDir;
  return j;
}

bool isExcluded(const std::vector<std::string>& list, const clip::Source& source) {
  if (source.Name.empty() && source.ID.empty()) return false;
  const std::string name = foldCase(source.Name);
  const std::string id = foldCase(source.ID);
  for (const std::string& raw : list) {
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) continue;
    const std::string e = foldCase(trimmed);
    if (!source.Name.empty() && e == name) return true;
    if (!id.empty() && (e == id || id.ends_with(e))) return true;
  }
  return false;
}

void TaskSet::Spawn(std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    std::lock_guard g(mu_);
    // Reap tasks that have ended so the list stays short.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                            fn(st);
                            done->store(true);
                          }),
                          done});
  }
  // finished joins here, outside the lock (instantly: they have ended).
}

std::vector<TaskSet::Task> TaskSet::take() {
  std::lock_guard g(mu_);
  return std::move(tasks_);
}

void TaskSet::StopAll() {
  std::vector<Task> tasks = take();
  for (auto& t : tasks) t.thread.request_stop();
  // Destruction joins.
}

void TaskSet::JoinAll() {
  std::vector<Task> tasks = take();
  for (auto& t : tasks) t.thread.join();
}

void Controller::initCapture() {
  cap_ = std::make_unique<CaptureState>();
  cap_->bridge = opts_.bridge;
  cap_->clock = opts_.clock != nullptr ? opts_.clock : &base::SystemClock();
  if (cap_->bridge == nullptr) return;
  // A non-positive period becomes the watcher's default (300 ms).
  std::chrono::milliseconds period{cfg_.Get().PollIntervalMs};
  cap_->watcher = clip::NewWatcher(
      *cap_->bridge, *cap_->clock, period,
      [this](const clip::Content& c, const clip::Source& s) { onClipboard(c, s); }, log_);
}

void Controller::stopCapture() {
  if (!cap_) return;
  if (cap_->watcher) cap_->watcher->Stop();
  // The start-up sync start runs to its end, so that stopSync afterwards
  // cannot be overtaken by an engine it installs.
  cap_->startTasks.JoinAll();
  cap_->pasteTasks.StopAll();
}

clip::Watcher* Controller::watcher() const { return cap_ ? cap_->watcher.get() : nullptr; }

void Controller::Start() {
  clip::Bridge* bridge = cap_->bridge;
  const config::Settings s = cfg_.Get();
  const bool canSendPaste = bridge != nullptr && bridge->CanSendPaste();
  log_->Info("startup", {{"canSendPaste", canSendPaste}, {"hotkey", s.Hotkey}});
  if (bridge != nullptr) {
    bridge->SetDockIconVisible(s.ShowDockIcon);
    cap_->watcher->Start();
    // What is on the clipboard already is recorded (or refreshed) with no source.
    if (auto c = cap_->watcher->Read()) onClipboard(*c, clip::Source{});
  }
  cap_->startTasks.Spawn([this](std::stop_token) { startSync(); });
}

void Controller::onClipboard(const clip::Content& content, const clip::Source& source) {
  if (source.Self) {
    emit("clip:updated");
    return;
  }
  const config::Settings s = cfg_.Get();
  // A copy the password manager marked secret is treated like one from an
  // excluded application.
  if (content.Secret || isExcluded(s.ExcludedApps, source)) return;

  store::NewItem in;
  in.SourceApp = source.Name;
  switch (content.Kind) {
    case clip::Kind::Text: {
      std::string_view text = content.Text;
      if (s.TrimWhitespace) text = base::TrimSpace(text);
      if (base::TrimSpace(text).empty()) return;
      if (s.MaxTextBytes > 0 && static_cast<int64_t>(text.size()) > s.MaxTextBytes) return;
      in.Kind = store::kKindText;
      in.Text = std::string(text);
      break;
    }
    case clip::Kind::Files:
      if (base::TrimSpace(content.Text).empty()) return;
      in.Kind = store::kKindFiles;
      in.Text = content.Text;
      break;
    case clip::Kind::Image:
      if (!s.StoreImages || content.PNG.empty()) return;
      if (s.MaxImageBytes > 0 && static_cast<int64_t>(content.PNG.size()) > s.MaxImageBytes) return;
      in.Kind = store::kKindImage;
      in.PNG = content.PNG;
      break;
    default:
      return;
  }

  auto res = store_.Upsert(in);
  if (!res) {
    log_->Error("store upsert failed", {{"err", res.error()}});
    return;
  }
  if (res->New) {
    if (auto pr = store_.Prune(s.MaxItems); !pr) log_->Warn("prune failed", {{"err", pr.error()}});
    emit("clip:added", store::ToJson(res->Entry));
  } else {
    emit("clip:updated", store::ToJson(res->Entry));
  }
  syncNotify();
}

void Controller::SetPaused(bool paused) {
  if (cap_->watcher) {
    cap_->watcher->SetPaused(paused);
  } else {
    cap_->pausedNoWatcher.store(paused);
  }
  emit("clip:status", ToJson(info()));
}

bool Controller::Paused() const {
  return cap_->watcher ? cap_->watcher->Paused() : cap_->pausedNoWatcher.load();
}

void Controller::SetLastSource(clip::Source s) {
  std::lock_guard g(cap_->mu);
  cap_->lastSource = std::move(s);
}

Info Controller::info() {
  Info i;
  i.OS = std::string(kPlatformOS);
  i.Version = version_;
  {
    std::lock_guard g(cap_->mu);
    i.Hotkey = cap_->hotkey;
    i.HotkeyError = cap_->hotkeyErr;
  }
  i.CanPaste = cap_->bridge != nullptr && cap_->bridge->CanSendPaste();
  i.Paused = Paused();
  if (auto n = store_.Count()) i.Count = *n;
  // No launch-at-login support without a shell yet.
  i.AutostartEnabled = false;
  if (auto d = dataDir()) i.DataDir = *d;
  return i;
}

}  // namespace corvane::app
