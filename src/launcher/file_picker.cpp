// The open panel on a Linux desktop: the portal's FileChooser.OpenFile
// over the session bus, else zenity, on the picker's own thread.
#include "launcher/file_picker.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "launcher/thread_start.h"

// Handed to zenity, which needs the session's variables to find the display.
extern char** environ;

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kNoChooser =
    "No file chooser on this desktop (xdg-desktop-portal or zenity); type the path instead.";
// The longest idle wait in either panel loop, and so about how long a stop can go unnoticed there.
constexpr int kPollMs = 50;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "*.[iI][sS][oO]" for "iso": the extension in either letter case.
std::string AnyCasePattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    // tolower and toupper are undefined for negative values, which a plain char above 127 can be;
    // hence the cast.
    const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Digits and signs have no second case and stand alone: "7z" becomes "*.7[zZ]".
    if (lo == up) {
      out += c;
    } else {
      out += '[';
      out += lo;
      out += up;
      out += ']';
    }
  }
  return out;
}

// What Open was asked for, copied into the picker thread so that the caller's strings may go away
// at once.
struct Request {
  bool folders = false;
  std::string title;
  std::string extension;
  uintptr_t parent = 0;
};

}  // namespace

bool PathFromFileUri(const std::string& uri, fs::path& path) {
  constexpr std::string_view kScheme = "file://";
  if (uri.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = uri.substr(kScheme.size());
  // An authority other than the local host is another machine's file.
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return false;
  // Only the host goes; the slash stays, so the path is absolute.
  rest.erase(0, slash);
  std::string bytes;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A cut-off or malformed escape is copied as written: "/50%" and "/%zz" stay unchanged.
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
      // Decodes bytes, not characters: "%C3%A9" becomes the two bytes of one UTF-8 letter. For
      // "%41" it is 4 * 16 + 1 = 65, an "A".
      bytes += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      bytes += rest[i];
    }
  }
  path = fs::path(bytes);
  return true;
}

// Shared by the UI thread and the picker thread. It lives on the heap so that the thread's pointer
// to it stays valid until the join.
struct FilePicker::State {
  // Guards `path` and `message`, and the steps that change `state` together with them.
  std::mutex mutex;
  // A Result value. Open moves it to Result::Open, Finish to an outcome, and Poll from there back
  // to None. It is atomic so that pending() can read it without the mutex.
  std::atomic<int32_t> state{static_cast<int32_t>(Result::None)};
  std::string path;
  std::string message;
  std::thread thread;
  // Set by the destructor: the picker thread closes its panel and ends.
  std::atomic<bool> stop{false};

  // Text and state change under one lock, so a Poll that sees an outcome also sees the text that
  // belongs to it. Open calls this too, when no thread could be started.
  void Finish(Result r, std::string p = {}, std::string m = {}) {
    std::lock_guard lock(mutex);
    path = std::move(p);
    message = std::move(m);
    state.store(static_cast<int32_t>(r));
  }

  void Run(const Request& request);
  // -1: no portal on the bus; else the result was set.
  int RunPortal(const Request& request);
  // -1 when zenity could not be started, which leaves the state Open; 0 once it ran. After a stop
  // it returns 0 without setting a result.
  int RunZenity(const Request& request);
};

