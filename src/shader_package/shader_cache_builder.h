// The shader cache builder (Pellacor's driver): translates every distinct
// Xenos shader container in a folder of dumped shaders, compiles each to
// SPIR-V and writes the shader table source and, when asked, the SPIR-V
// package. Reports on stdout and stderr; runs only in tool runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The whole tool: argv[1] input folder (or one container file), argv[2]
// output, argv[3] the common HLSL header, argv[4] optional HLSL dump
// folder. Exit status 0 done (or usage shown), 2 a shader failed or an
// output could not be written, 3 the header cannot be read.
int morvex_pellacor_main(int argc, char** argv);

namespace morvex::shader_package {

// The whole file, or null with "Pellacor: cannot open <path>" on stderr.
// An empty file gives a non-null array of size 0.
std::unique_ptr<uint8_t[]> readAllBytes(const char* path, size_t& size);

// One container the builder's scan takes from a file.
struct FoundContainer {
  size_t offset = 0;
  size_t size = 0;  // virtual + physical size
  uint64_t hash = 0;
};

// The builder's scan of one file's bytes: magic 10 2A 11, both size words
// (summed without wrapping, never 0) within the file, zero words at +28
// and +32; moves past a found container, else by 4.
std::vector<FoundContainer> ScanContainers(const uint8_t* data, size_t size);

// Failures of the current run (process-wide, guarded by g_failureMutex).
struct ShaderFailure {
  uint64_t hash;
  std::string reason;
};
void ReportFailure(uint64_t hash, std::string reason);

// Worker threads of the next runs (translation and compile, then the
// package's frames); 0 (the default) uses one per core.
// Output and failure order do not depend on it.
void SetWorkerThreads(unsigned threads);

}  // namespace morvex::shader_package
