// The release check against a server of the test's own on 127.0.0.1 (a
// bounded thread for plain HTTP, openssl s_server for TLS), the version
// order and the browser opener with a fake opener.
#include "launcher/release_check.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "failing_thread_start.h"
#include "fixtures/builders.h"

// The release check runs here against sockets on loopback, and its state, message, tag and page
// address are compared with fixed expectations. An HTTP case builds a OneShotServer holding one
// raw response, passes its Endpoint() to RunUpdateCheck or CheckForUpdates, and reads the result
// once the call returns. A server accepts one connection, so a second check needs a second server.
// The TLS case spawns openssl as a child with this process's environment instead. The closing
// tests call CompareVersions, FindTagName and OpenInBrowser directly and need no server.
extern char** environ;

namespace morvex::launcher {
namespace {

namespace fs = std::filesystem;

// Answers one connection with `response` (or stays silent for `silence`),
// keeping the request it read. Bounded: the accept waits at most 20 s.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response, std::chrono::milliseconds silence = {}) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    // The address was bound with port 0, so the kernel picked a free port; reading it back is what
    // lets Endpoint() name it and keeps parallel runs apart.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening starts before the thread does, so a client that connects right after construction
    // waits in the backlog instead of being refused.
    listen(fd_, 1);
    thread_ = std::thread([this, response = std::move(response), silence] {
      timeval tv{20, 0};
      // On Linux the receive timeout of a listening socket also bounds accept, so the thread ends
      // even if no client comes.
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[4096];
      // The request may arrive in pieces. Reading goes on to the blank line that ends the headers;
      // a timeout or a closed peer ends it early with what came so far.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // A positive silence replaces the response: the connection is held open without sending a
      // byte, so the client has to run into its own time limit.
      if (silence.count() > 0) {
        std::this_thread::sleep_for(silence);
      } else {
        for (size_t at = 0; at < response.size();) {
          // send may take only part of the data, hence the offset. A client that stops at its size
          // cap hangs up early; MSG_NOSIGNAL turns the next send into an error, where SIGPIPE
          // would end the whole test program.
          const ssize_t n = send(c, response.data() + at, response.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      }
      close(c);
    });
  }
  // The order matters: shutdown wakes a thread still waiting in accept, join waits until it is
  // done with fd_ and request_, and only then is the descriptor closed. With a silence set, the
  // join lasts until the sleep is over.
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // site_base differs from api_base, so a release page built from the wrong one shows up in the
  // URL check of StatusAndBody.
  ReleaseEndpoint Endpoint() const {
    ReleaseEndpoint e;
    e.api_base = "http://127.0.0.1:" + std::to_string(port_);
    e.site_base = "https://releases.test";
    e.api_host = "127.0.0.1";
    return e;
  }
  // The server thread fills this before it answers, so read it only after the check has returned.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Declared after thread_, yet usable by it: the thread starts in the constructor's body, when
  // the members exist, and is joined before they are destroyed.
  std::string request_;
};

// Content-Length comes from the body's size, so the client knows where the body ends: status 404
// with no body gives "HTTP/1.1 404 X" and a length of 0.
std::string Http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The table pins the exact message for each kind of answer. A fresh server per row keeps the rows
// independent.
TEST(ReleaseCheck, StatusAndBody) {
  struct Case {
    int status;
    std::string body;
    int32_t state;
    std::string message;
  };
  const std::string no_tag = "Could not check for updates: the answer holds no release tag";
  // The tag rows mark the accepted form: 64 letters pass and 65 fail, as do an empty tag, one with
  // a space and "../x". If the key occurs twice the first decides, so null followed by "v9" still
  // fails. A tag without numbers sorts below 1.5.8 and therefore counts as up to date. A 301 is
  // reported, not followed.
  const Case cases[] = {
      {200, R"({"name":"x","tag_name" :
 "v1.6.0"})", UpdateState::NewerRelease, "v1.6.0 is available (this is v1.5.8)"},
      {200, R"({"tag_name":"v1.5.8"})", UpdateState::UpToDate, "You are up to date (v1.5.8; the latest release is v1.5.8)"},
      {200, R"({"tag_name":"1.5.8-rc2"})", UpdateState::UpToDate,
       "You are up to date (v1.5.8; the latest release is 1.5.8-rc2)"},
      {200, R"({"tag_name":")" + std::string(64, 'a') + R"("})", UpdateState::UpToDate,
       "You are up to date (v1.5.8; the latest release is " + std::string(64, 'a') + ")"},
      {200, R"({"tag_name":")" + std::string(65, 'a') + R"("})", UpdateState::Failed, no_tag},
      {200, R"({"tag_name":""})", UpdateState::Failed, no_tag},
      {200, R"({"tag_name":"v1 6"})", UpdateState::Failed, no_tag},
      {200, R"({"tag_name":"../x"})", UpdateState::Failed, no_tag},
      {200, R"({"tag_name":null,"tag_name":"v9"})", UpdateState::Failed, no_tag},
      {200, "not json", UpdateState::Failed, no_tag},
      {403, "", UpdateState::Failed, "Could not check for updates: GitHub refused for now (rate limit); try again later"},
      {429, "", UpdateState::Failed, "Could not check for updates: GitHub refused for now (rate limit); try again later"},
      {404, "", UpdateState::Failed, "Could not check for updates: no release is published yet"},
      {301, "", UpdateState::Failed, "Could not check for updates: GitHub answered HTTP 301"},
      {500, "", UpdateState::Failed, "Could not check for updates: GitHub answered HTTP 500"},
  };
  for (const Case& c : cases) {
    OneShotServer server(Http(c.status, c.body));
    const UpdateResult r = RunUpdateCheck("1.5.8", server.Endpoint());
    EXPECT_EQ(c.state, r.state) << c.body;
    EXPECT_EQ(c.message, r.message) << c.body;
    // A failed result carries neither tag nor page, so a refused answer leaves nothing to show or
    // open.
    if (c.state == UpdateState::Failed) {
      EXPECT_EQ("", r.latest_tag);
      EXPECT_EQ("", r.release_url);
    }
  }
  // The loop compares tag and page only for failures; this run pins both for a newer release.
  OneShotServer server(Http(200, R"({"tag_name":"v1.6.0"})"));
  const UpdateResult r = RunUpdateCheck("1.5.8", server.Endpoint());
  EXPECT_EQ("v1.6.0", r.latest_tag);
  EXPECT_EQ("https://releases.test/kalbrenn/morvex_recomp/releases/tag/v1.6.0", r.release_url);
}

TEST(ReleaseCheck, TheRequestCarriesOnlyItsHeaders) {
  OneShotServer server(Http(404, ""));
  RunUpdateCheck("1.5.8", server.Endpoint());
  const std::string& q = server.request();
  // Offset 0 makes this the first line of the request. The headers below are searched with a line
  // break on both sides, so a value with anything added would not match.
  EXPECT_EQ(0u, q.find("GET /repos/kalbrenn/morvex_recomp/releases/latest HTTP/1.1\r\n")) << q;
  EXPECT_NE(std::string::npos, q.find("\r\nUser-Agent: morvex_recomp/1.5.8\r\n")) << q;
  EXPECT_NE(std::string::npos, q.find("\r\nAccept: application/vnd.github+json\r\n")) << q;
  EXPECT_EQ(std::string::npos, q.find("Cookie")) << q;
}

TEST(ReleaseCheck, LimitsAndNetworkFailures) {
  {
    // More than the 4 MiB cap.
    OneShotServer server(Http(200, std::string(5 << 20, 'x')));
    // The body is 5 << 20 = 5242880 bytes against a cap of 4194304. libcurl reports a write error
    // when its write callback takes less than it was offered. The text comes from
    // curl_easy_strerror, so the expectation follows the installed library's wording.
    const UpdateResult r = RunUpdateCheck("1.5.8", server.Endpoint());
    EXPECT_EQ(std::string("Could not check for updates: the request failed: ") + curl_easy_strerror(CURLE_WRITE_ERROR),
              r.message);
  }
  {
    // The server stays silent for 3 s while the check may take 1 s. Returning in under 3 s shows
    // that the client's own limit ended the wait, not the server closing the connection.
    OneShotServer server("", std::chrono::milliseconds(3000));
    ReleaseEndpoint e = server.Endpoint();
    e.timeout_s = 1;
    const auto start = std::chrono::steady_clock::now();
    const UpdateResult r = RunUpdateCheck("1.5.8", e);
    EXPECT_EQ("Could not check for updates: no answer from 127.0.0.1 (timed out)", r.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  {
    // The port outlives the inner block, whose end destroys the server and closes its listener. A
    // connection to it is then refused.
    int port = 0;
    {
      OneShotServer closed(Http(200, ""));
      port = std::stoi(closed.Endpoint().api_base.substr(17));
      // Taken and answered once; afterwards nothing listens there.
      RunUpdateCheck("1.5.8", closed.Endpoint());
    }
    ReleaseEndpoint e;
    e.api_base = "http://127.0.0.1:" + std::to_string(port);
    e.api_host = "127.0.0.1";
    EXPECT_EQ(std::string("Could not check for updates: the request failed: ") +
                  curl_easy_strerror(CURLE_COULDNT_CONNECT),
              RunUpdateCheck("1.5.8", e).message);
  }
  {
    // The .invalid domain is reserved and never resolves, so this fails in the name lookup and
    // gets a message different from a refused connection.
    ReleaseEndpoint e;
    e.api_base = "http://no-such-host.invalid";
    e.api_host = "no-such-host.invalid";
    EXPECT_EQ("Could not check for updates: cannot reach no-such-host.invalid (offline?)",
              RunUpdateCheck("1.5.8", e).message);
  }
}

TEST(ReleaseCheck, TheFutureIsFulfilledFromItsOwnThread) {
  OneShotServer server(Http(200, R"({"tag_name":"v2.0"})"));
  std::future<UpdateResult> f = CheckForUpdates("1.5.8", server.Endpoint());
  // The wait is bounded so that a lost result fails the test instead of hanging it. A deferred
  // future would report deferred, not ready, and fail here too.
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(UpdateState::NewerRelease, f.get().state);
}

TEST(ReleaseCheck, ACheckThatCannotStartIsAFailedResult) {
  // While this object lives, starting a thread fails. The future must then be ready at once, as
  // the wait of 0 s asks, and hold the error as an ordinary result instead of an exception.
  morvex::testing::ThreadsCannotStart no_threads;
  std::future<UpdateResult> f = CheckForUpdates("1.5.8");
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(0)));
  const UpdateResult r = f.get();
  EXPECT_EQ(UpdateState::Failed, r.state);
  EXPECT_EQ("Could not check for updates: cannot start the check (Resource temporarily unavailable)", r.message);
  EXPECT_EQ("", r.latest_tag);
  EXPECT_EQ("", r.release_url);
}

// openssl s_server serving the answer file over TLS with a certificate for
// 127.0.0.1 made here.
TEST(ReleaseCheck, TlsNeedsTheServersAuthority) {
  testing::TempDir dir;
  const fs::path key = dir.path() / "key.pem", cert = dir.path() / "cert.pem";
  // -nodes leaves the key unencrypted, so s_server starts without asking for a passphrase. The
  // subjectAltName carries the address because an IP host is matched against that entry.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                           "' >/dev/null 2>&1";
  ASSERT_EQ(0, std::system(make.c_str()));
  // s_server -WWW maps the request path to a file below its working directory, so the answer lies
  // at the path the check asks for.
  testing::WriteBytes(dir.path() / "repos" / "kalbrenn" / "morvex_recomp" / "releases" / "latest",
                      R"({"tag_name":"v1.6.0"})");
  // A free port: bind, read it, release it for the server.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(probe);
  std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", cert.string(), "-key", key.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Changes the folder for the child only; this process keeps its own.
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&fa);
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    // addr still holds the probed port. Up to 100 tries 50 ms apart give the server about 5 s; if
    // it is still down, the checks below fail.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(s);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ReleaseEndpoint e;
  e.api_base = "https://127.0.0.1:" + std::to_string(port);
  e.site_base = "https://releases.test";
  e.api_host = "127.0.0.1";
  e.ca_file = dir.path() / "no_authority.pem";  // an empty trust store
  testing::WriteBytes(e.ca_file, "");
  // The same server is asked twice and only the trusted file differs. The certificate is
  // self-signed, so naming it as the authority is enough for the second run to succeed.
  const UpdateResult without = RunUpdateCheck("1.5.8", e);
  e.ca_file = cert.string();
  const UpdateResult with = RunUpdateCheck("1.5.8", e);
  // The child is stopped and reaped before the results are judged, so a failure below leaves no
  // server running.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(UpdateState::Failed, without.state);
  // Only the prefix is compared, since the rest is libcurl's own text for the certificate error.
  EXPECT_EQ(0u, without.message.find("Could not check for updates: the request failed: ")) << without.message;
  EXPECT_EQ(UpdateState::NewerRelease, with.state) << with.message;
  EXPECT_EQ("v1.6.0 is available (this is v1.5.8)", with.message);
}

