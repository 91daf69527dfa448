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

#include "fixtures/builders.h"

extern char** environ;

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;
using Result = FilePicker::Result;

// A session bus of the test's own.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char buf[512];
    ssize_t n;
    while (address_.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0) {
      address_.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// Answers OpenFile like the portal: the request's object path as the
// reply, then Response(code, {"uris": [uri]}) on that path; `early` sends
// the Response before the reply, `hold` never answers.
class FakePortal {
 public:
  struct Answer {
    uint32_t code;
    std::string uri;
    bool early;
    bool hold;
  };
  FakePortal(const std::string& address, Answer answer) : answer_(std::move(answer)) {
    DBusError err;
    dbus_error_init(&err);
    bus_ = dbus_connection_open_private(address.c_str(), &err);
    if (bus_ == nullptr || !dbus_bus_register(bus_, &err)) return;
    dbus_bus_request_name(bus_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    dbus_error_free(&err);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakePortal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  std::string parent, title, pattern;
  bool directory = false, modal = true;
  std::atomic<int> closes{0};
  std::atomic<bool> opened{false};

 private:
  void Loop() {
    while (!stop_) {
      dbus_connection_read_write(bus_, 20);
      while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) OpenFile(m);
        if (dbus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) ++closes;
        dbus_message_unref(m);
      }
    }
  }
  void ReadOptions(DBusMessageIter* dict) {
    DBusMessageIter d;
    dbus_message_iter_recurse(dict, &d);
    while (dbus_message_iter_get_arg_type(&d) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter e, v;
      dbus_message_iter_recurse(&d, &e);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&e, &key);
      dbus_message_iter_next(&e);
      dbus_message_iter_recurse(&e, &v);
      const std::string k = key;
      if (k == "handle_token") {
        const char* t = nullptr;
        dbus_message_iter_get_basic(&v, &t);
        token_ = t;
      } else if (k == "directory" || k == "modal") {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&v, &b);
        (k == "directory" ? directory : modal) = b != FALSE;
      } else if (k == "filters") {
        // a(sa(us)): the first filter's first pattern.
        DBusMessageIter filters, filter, patterns, item;
        dbus_message_iter_recurse(&v, &filters);
        dbus_message_iter_recurse(&filters, &filter);
        dbus_message_iter_next(&filter);
        dbus_message_iter_recurse(&filter, &patterns);
        dbus_message_iter_recurse(&patterns, &item);
        dbus_message_iter_next(&item);
        const char* p = nullptr;
        dbus_message_iter_get_basic(&item, &p);
        pattern = p;
      }
      dbus_message_iter_next(&d);
    }
  }
  void OpenFile(DBusMessage* call) {
    DBusMessageIter it;
    dbus_message_iter_init(call, &it);
    const char* s = nullptr;
    dbus_message_iter_get_basic(&it, &s);
    parent = s;
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &s);
    title = s;
    dbus_message_iter_next(&it);
    ReadOptions(&it);
    std::string sender = dbus_message_get_sender(call) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token_;
    if (answer_.early) Respond(path);
    DBusMessage* reply = dbus_message_new_method_return(call);
    const char* p = path.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    dbus_connection_send(bus_, reply, nullptr);
    dbus_message_unref(reply);
    if (!answer_.early && !answer_.hold) Respond(path);
    dbus_connection_flush(bus_);
    opened = true;
  }
  void Respond(const std::string& path) {
    DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
    DBusMessageIter it, dict, entry, variant, uris;
    dbus_message_iter_init_append(sig, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &answer_.code);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "uris";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
    const char* u = answer_.uri.c_str();
    if (!answer_.uri.empty()) dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &u);
    dbus_message_iter_close_container(&variant, &uris);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&it, &dict);
    dbus_connection_send(bus_, sig, nullptr);
    dbus_message_unref(sig);
  }

  Answer answer_;
  DBusConnection* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string token_;
};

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
  void SetUp() override {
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

TEST_F(Picker, PortalAnswers) {
  struct Case {
    const char* name;
    FakePortal::Answer answer;
    Result result;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"pick", {0, "file:///games/disc.iso", false, false}, Result::Picked, "/games/disc.iso"},
      {"%-encoded", {0, "file:///games/my%20disc%25%E2%80%93.iso", false, false}, Result::Picked, "/games/my disc%\xE2\x80\x93.iso"},
      {"fast answer", {0, "file:///fast.iso", true, false}, Result::Picked, "/fast.iso"},
      {"cancel", {1, "", false, false}, Result::Cancelled, ""},
      {"closed", {2, "", false, false}, Result::Cancelled, ""},
      {"not a file", {0, "sftp://host/x.iso", false, false}, Result::Failed, ""},
  };
  ASSERT_FALSE(bus_.address().empty());
  for (const Case& c : cases) {
    FakePortal portal(bus_.address(), c.answer);
    FilePicker picker;
    EXPECT_FALSE(picker.pending());
    picker.Open(false, "Pick your disc", "iso", 0x1f);
    EXPECT_TRUE(picker.pending());
    picker.Open(true, "ignored while open", "", 0);
    fs::path path;
    std::string message;
    EXPECT_EQ(c.result, PollUntilDone(picker, path, message)) << c.name << " " << message;
    EXPECT_EQ(c.path, path.string()) << c.name;
    EXPECT_EQ(Result::None, picker.Poll(path, message)) << c.name << ": reported once";
    EXPECT_FALSE(picker.pending());
    EXPECT_EQ("x11:1f", portal.parent) << c.name;
    EXPECT_EQ("Pick your disc", portal.title) << c.name;
    EXPECT_EQ("*.[iI][sS][oO]", portal.pattern) << c.name;
    EXPECT_FALSE(portal.directory) << c.name;
    EXPECT_FALSE(portal.modal) << c.name;
  }
}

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
    for (int i = 0; i < 200 && !portal.opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(picker.pending());
  }
  for (int i = 0; i < 200 && portal.closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, portal.closes.load());
}

