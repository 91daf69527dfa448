/*
 * Fills the game-data folder from the picked source and reports one result. ExtractGame classifies
 * the source, extracts a disc or copies a folder, installs the DLC packages, and then makes sure
 * default.xex stands at the top. The helpers write into one shared ExtractResult; one that returns
 * false has already set the message that ends the import. Status starts at 1, so an early return
 * that leaves it alone reports failure. Disc images and console installs meet in ExtractDisc
 * through the common Disc pointer.
 */
#include "launcher/import/game_import.h"

#include <memory>
#include <system_error>

#include "launcher/import/console_install.h"
#include "launcher/import/disc_image.h"
#include "launcher/import/folder_copy.h"
#include "launcher/import/import_text.h"
#include "launcher/import/source_classify.h"

namespace morvex::launcher {
namespace fs = std::filesystem;

namespace {

constexpr char kCancelled[] = "Cancelled.";
constexpr char kNotAnImage[] =
    "This is not an Xbox 360 disc image (no XDVDFS volume descriptor): the wrong file, or an ISO "
    "that is encrypted, split, or in an unsupported format. If it is the right game, extract it "
    "first with extract-xiso (https://github.com/XboxDev/extract-xiso) and pick the extracted "
    "folder.";
// The closing message when the checks of a console install found problems; the single findings go
// to the log and to result.problems.
constexpr char kInstallRejected[] =
    "Re-copy the install from your console's storage and try again; do not play from a copy that "
    "fails these checks.";
constexpr char kDumpBroken[] =
    "The dump is most likely truncated, split across files, or corrupt. Verify it against the "
    "checksums in docs/DUMPING.md and re-dump it; do not play from what was extracted here.";

// The items of a game folder's top that are copied when the game-data
// folder lies inside the picked folder.
constexpr const char* kGameTopItems[] = {"default.xex", "media", "nxeart", "$SystemUpdate",
                                         "AvatarAssetPack"};

// weakly_canonical, without a trailing separator so that element-wise
// comparison sees the same last element either way.
fs::path CanonicalFolder(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = path;
  // "/games/x/" ends in an empty element, which parent_path drops to give "/games/x". A bare root
  // such as "/" has no relative part and stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Every element of `ancestor` equals the element of `path` at its position.
bool IsAncestor(const fs::path& ancestor, const fs::path& path) {
  // Elements are compared whole, so "/a/b" is an ancestor of "/a/b/c" but not of "/a/bc". Equal
  // paths also give true, which is why CopyGameFolder tests for the same folder first.
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end(); ++a, ++p) {
    // The end test has to come before the dereference: `path` may be the shorter of the two.
    if (p == path.end() || *a != *p) return false;
  }
  return true;
}

bool Cancelled(Progress& progress) { return progress.cancel.load(); }

// Disc extraction, for a disc image or a console install read as one.
// False ends the import with `result` as it stands.
bool ExtractDisc(Disc& disc, const fs::path& game_root, Progress& progress, ExtractResult& result) {
  uint64_t base = 0;
  uint32_t root_sector = 0;
  uint32_t root_size = 0;
  if (!FindVolumeDescriptor(disc, base, root_sector, root_size, progress)) {
    // The search also returns false when it was cancelled, so the flag decides which of the two
    // messages applies. Without a cancel, status keeps its default of 1.
    if (Cancelled(progress)) {
      result.status = 3;
      result.message = kCancelled;
    } else {
      result.message = kNotAnImage;
    }
    return false;
  }
  std::error_code ec;
  fs::create_directories(game_root, ec);
  progress.Log("  Root dir: sector " + std::to_string(root_sector) + ", size " +
               std::to_string(root_size) + " bytes");
  progress.Log("Extracting to " + PathText(game_root) + "/");
  Extractor extractor(disc, base, progress, result.problems);
  // Measure walks from the same root as Tree and has to run first, so that the total is set before
  // extraction starts.
  extractor.total_bytes = extractor.Measure(root_sector, root_size);
  extractor.Tree(root_sector, root_size, game_root, "");
  // Set even when extraction met problems or stopped early; the caller looks at the cancel flag
  // and at result.problems afterwards.
  result.files = extractor.files;
  return true;
}

// Checks a console install before it is read. False ends the import.
bool CheckConsoleInstall(GodDisc& disc, Progress& progress, ExtractResult& result) {
  // The hash check runs only when CheckGodParts has nothing to report; otherwise its lines already
  // reject the install.
  std::vector<std::string> lines = CheckGodParts(disc);
  if (lines.empty()) {
    progress.Log("Verifying the install against its hash tree (" +
                 std::to_string(disc.part_paths.size()) + " data files)...");
    lines = disc.Verify(progress);
  }
  // Tested before the findings, so a cancelled check ends as cancelled and not as a rejected
  // install.
  if (Cancelled(progress)) {
    result.status = 3;
    result.message = kCancelled;
    return false;
  }
  if (!lines.empty()) {
    progress.Log("DISC INSTALL REJECTED - " + std::to_string(lines.size()) + " problem(s):");
    for (const std::string& line : lines) progress.Log("  " + line);
    // The move empties `lines`, so it has to follow the logging above.
    result.problems = std::move(lines);
    result.message = kInstallRejected;
    return false;
  }
  return true;
}

// Chooses between three cases: the source is the target, the source contains the target, or the
// two are apart. Both paths are made canonical first, since the first two tests compare path
// elements.
void CopyGameFolder(const SourceInfo& info, const fs::path& game_root, Progress& progress,
                    ExtractResult& result) {
  const fs::path src = CanonicalFolder(info.game_folder);
  const fs::path dst = CanonicalFolder(game_root);
  std::error_code ec;
  // The text comparison settles the plain case; equivalent also recognises one folder reached by
  // two different paths. If it fails, for instance because the target does not exist yet, it
  // returns false and the copy goes ahead.
  if (src == dst || fs::equivalent(src, dst, ec)) {
    progress.Log(PathText(src) + " is already the assets folder; nothing to copy.");
    result.files = 0;
    return;
  }
  // With source "/g" and target "/g/data", a full copy would also take in whatever else lies in
  // "/g", so only the named top items are copied.
  if (IsAncestor(src, dst)) {
    progress.Log(PathText(src) +
                 " contains the assets folder; copying only the game files (default.xex, media, "
                 "...)");
    fs::create_directories(dst, ec);
    for (const char* name : kGameTopItems) {
      const fs::path item = src / name;
      if (IsDirectory(item)) {
        // Never into the game-data folder itself, which lies inside src.
        result.files += CopyTree(item, dst / name, {}, progress, result.problems, dst);
      } else if (IsRegularFile(item)) {
        fs::copy_file(item, dst / name, fs::copy_options::overwrite_existing, ec);
        result.files += 1;
      }
    }
    return;
  }
  progress.Log("Copying your extracted game folder to " + PathText(dst) + "/");
  std::vector<fs::path> skip;
  // CopyTree matches skipped files by the paths its walk forms below `src`, which is canonical, so
  // the packages are brought to the same form. InstallDlc puts them in the dlc folder later.
  for (const fs::path& package : info.dlc) skip.push_back(CanonicalFolder(package));
  result.files = CopyTree(src, dst, skip, progress, result.problems);
}

// Copies each package under its own file name. A failed package adds a problem line and the loop
// goes on to the next; any such line makes ExtractGame report failure at the end.
void InstallDlc(const std::vector<fs::path>& packages, const fs::path& dlc_dir,
                Progress& progress, ExtractResult& result) {
  progress.Log("Installing " + std::to_string(packages.size()) + " DLC package(s) to " +
               PathText(dlc_dir) + "/");
  std::error_code ec;
  fs::create_directories(dlc_dir, ec);
  for (const fs::path& package : packages) {
    const std::string name = NameText(package);
    const fs::path target = dlc_dir / package.filename();
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(package, size_ec);
    // A target of the same size counts as installed; its contents are not
    // compared. A package whose size cannot be read is never "present".
    std::error_code target_ec;
    const uintmax_t present = fs::file_size(target, target_ec);
    // A shorter file left by an interrupted copy differs in size, so it falls through and is
    // overwritten.
    if (!size_ec && !target_ec && present == size) {
      progress.Log("  already present  " + name + "  (" + Grouped(size) + " bytes)");
      ++result.dlc_packages;
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(package, target, fs::copy_options::overwrite_existing, copy_ec);
    // Measured again after the copy. This call also resets `target_ec`, which still holds an error
    // from the first measurement when the target did not exist before.
    const uintmax_t after = fs::file_size(target, target_ec);
    if (copy_ec || size_ec || target_ec || after != size) {
      result.problems.push_back("dlc/" + name + ": copy came out short");
      progress.Log("  FAILED     " + name);
      continue;
    }
    progress.Log("  installed  " + name + "  (" + Grouped(size) + " bytes)");
    ++result.dlc_packages;
  }
}

// Puts the first "default.xex" found below the game folder at its top.
void LiftDefaultXex(const fs::path& game_root, const fs::path& target) {
  std::error_code ec;
  fs::recursive_directory_iterator it(game_root, fs::directory_options::skip_permission_denied, ec);
  // An error part-way ends the search.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The name must match exactly, including case. Directory order is unspecified, so with several
    // matches the one taken is not fixed.
    if (it->path().filename() == "default.xex" && it->is_regular_file(type_ec)) {
      // Returns after this one attempt whether or not the copy worked; the caller finds out by
      // testing `target` itself. Leaving at once also keeps the walk from going on in a tree it
      // has just changed.
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      return;
    }
  }
}

}  // namespace

// Runs the steps in a fixed order: source, cancel test, DLC, problems, default.xex. Each later
// step relies on the earlier ones not having returned.
ExtractResult ExtractGame(const fs::path& source, const fs::path& game_data_root,
                          const fs::path& dlc_dir, Progress& progress) {
  ExtractResult result;
  const SourceInfo info = ClassifySource(source);
  if (!info.message.empty()) progress.Log(info.message);

  // Owned for the whole import; destroyed (closing its files) on every way out.
  std::unique_ptr<Disc> disc;
  // Only the two disc kinds set `disc`. A game folder is copied right here, and a DLC-only source
  // has nothing to do until the packages are installed.
  switch (info.kind) {
    case SourceKind::None:
    case SourceKind::OtherTitle:
    case SourceKind::UnsupportedPackage:
      result.message = info.message;
      return result;
    case SourceKind::DiscImage: {
      progress.Log("Opening ISO: " + PathText(info.disc_image));
      auto iso = std::make_unique<IsoDisc>(info.disc_image);
      if (!iso->IsOpen()) {
        result.message = "Cannot open " + PathText(info.disc_image);
        return result;
      }
      disc = std::move(iso);
      break;
    }
    case SourceKind::ConsoleInstall: {
      progress.Log("Opening console disc install: " + PathText(info.console_install));
      GodOpenResult opened = OpenGodDisc(info.console_install, progress);
      if (!opened.disc) {
        result.message = opened.failure;
        return result;
      }
      // The install is checked before anything is written to the game-data folder, so a rejected
      // one leaves that folder untouched.
      if (!CheckConsoleInstall(*opened.disc, progress, result)) return result;
      disc = std::move(opened.disc);
      break;
    }
    case SourceKind::GameFolder:
      CopyGameFolder(info, game_data_root, progress, result);
      break;
    case SourceKind::DlcOnly:
      break;
  }
  if (disc && !ExtractDisc(*disc, game_data_root, progress, result)) return result;

  // Catches a cancel during extraction or folder copying, neither of which returns it as a
  // failure. This function does not test the flag again, so a cancel during the DLC step no longer
  // changes the result.
  if (Cancelled(progress)) {
    result.status = 3;
    result.message = kCancelled;
    return result;
  }
  if (!info.dlc.empty()) InstallDlc(info.dlc, dlc_dir, progress, result);

  if (!result.problems.empty()) {
    progress.Log("EXTRACTION FAILED - " + std::to_string(result.problems.size()) + " problem(s):");
    for (const std::string& line : result.problems) progress.Log("  " + line);
    result.message = kDumpBroken;
    return result;
  }

  const fs::path target = game_data_root / "default.xex";
  // DLC alone is a full success only if the game is already there; status 2 tells the caller that
  // a game must still be picked.
  if (info.kind == SourceKind::DlcOnly) {
    if (IsRegularFile(target)) {
      result.status = 0;
      result.message = "DLC installed (the game data was already in place).";
    } else {
      result.status = 2;
      result.message =
          "Your DLC is installed, but that path holds no game: pick your disc .iso or your game "
          "folder next.";
    }
    return result;
  }
  std::error_code ec;
  // The search is needed when the source held the game in a subfolder. An existing entry at the
  // top is kept, even if an earlier import wrote it.
  if (!fs::exists(target, ec)) LiftDefaultXex(game_data_root, target);
  // Covers both a search that found nothing and a copy that failed, since LiftDefaultXex returns
  // no result.
  if (!IsRegularFile(target)) {
    result.message = "default.xex was not found in the extracted files.";
    return result;
  }
  progress.Log("default.xex -> " + PathText(target));
  result.status = 0;
  result.message = "Game data in place: " + std::to_string(result.files) + " files in " +
                   PathText(game_data_root) + "/";
  if (result.dlc_packages != 0) {
    result.message += ", " + std::to_string(result.dlc_packages) + " DLC package(s) in " +
                      PathText(dlc_dir) + "/";
  }
  return result;
}

}  // namespace morvex::launcher
