// Test doubles for the desktop's file chooser: a session bus of the
// test's own (dbus-daemon) and a fake portal answering OpenFile on it.
#pragma once

#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// File chooser code can be tested here without a desktop. PrivateBus starts a dbus-daemon and
// reads its address, and FakePortal connects there, takes the portal's name and serves calls on
// its own thread. An OpenFile call is recorded, answered with a request path built from the
// caller's name and token, and followed by the Response signal. The recorded plain fields are
// written by that thread without a lock, so read them after `opened` turns true.
extern char** environ;

namespace morvex::testing {

// A session bus of the test's own.
class PrivateBus {
 public:
  // Blocks until the daemon has printed its address, so the bus is reachable once construction
  // succeeds. If the pipe fails or the daemon exits without printing, the address stays empty.
  PrivateBus() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The daemon prints its address to descriptor 1, which this turns into the pipe's write end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must be closed, or the read below would never see end of
    // file if the daemon exited early.
    close(out[1]);
    char buf[512];
    ssize_t n;
    // A read may return just part of the line, so pieces are joined until the newline arrives. The
    // newline is then cut off.
    while (address_.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0) {
      address_.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!address_.empty() && address_.back() == '\n') address_.pop_back();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the daemon so that it does not remain as a zombie.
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
  // Code 0 is the portal's success and 1 means the user cancelled. With `hold` the method reply is
  // still sent and the Response alone is withheld; `early` takes effect even when `hold` is set.
  struct Answer {
    uint32_t code = 0;
    std::string uri;
    bool early = false;
    bool hold = false;
  };
  FakePortal(const std::string& address, Answer answer) : answer_(std::move(answer)) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared with other libdbus users in the process, so the
    // destructor may close it.
    bus_ = dbus_connection_open_private(address.c_str(), &err);
    if (bus_ == nullptr || !dbus_bus_register(bus_, &err)) return;
    dbus_bus_request_name(bus_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    dbus_error_free(&err);
    // The name is requested before the thread starts, so a client can address the portal as soon
    // as the constructor returns. Without a connection no thread starts.
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakePortal() {
    // The thread must be joined before the connection is closed, since Loop uses it until it sees
    // the flag.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  std::string parent, title, pattern;
  // These start values remain when the caller leaves the option out.
  bool directory = false, modal = true;
  std::atomic<int> closes{0};
  std::atomic<bool> opened{false};

 private:
  void Loop() {
    while (!stop_) {
      // The 20 ms timeout bounds the wait, so the loop notices stop_ soon even on a silent bus.
      dbus_connection_read_write(bus_, 20);
      while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) OpenFile(m);
        if (dbus_message_is_method_call(m, "org.freedesktop.portal.Request", "Close")) ++closes;
        dbus_message_unref(m);
      }
    }
  }
  // Walks an a{sv} dictionary: each entry holds a string key and a variant that must be entered
  // before its value can be read. Unknown keys are skipped.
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
        // Each recurse enters an array or struct, and each next steps over a leading field. For
        // [("Images", [(0, "*.png")])] this skips "Images" and 0 and stores "*.png".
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
    // The + 1 drops the colon of the unique bus name, and dots are not allowed in object paths.
    // Sender ":1.42" with token "t7" gives a path ending in "1_42/t7", which the caller can work
    // out in advance to subscribe before the Response.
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
    // Set last, after the fields are filled and the messages flushed, so a test that sees true can
    // read them.
    opened = true;
  }
  void Respond(const std::string& path) {
    DBusMessage* sig = dbus_message_new_signal(path.c_str(), "org.freedesktop.portal.Request", "Response");
    DBusMessageIter it, dict, entry, variant, uris;
    dbus_message_iter_init_append(sig, &it);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &answer_.code);
    // Containers are nested as array, entry, variant and string array, and libdbus needs them
    // closed in the reverse order.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* key = "uris";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
    const char* u = answer_.uri.c_str();
    // An empty uri still sends the "uris" key, with an empty array.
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

}  // namespace morvex::testing