TEST(ReleaseCheck, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"1.5.8", "v1.6.0", -1},       {"1.5.8", "v1.5.8", 0},       {"v1.5.8", "1.5.8", 0},
      {"1.5.8", "1.5.8-rc2", 1},     {"1.5.8-rc1", "1.5.8", -1},   {"1.5.8-beta2", "1.5.8-rc1", 1},
      {"1.5", "1.5.0", 0},           {"1.5.8", "release", 1},      {"2-rc3", "2.0.0-rc3", 0},
      {"1.2.3-rc.2", "1.2.3-rc2", 0}, {"1.2.3.4-rc1", "1.2.3", 0}, {"1.2.3+build.5", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},
      // Numbers beyond 32 bits saturate instead of overflowing.
      {"99999999999999999999.0", "2147483647.0", 0}, {"99999999999999999999", "1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.order, CompareVersions(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(ReleaseCheck, FindTagName) {
  // The value runs to the next quote and escapes are not decoded, so a\"b yields a and a
  // backslash. An unquoted or unclosed value yields an empty string, and the first key decides
  // even if a later one would fit.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tag_name":"v1"})", "v1"},          {R"({"tag_name" : 	"v1"})", "v1"},
      {R"({"tag_name":"a\"b"})", "a\\"},       {R"({"tag_name":"open)", ""},
      {R"({"tag_name" "v1"})", ""},            {R"({"tag_name":v1})", ""},
      {R"("tag_name")", ""},                   {"", ""},
      {R"({"tag_name":1,"tag_name":"v2"})", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, FindTagName(in)) << in;
}

