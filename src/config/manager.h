// The data directory and the shared settings holder.
//
// One Manager exists per process (created by Load) and is shared by reference.
// Thread safety: Get, Set and FirstRun may be called from any thread. Saves are
// serialised, so the file always holds the record of the last completed save.
// Errors: Dir and Load fail when the directory cannot be made or the settings
// file cannot be read; a file that cannot be decoded is not an error (defaults
// are used, and the file is kept as "settings.json.bad" before the next Set
// replaces it).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "config/settings.h"

namespace corvane::config {

inline constexpr const char* kSettingsFile = "settings.json";

// The data directory: $CORVANE_DATA_DIR when set, otherwise the per-user
// configuration directory ($XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config) plus "corvane". Created with missing parents; directories made
// here get 0700 (the history holds whatever people copy), existing ones keep
// their mode. Not cached: cheap to call wherever the path is needed.
base::Result<std::string> Dir(const base::Env& env = base::ProcessEnv());

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the current (always normalised) settings.
  Settings Get() const;

  // Normalises s, makes it current and rewrites the file. When the write
  // fails, the new settings stay in effect in memory and the error is returned.
  base::Status Set(Settings s);

  // True when Load found no settings file and created it. Never cleared.
  bool FirstRun() const { return first_run_; }

  // Full path of settings.json.
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Manager>> Load(const base::Env& env, base::LoggerPtr log);
  Manager(std::string path, base::LoggerPtr log);

  base::Status save();
  base::Status keepUndecodable();

  mutable std::shared_mutex mu_;  // guards cur_
  std::mutex save_mu_;            // one save at a time; guards keep_bad_
  const std::string path_;
  const base::LoggerPtr log_;
  Settings cur_;
  bool first_run_ = false;
  bool keep_bad_ = false;  // the file on disk could not be decoded
};

// Reads settings.json from the data directory (creating it with the defaults on
// the first run; FirstRun() then reports true). log receives the warning when an
// undecodable file is set aside; null discards it.
base::Result<std::unique_ptr<Manager>> Load(const base::Env& env = base::ProcessEnv(),
                                            base::LoggerPtr log = nullptr);

}  // namespace corvane::config
