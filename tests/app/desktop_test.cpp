// The capture-only desktop path as a real process: `corvane` without `sync`
// on a private X display records copies made by another X client, which a
// second process sees through `corvane sync list`; SIGTERM ends it cleanly.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child.h"
#include "testing.h"
#include "x_session.h"

namespace {

using corvane::testing::Child;
using corvane::testing::RunProcess;
using corvane::testing::TempDir;

std::string corvaneBin() { return corvane::testing::BinDir() + "/corvane"; }

// `corvane sync list` output once it contains want (up to 30 s), else the last output.
std::string listUntil(const std::string& dataDir, const std::string& want) {
  std::string out;
  for (int i = 0; i < 150; ++i) {
    auto r = RunProcess({corvaneBin(), "sync", "list"}, {{"CORVANE_DATA_DIR", dataDir}}, 30);
    out = r.out + r.err;
    if (r.exit_code == 0 && r.out.find(want) != std::string::npos) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return out;
}

TEST(DesktopHeadless, RecordsForeignCopiesUntilSigterm) {
  if (!corvane::testing::XSessionReady()) GTEST_SKIP() << corvane::testing::XSessionSkipReason();
  TempDir tmp;
  const std::string data = tmp / "data";
  corvane::testing::WriteFileOrDie(tmp / "first.txt", "copied before start");
  corvane::testing::WriteFileOrDie(tmp / "second.txt", "copied while running");

  // On the clipboard already: recorded by the start-up capture.
  auto first = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", tmp / "first.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let xclip take the selection

  Child app({corvaneBin()}, {{"CORVANE_DATA_DIR", data}});
  EXPECT_NE(listUntil(data, "copied before start").find("copied before start"), std::string::npos);

  Child second({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", tmp / "second.txt"});
  EXPECT_NE(listUntil(data, "copied while running").find("copied while running"), std::string::npos);

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.Wait(std::chrono::seconds(20)), 0);
}

TEST(DesktopHeadless, WithoutADisplayExitsWithAMessage) {
  TempDir tmp;
  auto r = RunProcess({corvaneBin()}, {{"CORVANE_DATA_DIR", tmp / "data"}, {"DISPLAY", std::nullopt},
                                       {"WAYLAND_DISPLAY", std::nullopt}}, 60);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("cannot start the desktop application: no X display"), std::string::npos) << r.err;
}

}  // namespace
