// Pasting: an entry goes back on the clipboard, the application that was in
// front is brought back and, when wanted and permitted, receives the paste
// keystroke.
#include <fmt/format.h>

#include "app/capture.h"
#include "app/controller.h"
#include "config/settings.h"

namespace corvane::app {

Status Controller::paste(int64_t id, bool doPaste) {
  auto item = store_.Get(id);
  if (!item) return base::WrapFail(fmt::format("item {}", id), item.error());
  CORVANE_TRY(clip::Content content, contentFor(*item));
  clip::Source src;
  {
    std::lock_guard g(cap_->mu);
    src = cap_->lastSource;
  }
  clip::Bridge* bridge = cap_->bridge;
  if (bridge == nullptr) return base::Fail(std::string(kErrNoClipboard), base::Errc::Unavailable);

  clip::Watcher* w = cap_->watcher.get();
  if (w != nullptr) w->MarkSelfWrite();
  if (auto st = bridge->Write(content); !st) {
    // Nothing was written: the user's next copy must not be taken for ours.
    if (w != nullptr) w->ClearSelfWrite();
    return st;
  }
  if (auto st = store_.Touch(id); !st) log_->Warn("touch failed", {{"err", st.error()}});
  emit("clip:updated", store::ToJson(*item));
  syncNotify();

  const bool wanted = doPaste && cfg_.Get().PasteMode == "paste";
  const bool permitted = wanted && bridge->CanSendPaste();
  if (wanted && !permitted) {
    log_->Warn(kMsgPasteNotPermitted);
    emit("clip:status", ToJson(info()));
  }

  base::Clock* clock = cap_->clock;
  cap_->pasteTasks.Spawn([bridge, clock, src = std::move(src), permitted](std::stop_token st) {
    if (src.PID > 0) bridge->Activate(src);
    if (!permitted) return;
    // Give the re-activated application time to take the keyboard focus.
    if (!clock->SleepFor(kPasteDelay, st)) return;
    bridge->SendPaste();
  });
  return {};
}

}  // namespace corvane::app