namespace {

void AppendVariantBool(DBusMessageIter* dict, const char* key, bool value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
  // libdbus reads a 32-bit dbus_bool_t through this pointer, so the address of a C++ bool would
  // not do.
  dbus_bool_t b = value ? TRUE : FALSE;
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

void AppendVariantString(DBusMessageIter* dict, const char* key, const std::string& value) {
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
  // append_basic wants the address of the string pointer, so the pointer needs a variable of its
  // own.
  const char* v = value.c_str();
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

// filters: a(sa(us)), one filter of one glob pattern (kind 0).
void AppendFilter(DBusMessageIter* dict, const std::string& label, const std::string& pattern) {
  // One iterator for each nesting level, outermost first: entry, variant, array of filters, one
  // filter, array of patterns, one pattern. They must be closed in the reverse order, because the
  // parent iterator may not be used while a child is open.
  DBusMessageIter entry, variant, filters, filter, patterns, item;
  const char* key = "filters";
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa(us))", &variant);
  dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sa(us))", &filters);
  dbus_message_iter_open_container(&filters, DBUS_TYPE_STRUCT, nullptr, &filter);
  const char* l = label.c_str();
  dbus_message_iter_append_basic(&filter, DBUS_TYPE_STRING, &l);
  dbus_message_iter_open_container(&filter, DBUS_TYPE_ARRAY, "(us)", &patterns);
  dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &item);
  dbus_uint32_t kind = 0;
  const char* p = pattern.c_str();
  dbus_message_iter_append_basic(&item, DBUS_TYPE_UINT32, &kind);
  dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &p);
  dbus_message_iter_close_container(&patterns, &item);
  dbus_message_iter_close_container(&filter, &patterns);
  dbus_message_iter_close_container(&filters, &filter);
  dbus_message_iter_close_container(&variant, &filters);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

// The first URI of a Response's results (a{sv} with "uris" as). Empty
// when there is none.
std::string FirstUri(DBusMessageIter* results) {
  // Types are checked before each step inward, since libdbus does not allow recursing into a value
  // that is no container.
  if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return {};
  DBusMessageIter dict;
  dbus_message_iter_recurse(results, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant, uris;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &key);
      // Moves from the key to its value within the same entry.
      dbus_message_iter_next(&entry);
      if (key != nullptr && std::strcmp(key, "uris") == 0 &&
          dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_ARRAY) {
          dbus_message_iter_recurse(&variant, &uris);
          if (dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING) {
            const char* uri = nullptr;
            dbus_message_iter_get_basic(&uris, &uri);
            // The characters belong to the message; the returned std::string copies them, so the
            // caller may then release it.
            return uri != nullptr ? uri : "";
          }
        }
      }
    }
    dbus_message_iter_next(&dict);
  }
  return {};
}

// Asks the portal to take its panel down, without waiting for an answer. The flush is needed
// because the connection is closed right afterwards, and a message still queued would be lost.
void CloseRequest(DBusConnection* bus, const std::string& request_path) {
  DBusMessage* m =
      dbus_message_new_method_call(kPortalName, request_path.c_str(), kRequestInterface, "Close");
  if (m == nullptr) return;
  dbus_connection_send(bus, m, nullptr);
  dbus_connection_flush(bus);
  dbus_message_unref(m);
}

}  // namespace

