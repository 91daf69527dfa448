// The SPIR-V package beside the program: checking a package file, and the
// stamp vulkan_spirv.stamp that records which build made it.
//
// All operations are stateless, take no locks and never throw; they run on
// the UI thread or the launcher's shader worker. Only WritePackageStamp
// changes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvex::launcher {

inline constexpr const char* kPackageFileName = "vulkan_spirv.bin";
inline constexpr const char* kStampFileName = "vulkan_spirv.stamp";

// The versions that make up the build id. The translator's revision is
// fixed at build time; a change of any of them makes old packages stale.
inline constexpr const char* kProgramVersion = "1.5.8";
inline constexpr const char* kKitVersion = "0.9.3.1";
inline constexpr const char* kPellacorRevision = "5e2d0c41a7b3";

// The numbers are part of the interface: callers compare them.
enum class StampStatus : int32_t {
  NoPackage = 0,      // no regular file vulkan_spirv.bin
  ThisBuild = 1,      // the stamp describes the package and names this build
  OtherBuild = 2,     // it describes the package but names another build
  StampMismatch = 3,  // missing, unreadable, incomplete, or another size
};

// Validates the package file's header and entry table. `count` is 0 on
// entry and the header's entry count on success; `error` is set on
// failure only ("missing", "cannot open", "too short", "not a SPIR-V
// package", "truncated table", "entry N is out of order, out of bounds or
// of an unknown stage").
bool CheckPackage(const std::filesystem::path& package, uint32_t& count, std::string& error);

// CheckPackage of the folder's vulkan_spirv.bin; `size` is its size when it
// is a regular file, else 0.
bool PackageStatus(const std::filesystem::path& folder, uint32_t& count, uint64_t& size);

// "morvex <version>; rirerod <kit version>; pellacor <revision>".
std::string ShaderBuildId();

// (Re)writes the folder's vulkan_spirv.stamp for its vulkan_spirv.bin.
// False with `error` set: "no vulkan_spirv.bin to stamp" (the stamp is left
// as it was) or "cannot write <stamp path>".
bool WritePackageStamp(const std::filesystem::path& folder, std::string& error);

// Compares the folder's stamp with its package and this build; `message`
// is always set.
StampStatus CheckPackageStamp(const std::filesystem::path& folder, std::string& message);

}  // namespace morvex::launcher
