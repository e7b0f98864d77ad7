// A scripted Bridge for tests: the test sets the clipboard content and the
// frontmost application; the fake counts calls and records writes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "clip/bridge.h"

namespace corvane::clip::testing {

// The poll thread and the test thread use the fake at the same time. Counters and flags are
// atomics, while content, front app and the logs sit under mu_.
class FakeBridge final : public Bridge {
 public:
  // A foreign copy: replaces the content and moves the counter.
  void Copy(RawClip raw) {
    std::lock_guard g(mu_);
    clip_ = std::move(raw);
    // Content and counter change under the same lock, so a Watcher that sees the new sequence
    // reads the new content.
    seq_.fetch_add(1);
  }
  void CopyText(std::string text) { Copy(RawClip{ReadCode::Text, std::move(text), {}, false}); }
  void SetFront(Source s) {
    std::lock_guard g(mu_);
    front_ = std::move(s);
  }
  // When set, WriteText/WritePNG/WriteFiles answer false.
  void FailWrites(bool fail) { failWrites_ = fail; }
  // The answer of CanSendPaste/RequestPastePermission (default true).
  void SetCanSendPaste(bool can) { canPaste_ = can; }
  // Successful writes, activations and paste keystrokes in order:
  // "write", "activate:<pid>", "paste".
  std::vector<std::string> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

  int SequenceCalls() const { return sequenceCalls_.load(); }
  int ReadCalls() const { return readCalls_.load(); }
  int FrontmostCalls() const { return frontCalls_.load(); }
  std::vector<std::string> Writes() const {
    std::lock_guard g(mu_);
    return writes_;
  }

  int64_t Sequence() override {
    // Every call is counted, and the fixture uses this count to tell that the poll task handled a
    // tick.
    sequenceCalls_.fetch_add(1);
    return seq_.load();
  }
  RawClip ReadRaw() override {
    readCalls_.fetch_add(1);
    std::lock_guard g(mu_);
    return clip_;
  }
  Source FrontmostApp() override {
    frontCalls_.fetch_add(1);
    std::lock_guard g(mu_);
    return front_;
  }
  Point CursorPosition() override { return {}; }
  void SendPaste() override { call("paste"); }
  bool CanSendPaste() override { return canPaste_.load(); }
  bool RequestPastePermission() override { return canPaste_.load(); }
  void Activate(const Source& app) override { call("activate:" + std::to_string(app.PID)); }
  void ActivateSelf() override {}
  void SetDockIconVisible(bool) override {}
  std::string DebugWindows() override { return ""; }

 protected:
  bool WriteText(std::string_view utf8) override { return record("text:" + std::string(utf8)); }
  bool WritePNG(std::span<const uint8_t> png) override {
    // The PNG bytes are appended as characters so tests compare plain strings: {'P','N','G'}
    // records "image:PNG".
    return record("image:" + std::string(png.begin(), png.end()));
  }
  bool WriteFiles(const std::vector<std::string>& paths) override {
    std::string s = "files:";
    // Brackets around each path keep spaces and empty entries visible, e.g. "files:[/x][/y]".
    for (auto& p : paths) s += "[" + p + "]";
    return record(s);
  }

 private:
  bool record(std::string w) {
    // A refused write returns before logging or moving the sequence, so a failed write is never
    // seen as a change.
    if (failWrites_) return false;
    std::lock_guard g(mu_);
    writes_.push_back(std::move(w));
    calls_.push_back("write");
    // A successful write moves the sequence just like Copy, so the watcher observes writes made
    // through the bridge as changes.
    seq_.fetch_add(1);
    return true;
  }

  void call(std::string c) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(c));
  }

  mutable std::mutex mu_;
  std::atomic<int64_t> seq_{100};
  RawClip clip_;
  Source front_;
  std::vector<std::string> writes_;
  std::vector<std::string> calls_;
  std::atomic<bool> canPaste_{true};
  // record reads this flag without taking mu_, which is why it is atomic.
  std::atomic<bool> failWrites_{false};
  std::atomic<int> sequenceCalls_{0}, readCalls_{0}, frontCalls_{0};
};

}  // namespace corvane::clip::testing
