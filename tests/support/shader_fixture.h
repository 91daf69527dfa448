// Shader tests: a fresh kit, recording queue, record heap and shader records
// per test, containers built in guest memory, the test shader table filled
// with their hashes, fake host shaders, and render-thread tasks that can be
// held back and run later.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "capture_log.h"
#include "guest_memory.h"
#include "kit_seam.h"
#include "latch_stub.h"
#include "recording_queue.h"
#include "records.h"
#include "render_queue_ops.h"
#include "shader_cache.h"
#include "shader_library.h"
#include "shader_records.h"
#include "test_kit.h"

#define SHADER_ENTRY_DECL(name) extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);
SHADER_ENTRY_DECL(D3DDevice_CreateVertexShader)
SHADER_ENTRY_DECL(D3DDevice_CreatePixelShader)
SHADER_ENTRY_DECL(D3DDevice_CreateVertexDeclaration)
SHADER_ENTRY_DECL(D3DVertexShader_Bind)
SHADER_ENTRY_DECL(XGRegisterVertexShader)
SHADER_ENTRY_DECL(XGRegisterPixelShader)
SHADER_ENTRY_DECL(D3DResource_Destroy)
#undef SHADER_ENTRY_DECL

namespace norvi::gpu::testing {

// Fake host shaders: distinct addresses that are never dereferenced.
struct FakeShaders {
  static inline char storage[64];
  static inline int created = 0, destroyed = 0;
  static inline bool fail = false;
  static plume::RenderShader* Create(const ShaderCacheEntry&) {
    if (fail) return nullptr;
    return reinterpret_cast<plume::RenderShader*>(&storage[created++ % 64]);
  }
  static void Destroy(plume::RenderShader*) { ++destroyed; }
};

class ShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelm::norvi_gpu::detail::g_active = 1;
    ResetShaderRecordsForTesting();
    ASSERT_TRUE(records::Init());
    TakeLogLines();
    capture_dir_ =
        std::filesystem::temp_directory_path() / ("norvi_shader_capture_" + std::to_string(::getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(capture_dir_);
    SetShaderCaptureFolder(capture_dir_);
    SetTable({});
    FakeShaders::created = FakeShaders::destroyed = 0;
    FakeShaders::fail = false;
    SetHostShaderServices({&FakeShaders::Create, &FakeShaders::Destroy});
  }
  void TearDown() override {
    ResetShaderRecordsForTesting();
    SetHostShaderServices({});
    std::filesystem::remove_all(capture_dir_);
  }

  const guest::GuestMemory& mem() const { return guest::Memory(); }
  void W(uint32_t a, uint32_t v) const { mem().Store32(a, v); }
  uint32_t R(uint32_t a) const { return mem().Load32(a); }
  uint8_t* H(uint32_t a, uint32_t n = 4) const { return mem().Translate(a, n); }

  // Calls a generated-signature function with r3.. from `gpr`; answers r3.
  uint32_t Call(PPCFunc* fn, std::initializer_list<uint32_t> gpr, uint64_t r3_before = 0xDEADBEEFCAFEull) {
    PPCContext& ctx = kit.context();
    for (int i = 3; i <= 10; ++i) kit::Gpr(ctx, i) = 0;
    kit::Gpr(ctx, 3) = r3_before;
    int n = 3;
    for (uint32_t v : gpr) kit::Gpr(ctx, n++) = v;
    fn(ctx, kit.base());
    last_r3 = kit::Gpr(ctx, 3);
    return static_cast<uint32_t>(last_r3);
  }

  // A container at `a`: magic and flags, header size `f`, microcode size
  // `len`, the rest bytes from `seed` (the microcode follows the header).
  // Answers its hash.
  uint64_t Container(uint32_t a, uint8_t flags, uint32_t f, uint32_t len, uint8_t seed) {
    W(a, 0x102A1100u | flags);
    W(a + 4, f);
    W(a + 8, len);
    uint8_t* p = H(a, f + len);
    for (uint32_t i = 12; i < f + len; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    return HashShaderContainer(p);
  }

  // The test table's rows: these hashes, ascending; the other rows sit past
  // every real hash.
  void SetTable(std::vector<uint64_t> hashes) {
    std::sort(hashes.begin(), hashes.end());
    for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
      g_shaderCacheEntries[i] = ShaderCacheEntry{};
      g_shaderCacheEntries[i].hash = i < hashes.size() ? hashes[i] : ~uint64_t{0};
    }
  }
  ShaderCacheEntry* Row(uint64_t hash) {
    for (size_t i = 0; i < g_shaderCacheEntryCount; ++i) {
      if (g_shaderCacheEntries[i].hash == hash) return &g_shaderCacheEntries[i];
    }
    return nullptr;
  }

  // Render-thread tasks wait until RunTasks (they run at once otherwise).
  void HoldTasks() {
    RenderQueueOps ops = QueueOps();
    ops.queue_task = [](void (*fn)(uint32_t), uint32_t arg, bool locked) { held_.push_back({fn, arg, locked}); };
    SetRenderQueueOps(ops);
  }
  // Runs the held tasks in order; answers how many were locked.
  int RunTasks() {
    int locked = 0;
    auto tasks = std::move(held_);
    held_.clear();
    for (const Held& t : tasks) {
      locked += t.locked ? 1 : 0;
      t.fn(t.arg);
    }
    return locked;
  }
  size_t HeldTasks() const { return held_.size(); }

  std::vector<std::string> CaptureFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(capture_dir_, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TestKit kit;
  RecordingQueue queue;
  uint64_t last_r3 = 0;
  std::filesystem::path capture_dir_;

 private:
  struct Held {
    void (*fn)(uint32_t);
    uint32_t arg;
    bool locked;
  };
  static inline std::vector<Held> held_;
};

}  // namespace norvi::gpu::testing
