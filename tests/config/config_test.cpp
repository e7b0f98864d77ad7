/*
 * Tests cover Settings::Normalize, Dir resolution of the data directory from environment
 * variables, Load on first run and on existing files, and Manager::Set. Each filesystem test works
 * in its own TempDir and points the code at it through a MapEnv holding CORVANE_DATA_DIR, so the
 * user's real directories are never touched. kDefaultFile is the exact text a first run must
 * write. The decode table also checks that Load leaves any file it could read byte for byte
 * unchanged.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/manager.h"
#include "config/settings.h"
#include "testing.h"

namespace corvane::config {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Byte-exact expectation: two-space indent, keys in field order, sync nested, and no trailing
// newline after the closing brace.
constexpr const char* kDefaultFile = R"({
  "hotkey": "CmdOrCtrl+Shift+V",
  "maxItems": 500,
  "pollIntervalMs": 300,
  "pasteMode": "paste",
  "storeImages": true,
  "maxTextBytes": 2097152,
  "maxImageBytes": 26214400,
  "excludedApps": [],
  "theme": "system",
  "launchAtLogin": false,
  "trimWhitespace": false,
  "showDockIcon": false,
  "sync": {
    "mode": "off",
    "email": "",
    "folderPath": "",
    "deviceName": ""
  },
  "autoInstallUpdates": false,
  "hidePreview": false
})";

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks to the permission bits, including setuid, setgid and sticky. A failed stat is reported,
  // and the zeroed mode is returned.
  return st.st_mode & 07777;
}

base::Env envFor(const std::string& dir) { return base::MapEnv({{"CORVANE_DATA_DIR", dir}}); }

// On failure this records a non-fatal expectation and returns null, so callers must ASSERT_TRUE on
// the pointer before using it.
std::unique_ptr<Manager> loadOrDie(const std::string& dir, base::LoggerPtr log = nullptr) {
  auto m = Load(envFor(dir), std::move(log));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  return m ? std::move(*m) : nullptr;
}

// Each case edits one copy of Default() and the expected copy, and Normalize must turn the first
// into the second. An empty hotkey gets the default. MaxItems below 10, negatives included, resets
// to 500 with no upper bound. The poll interval is clamped to 100..5000. Paste mode, theme and
// sync mode are kept only in exact lowercase. Byte limits, excluded apps, email and device name
// are left alone.
TEST(Normalize, Table) {
  struct Case {
    const char* name;
    void (*edit)(Settings&);
    void (*want)(Settings&);
  };
  const Case cases[] = {
      {"empty hotkey", [](Settings& s) { s.Hotkey = ""; }, [](Settings& s) { s.Hotkey = "CmdOrCtrl+Shift+V"; }},
      {"custom hotkey kept", [](Settings& s) { s.Hotkey = "Alt+X"; }, [](Settings& s) { s.Hotkey = "Alt+X"; }},
      {"maxItems 5 -> default", [](Settings& s) { s.MaxItems = 5; }, [](Settings& s) { s.MaxItems = 500; }},
      {"maxItems 9 -> default", [](Settings& s) { s.MaxItems = 9; }, [](Settings& s) { s.MaxItems = 500; }},
      {"maxItems 10 kept", [](Settings& s) { s.MaxItems = 10; }, [](Settings& s) { s.MaxItems = 10; }},
      {"maxItems 1e6 kept", [](Settings& s) { s.MaxItems = 1000000; }, [](Settings& s) { s.MaxItems = 1000000; }},
      {"maxItems negative", [](Settings& s) { s.MaxItems = -1; }, [](Settings& s) { s.MaxItems = 500; }},
      {"poll 0 -> 100", [](Settings& s) { s.PollIntervalMs = 0; }, [](Settings& s) { s.PollIntervalMs = 100; }},
      {"poll 50 -> 100", [](Settings& s) { s.PollIntervalMs = 50; }, [](Settings& s) { s.PollIntervalMs = 100; }},
      {"poll 99999 -> 5000", [](Settings& s) { s.PollIntervalMs = 99999; }, [](Settings& s) { s.PollIntervalMs = 5000; }},
      {"poll 250 kept", [](Settings& s) { s.PollIntervalMs = 250; }, [](Settings& s) { s.PollIntervalMs = 250; }},
      {"pasteMode copy kept", [](Settings& s) { s.PasteMode = "copy"; }, [](Settings& s) { s.PasteMode = "copy"; }},
      {"pasteMode Copy", [](Settings& s) { s.PasteMode = "Copy"; }, [](Settings& s) { s.PasteMode = "paste"; }},
      {"pasteMode empty", [](Settings& s) { s.PasteMode = ""; }, [](Settings& s) { s.PasteMode = "paste"; }},
      {"theme Dark", [](Settings& s) { s.Theme = "Dark"; }, [](Settings& s) { s.Theme = "system"; }},
      {"theme dark kept", [](Settings& s) { s.Theme = "dark"; }, [](Settings& s) { s.Theme = "dark"; }},
      {"theme light kept", [](Settings& s) { s.Theme = "light"; }, [](Settings& s) { s.Theme = "light"; }},
      {"mode Folder", [](Settings& s) { s.Sync.Mode = "Folder"; }, [](Settings& s) { s.Sync.Mode = "off"; }},
      {"mode folder kept", [](Settings& s) { s.Sync.Mode = "folder"; }, [](Settings& s) { s.Sync.Mode = "folder"; }},
      {"mode account kept", [](Settings& s) { s.Sync.Mode = "account"; }, [](Settings& s) { s.Sync.Mode = "account"; }},
      {"untouched fields",
       [](Settings& s) {
         s.MaxTextBytes = -5;
         s.MaxImageBytes = 0;
         s.ExcludedApps = {" a ", " a "};
         s.Sync.Email = " X@Y ";
         s.Sync.DeviceName = "d";
       },
       [](Settings& s) {
         s.MaxTextBytes = -5;
         s.MaxImageBytes = 0;
         s.ExcludedApps = {" a ", " a "};
         s.Sync.Email = " X@Y ";
         s.Sync.DeviceName = "d";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings got = Default(), want = Default();
    c.edit(got);
    c.want(want);
    got.Normalize();
    EXPECT_EQ(got, want);
  }
  Settings d = Default();
  d.Normalize();
  // Normalize must not change Default(), so normalizing already normal settings is a no-op.
  EXPECT_EQ(d, Default()) << "defaults are already normal";
}

// The file written on the first run, byte for byte, then read back.
TEST(Load, FirstRunWritesDefaultsExactly) {
  TempDir tmp;
  std::string dir = tmp / "a/b/corvane";  // missing parents are created
  auto m = loadOrDie(dir);
  ASSERT_TRUE(m);
  // FirstRun is true only when Load created the file, and the second Load reads it back and
  // reports false.
  EXPECT_TRUE(m->FirstRun());
  EXPECT_EQ(ReadFileOrDie(dir + "/settings.json"), kDefaultFile);
  // The settings file is world-readable, while the data directory and each parent Load created are
  // owner-only.
  EXPECT_EQ(modeOf(dir + "/settings.json"), 0644u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(m->Get(), Default());

  auto again = loadOrDie(dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->FirstRun());
  EXPECT_EQ(again->Get(), Default());
  // No temporary files left behind.
  int n = 0;
  // Only settings.json may remain; the temporary file used for the write must be gone.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 1);
}

TEST(Dir, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  std::string dir = tmp / "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The explicit chmod makes the starting mode independent of the umask; Dir must use an existing
  // directory as it is, without tightening it to 0700.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto d = Dir(envFor(dir));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, dir);
  EXPECT_EQ(modeOf(dir), 0755u);
}

TEST(Dir, ConfigHomeResolution) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;  // empty: error expected
  };
  // CORVANE_DATA_DIR is used as given. Otherwise XDG_CONFIG_HOME/corvane applies, but only when it
  // is absolute. Then comes HOME/.config/corvane, and with none of these Dir fails. Each resolved
  // directory must exist afterwards.
  const Case cases[] = {
      {"data dir wins", {{"CORVANE_DATA_DIR", tmp / "d"}, {"XDG_CONFIG_HOME", tmp / "x"}}, tmp / "d"},
      {"xdg", {{"XDG_CONFIG_HOME", tmp / "x"}, {"HOME", tmp / "h"}}, tmp / "x/corvane"},
      {"relative xdg ignored", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", tmp / "h"}}, tmp / "h/.config/corvane"},
      {"home", {{"HOME", tmp / "h"}}, tmp / "h/.config/corvane"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dir(base::MapEnv(c.env));
    if (c.want.empty()) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, c.want);
    EXPECT_TRUE(std::filesystem::is_directory(c.want));
  }
}

TEST(Dir, FileInTheWayFails) {
  TempDir tmp;
  WriteFileOrDie(tmp / "f", "x");
  // A regular file where a parent directory should be makes creation fail, so Dir returns an error
  // instead of a path.
  EXPECT_FALSE(Dir(envFor(tmp / "f/corvane")));
}

// What a hand-edited file decodes to. Missing keys are zero, not defaults.
TEST(Load, DecodesFiles) {
  // Fields missing from "{}" decode to zero and are then normalized. That is why the poll interval
  // becomes 100 from the clamp, not the default 300.
  Settings empty_obj;  // "{}" normalised
  empty_obj.Hotkey = "CmdOrCtrl+Shift+V";
  empty_obj.MaxItems = 500;
  empty_obj.PollIntervalMs = 100;
  empty_obj.PasteMode = "paste";
  empty_obj.Theme = "system";
  empty_obj.Sync.Mode = "off";

  struct Case {
    const char* name;
    std::string file;
    std::function<void(Settings&)> want;  // applied to the "{}" result; null = complete defaults
  };
  // Keys match without regard to case, the Kelvin-sign row included. The later of two keys for the
  // same field wins, unknown keys are ignored, and null counts as absent. Any type mismatch,
  // fraction, exponent, int64 overflow, non-object top level or syntax error makes the whole file
  // undecodable. Load still succeeds then, with complete defaults and FirstRun false.
  const Case cases[] = {
      {"empty object", "{}", [](Settings&) {}},
      {"maxItems 5", R"({"maxItems": 5})", [](Settings&) {}},
      {"maxItems 10", R"({"maxItems": 10})", [](Settings& s) { s.MaxItems = 10; }},
      {"maxItems 1e6", R"({"maxItems": 1000000})", [](Settings& s) { s.MaxItems = 1000000; }},
      {"poll 99999", R"({"pollIntervalMs": 99999})", [](Settings& s) { s.PollIntervalMs = 5000; }},
      {"poll 250", R"({"pollIntervalMs": 250})", [](Settings& s) { s.PollIntervalMs = 250; }},
      {"case variants", R"({"pasteMode": "Copy", "theme": "Dark", "sync": {"mode": "Folder"}})", [](Settings&) {}},
      {"keys match without case",
       R"({"HOTKEY": "Alt+V", "MaxItems": 42, "Sync": {"MODE": "folder", "folderpath": "/f"}})",
       [](Settings& s) {
         s.Hotkey = "Alt+V";
         s.MaxItems = 42;
         s.Sync.Mode = "folder";
         s.Sync.FolderPath = "/f";
       }},
      {"kelvin sign folds to k", "{\"hot\xE2\x84\xAA" "ey\": \"K\"}", [](Settings& s) { s.Hotkey = "K"; }},
      {"later key of the same field wins", R"({"maxItems": 30, "MAXITEMS": 20})", [](Settings& s) { s.MaxItems = 20; }},
      {"unknown keys and nulls", R"({"bogus": [1, {"x": 2}], "hotkey": null, "excludedApps": null, "sync": null})",
       [](Settings&) {}},
      {"all fields",
       R"({"hotkey":"H","maxItems":11,"pollIntervalMs":101,"pasteMode":"copy","storeImages":true,
          "maxTextBytes":-1,"maxImageBytes":9223372036854775807,"excludedApps":["a","<b>"],"theme":"light",
          "launchAtLogin":true,"trimWhitespace":true,"showDockIcon":true,
          "sync":{"mode":"account","email":"e@x","folderPath":"p","deviceName":"d"},
          "autoInstallUpdates":true,"hidePreview":true})",
       [](Settings& s) {
         // The positional fields follow the same order as the JSON keys. The -1 and INT64_MAX byte
         // limits survive because Normalize leaves them untouched.
         s = Settings{"H", 11, 101, "copy", true, -1, INT64_MAX, {"a", "<b>"}, "light", true, true, true,
                      SyncSettings{"account", "e@x", "p", "d"}, true, true};
       }},
      // Anything that does not decode leaves the complete defaults.
      {"maxItems as string", R"({"maxItems": "500"})", nullptr},
      {"fraction", R"({"maxItems": 20.5})", nullptr},
      {"exponent", R"({"maxItems": 1e3})", nullptr},
      {"int64 overflow", R"({"maxItems": 9223372036854775808})", nullptr},
      {"wrong type nested", R"({"theme": "dark", "sync": {"mode": 1}})", nullptr},
      {"wrong type in list", R"({"excludedApps": ["a", 2]})", nullptr},
      {"bool as number", R"({"storeImages": 1})", nullptr},
      {"sync not an object", R"({"sync": "off"})", nullptr},
      {"top-level array", "[]", nullptr},
      {"not json", "maxItems = 5", nullptr},
      {"truncated", R"({"maxItems": 5)", nullptr},
      {"empty file", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteFileOrDie(tmp / "settings.json", c.file);
    // Each case has its own TempDir with the file already present, so FirstRun is false every
    // time.
    auto m = loadOrDie(tmp.path());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->FirstRun());
    Settings want = Default();
    if (c.want) {
      want = empty_obj;
      c.want(want);
    }
    EXPECT_EQ(m->Get(), want);
    // Load never rewrites a file it could read.
    EXPECT_EQ(ReadFileOrDie(tmp / "settings.json"), c.file);
  }
}

TEST(Load, UnreadableFileFails) {
  TempDir tmp;
  // A directory at the settings path cannot be read as a file, and unlike undecodable content this
  // makes Load fail, with the error naming the file.
  ASSERT_EQ(::mkdir((tmp / "settings.json").c_str(), 0755), 0);
  auto m = Load(envFor(tmp.path()));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("settings.json"), std::string::npos) << m.error().Text();
}

// An undecodable file is kept as settings.json.bad before Set replaces it; the
// warning comes once.
TEST(Manager, SetKeepsUndecodableFile) {
  TempDir tmp;
  const std::string broken = "{\"maxItems\": \"many\", \"theme\": \"dark\"}";
  WriteFileOrDie(tmp / "settings.json", broken);
  std::vector<std::string> lines;
  auto log = std::make_shared<base::Logger>(base::LogLevel::Info,
                                            [&](std::string_view l) { lines.emplace_back(l); });
  auto m = loadOrDie(tmp.path(), log);
  ASSERT_TRUE(m);
  // The warning is deferred: Load neither logs nor creates the .bad copy.
  EXPECT_TRUE(lines.empty()) << "Load itself stays silent";
  EXPECT_FALSE(std::filesystem::exists(tmp / "settings.json.bad"));

  Settings s = m->Get();
  s.MaxItems = 77;
  ASSERT_TRUE(m->Set(s));
  // The first Set after an undecodable load keeps the broken bytes as .bad with mode 0644, writes
  // the new settings, and logs one WARN naming the copy.
  EXPECT_EQ(ReadFileOrDie(tmp / "settings.json.bad"), broken);
  EXPECT_EQ(modeOf(tmp / "settings.json.bad"), 0644u);
  auto reread = loadOrDie(tmp.path());
  EXPECT_EQ(reread->Get().MaxItems, 77);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("settings.json.bad"), std::string::npos) << lines[0];

  s.MaxItems = 78;
  // A second Set logs nothing new and leaves the kept copy alone.
  ASSERT_TRUE(m->Set(s));
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(ReadFileOrDie(tmp / "settings.json.bad"), broken) << "the kept copy is not overwritten by good data";
}

TEST(Manager, SetNormalisesAndWrites) {
  TempDir tmp;
  auto m = loadOrDie(tmp.path());
  ASSERT_TRUE(m);
  Settings s = m->Get();
  s.Hotkey = "";
  s.ExcludedApps = {"Pass<word> & Co"};
  s.Sync.Email = "a@b";
  // Set normalizes before storing and writing, so the empty hotkey comes back as the default in
  // memory and in the file.
  ASSERT_TRUE(m->Set(s));
  EXPECT_EQ(m->Get().Hotkey, "CmdOrCtrl+Shift+V");
  std::string file = ReadFileOrDie(tmp / "settings.json");
  EXPECT_NE(file.find("\"hotkey\": \"CmdOrCtrl+Shift+V\""), std::string::npos);
  EXPECT_NE(file.find("\"Pass\\u003cword\\u003e \\u0026 Co\""), std::string::npos) << file;
  EXPECT_EQ(file.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(tmp / "settings.json.bad"));
  EXPECT_EQ(loadOrDie(tmp.path())->Get(), m->Get());
}

TEST(Manager, FailedWriteKeepsNewSettingsInMemory) {
  TempDir tmp;
  auto m = loadOrDie(tmp.path());
  ASSERT_TRUE(m);
  // A non-empty directory in place of the file makes the rename fail.
  std::filesystem::remove(tmp / "settings.json");
  std::filesystem::create_directories(tmp / "settings.json/x");
  Settings s = m->Get();
  s.MaxItems = 1234;
  // Set reports the failed write, yet Get already returns the new value. The count of 1 is the
  // directory standing in for the file, with the temporary file removed.
  auto st = m->Set(s);
  EXPECT_FALSE(st);
  EXPECT_EQ(m->Get().MaxItems, 1234);
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++n;
  EXPECT_EQ(n, 1) << "temporary file removed";
}

TEST(Manager, ConcurrentSetsLeaveTheLastRecord) {
  TempDir tmp;
  auto m = loadOrDie(tmp.path());
  ASSERT_TRUE(m);
  constexpr int kThreads = 4, kRounds = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          Settings s = m->Get();
          // Each thread writes values that no other thread writes, so the final record can only
          // match Get if the file and memory were updated in the same order.
          s.MaxItems = 1000 + t * kRounds + i;
          // Zero to four 100-byte entries vary the file size from round to round.
          s.ExcludedApps.assign(static_cast<size_t>(i % 5), std::string(100, static_cast<char>('a' + t)));
          EXPECT_TRUE(m->Set(s));
          (void)m->Get();
        }
      });
    }
  }
  auto reread = loadOrDie(tmp.path());
  EXPECT_EQ(reread->Get(), m->Get());
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++n;
  EXPECT_EQ(n, 1) << "no temporary file left";
}

// ToJson emits keys in fixed field order, and FromJson(ToJson(s)) gives back s. An empty
// ExcludedApps is still written as an array, and a wrongly typed value is reported as
// Errc::Corrupt.
TEST(Json, PagesFormRoundTrips) {
  Settings s = Default();
  s.ExcludedApps = {"x"};
  s.Sync = {"folder", "e", "/p", "dev"};
  base::Json j = ToJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hotkey", "maxItems", "pollIntervalMs", "pasteMode", "storeImages",
                                            "maxTextBytes", "maxImageBytes", "excludedApps", "theme",
                                            "launchAtLogin", "trimWhitespace", "showDockIcon", "sync",
                                            "autoInstallUpdates", "hidePreview"}));
  auto back = FromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(ToJson(Settings{})["excludedApps"].is_array());
  auto bad = FromJson(base::Json::parse(R"({"theme": false})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::Errc::Corrupt));
}

}  // namespace
}  // namespace corvane::config