TEST(ReleaseCheck, OpenInBrowser) {
  testing::TempDir dir;
  const fs::path marker = dir.path() / "opened";
  // Writes a script that appends its first argument to the marker and then ends as the body says,
  // so the marker lists the addresses that reached an opener.
  const auto opener = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    testing::WriteBytes(p, "#!/bin/sh\necho \"$1\" >> '" + marker.string() + "'\n" + body);
    // Without the execute permission the script could not be started.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string site = "https://releases.test";
  const std::string page = site + "/kalbrenn/morvex_recomp/releases/tag/v2";
  EXPECT_TRUE(OpenInBrowser(page, site, opener("ok", "exit 0\n")));
  EXPECT_FALSE(OpenInBrowser(page, site, opener("fails", "exit 4\n")));
  const auto start = std::chrono::steady_clock::now();
  // A browser that keeps its opener: taken as opened after the wait.
  EXPECT_TRUE(OpenInBrowser(page, site, opener("stays", "sleep 5\n")));
  // Less than the script's 5 s sleep, so the call returned while the opener was still running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(OpenInBrowser(page, site, (dir.path() / "missing").string()));
  // Taken before the refused addresses are tried. At the end the marker may have grown by the one
  // accepted address only, which shows that no refused one started an opener.
  const std::string before = testing::ReadBytes(marker);
  // Refused are another scheme, another host, the bare site and a host that merely begins with the
  // site's text. The site must be followed by a slash, which makes site + "/" the shortest
  // accepted address.
  for (const char* bad : {"http://releases.test/x", "https://other.test/x", "https://releases.test",
                          "https://releases.test.evil/x"}) {
    EXPECT_FALSE(OpenInBrowser(bad, site, opener("ok2", "exit 0\n"))) << bad;
  }
  EXPECT_TRUE(OpenInBrowser(site + "/", site, opener("ok3", "exit 0\n")));
  EXPECT_EQ(before + site + "/\n", testing::ReadBytes(marker));
}

}  // namespace
}  // namespace morvex::launcher
