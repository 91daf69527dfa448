// Randomised delta chains recorded over the null backend with chain reuse on, and again in a child run of this binary with it
// off (the switch is read once per run): what reuse takes from the previous draw must record exactly the commands that making
// it again records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gpu/draw_capture.h"
#include "gpu/pipelines/pipelines.h"
#include "gpu/render/textures.h"
#include "title_draw_fixture.h"

REX_DECLARE_FLAG_BOOL(quelm_norvi_chain_reuse);
REX_DECLARE_FLAG_BOOL(quelm_norvi_chain_reuse_verify);
REX_DECLARE_FLAG_STRING(norvi_pipeline_list);

namespace norvi::gpu::testing {
namespace {

constexpr char kChildOut[] = "MORVEX_CHAIN_COMMANDS_OUT";

struct Recorded {
  std::vector<std::string> ops;
  uint64_t pipeline_lookups = 0;
};

// Eight chains (one frame each) of 24 draws, each changing a random piece of state or nothing, with the capture's hints.
Recorded RecordChains(bool reuse) {
  quelm_norvi_chain_reuse() = reuse;
  quelm_norvi_chain_reuse_verify() = false;
  // A list of this run's own: no keys of an earlier run prebuilt beside the draws.
  const std::filesystem::path list = std::filesystem::temp_directory_path() / ("chain_commands_list_" + std::to_string(getpid()));
  norvi_pipeline_list() = list.string();
  TitleDraws d;
  std::shared_ptr<plume::null::NullState> null = d.OpenNull();
  if (!null) return {};
  const float black[4] = {0, 0, 0, 1};
  constexpr uint32_t kIdentitySwizzle = 0x688u << 1, kRedSwizzle = (0u | 4u << 3 | 4u << 6 | 3u << 9) << 1;
  {
    std::lock_guard<std::mutex> lock(null->mutex);
    null->ops.clear();
    null->detailed_ops = true;
  }
  const uint64_t lookups = PipelineLookupsLocked();
  std::mt19937 rng(11);
  std::vector<uint8_t> previous;
  uint32_t colour = 0xFFFF0000u;
  for (int chain = 0; chain < 8; ++chain) {
    if (chain != 0) {
      detail::SubmitAndAdvance(State(), nullptr, nullptr);
      AdvanceTextureFrameLocked();
    }
    d.BaseImage();
    d.Clear(black);
    previous.clear();
    for (int draw = 0; draw < 24; ++draw) {
      switch (rng() % 8) {
        case 0: {
          const float tint = (rng() % 2) ? 1.0f : 0.0f;
          for (uint32_t i = 0; i < 3; ++i) d.Float(6016 + 4 * i, tint);
          break;
        }
        case 1: d.Word(10460, (rng() % 2) ? 0xF : 0x7); break;
        case 2: d.Word(10552, (rng() % 2) ? 0x00010001u : 0x01010101u); break;
        case 3: d.Float(10508, 32.0f + static_cast<float>(rng() % 3)); break;
        case 4: colour = (rng() % 2) ? 0xFFFF0000u : 0xFF00FF00u; break;
        case 5: d.Word(1152 + 12, (rng() % 2) ? kIdentitySwizzle : kRedSwizzle); break;
        case 6: d.Float(1920, 2.0f / TitleDraws::kSize * ((rng() % 2) ? 1.0f : 0.5f)); break;
        default: break;
      }
      d.Quad(0, 0, 0, 64, 64, colour);
      ChainHint hint;
      hint.sequence = NextChainSeq();
      for (uint32_t c = 0; c < kChunkCount; ++c) {
        const bool changed = previous.empty() || std::memcmp(previous.data() + ChunkOffset(c), d.image_.data() + ChunkOffset(c), ChunkSize(c)) != 0;
        if (changed) hint.chunks[c >> 6] |= 1ull << (c & 63);
      }
      g_chain_hint = hint;
      EXPECT_TRUE(d.Draw(0, 6)) << chain << " " << draw;
      g_chain_hint = ChainHint{};
      previous = d.image_;
    }
  }
  d.Close();
  std::filesystem::remove(list);
  Recorded r;
  r.pipeline_lookups = PipelineLookupsLocked() - lookups;
  std::lock_guard<std::mutex> lock(null->mutex);
  r.ops = null->ops;
  return r;
}

TEST(ChainReuseCommands, ReuseOnAndOffRecordTheSameCommands) {
  if (const char* out = std::getenv(kChildOut)) {
    // The child: reuse off, its commands to the file.
    const Recorded off = RecordChains(false);
    std::ofstream f(out);
    f << off.pipeline_lookups << "\n";
    for (const std::string& op : off.ops) f << op << "\n";
    return;
  }
  const Recorded on = RecordChains(true);
  ASSERT_FALSE(on.ops.empty());
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("chain_commands_" + std::to_string(getpid()));
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    setenv(kChildOut, file.c_str(), 1);
    execl("/proc/self/exe", "chain_reuse_commands", "--gtest_filter=ChainReuseCommands.ReuseOnAndOffRecordTheSameCommands",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(file);
  Recorded off;
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  off.pipeline_lookups = std::stoull(line);
  while (std::getline(in, line)) off.ops.push_back(line);
  std::filesystem::remove(file);

  // Every draw was recorded, and reuse took pipelines the other run looked up.
  size_t draws = 0;
  for (const std::string& op : on.ops) draws += op == "draw 6 x 1 from 0";
  EXPECT_EQ(8u * 24u, draws);
  EXPECT_LT(on.pipeline_lookups, off.pipeline_lookups);
  ASSERT_EQ(off.ops.size(), on.ops.size());
  for (size_t i = 0; i < on.ops.size(); ++i) {
    if (off.ops[i] != on.ops[i]) {
      std::string around;
      for (size_t j = i >= 30 ? i - 30 : 0; j < std::min(on.ops.size(), i + 5); ++j) around += on.ops[j] + "   |   " + off.ops[j] + "\n";
      FAIL() << "command " << i << "\n" << around;
    }
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
