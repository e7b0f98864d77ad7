/*
 * Decodes the settings JSON through per-record tables of key names and typed decoder lambdas,
 * matching keys exactly first and then by case fold, and encodes the record back with every key.
 * Normalize brings a record into range, Default builds the initial record, and the file forms wrap
 * these with the JSON dump and parse helpers.
 */
#include "config/settings.h"

#include <functional>
#include <limits>

#include "base/strings.h"

namespace corvane::config {
namespace {

using base::Json;

// Folds a key for case-insensitive matching. Besides ASCII letters this maps
// the Kelvin sign and the long s, which fold to 'k' and 's', so such keys match
// the way other JSON decoders of the field match them.
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Walks by whole UTF-8 sequences as DecodeRune measures them, so multibyte characters other than
  // the two special ones are copied unchanged; for example "MaxItems" folds to "maxitems".
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    if (d.valid && d.rune == 0x212A) {
      out.push_back('k');
    } else if (d.valid && d.rune == 0x017F) {
      out.push_back('s');
    } else if (d.len == 1 && s[i] >= 'A' && s[i] <= 'Z') {
      out.push_back(static_cast<char>(s[i] - 'A' + 'a'));
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

bool decodeString(const Json& v, std::string& out) {
  // Null leaves out untouched, so a null value keeps the zero value the record started with.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool decodeInt(const Json& v, int64_t& out) {
  if (v.is_null()) return true;
  // is_number_integer also holds for unsigned values, so those are handled apart: for example
  // 9223372036854775808 exceeds int64_t's maximum and fails.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;  // floats (1.5, 1e3, 1.0) and non-numbers
}

bool decodeBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool decodeStrings(const Json& v, std::vector<std::string>& out) {
  // A null list clears out, unlike the scalar decoders, which leave their field unchanged.
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  // Built in a local list, so a non-string element such as ["a", 1] fails without touching out; a
  // null element becomes an empty string.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    std::string s;
    if (!decodeString(e, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

// One table entry: the JSON key and the lambda that decodes a value into the matching member.
template <class T>
struct Field {
  const char* key;
  std::function<bool(const Json&, T&)> decode;
};

// Decodes the members of obj into rec through fields. Keys are taken in
// document order, so of two keys naming the same field the later one wins.
template <class T>
bool decodeObject(const Json& obj, T& rec, const std::vector<Field<T>>& fields) {
  // Null counts as an absent object; FromJson rejects a non-object top level itself, so this case
  // matters for the nested sync value.
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const Field<T>* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    // Folding runs only when no key matched exactly, so "maxItems" never reaches it while
    // "MAXITEMS" matches here.
    if (match == nullptr) {
      std::string folded = foldKey(key);
      for (const auto& f : fields) {
        if (folded == foldKey(f.key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys are skipped; the first decoder that fails stops the whole decode, leaving rec
    // partly filled.
    if (match != nullptr && !match->decode(it.value(), rec)) return false;
  }
  return true;
}

const std::vector<Field<SyncSettings>>& syncFields() {
  // Built once on first use and shared by every later decode.
  static const std::vector<Field<SyncSettings>> f = {
      {"mode", [](const Json& v, SyncSettings& s) { return decodeString(v, s.Mode); }},
      {"email", [](const Json& v, SyncSettings& s) { return decodeString(v, s.Email); }},
      {"folderPath", [](const Json& v, SyncSettings& s) { return decodeString(v, s.FolderPath); }},
      {"deviceName", [](const Json& v, SyncSettings& s) { return decodeString(v, s.DeviceName); }},
  };
  return f;
}

const std::vector<Field<Settings>>& settingsFields() {
  // The sync entry decodes into the existing Sync member, so keys absent from the nested object
  // keep their zero values.
  static const std::vector<Field<Settings>> f = {
      {"hotkey", [](const Json& v, Settings& s) { return decodeString(v, s.Hotkey); }},
      {"maxItems", [](const Json& v, Settings& s) { return decodeInt(v, s.MaxItems); }},
      {"pollIntervalMs", [](const Json& v, Settings& s) { return decodeInt(v, s.PollIntervalMs); }},
      {"pasteMode", [](const Json& v, Settings& s) { return decodeString(v, s.PasteMode); }},
      {"storeImages", [](const Json& v, Settings& s) { return decodeBool(v, s.StoreImages); }},
      {"maxTextBytes", [](const Json& v, Settings& s) { return decodeInt(v, s.MaxTextBytes); }},
      {"maxImageBytes", [](const Json& v, Settings& s) { return decodeInt(v, s.MaxImageBytes); }},
      {"excludedApps", [](const Json& v, Settings& s) { return decodeStrings(v, s.ExcludedApps); }},
      {"theme", [](const Json& v, Settings& s) { return decodeString(v, s.Theme); }},
      {"launchAtLogin", [](const Json& v, Settings& s) { return decodeBool(v, s.LaunchAtLogin); }},
      {"trimWhitespace", [](const Json& v, Settings& s) { return decodeBool(v, s.TrimWhitespace); }},
      {"showDockIcon", [](const Json& v, Settings& s) { return decodeBool(v, s.ShowDockIcon); }},
      {"sync", [](const Json& v, Settings& s) { return decodeObject(v, s.Sync, syncFields()); }},
      {"autoInstallUpdates", [](const Json& v, Settings& s) { return decodeBool(v, s.AutoInstallUpdates); }},
      {"hidePreview", [](const Json& v, Settings& s) { return decodeBool(v, s.HidePreview); }},
  };
  return f;
}

}  // namespace

void Settings::Normalize() {
  // Examples: MaxItems 5 becomes 500, PollIntervalMs 50 becomes 100 and 9000 becomes 5000, and
  // PasteMode "Copy" becomes "paste" because matching is exact.
  if (Hotkey.empty()) Hotkey = kDefaultHotkey;
  if (MaxItems < 10) MaxItems = 500;
  if (PollIntervalMs < 100) PollIntervalMs = 100;
  if (PollIntervalMs > 5000) PollIntervalMs = 5000;
  if (PasteMode != "copy") PasteMode = "paste";
  if (Theme != "light" && Theme != "dark") Theme = "system";
  // The byte limits, ExcludedApps and the booleans are left as they are.
  if (Sync.Mode != "account" && Sync.Mode != "folder") Sync.Mode = "off";
}

Settings Default() {
  // Fields not set here keep their zero values, so LaunchAtLogin, TrimWhitespace, ShowDockIcon,
  // AutoInstallUpdates and HidePreview default to false and the sync strings other than Mode to
  // empty.
  Settings s;
  s.Hotkey = kDefaultHotkey;
  s.MaxItems = 500;
  s.PollIntervalMs = 300;
  s.PasteMode = "paste";
  s.StoreImages = true;
  s.MaxTextBytes = 2 * 1024 * 1024;
  s.MaxImageBytes = 25 * 1024 * 1024;
  s.Theme = "system";
  s.Sync.Mode = "off";
  return s;
}

base::Json ToJson(const Settings& s) {
  Json sync = Json::object();
  sync["mode"] = s.Sync.Mode;
  sync["email"] = s.Sync.Email;
  sync["folderPath"] = s.Sync.FolderPath;
  sync["deviceName"] = s.Sync.DeviceName;

  Json j = Json::object();
  j["hotkey"] = s.Hotkey;
  j["maxItems"] = s.MaxItems;
  j["pollIntervalMs"] = s.PollIntervalMs;
  j["pasteMode"] = s.PasteMode;
  j["storeImages"] = s.StoreImages;
  j["maxTextBytes"] = s.MaxTextBytes;
  j["maxImageBytes"] = s.MaxImageBytes;
  // Written as an array even when the list is empty, so the key is always present.
  j["excludedApps"] = Json::array();
  for (const auto& a : s.ExcludedApps) j["excludedApps"].push_back(a);
  j["theme"] = s.Theme;
  j["launchAtLogin"] = s.LaunchAtLogin;
  j["trimWhitespace"] = s.TrimWhitespace;
  j["showDockIcon"] = s.ShowDockIcon;
  j["sync"] = std::move(sync);
  j["autoInstallUpdates"] = s.AutoInstallUpdates;
  j["hidePreview"] = s.HidePreview;
  return j;
}

base::Result<Settings> FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("settings: not a json object", base::Errc::Corrupt);
  // Starts from the zero record, not Default, so missing keys stay zero until Normalize runs.
  Settings s;
  if (!decodeObject(j, s, settingsFields())) {
    return base::Fail("settings: a value has the wrong type", base::Errc::Corrupt);
  }
  return s;
}

std::string EncodeFile(const Settings& s) { return base::DumpJson(ToJson(s), 2, /*html_safe=*/true); }

base::Result<Settings> DecodeFile(std::string_view bytes) {
  auto j = base::ParseJson(bytes);
  if (!j) return base::Fail(base::Error::Wrap("settings", j.error()));
  return FromJson(*j);
}

}  // namespace corvane::config