// Returns -1 only before OpenFile is sent, while falling back to zenity cannot show a second
// panel. From the send onwards it returns 0, whether the outcome is a pick, a cancel, a failure or
// a stop.
int FilePicker::State::RunPortal(const Request& request) {
  DBusError err;
  dbus_error_init(&err);
  // A private connection belongs to this thread alone and may be closed here; libdbus forbids
  // closing a shared one.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (bus == nullptr) {
    dbus_error_free(&err);
    return -1;
  }
  // By default libdbus ends the whole process when a bus connection drops.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  // Common exit for every path after the connection exists. A private connection must be closed
  // before its last reference is released.
  const auto done = [&](int r) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    dbus_error_free(&err);
    return r;
  };
  if (!dbus_bus_name_has_owner(bus, kPortalName, &err) || dbus_error_is_set(&err)) return done(-1);

  // The request object's path is known before the call: subscribe to its
  // Response first, so a fast answer is not lost.
  std::string sender = dbus_bus_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  std::random_device rd;
  const std::string token = "morvex" + std::to_string(rd() & 0x7fffffff);
  const std::string request_path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  const std::string rule = "type='signal',interface='" + std::string(kRequestInterface) +
                           "',member='Response',path='" + request_path + "'";
  // Passing `err` makes this call wait for the bus to confirm, so the rule is active before
  // OpenFile goes out.
  dbus_bus_add_match(bus, rule.c_str(), &err);
  if (dbus_error_is_set(&err)) return done(-1);

  DBusMessage* call = dbus_message_new_method_call(kPortalName, kPortalPath, kChooserInterface, "OpenFile");
  if (call == nullptr) return done(-1);
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call, &args);
  // The portal expects the parent as "x11:" and the window id in hex: 0x3a00007 gives
  // "x11:3a00007". An empty text means no parent.
  const std::string parent = request.parent != 0 ? "x11:" + [&] {
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(request.parent));
    return std::string(hex);
  }() : std::string();
  const char* parent_text = parent.c_str();
  const char* title = request.title.c_str();
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_text);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  // The portal ends the request path with this token, which is what makes `request_path` match.
  AppendVariantString(&dict, "handle_token", token);
  AppendVariantBool(&dict, "modal", false);
  if (request.folders) {
    AppendVariantBool(&dict, "directory", true);
  } else if (!request.extension.empty()) {
    AppendFilter(&dict, "Disc images", AnyCasePattern(request.extension));
  }
  dbus_message_iter_close_container(&args, &dict);
  // The ten seconds cover only the portal accepting the request, not the user's choice; that comes
  // later as a Response signal. A Response arriving during this wait stays queued for the loop
  // below. The stop flag is not looked at until the call returns.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 10000, &err);
  dbus_message_unref(call);
  if (reply == nullptr) {
    // Copied now, because done() frees the error text.
    const std::string why = err.message != nullptr ? err.message : "no answer";
    Finish(Result::Failed, {}, "The desktop's file chooser failed: " + why);
    return done(0);
  }
  dbus_message_unref(reply);

  for (;;) {
    // No result is set on a stop: the picker is being destroyed and nobody will poll.
    if (stop.load()) {
      CloseRequest(bus, request_path);
      return done(0);
    }
    // Waits for traffic and moves it into the queue without dispatching it; the loop below takes
    // the messages out itself.
    dbus_connection_read_write(bus, kPollMs);
    while (DBusMessage* m = dbus_connection_pop_message(bus)) {
      // The bus also sends signals of its own, such as NameAcquired, so interface, member and path
      // must all match.
      const bool response = dbus_message_is_signal(m, kRequestInterface, "Response") &&
                            dbus_message_get_path(m) != nullptr && request_path == dbus_message_get_path(m);
      if (!response) {
        dbus_message_unref(m);
        continue;
      }
      DBusMessageIter it;
      // Kept when the signal carries no code; as any value but 0, it ends as Cancelled.
      dbus_uint32_t code = 2;
      std::string uri;
      if (dbus_message_iter_init(m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
        dbus_message_iter_get_basic(&it, &code);
        dbus_message_iter_next(&it);
        uri = FirstUri(&it);
      }
      dbus_message_unref(m);
      fs::path path;
      // Code 0 means the user confirmed. A URI that is not a local file, such as an http one, then
      // fails with a message instead of passing for a cancel.
      if (code == 0 && PathFromFileUri(uri, path)) {
        Finish(Result::Picked, path.native());
      } else if (code == 0) {
        Finish(Result::Failed, {}, "The file chooser gave no local file: " + (uri.empty() ? "nothing" : uri));
      } else {
        Finish(Result::Cancelled);
      }
      return done(0);
    }
    // Tested after the queue is drained, so a Response that came in just before the connection
    // broke still counts.
    if (!dbus_connection_get_is_connected(bus)) {
      Finish(Result::Failed, {}, "The desktop's file chooser went away");
      return done(0);
    }
  }
}