TEST_F(Picker, ZenityWithoutAPortal) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const fs::path zenity = dir_.path() / "bin" / "zenity";
  const fs::path args = dir_.path() / "args";
  struct Case {
    const char* script;
    Result result;
    std::string path;
  };
  const Case cases[] = {
      {"echo '/games/a b.iso'; exit 0", Result::Picked, "/games/a b.iso"},
      {"exit 1", Result::Cancelled, ""},
      {"exit 5", Result::Failed, ""},
  };
  for (const Case& c : cases) {
    testing::WriteBytes(zenity, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\n" + c.script + "\n");
    fs::permissions(zenity, fs::perms::owner_all);
    FilePicker picker;
    picker.Open(false, "Pick; $(touch /tmp/x)", "iso", 0);
    fs::path path;
    std::string message;
    EXPECT_EQ(c.result, PollUntilDone(picker, path, message)) << c.script;
    EXPECT_EQ(c.path, path.string()) << c.script;
    // One argument each, no shell in between.
    EXPECT_EQ("--file-selection\n--title=Pick; $(touch /tmp/x)\n--file-filter=*.[iI][sS][oO]\n",
              testing::ReadBytes(args));
  }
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
  EXPECT_EQ(Result::None, picker.Poll(path, message));
  picker.Open(false, "t", "iso", 0);
  EXPECT_EQ(Result::Failed, PollUntilDone(picker, path, message));
  EXPECT_EQ("No file chooser on this desktop (xdg-desktop-portal or zenity); type the path instead.", message);
}

TEST(FileUri, Decoding) {
  const std::pair<const char*, const char*> ok[] = {
      {"file:///a/b", "/a/b"}, {"file://localhost/a%2Fb", "/a/b"}, {"file:///%41%4a%zz%", "/AJ%zz%"}};
  for (const auto& [uri, want] : ok) {
    fs::path p;
    EXPECT_TRUE(PathFromFileUri(uri, p)) << uri;
    EXPECT_EQ(want, p.string()) << uri;
  }
  for (const char* bad : {"http://x/a", "file://otherhost/a", "file:", "/plain/path"}) {
    fs::path p;
    EXPECT_FALSE(PathFromFileUri(bad, p)) << bad;
  }
}

}  // namespace
}  // namespace morvex::launcher
