// The file picker against a fake desktop portal on a private dbus-daemon,
// a fake zenity, and neither.
#include "launcher/file_picker.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "failing_thread_start.h"
#include "fake_portal.h"
#include "fixtures/builders.h"

extern char** environ;

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;
using Result = FilePicker::Result;
using morvex::testing::FakePortal;
using morvex::testing::PrivateBus;

// Open and None both mean "ask again". After 20 seconds None is returned, so a picker that hangs
// shows up as a wrong result in the caller's check instead of blocking the test run.
Result PollUntilDone(FilePicker& picker, fs::path& path, std::string& message) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const Result r = picker.Poll(path, message);
    if (r != Result::Open && r != Result::None) return r;
    if (std::chrono::steady_clock::now() > end) return Result::None;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Picker : public ::testing::Test {
 protected:
  // PATH is reduced to one folder inside the fixture's temporary directory, so a zenity installed
  // on the machine cannot answer, and the session bus is the private one.
  void SetUp() override {
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    old_path_ = getenv("PATH");
    // No zenity unless a test puts one first.
    setenv("PATH", (dir_.path() / "bin").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  testing::TempDir dir_;
  PrivateBus bus_;
  std::string old_path_;
};

// Runs each answer against a fresh portal and picker. Code 0 with a file URI is a pick, codes 1
// and 2 both count as cancelled, and code 0 with a URI of another scheme is a failure.
TEST_F(Picker, PortalAnswers) {
  // Plain literals: the portal's answer is built per case.
  struct Case {
    const char* name;
    uint32_t code;
    const char* uri;
    bool early;
    Result result;
    const char* path;
  };
  // In the encoded case %20 becomes a space, %25 a percent sign, and %E2%80%93 the three UTF-8
  // bytes of one dash.
  const Case cases[] = {
      {"pick", 0, "file:///games/disc.iso", false, Result::Picked, "/games/disc.iso"},
      {"%-encoded", 0, "file:///games/my%20disc%25%E2%80%93.iso", false, Result::Picked,
       "/games/my disc%\xE2\x80\x93.iso"},
      {"fast answer", 0, "file:///fast.iso", true, Result::Picked, "/fast.iso"},
      {"cancel", 1, "", false, Result::Cancelled, ""},
      {"closed", 2, "", false, Result::Cancelled, ""},
      {"not a file", 0, "sftp://host/x.iso", false, Result::Failed, ""},
  };
  ASSERT_FALSE(bus_.address().empty());
  for (const Case& c : cases) {
    FakePortal portal(bus_.address(), {c.code, c.uri, c.early, false});
    FilePicker picker;
    EXPECT_FALSE(picker.pending());
    // The window id 0x1f has to arrive as "x11:1f", in hexadecimal without a prefix.
    picker.Open(false, "Pick your disc", "iso", 0x1f);
    EXPECT_TRUE(picker.pending());
    // Had this second call any effect, the title, pattern and directory checks below would see its
    // values.
    picker.Open(true, "ignored while open", "", 0);
    fs::path path;
    std::string message;
    EXPECT_EQ(c.result, PollUntilDone(picker, path, message)) << c.name << " " << message;
    EXPECT_EQ(c.path, path.string()) << c.name;
    EXPECT_EQ(Result::None, picker.Poll(path, message)) << c.name << ": reported once";
    EXPECT_FALSE(picker.pending());
    EXPECT_EQ("x11:1f", portal.parent) << c.name;
    EXPECT_EQ("Pick your disc", portal.title) << c.name;
    // The extension turns into a pattern that matches each letter in either case, so "DISC.ISO" is
    // offered too.
    EXPECT_EQ("*.[iI][sS][oO]", portal.pattern) << c.name;
    EXPECT_FALSE(portal.directory) << c.name;
    EXPECT_FALSE(portal.modal) << c.name;
  }
}

// An extension given together with folder mode must not produce a filter, and window id 0 must
// give an empty parent. The second round reuses the picker to show that a delivered result leaves
// it ready to open again.
TEST_F(Picker, FoldersGetNoFilterAndANewOpenAfterAResult) {
  FakePortal portal(bus_.address(), {0, "file:///games/folder", false, false});
  FilePicker picker;
  fs::path path;
  std::string message;
  for (int round = 0; round < 2; ++round) {
    picker.Open(true, "Pick the folder", "iso", 0);
    EXPECT_EQ(Result::Picked, PollUntilDone(picker, path, message));
    EXPECT_EQ("/games/folder", path.string());
    EXPECT_TRUE(portal.directory);
    EXPECT_EQ("", portal.pattern);
    EXPECT_EQ("", portal.parent);
  }
}

TEST_F(Picker, DestroyedWhileOpenClosesTheRequest) {
  FakePortal portal(bus_.address(), {0, "", false, true});
  {
    FilePicker picker;
    picker.Open(false, "t", "iso", 0);
    // Waits up to 2 seconds (200 x 10 ms) for the request to reach the portal; destroying the
    // picker earlier could leave nothing to close.
    for (int i = 0; i < 200 && !portal.opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(picker.pending());
  }
  // The close arrives on the portal's side with a delay, hence the wait before expecting exactly
  // one.
  for (int i = 0; i < 200 && portal.closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, portal.closes.load());
}

TEST_F(Picker, AThreadThatCannotStartFailsTheOpenAndTheNextOneWorks) {
  FakePortal portal(bus_.address(), {0, "file:///games/disc.iso", false, false});
  FilePicker picker;
  fs::path path;
  std::string message;
  {
    // Thread creation fails only within this scope, so the Open after it can succeed with the same
    // picker.
    morvex::testing::ThreadsCannotStart no_threads;
    picker.Open(false, "t", "iso", 0);
    // The failure is already settled when Open returns, but it is held for the next Poll, which
    // reports it once like any other result.
    EXPECT_FALSE(picker.pending());
    EXPECT_EQ(Result::Failed, picker.Poll(path, message));
    EXPECT_EQ("Could not open the file chooser: Resource temporarily unavailable", message);
    EXPECT_EQ(Result::None, picker.Poll(path, message));
    EXPECT_FALSE(portal.opened);
  }
  picker.Open(false, "t", "iso", 0);
  EXPECT_EQ(Result::Picked, PollUntilDone(picker, path, message)) << message;
  EXPECT_EQ("/games/disc.iso", path.string());
}

TEST_F(Picker, ZenityWithoutAPortal) {
  // No socket exists at this address, so the portal route fails and zenity is tried.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const fs::path zenity = dir_.path() / "bin" / "zenity";
  const fs::path args = dir_.path() / "args";
  struct Case {
    const char* script;
    Result result;
    std::string path;
  };
  // Exit status 0 takes the printed path without its line break, 1 means cancelled, and another
  // status such as 5 is a failure.
  const Case cases[] = {
      {"echo '/games/a b.iso'; exit 0", Result::Picked, "/games/a b.iso"},
      {"exit 1", Result::Cancelled, ""},
      {"exit 5", Result::Failed, ""},
  };
  for (const Case& c : cases) {
    // The script first records its arguments, one per line, then acts out the case.
    testing::WriteBytes(zenity, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\n" + c.script + "\n");
    fs::permissions(zenity, fs::perms::owner_all);
    FilePicker picker;
    // A shell would run the substitution inside this title; the recorded arguments must show it
    // unchanged.
    picker.Open(false, "Pick; $(touch /tmp/x)", "iso", 0);
    fs::path path;
    std::string message;
    EXPECT_EQ(c.result, PollUntilDone(picker, path, message)) << c.script;
    EXPECT_EQ(c.path, path.string()) << c.script;
    // One argument each, no shell in between.
    EXPECT_EQ("--file-selection\n--title=Pick; $(touch /tmp/x)\n--file-filter=*.[iI][sS][oO]\n",
              testing::ReadBytes(args));
  }
  // The closing echo succeeds, so the script exits with 0 and "/d" is the picked folder.
  testing::WriteBytes(zenity, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\necho /d\n");
  FilePicker picker;
  picker.Open(true, "Folder", "", 0);
  fs::path path;
  std::string message;
  EXPECT_EQ(Result::Picked, PollUntilDone(picker, path, message));
  EXPECT_EQ("--file-selection\n--title=Folder\n--directory\n", testing::ReadBytes(args));
}

TEST_F(Picker, NeitherPortalNorZenity) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  FilePicker picker;
  fs::path path;
  std::string message;
  // Polling before the first Open is allowed and reports nothing.
  EXPECT_EQ(Result::None, picker.Poll(path, message));
  picker.Open(false, "t", "iso", 0);
  EXPECT_EQ(Result::Failed, PollUntilDone(picker, path, message));
  EXPECT_EQ("No file chooser on this desktop (xdg-desktop-portal or zenity); type the path instead.", message);
}

TEST(FileUri, Decoding) {
  // Hex digits count in either case, and %2F becomes a real slash. An incomplete or invalid escape
  // stays as written: "%zz%" comes through unchanged.
  const std::pair<const char*, const char*> ok[] = {
      {"file:///a/b", "/a/b"}, {"file://localhost/a%2Fb", "/a/b"}, {"file:///%41%4a%zz%", "/AJ%zz%"}};
  for (const auto& [uri, want] : ok) {
    fs::path p;
    EXPECT_TRUE(PathFromFileUri(uri, p)) << uri;
    EXPECT_EQ(want, p.string()) << uri;
  }
  // Only an empty host or "localhost" is accepted; a plain path without the scheme is refused as
  // well.
  for (const char* bad : {"http://x/a", "file://otherhost/a", "file:", "/plain/path"}) {
    fs::path p;
    EXPECT_FALSE(PathFromFileUri(bad, p)) << bad;
  }
}

}  // namespace
}  // namespace morvex::launcher