int FilePicker::State::RunZenity(const Request& request) {
  std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + request.title};
  if (request.folders) {
    args.push_back("--directory");
  } else if (!request.extension.empty()) {
    args.push_back("--file-filter=" + AnyCasePattern(request.extension));
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change from here until the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's original ends out of the child. The copy that dup2 puts on its
  // standard output does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "zenity", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held a write end, the read below would never see the end of the output.
  close(out[1]);
  if (rc != 0 || pid <= 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  bool stopped = false;
  for (;;) {
    // The signal goes out once; the loop then runs on until zenity's exit closes the pipe.
    if (stop.load() && !stopped) {
      kill(pid, SIGTERM);
      stopped = true;
    }
    // poll also reports a hang-up without being asked, so zenity's exit wakes it and the read then
    // returns 0.
    pollfd p{out[0], POLLIN, 0};
    const int n = poll(&p, 1, kPollMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = read(out[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  // Collects the exit status, without which zenity would remain as a zombie. An interrupted wait
  // is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // zenity ends the path with one newline. Just that one is removed, as a file name may itself
    // end in a newline.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) {
      Finish(Result::Picked, text);
      return 0;
    }
  }
  // Exit code 1 is zenity's cancel, and code 0 with no path lands here too. A higher code or death
  // by a signal counts as a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) {
    Finish(Result::Cancelled);
  } else {
    Finish(Result::Failed, {}, "The file chooser (zenity) failed");
  }
  return 0;
}

// Body of the picker thread. While one chooser hands over to the next the state stays Open, so
// pending() does not flicker.
void FilePicker::State::Run(const Request& request) {
  if (RunPortal(request) >= 0) return;
  if (RunZenity(request) >= 0) return;
  Finish(Result::Failed, {}, kNoChooser);
}

FilePicker::FilePicker() = default;

FilePicker::~FilePicker() {
  if (!state_) return;
  state_->stop.store(true);
  // The thread works on a raw pointer into `state_`, so it must have ended before that is freed.
  if (state_->thread.joinable()) state_->thread.join();
}

void FilePicker::Open(bool folders, const std::string& title, const std::string& extension, uintptr_t parent) {
  if (!state_) state_ = std::make_unique<State>();
  std::thread finished;
  {
    std::lock_guard lock(state_->mutex);
    // A second request while a panel shows is dropped, not queued.
    if (state_->state.load() == static_cast<int32_t>(Result::Open)) return;
    // Set before the thread exists, so pending() is true as soon as Open returns. An outcome that
    // was never polled is discarded here.
    state_->state.store(static_cast<int32_t>(Result::Open));
    state_->path.clear();
    state_->message.clear();
    finished = std::move(state_->thread);
  }
  // The last panel's thread has set its result: it is ending. Joined
  // outside the mutex, which it may still take.
  if (finished.joinable()) finished.join();
  Request request{folders, title, extension, parent};
  try {
    state_->thread = StartThread([state = state_.get(), request] { state->Run(request); });
  } catch (const std::system_error& e) {
    // Without this the state would stay Open, and every later Open would return without a panel.
    state_->Finish(Result::Failed, {}, std::string("Could not open the file chooser: ") + e.what());
  }
}

bool FilePicker::pending() const {
  return state_ && state_->state.load() == static_cast<int32_t>(Result::Open);
}

// Meant to be called repeatedly. While there is no outcome, `path` and `message` are left alone.
FilePicker::Result FilePicker::Poll(fs::path& path, std::string& message) {
  if (!state_) return Result::None;
  std::thread finished;
  Result r;
  {
    std::lock_guard lock(state_->mutex);
    r = static_cast<Result>(state_->state.load());
    if (r == Result::None || r == Result::Open) return r;
    if (r == Result::Failed) message = state_->message;
    if (r == Result::Picked) path = fs::path(state_->path);
    state_->state.store(static_cast<int32_t>(Result::None));
    finished = std::move(state_->thread);
  }
  // The outcome is already set, so this waits just for the thread's last steps, such as closing
  // the bus connection.
  if (finished.joinable()) finished.join();
  return r;
}

}  // namespace morvex::launcher
