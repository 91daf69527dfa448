// Helpers of the mode-module tests.
#include "mode_fixture.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "fmt/format.h"
#include "rex/filesystem.h"
#include "test_trace.h"

namespace morvex::mode_module {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ModeRow. Failure messages and parameter lists then show the mode's name instead of its raw
// bytes.
void PrintTo(const ModeRow& mode, std::ostream* os) { *os << mode.name; }
}  // namespace morvex::mode_module

namespace morvex::mode_test {

using morvex::test_title::kTraceAddress;
using morvex::test_title::kTraceBytes;

std::filesystem::path BinFolder() { return rex::filesystem::GetExecutableFolder(); }

// For mirt_normal this gives libmorvex_mirt_normal.so next to the test program.
std::filesystem::path ModuleLibrary(const ModeRow& mode) {
  return BinFolder() / ("libmorvex_" + std::string(mode.name) + ".so");
}

bool OpenModule(const std::filesystem::path& path, OpenedModule* out, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here and not at some later call. RTLD_LOCAL keeps the
  // module's exports out of the global search, which matters because all modules export the same
  // two names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dlerror();
    return false;
  }
  auto info = reinterpret_cast<const rex::PPCImageInfo* (*)()>(dlsym(handle, "ReXModule_GetImageInfo"));
  out->do_register = reinterpret_cast<void (*)(void*)>(dlsym(handle, "ReXModule_Register"));
  if (info == nullptr || out->do_register == nullptr) {
    *error = "missing export in " + path.string();
    return false;
  }
  // handle and info are filled in only once both exports have been found.
  out->handle = handle;
  out->info = info();
  return true;
}

// Opening the same file again would return the instance already loaded, along with the choice its
// bridges have made. A copy is a different file, so dlopen loads it as a new, undecided instance.
bool OpenFreshModule(const ModeRow& mode, OpenedModule* out, std::string* error) {
  const std::filesystem::path copy = CopyLibrary(ModuleLibrary(mode), fmt::format("libmorvex_fresh_{}.so", mode.name));
  if (copy.empty()) {
    *error = "cannot copy " + ModuleLibrary(mode).string();
    return false;
  }
  const bool ok = OpenModule(copy, out, error);
  // The loaded image outlives its file, so the whole temporary folder is removed here, also when
  // opening failed.
  std::filesystem::remove_all(copy.parent_path());
  return ok;
}

// Copies the records up to the terminator, the one with guest address 0, which is itself left out.
std::vector<rex::PPCFuncMapping> Mappings(const rex::PPCImageInfo& info) {
  std::vector<rex::PPCFuncMapping> out;
  for (const rex::PPCFuncMapping* m = info.func_mappings; m->guest_address != 0; ++m) out.push_back(*m);
  return out;
}

// Searches the table from the start and returns null for an address that has no record.
PPCFunc* MappedFunction(const rex::PPCImageInfo& info, uint32_t guest) {
  for (const rex::PPCFuncMapping* m = info.func_mappings; m->guest_address != 0; ++m) {
    if (m->guest_address == guest) return m->host_function;
  }
  return nullptr;
}

// The group picks the column of addresses, so modes of one group share them. slot is used as an
// index unchecked and must be below kSlotCount.
uint32_t SlotAddress(const ModeRow& mode, uint32_t slot) {
  return morvex::mode_module::kSlots[slot].address[mode.group];
}

uint32_t FreeRoutineAddress(const ModeRow& mode) { return morvex::mode_module::kFreeRoutine[mode.group]; }

// Large enough for a guest address to be used directly as an offset, up to the end of the trace
// area. The zeros make the trace start out empty.
TraceMemory::TraceMemory() : bytes_(kTraceAddress + kTraceBytes, 0) {}

void TraceMemory::Clear() { std::memset(bytes_.data() + kTraceAddress, 0, kTraceBytes); }

std::vector<uint32_t> TraceMemory::Trace() const {
  const uint8_t* b = bytes_.data();
  // The trace starts with a count, followed by that many 4-byte addresses: entry 0 at
  // kTraceAddress + 4, entry 1 at + 8.
  const uint32_t n = rex::ppc::LoadU32(b, kTraceAddress);
  std::vector<uint32_t> out;
  // The second limit keeps the loop inside the trace area if the count is above its capacity.
  for (uint32_t i = 0; i < n && i < morvex::test_title::kTraceCapacity; ++i) {
    out.push_back(rex::ppc::LoadU32(b, kTraceAddress + 4 + 4 * i));
  }
  return out;
}

bool LoadFakeMain(FakeLib lib, std::string* error) {
  if (lib == FakeLib::kNone) return true;
  const char* name = lib == FakeLib::kFull ? "libmorvex_fake_main.so" : "libmorvex_fake_main_entries_only.so";
  const std::filesystem::path path = BinFolder() / name;
  // RTLD_GLOBAL lets searches through RTLD_DEFAULT find the fake's exports. The handle is dropped,
  // so the fake stays for the life of the process, and callers load it inside RunInChild.
  if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    *error = dlerror();
    return false;
  }
  return true;
}

namespace {
// The fake's control functions, found by global search like the module does.
template <typename F>
F FakeFn(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}
}  // namespace

// Turns one call's effects into text: first the fake's events, then the traced addresses. An event
// W for slot 19 and a trace of 0x88010000 give "W19 G88010000". Without a fake only the trace is
// printed.
std::string Describe(const PPCContext* ctx, const uint8_t* base, const std::vector<uint32_t>& trace) {
  std::string out;
  auto count = FakeFn<int (*)()>("FakeMainEventCount");
  auto at = FakeFn<FakeMainEvent (*)(int)>("FakeMainEventAt");
  if (count != nullptr && at != nullptr) {
    for (int i = 0; i < count(); ++i) {
      const FakeMainEvent e = at(i);
      // An entry that received a different context or memory base than the caller passed is marked
      // "!args", which breaks the comparison with the expected text.
      out += fmt::format("{}{}{} ", e.kind, e.slot, (e.ctx == ctx && e.base == base) ? "" : "!args");
    }
    // Reading also empties the event list, so the next call is described on its own.
    FakeFn<void (*)()>("FakeMainReset")();
  }
  for (uint32_t a : trace) out += fmt::format("G{:08X} ", a);
  if (!out.empty()) out.pop_back();
  return out;
}

// Runs body in a forked process and returns its string through a pipe. Only that string comes
// back: a GoogleTest check failing inside body would not reach the parent, so bodies report
// trouble as text.
std::string RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed: no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "child failed: no fork";
  if (pid == 0) {
    close(fds[0]);
    const std::string result = body();
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from where it stopped.
    while (done < result.size()) {
      const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
    // Leaves without exit handlers or flushing of stdio buffers copied from the parent, which
    // could otherwise print the parent's pending output twice.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read below would never see the end of
  // the data.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting. In the other order, a child with more output than the pipe
  // holds would block in write while the parent waited for it.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash or a non-zero exit gives a text that matches no expected result and still shows what
  // had arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("child failed (status {:#x}) after: {}", status, out);
  }
  return out;
}

// Places the copy in a new folder of its own and returns its path, or an empty path on failure.
// The caller removes the parent folder when done.
std::filesystem::path CopyLibrary(const std::filesystem::path& from, const std::string& name) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/morvex_mode_copy_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return {};
  const std::filesystem::path to = std::filesystem::path(dir) / name;
  std::error_code ec;
  std::filesystem::copy_file(from, to, ec);
  return ec ? std::filesystem::path() : to;
}

}  // namespace morvex::mode_test
