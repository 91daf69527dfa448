// Draw translation CPU paths against memcpy of the same bytes in the same
// run: vertex conversion (whole-stream swap and the general path), the
// endian swap, 5:6:5 texel conversion and untiling of 4- and 16-byte blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "gpu/d3d/host_vertex_layout.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/texel_conversion.h"
#include "gpu/render/texture_read.h"
#include "gpu/render/vertex_conversion.h"
#include "util/byte_order.h"

namespace {

using namespace norvi::gpu;

// Times each conversion over a fixed block of pseudo-random bytes, then sets it against a plain
// memory copy as large as the conversion's output. The generator's seed is constant, so runs see
// identical input. Layouts, fetch constants and buffers are built before the timed loops, which
// hold just the conversion and the barriers that keep its writes from being optimised away. The
// registrations turn sizes into run names, and main pairs conversions with copies by those names,
// so sizes, registrations and the goal table have to change together.
std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(1);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const std::vector<uint8_t> src = Random(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Builds the element in guest byte order: the offset and type are stored big-endian at bytes 2 and
// 4, and bytes not set here stay zero.
GuestVertexElement El(uint16_t offset, uint32_t type, uint8_t usage, uint8_t index) {
  GuestVertexElement e{};
  morvex::util::StoreBE16(e.bytes + 2, offset);
  morvex::util::StoreBE32(e.bytes + 4, type);
  e.bytes[9] = usage;
  e.bytes[10] = index;
  return e;
}
// Packs the format into the low bits and four 3-bit selectors from bit 10 up; Type(57, 0, 1, 2, 5)
// gives 0x2A2039. Nothing is masked, so a selector above 7 would spill into its neighbour.
uint32_t Type(uint32_t format, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return format | x << 10 | y << 13 | z << 16 | w << 19;
}

constexpr uint32_t kVertices = 65536;

// One float4 element per 16-byte vertex: the guest bytes are the host
// layout, swapped word by word.
constexpr size_t kWholeStreamBytes = size_t{kVertices} * 16;
void BM_WholeStreamSwap(benchmark::State& state) {
  const GuestVertexElement e = El(0, Type(38, 0, 1, 2, 3), 0, 0);
  const HostVertexLayout layout = BuildHostVertexLayout(&e, 1);
  const std::vector<uint8_t> src = Random(kWholeStreamBytes);
  std::vector<uint8_t> dst(kWholeStreamBytes);
  for (auto _ : state) {
    ConvertVertices(layout.streams[0], src.data(), 16, kVertices, kEndian8in32, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kWholeStreamBytes));
}

// Position (float3, copied), a signed BGRA 8_8_8_8 normal (converted to four
// floats) and a float2 texture coordinate: 36 host bytes per vertex.
constexpr uint32_t kGeneralStride = 36;
// Counts host bytes, 65,536 * 36 = 2,359,296, not the 1,572,864 guest bytes read, so the copy it
// is compared with moves as much as the conversion writes.
constexpr size_t kGeneralOutBytes = size_t{kVertices} * kGeneralStride;
void BM_GeneralPath(benchmark::State& state) {
  // The guest elements start at 0, 12 and 16 and the last takes 8 bytes, which gives the source
  // stride of 24 passed below. Bit 8 is added outside Type, which has no parameter for it.
  const GuestVertexElement els[] = {El(0, Type(57, 0, 1, 2, 5), 0, 0), El(12, Type(6, 2, 1, 0, 3) | 1u << 8, 3, 0),
                                    El(16, Type(37, 0, 1, 4, 5), 5, 0)};
  const HostVertexLayout layout = BuildHostVertexLayout(els, 3);
  // dst is sized from the expected stride, so a wider layout would write past its end.
  // SkipWithError does not return, but it makes the timed loop below run no iterations.
  if (layout.streams[0].stride != kGeneralStride) state.SkipWithError("unexpected host stride");
  const std::vector<uint8_t> src = Random(size_t{kVertices} * 24);
  std::vector<uint8_t> dst(kGeneralOutBytes);
  for (auto _ : state) {
    ConvertVertices(layout.streams[0], src.data(), 24, kVertices, kEndian8in32, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGeneralOutBytes));
}

// The test title's vertices: position (float3), texture coordinate (float2)
// and its D3DCOLOR word (8_8_8_8 with the selectors 2, 1, 0, 3), 24 guest bytes and 24
// host bytes, every element copied word by word.
constexpr uint32_t kTitleStride = 24;
constexpr size_t kTitleOutBytes = size_t{kVertices} * kTitleStride;
void BM_TitleStreams(benchmark::State& state) {
  const GuestVertexElement els[] = {El(0, Type(57, 0, 1, 2, 5), 0, 0), El(12, Type(37, 0, 1, 4, 5), 5, 0), El(20, Type(6, 2, 1, 0, 3), 10, 0)};
  const HostVertexLayout layout = BuildHostVertexLayout(els, 3);
  if (layout.streams[0].stride != kTitleStride) state.SkipWithError("unexpected host stride");
  const std::vector<uint8_t> src = Random(size_t{kVertices} * 24);
  std::vector<uint8_t> dst(kTitleOutBytes);
  for (auto _ : state) {
    ConvertVertices(layout.streams[0], src.data(), 24, kVertices, kEndian8in32, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTitleOutBytes));
}

// Equals kWholeStreamBytes (65,536 * 16 = 1,048,576), so the copy registered for that size is the
// swap's peer too. Changing this value alone leaves the swap goal without a peer, and main then
// skips it.
constexpr size_t kSwapBytes = 1u << 20;
void BM_SwapEndian(benchmark::State& state) {
  const std::vector<uint8_t> src = Random(kSwapBytes);
  std::vector<uint8_t> dst(kSwapBytes);
  for (auto _ : state) {
    SwapEndian(2, src.data(), dst.data(), kSwapBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSwapBytes));
}

// Each texel grows from 2 bytes to 4, so the 1 MiB source becomes 2 MiB of output, and the output
// is what gets counted.
constexpr size_t kTexels = 512 * 1024;
void BM_Texel565(benchmark::State& state) {
  const std::vector<uint8_t> src = Random(kTexels * 2);
  std::vector<uint8_t> dst(kTexels * 4);
  for (auto _ : state) {
    ConvertTexels(kTexel565, src.data(), dst.data(), kTexels);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTexels * 4));
}

// A tiled 1024 x 1024 level of 4-byte (8_8_8_8) or 16-byte (32_32_32_32
// float) blocks, untiled into rows.
void BM_Untile(benchmark::State& state) {
  const uint32_t bpb = uint32_t(state.range(0));
  // Only block sizes 4 and 16 are registered; another size would fall through to format 38 and no
  // longer match the buffer sizes.
  const uint32_t format = bpb == 4 ? 6 : 38;
  const size_t bytes = size_t{1024} * 1024 * bpb;
  std::vector<uint8_t> physical = Random(bytes + 4096);
  const guest::GuestMemory memory(nullptr, 0, physical.data(), uint32_t(physical.size()));
  TextureFetch f;
  // The pitch is stored in units of 32 texels, so 1024 becomes 32 at bit 22. Bit 31 marks the
  // level as tiled.
  f.w[0] = 2 | (1024 / 32) << 22 | 1u << 31;
  f.w[1] = format;
  // Width and height are stored minus one, so 1023 in each field means 1024 texels.
  f.w[2] = 1023 | 1023u << 13;
  f.w[5] = 1u << 9;
  const TextureFormatInfo info = GetTextureFormatInfo(format, false);
  const LevelSource source = LevelSourceFor(memory, f, 0, 0, 1);
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    // Output rows are tightly packed at 1024 * bpb bytes, so the 1024 rows fill dst exactly.
    ReadLevel(info, f, source, 1024, 1024, 1, dst.data(), 1024 * bpb, uint32_t(bytes));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The argument becomes part of the run's name, as in BM_Memcpy/2359296 for the general path, and
// main looks the peer up by that text. A conversion with a new output size needs its own Arg here.
BENCHMARK(BM_Memcpy)->Arg(kWholeStreamBytes)->Arg(kGeneralOutBytes)->Arg(kTitleOutBytes)->Arg(kTexels * 4)->Arg(4 << 20)->Arg(16 << 20);
BENCHMARK(BM_WholeStreamSwap);
BENCHMARK(BM_GeneralPath);
BENCHMARK(BM_TitleStreams);
BENCHMARK(BM_SwapEndian);
BENCHMARK(BM_Texel565);
// These give 4 MiB and 16 MiB of output, matching the last two copy sizes above.
BENCHMARK(BM_Untile)->Arg(4)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  morvex::bench::GoalReporter runs;
  if (!morvex::bench::RunBenchmarks(argc, argv, runs)) return 1;
  struct Goal {
    const char* name;
    std::string op, peer;
    double goal;
  };
  // The op and peer strings must equal the reported run names, including the argument suffix where
  // there is one.
  const Goal goals[] = {
      {"vertex_whole_stream_8in32", "BM_WholeStreamSwap", "BM_Memcpy/" + std::to_string(kWholeStreamBytes), 0.5},
      {"vertex_general_three_elements", "BM_GeneralPath", "BM_Memcpy/" + std::to_string(kGeneralOutBytes), 0.2},
      {"stream_conversion_title_streams", "BM_TitleStreams", "BM_Memcpy/" + std::to_string(kTitleOutBytes), 0.3},
      {"swap_endian_8in32", "BM_SwapEndian", "BM_Memcpy/" + std::to_string(kSwapBytes), 0.7},
      {"texel_565_to_rgba8", "BM_Texel565", "BM_Memcpy/" + std::to_string(kTexels * 4), 0.3},
      {"untile_4_byte_blocks_1024", "BM_Untile/4", "BM_Memcpy/" + std::to_string(4 << 20), 0.33},
      {"untile_16_byte_blocks_1024", "BM_Untile/16", "BM_Memcpy/" + std::to_string(16 << 20), 0.33},
  };
  // Throughput against memcpy of the same bytes: the peer's time over ours.
  for (const Goal& g : goals) {
    // A benchmark filter can leave out either side of a pair; that goal is then passed over
    // without a message. The time check also prevents a division by zero.
    if (!runs.Has(g.op) || !runs.Has(g.peer) || runs.Ns(g.op) <= 0) continue;
    // A swap taking 2 ms against a 1.4 ms copy scores 0.7 and just meets its goal. The result does
    // not affect the exit code.
    morvex::bench::PrintRatio(g.name, runs.Ns(g.peer) / runs.Ns(g.op), ">=", g.goal);
  }
  return 0;
}
