#include "config/manager.h"

#include "base/fs.h"

namespace corvane::config {

using base::Errc;
using base::Error;
using base::Result;
using base::Status;

base::Result<std::string> Dir(const base::Env& env) {
  std::string dir = env("CORVANE_DATA_DIR");
  if (dir.empty()) {
    std::string base_dir = env("XDG_CONFIG_HOME");
    // Relative paths in XDG variables are invalid and ignored.
    if (base_dir.empty() || base_dir.front() != '/') {
      std::string home = env("HOME");
      if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined", Errc::NotFound);
      base_dir = home + "/.config";
    }
    dir = base_dir + "/corvane";
  }
  CORVANE_CHECK(base::MakeDirs(dir, 0700));
  return dir;
}

Manager::Manager(std::string path, base::LoggerPtr log)
    : path_(std::move(path)), log_(log ? std::move(log) : base::Logger::Discard()), cur_(Default()) {}

Settings Manager::Get() const {
  std::shared_lock lock(mu_);
  return cur_;
}

Status Manager::Set(Settings s) {
  s.Normalize();
  {
    std::unique_lock lock(mu_);
    cur_ = std::move(s);
  }
  return save();
}

// Copies the undecodable file aside so that replacing it loses nothing the
// user may have written by hand.
Status Manager::keepUndecodable() {
  auto data = base::ReadFile(path_);
  if (!data) {
    if (data.error().Is(Errc::NotFound)) return base::Ok();
    return base::WrapFail("keep undecodable settings", data.error());
  }
  std::string bad = path_ + ".bad";
  if (auto st = base::WriteFileAtomic(bad, *data, 0644); !st) {
    return base::WrapFail("keep undecodable settings", st.error());
  }
  log_->Warn("settings file could not be read; kept a copy before replacing it", {{"path", bad}});
  return base::Ok();
}

Status Manager::save() {
  // Saves are serialised and encode under this lock, so the last completed
  // save always writes the newest record.
  std::lock_guard save_lock(save_mu_);
  if (keep_bad_) {
    CORVANE_CHECK(keepUndecodable());
    keep_bad_ = false;
  }
  std::string bytes;
  {
    std::shared_lock lock(mu_);
    bytes = EncodeFile(cur_);
  }
  return base::WriteFileAtomic(path_, bytes, 0644);
}

base::Result<std::unique_ptr<Manager>> Load(const base::Env& env, base::LoggerPtr log) {
  CORVANE_TRY(std::string dir, Dir(env));
  std::unique_ptr<Manager> m(new Manager(dir + "/" + kSettingsFile, std::move(log)));
  auto data = base::ReadFile(m->path_);
  if (!data) {
    if (!data.error().Is(Errc::NotFound)) return base::Fail(data.error());
    m->first_run_ = true;
    CORVANE_CHECK(m->save());
    return m;
  }
  if (auto s = DecodeFile(*data)) {
    s->Normalize();
    m->cur_ = std::move(*s);
  } else {
    // Defaults stay in effect; the file is left alone until the next Set.
    m->keep_bad_ = true;
  }
  return m;
}

}  // namespace corvane::config
