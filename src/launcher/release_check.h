// The settings page's release check: one HTTPS GET of the release
// service's latest release, on a detached thread of its own, and the
// opening of a release page in the browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

namespace morvex::launcher {

enum UpdateState : int32_t { UpToDate = 0, NewerRelease = 1, Failed = 2 };

struct UpdateResult {
  int32_t state = UpdateState::Failed;
  std::string latest_tag;   // an acceptable tag, or empty
  std::string release_url;  // that tag's release page, or empty
  std::string message;      // the sentence the page shows and logs
};

// Build settings (CMake cache values).
extern const char* const kReleaseApiHost;
extern const char* const kReleaseSiteHost;

// Where a check goes and its limits. The program uses only
// DefaultReleaseEndpoint(); tests aim a record at 127.0.0.1.
struct ReleaseEndpoint {
  std::string api_base;   // "https://" + kReleaseApiHost
  std::string site_base;  // "https://" + kReleaseSiteHost
  std::string api_host;   // named in the failure texts
  std::string ca_file;    // empty: libcurl's default trust store
  long connect_timeout_s = 10;
  long timeout_s = 15;
  size_t body_cap = 4194304;
};
ReleaseEndpoint DefaultReleaseEndpoint();

// UI thread. Starts one check with a copy of `version`; the future always
// gets a value (a Failed one at once when no thread can be started).
std::future<UpdateResult> CheckForUpdates(const std::string& version);
std::future<UpdateResult> CheckForUpdates(const std::string& version, const ReleaseEndpoint& endpoint);
// The check itself, blocking (the thread's body).
UpdateResult RunUpdateCheck(const std::string& version, const ReleaseEndpoint& endpoint);

// The string value of the first "tag_name" member, or empty.
std::string FindTagName(const std::string& answer);
// -1 when a is older than b, 0 equal, 1 newer.
int CompareVersions(const std::string& a, const std::string& b);

// Opens `url` with xdg-open when it begins with the release site's prefix.
// True when the opener exited 0 within 2 s or still runs then (a browser
// may keep it; it is reaped on a thread of its own).
bool OpenInBrowser(const std::string& url);
bool OpenInBrowser(const std::string& url, const std::string& site_base, const std::string& opener);

}  // namespace morvex::launcher
