// The release check over libcurl's easy interface, and the browser opener.
#include "launcher/release_check.h"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <system_error>
#include <thread>

#include "launcher/thread_start.h"

// Asks the release service for its latest release, compares that tag with the running version, and
// opens the release page on request. A check runs on a detached thread that makes the request,
// cuts the tag out of the answer, vets it and hands one UpdateResult back through a future. The
// thread works on its own copies, so the caller shares only the future's state with it. The
// browser opener accepts only addresses under the release site and runs apart from the check.
extern char** environ;

namespace morvex::launcher {

const char* const kReleaseApiHost = MORVEX_RELEASE_API_HOST;
const char* const kReleaseSiteHost = MORVEX_RELEASE_SITE_HOST;

namespace {

constexpr const char* kRepoPath = "/repos/kalbrenn/morvex_recomp/releases/latest";
constexpr const char* kReleasePagePath = "/kalbrenn/morvex_recomp/releases/tag/";
constexpr const char* kOpener = "xdg-open";
// An opener that has not ended by then is taken as having opened the page.
constexpr auto kOpenerWait = std::chrono::seconds(2);

// Fields a version text lacks stay zero, so 1.4 equals 1.4.0 and a text without digits counts as
// 0.0.0.
struct VersionParts {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  bool pre_release = false;
  int32_t pre_number = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A run of digits as a number that stops growing at INT32_MAX: a tag
// cannot overflow the count.
int32_t ReadNumber(const std::string& s, size_t& at) {
  // v is at most INT32_MAX before each step, so ten times it plus nine still fits in 64 bits. With
  // no digit at the position the result is 0 and the position stays.
  int64_t v = 0;
  while (at < s.size() && IsDigit(s[at])) {
    v = v * 10 + (s[at] - '0');
    if (v > INT32_MAX) v = INT32_MAX;
    ++at;
  }
  return static_cast<int32_t>(v);
}

// Skips to the first digit, so a leading v does not matter: v1.4.0-rc2 gives 1, 4, 0 and
// pre-release number 2.
VersionParts ParseVersion(const std::string& s) {
  VersionParts v;
  size_t at = 0;
  while (at < s.size() && !IsDigit(s[at])) ++at;
  if (at == s.size()) return v;
  v.major = ReadNumber(s, at);
  if (at < s.size() && s[at] == '.') {
    ++at;
    v.minor = ReadNumber(s, at);
    if (at < s.size() && s[at] == '.') {
      ++at;
      v.patch = ReadNumber(s, at);
      if (at < s.size() && s[at] == '.') ++at;
    }
  }
  if (at < s.size() && s[at] == '-') {
    v.pre_release = true;
    while (at < s.size() && !IsDigit(s[at])) ++at;
    v.pre_number = ReadNumber(s, at);
  }
  return v;
}

// The tag goes unescaped into the release page's address, so only 1 to 64 letters, digits, dots,
// underscores and hyphens pass. A slash, which would add a path segment, is refused.
bool AcceptableTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag) {
    const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

struct Body {
  std::string text;
  size_t cap = 0;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  Body* body = static_cast<Body*>(user);
  if (body->text.size() > body->cap) return 0;
  body->text.append(data, size * count);
  return size * count;
}

}  // namespace

ReleaseEndpoint DefaultReleaseEndpoint() {
  ReleaseEndpoint e;
  e.api_base = std::string("https://") + kReleaseApiHost;
  e.site_base = std::string("https://") + kReleaseSiteHost;
  e.api_host = kReleaseApiHost;
  return e;
}

// A plain text scan, not a JSON parser: the first occurrence of the key decides, and escapes are
// not decoded. In {"tag_name": "v1.2.0"} the key is found at 1, the colon at 11 and the opening
// quote at 13, so six characters are taken from 14.
std::string FindTagName(const std::string& answer) {
  const size_t at = answer.find("\"tag_name\"");
  if (at == std::string::npos) return {};
  size_t i = at + 10;
  while (i < answer.size() && IsBlank(answer[i])) ++i;
  if (i >= answer.size() || answer[i] != ':') return {};
  ++i;
  while (i < answer.size() && IsBlank(answer[i])) ++i;
  if (i >= answer.size() || answer[i] != '"') return {};
  ++i;
  const size_t end = answer.find('"', i);
  if (end == std::string::npos) return {};
  return answer.substr(i, end - i);
}

int CompareVersions(const std::string& a, const std::string& b) {
  const VersionParts x = ParseVersion(a);
  const VersionParts y = ParseVersion(b);
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
  if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
  // With equal numbers a pre-release is older than its final release: 1.4.0-rc2 sorts before
  // 1.4.0, and by the next test rc1 before rc2.
  if (x.pre_release != y.pre_release) return x.pre_release ? -1 : 1;
  if (x.pre_number != y.pre_number) return x.pre_number < y.pre_number ? -1 : 1;
  return 0;
}

UpdateResult RunUpdateCheck(const std::string& version, const ReleaseEndpoint& endpoint) {
  UpdateResult result;
  Body body;
  body.cap = endpoint.body_cap;
  long status = 0;
  const std::string agent = "morvex_recomp/" + version;
  // Stays empty when the transfer itself succeeded; only then is the HTTP status looked at.
  std::string reason;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reason = "libcurl is unavailable";
  } else {
    const std::string url = endpoint.api_base + kRepoPath;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/vnd.github+json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, endpoint.connect_timeout_s);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, endpoint.timeout_s);
    // Keeps libcurl from using signals for timeouts, which does not suit a thread other than the
    // main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Only a test endpoint names its own certificate authority.
    if (!endpoint.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl does not copy the header list, so it is freed only after the transfer; the status is
    // likewise read before the handle goes.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code == CURLE_COULDNT_RESOLVE_HOST) {
      reason = "cannot reach " + endpoint.api_host + " (offline?)";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      reason = "no answer from " + endpoint.api_host + " (timed out)";
    } else if (code != CURLE_OK) {
      reason = std::string("the request failed: ") + curl_easy_strerror(code);
    }
  }
  if (!reason.empty()) {
    result.message = "Could not check for updates: " + reason;
    return result;
  }
  // No redirect is followed and HTTP errors are not transfer errors here, so a 301 or 404 arrives
  // as a status and is worded below.
  if (status == 200) {
    const std::string tag = FindTagName(body.text);
    if (!AcceptableTag(tag)) {
      result.message = "Could not check for updates: the answer holds no release tag";
      return result;
    }
    result.latest_tag = tag;
    result.release_url = endpoint.site_base + kReleasePagePath + tag;
    // Only a strictly newer tag counts: a build 1.5.0 checked against v1.4.0 is reported as up to
    // date.
    if (CompareVersions(version, tag) == -1) {
      result.state = UpdateState::NewerRelease;
      result.message = tag + " is available (this is v" + version + ")";
    } else {
      result.state = UpdateState::UpToDate;
      result.message = "You are up to date (v" + version + "; the latest release is " + tag + ")";
    }
  } else if (status == 403 || status == 429) {
    result.message = "Could not check for updates: GitHub refused for now (rate limit); try again later";
  } else if (status == 404) {
    result.message = "Could not check for updates: no release is published yet";
  } else {
    result.message = "Could not check for updates: GitHub answered HTTP " + std::to_string(status);
  }
  return result;
}

