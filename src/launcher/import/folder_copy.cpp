#include "launcher/import/folder_copy.h"

#include <algorithm>
#include <system_error>

#include "launcher/import/import_text.h"

namespace morvex::launcher {
namespace fs = std::filesystem;

namespace {

// The target folder, if it lies inside the source, must not be walked.
bool IsTargetFolder(const fs::path& folder, const fs::path& target) {
  std::error_code ec;
  return fs::equivalent(folder, target, ec);
}

}  // namespace

uint64_t CopyTree(const fs::path& source, const fs::path& target, const std::vector<fs::path>& skip,
                  Progress& progress, std::vector<std::string>& problems) {
  return CopyTree(source, target, skip, progress, problems, target);
}

uint64_t CopyTree(const fs::path& source, const fs::path& target, const std::vector<fs::path>& skip,
                  Progress& progress, std::vector<std::string>& problems, const fs::path& keep_out) {
  std::error_code ec;
  fs::create_directories(target, ec);
  uint64_t count = 0;
  // The same folder on both sides: every file is already where it belongs.
  if (IsTargetFolder(source, target)) return 0;

  // Depth-first, each folder's contents right after its own entry, the
  // listing order kept: one open listing per level.
  struct Level {
    fs::directory_iterator it;
    fs::path rel;  // the folder being listed, relative to the source
  };
  const auto advance = [&](Level& level) {
    std::error_code step_ec;
    level.it.increment(step_ec);
    if (step_ec) {
      // The listing broke off: say so and treat the rest as empty.
      problems.push_back(PathText(level.rel) + ": cannot read this folder: " + step_ec.message());
      level.it = fs::directory_iterator();
    }
  };
  std::vector<Level> stack;
  {
    fs::directory_iterator top(source, ec);
    if (ec) return 0;
    stack.push_back({std::move(top), fs::path(".")});
  }
  while (!stack.empty()) {
    if (stack.back().it == fs::directory_iterator()) {
      stack.pop_back();
      if (!stack.empty()) advance(stack.back());
      continue;
    }
    if (progress.cancel.load()) break;
    const fs::directory_entry& current = *stack.back().it;
    const fs::path entry = current.path();
    const fs::path rel = entry.lexically_relative(source);
    const fs::path to = target / rel;
    std::error_code entry_ec;
    bool descend = false;
    if (fs::is_directory(entry, entry_ec)) {
      if (!IsTargetFolder(entry, target) && !IsTargetFolder(entry, keep_out)) {
        fs::create_directories(to, entry_ec);
        // Links to folders are made as folders but not followed.
        descend = !current.is_symlink(entry_ec);
      }
    } else if (fs::is_regular_file(entry, entry_ec)) {
      if (std::find(skip.begin(), skip.end(), entry) == skip.end()) {
        fs::create_directories(to.parent_path(), entry_ec);
        std::error_code copy_ec;
        fs::copy_file(entry, to, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) {
          problems.push_back(PathText(rel) + ": " + copy_ec.message());
        } else {
          ++count;
          if (count % 10 == 0 || entry.filename() == "default.xex") {
            progress.Log("  copied     " + PathText(rel));
          }
        }
      }
    }
    if (descend) {
      fs::directory_iterator sub(entry, entry_ec);
      if (!entry_ec) {
        // The parent moves on once this folder is done.
        stack.push_back({std::move(sub), rel});
        continue;
      }
      problems.push_back(PathText(rel) + ": cannot read this folder: " + entry_ec.message());
    }
    advance(stack.back());
  }

  // A skipped package's own folder must not stay behind empty.
  for (const fs::path& skipped : skip) {
    const fs::path rel = skipped.parent_path().lexically_relative(source);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    const fs::path folder = target / rel;
    std::error_code rm_ec;
    if (IsTargetFolder(folder, target) || !fs::is_directory(folder, rm_ec)) continue;
    if (fs::is_empty(folder, rm_ec) && !rm_ec) fs::remove(folder, rm_ec);
  }
  return count;
}

}  // namespace morvex::launcher
