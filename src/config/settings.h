// The user's settings: the record, its defaults, the rules that bring it into
// range, and its JSON forms (the settings file and what the pages exchange).
//
// Plain values: copy freely; no function here touches shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvane::config {

inline constexpr const char* kDefaultHotkey = "CmdOrCtrl+Shift+V";

struct SyncSettings {
  std::string Mode;        // "account", "folder" or "off"
  std::string Email;       // account e-mail for mode "account"
  std::string FolderPath;  // the shared folder for mode "folder"
  std::string DeviceName;  // carried through unchanged; nothing uses it

  bool operator==(const SyncSettings&) const = default;
};

// Field order is the member order of the JSON forms.
struct Settings {
  std::string Hotkey;
  int64_t MaxItems = 0;
  int64_t PollIntervalMs = 0;
  std::string PasteMode;  // "paste" or "copy"
  bool StoreImages = false;
  int64_t MaxTextBytes = 0;   // <= 0: no limit
  int64_t MaxImageBytes = 0;  // <= 0: no limit
  // An empty list and an absent one mean the same; the JSON forms always write an array.
  std::vector<std::string> ExcludedApps;
  std::string Theme;  // "light", "dark" or "system"
  bool LaunchAtLogin = false;
  bool TrimWhitespace = false;
  bool ShowDockIcon = false;
  SyncSettings Sync;
  bool AutoInstallUpdates = false;
  bool HidePreview = false;

  // Brings the record into range in place (out-of-range values become defaults
  // or bounds; comparisons are exact and case-sensitive).
  void Normalize();

  bool operator==(const Settings&) const = default;
};

// The built-in defaults.
Settings Default();

// JSON object with every key, in member order (the form the pages receive).
base::Json ToJson(const Settings& s);

// Decodes a JSON object into a record whose fields start at zero (not at the
// defaults): unknown keys are ignored, key names match without regard to ASCII
// case (an exact match preferred), a missing key or a null value leaves the zero
// value. A value of the wrong type anywhere (including a non-integer number for
// an integer field) fails the whole decode with Errc::Corrupt. Not normalised.
base::Result<Settings> FromJson(const base::Json& j);

// The settings file: two-space indent, no final newline, <, > and & escaped.
std::string EncodeFile(const Settings& s);
// Parses and decodes file bytes (FromJson rules); any failure is Errc::Corrupt.
base::Result<Settings> DecodeFile(std::string_view bytes);

}  // namespace corvane::config