std::future<UpdateResult> CheckForUpdates(const std::string& version, const ReleaseEndpoint& endpoint) {
  // Shared, so that a thread that cannot start still leaves a result.
  auto promise = std::make_shared<std::promise<UpdateResult>>();
  std::future<UpdateResult> future = promise->get_future();
  try {
    // Captured by value, since the detached thread may outlive the caller's strings and its
    // future.
    StartThread([promise, version, endpoint] { promise->set_value(RunUpdateCheck(version, endpoint)); }).detach();
  } catch (const std::system_error& e) {
    UpdateResult failed;
    failed.message = std::string("Could not check for updates: cannot start the check (") + e.what() + ")";
    promise->set_value(std::move(failed));
  }
  return future;
}

std::future<UpdateResult> CheckForUpdates(const std::string& version) {
  return CheckForUpdates(version, DefaultReleaseEndpoint());
}

bool OpenInBrowser(const std::string& url, const std::string& site_base, const std::string& opener) {
  // The slash ends the host name, so a longer host that merely begins with the site's name does
  // not match.
  const std::string prefix = site_base + "/";
  if (url.size() < prefix.size() || url.compare(0, prefix.size(), prefix) != 0) return false;
  // argv wants writable characters, so the texts are copied; no shell is involved, and the address
  // arrives as one argument.
  std::string program = opener;
  std::string address = url;
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0 || pid <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + kOpenerWait;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: it opened the page and may live as long as the browser.
  try {
    std::thread([pid] {
      int s = 0;
      // Collects the opener's exit status whenever it ends, so it does not linger as a zombie; an
      // interrupted wait is repeated.
      while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No reaper thread: the opener stays a zombie until this process ends.
  }
  return true;
}

bool OpenInBrowser(const std::string& url) {
  return OpenInBrowser(url, DefaultReleaseEndpoint().site_base, kOpener);
}

}  // namespace morvex::launcher
