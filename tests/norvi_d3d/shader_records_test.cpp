// Shader and declaration records: the look-up memo, the guest-shader map,
// the declaration a shader's own fetches describe, host shaders and
// destruction.
#include <array>
#include <cstring>

#include "host_vertex_layout.h"
#include "shader_fixture.h"
#include "shader_objects.h"

namespace norvi::gpu::testing {
namespace {

constexpr uint32_t kContainer = 0x82100000;

class ShaderRecordTest : public ShaderTest {
 protected:
  // A vertex shader record made through its entry.
  ShaderRecord* MakeVertexShader(uint8_t seed = 1, uint32_t* address = nullptr) {
    Container(kContainer, 0x01, 36, 64, seed);
    // The entry answers with the guest address of the new record, and that address is also the key
    // FindShaderLocked takes. H turns the same address into the host pointer returned here.
    const uint32_t a = Call(&morvex_norvi_entry_D3DDevice_CreateVertexShader, {kContainer});
    if (address) *address = a;
    return reinterpret_cast<ShaderRecord*>(H(a, kShaderRecordBytes));
  }
};

TEST_F(ShaderRecordTest, ANullAnswerIsCachedUntilTheCreationTaskForgetsIt) {
  // The next record of this size lands where this block was.
  void* probe = records::AllocRaw(kShaderRecordBytes);
  // The guest address has to be read before the block is freed. It is the address the new shader
  // is expected to get, so a null can be cached for it in advance.
  const uint32_t a = mem().ToGuest(probe);
  records::FreeRaw(probe);
  EXPECT_EQ(nullptr, FindShaderLocked(a, RecordKind::VertexShader));
  // Tasks are held before the shader is created, so that the queued task cannot clear the memo
  // before the stale answer has been observed.
  HoldTasks();
  uint32_t made = 0;
  ShaderRecord* r = MakeVertexShader(1, &made);
  // The rest of the test depends on this: with another address, the null cached above would belong
  // to a block the new shader does not use.
  ASSERT_EQ(a, made);
  // Registered, but the memo still answers what it cached.
  EXPECT_EQ(nullptr, FindShaderLocked(a, RecordKind::VertexShader));
  ASSERT_EQ(1u, HeldTasks());
  EXPECT_EQ(1, RunTasks());  // queued locked
  EXPECT_EQ(r, FindShaderLocked(a, RecordKind::VertexShader));
}

TEST_F(ShaderRecordTest, AKindMismatchIsNullAndCachedInItsOwnClassOnly) {
  uint32_t a = 0;
  ShaderRecord* r = MakeVertexShader(1, &a);
  // Caches a null for this address under the pixel class. The vertex look-up that follows must
  // still find the record, and the repeated pixel look-up must still give null.
  EXPECT_EQ(nullptr, FindShaderLocked(a, RecordKind::PixelShader));
  EXPECT_EQ(r, FindShaderLocked(a, RecordKind::VertexShader));
  EXPECT_EQ(nullptr, FindShaderLocked(a, RecordKind::PixelShader));
  // Declarations share class 0 with vertex shaders; neither hides the other.
  EXPECT_EQ(nullptr, FindShaderLocked(a, RecordKind::VertexDeclaration));
  // The declaration look-up just before gave null for the same address in the same class. A memo
  // that compared addresses without the kind would serve that null here.
  EXPECT_EQ(r, FindShaderLocked(a, RecordKind::VertexShader));
  EXPECT_EQ(nullptr, FindShaderLocked(0, RecordKind::VertexShader));
}

// Addresses that share the memo set of `a`.
std::vector<uint32_t> SameSet(uint32_t a, int n) {
  std::vector<uint32_t> out;
  // The product wraps at 32 bits and its top 10 bits pick the set, 0 to 1023. This has to match
  // the memo's own hash, or the addresses found here would not compete with `a` for ways.
  const uint32_t set = (a * 0x9E3779B1u) >> 22;
  for (uint32_t x = 0x82200000; static_cast<int>(out.size()) < n; x += 4) {
    if (x != a && ((x * 0x9E3779B1u) >> 22) == set) out.push_back(x);
  }
  return out;
}

TEST_F(ShaderRecordTest, TheMemoKeepsFourWaysAndAHitMovesToTheFront) {
  // A cached null stays visible while its way survives; the registry is
  // changed behind the memo's back to see which answer is served.
  struct Case {
    const char* what;
    std::vector<int> sequence;  // 0: look up a, k: look up the k-th other address
    // True when the last look-up must still give the cached null, false when it must reach the
    // registry and find the record.
    bool still_cached;
  };
  const Case cases[] = {
      {"three others keep it (way 3)", {0, 1, 2, 3}, true},
      {"four others evict it", {0, 1, 2, 3, 4}, false},
      {"a hit moves it to way 0", {0, 1, 2, 3, 0, 4, 5, 6}, true},
      {"without the hit it is gone", {0, 1, 2, 3, 4, 5, 6}, false},
  };
  for (const Case& c : cases) {
    // Starts each case with an empty memo, since the allocator may hand out the same block again
    // and an old answer for it would spoil the count of ways.
    ResetShaderRecordsForTesting();
    void* block = records::AllocRaw(kShaderRecordBytes);
    const uint32_t a = mem().ToGuest(block);
    // The sequences name others 1 to 6, so six addresses are needed. Tracing the third sequence,
    // front way first: after 0, 1, 2, 3 the set holds 3, 2, 1, a; the hit makes it a, 3, 2, 1;
    // after 4, 5, 6 it holds 6, 5, 4, a, so `a` survives in way 3.
    const std::vector<uint32_t> others = SameSet(a, 6);
    for (size_t i = 0; i < c.sequence.size(); ++i) {
      const int step = c.sequence[i];
      // Each sequence starts with step 0, so the null for `a` is cached before the record is
      // registered below.
      FindShaderLocked(step == 0 ? a : others[step - 1], RecordKind::VertexShader);
      // From now on a fresh look-up would find a record.
      if (i == 0) records::Register(a, RecordKind::VertexShader);
    }
    // Every sequence ends on another address, so the "last" entry is not `a`.
    const ShaderRecord* got = FindShaderLocked(a, RecordKind::VertexShader);
    // Null means the memo answered; a record means `a` was evicted and the registry was asked
    // again.
    EXPECT_EQ(c.still_cached, got == nullptr) << c.what;
    records::Unregister(a);
    records::FreeRaw(block);
  }
}

TEST_F(ShaderRecordTest, ReleasingAGuestShaderDropsItsRecordAndItsMemo) {
  RegisterGuestShaderLocked({0x82110000, false, 0x1234});
  ShaderRecord* r = GuestShaderRecordForTesting(0x82110000);
  ASSERT_NE(nullptr, r);
  // Besides checking the record, this puts its pointer in the memo. Without a forget on release,
  // the look-up after it would return a pointer to a dropped record.
  EXPECT_EQ(r, FindShaderLocked(0x82110000, RecordKind::VertexShader));
  EXPECT_EQ(1, ReleaseGuestShaderLocked(0x82110000));
  EXPECT_EQ(nullptr, GuestShaderRecordForTesting(0x82110000));
  EXPECT_EQ(nullptr, FindShaderLocked(0x82110000, RecordKind::VertexShader));
  EXPECT_EQ(0, ReleaseGuestShaderLocked(0x82110000));
}

// Stride and offset count 4-byte words, while the expected elements and strides are in bytes:
// offset 5 becomes 20.
struct InputRow {
  uint8_t usage, usage_index, slot, format, flags, stride;
  uint16_t offset;
};

// Element i is compared with row i, so both lists must keep the same order. Stream is 95 minus
// slot: slot 95 is stream 0, slot 80 is stream 15.
struct FetchCase {
  const char* what;
  std::vector<InputRow> rows;
  // Expected elements as (stream, offset, usage); empty: no declaration.
  std::vector<std::array<uint32_t, 3>> elements;
  std::vector<std::pair<uint32_t, uint32_t>> strides;  // (stream, bytes); the rest 0
};

TEST_F(ShaderRecordTest, TheFetchDeclarationFollowsTheShadersVertexInputs) {
  namespace ff = fetch_format;
  const FetchCase cases[] = {
      {"slots below 78 only",
       {{0, 0, 77, ff::k32_32_32_Float, 0, 3, 0}, {5, 0, 10, ff::k32_32_Float, 0, 2, 0}},
       {},
       {}},
      {"formats without a declaration type", {{0, 0, 95, 8, 0, 3, 0}, {5, 0, 94, 58, 0, 2, 0}}, {}, {}},
      {"one stream, first non-zero stride wins",
       {{0, 0, 95, ff::k32_32_32_Float, 0, 0, 0},
        {5, 0, 95, ff::k32_32_Float, 0, 5, 3},
        {3, 0, 95, ff::k32_32_32_Float, 0, 7, 5}},
       {{0, 0, 0}, {0, 12, 5}, {0, 20, 3}},
       {{0, 20}}},
      {"slots 78 and 79: streams 17 and 16, no stride",
       {{0, 0, 78, ff::k32_32_32_Float, 0, 4, 0},
        {5, 0, 79, ff::k32_32_Float, 0, 6, 1},
        {10, 0, 80, ff::k8_8_8_8, 0, 1, 0}},
       {{17, 0, 0}, {16, 4, 5}, {15, 0, 10}},
       {{15, 4}}},
  };
  for (const FetchCase& c : cases) {
    // The cases share one shader address and the record remembers its answer, so without a reset a
    // later case would see the declaration of the first.
    ResetShaderRecordsForTesting();
    RegisterGuestShaderLocked({0x82110000, false, 0x5555});
    ShaderRecord* r = GuestShaderRecordForTesting(0x82110000);
    ASSERT_NE(nullptr, r);
    ShaderCacheEntry entry{};
    // The rows start at index 2 rather than 0, so a reader that ignored the entry's offset would
    // pick up the wrong ones.
    entry.vertexInputOffset = 2;
    entry.vertexInputCount = static_cast<uint32_t>(c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const InputRow& w = c.rows[i];
      g_shaderVertexInputs[2 + i] = {w.usage, w.usage_index, w.slot, w.format, w.flags, w.stride, w.offset};
    }
    r->host.entry = &entry;
    VertexDeclarationRecord* d = ShaderFetchDeclarationLocked(*r);
    if (c.elements.empty()) {
      EXPECT_EQ(nullptr, d) << c.what;
    } else {
      ASSERT_NE(nullptr, d) << c.what;
      ASSERT_EQ(c.elements.size(), d->elements.size()) << c.what;
      for (size_t i = 0; i < c.elements.size(); ++i) {
        const GuestVertexElement& e = d->elements[i];
        EXPECT_EQ(c.elements[i][0], e.Stream()) << c.what << " " << i;
        EXPECT_EQ(c.elements[i][1], e.Offset()) << c.what << " " << i;
        EXPECT_EQ(c.elements[i][2], e.Usage()) << c.what << " " << i;
        EXPECT_EQ(FetchDeclType(c.rows[i].format, false, false), e.Type()) << c.what << " " << i;
        EXPECT_EQ(0, e.Method());
      }
      // The layout and its hash are those of the same elements built by hand.
      VertexDeclarationRecord same;
      same.elements = d->elements;
      BuildDeclarationLayout(same);
      EXPECT_EQ(same.layout_hash, d->layout_hash) << c.what;
      EXPECT_EQ(same.layout.inputs.size(), d->layout.inputs.size()) << c.what;
    }
    // The whole array is compared, so a stride written for an unlisted stream fails too. It has 16
    // places, which leaves none for streams 16 and 17.
    uint32_t want[16] = {};
    for (const auto& [s, b] : c.strides) want[s] = b;
    EXPECT_EQ(0, std::memcmp(want, r->host.fetch_strides, sizeof(want))) << c.what;
    // The answer is remembered: changed rows are not read again.
    g_shaderVertexInputs[2] = {0, 0, 95, fetch_format::k32_32_32_32_Float, 0, 4, 0};
    // For the cases without a declaration this shows that the null is remembered as well, although
    // the first row now has a slot and format that could give one.
    EXPECT_EQ(d, ShaderFetchDeclarationLocked(*r)) << c.what;
    // The entry lives on this iteration's stack, so the record must not keep pointing at it.
    r->host.entry = nullptr;
  }
}

TEST_F(ShaderRecordTest, NoEntryOrNoInputsGiveNoFetchDeclaration) {
  RegisterGuestShaderLocked({0x82110000, false, 0x5555});
  ShaderRecord* r = GuestShaderRecordForTesting(0x82110000);
  EXPECT_EQ(nullptr, ShaderFetchDeclarationLocked(*r));
  // The attempt is marked even though it gave nothing. The second half therefore uses a new
  // address, whose record has not been tried yet.
  EXPECT_EQ(1, r->host.fetch_tried);
  ShaderCacheEntry entry{};
  RegisterGuestShaderLocked({0x82110100, false, 0x6666});
  ShaderRecord* r2 = GuestShaderRecordForTesting(0x82110100);
  r2->host.entry = &entry;
  EXPECT_EQ(nullptr, ShaderFetchDeclarationLocked(*r2));
  r2->host.entry = nullptr;
}

TEST_F(ShaderRecordTest, AHostShaderIsMadeOnceAndAFailureDropsTheEntry) {
  ShaderRecord* r = MakeVertexShader();
  EXPECT_EQ(nullptr, GetHostShader(r));  // the table lacks the hash
  EXPECT_EQ(0, FakeShaders::created);
  EXPECT_EQ(nullptr, GetHostShader(nullptr));

  // Stands in for the missing table entry, so that the next call gets as far as creating a shader.
  ShaderCacheEntry entry{};
  entry.hash = r->host.hash;
  r->host.entry = &entry;
  plume::RenderShader* s = GetHostShader(r);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(s, GetHostShader(r));
  EXPECT_EQ(1, FakeShaders::created);

  RegisterGuestShaderLocked({0x82110000, true, 0xABCDEF0123456789ull});
  ShaderRecord* g = GuestShaderRecordForTesting(0x82110000);
  g->host.entry = &entry;
  // Set only after the first record has its shader, so the failure hits the second record alone.
  FakeShaders::fail = true;
  // Drops the lines logged so far, so the count below covers just the failed creation.
  TakeLogLines();
  EXPECT_EQ(nullptr, GetHostShader(g));
  EXPECT_EQ(nullptr, g->host.entry);
  // With the entry gone there is nothing left to try, so this call logs no second error.
  EXPECT_EQ(nullptr, GetHostShader(g));
  const auto lines = TakeLogLines();
  EXPECT_EQ(1, CountContaining(lines, "error: Creating shader ABCDEF0123456789 failed"));
  EXPECT_EQ(1u, lines.size());
  r->host.entry = nullptr;
}

TEST_F(ShaderRecordTest, DestroyingAShaderRecordFreesEverythingOnce) {
  uint32_t a = 0;
  ShaderRecord* r = MakeVertexShader(1, &a);
  ShaderCacheEntry entry{};
  r->host.entry = &entry;
  // Gives the record a host shader, so that the destroyed count can show it is released exactly
  // once.
  ASSERT_NE(nullptr, GetHostShader(r));
  ASSERT_EQ(r, FindShaderLocked(a, RecordKind::VertexShader));
  HoldTasks();
  Call(&morvex_norvi_entry_D3DResource_Destroy, {a});
  // Both requests are accepted while the record still exists, so the task that runs second has to
  // cope with a record already freed.
  Call(&morvex_norvi_entry_D3DResource_Destroy, {a});  // before the first task ran
  RunTasks();
  EXPECT_EQ(1, FakeShaders::destroyed);
  RecordKind kind;
  EXPECT_FALSE(records::Lookup(a, &kind));
  EXPECT_EQ(nullptr, FindShaderLocked(a, RecordKind::VertexShader));
  // Only the pointer's value is used here; the record behind it is gone.
  EXPECT_FALSE(records::OwnsRaw(r));
  // The title's allocator never saw the record.
  EXPECT_TRUE(kit.title_freed.empty());
  // A destroy after the record is gone reaches nobody's allocator either.
  Call(&morvex_norvi_entry_D3DResource_Destroy, {a});
  RunTasks();
  EXPECT_TRUE(kit.title_freed.empty());
  EXPECT_EQ(1, FakeShaders::destroyed);
}

TEST_F(ShaderRecordTest, DestroyingADeclarationRecordFreesIt) {
  const uint32_t e = 0x82120000;
  // An element takes 12 bytes, so the second one starts at e + 12 and, with the ignore type at e +
  // 16, closes the list.
  W(e, 0x00000000);
  W(e + 4, FetchDeclType(fetch_format::k32_32_32_Float, false, false));
  W(e + 8, 0x00000000);
  W(e + 12, 0x00FF0000);
  W(e + 16, kIgnoreElementType);
  const uint32_t d = Call(&morvex_norvi_entry_D3DDevice_CreateVertexDeclaration, {e});
  ASSERT_NE(0u, d);
  void* block = H(d, kVertexDeclarationRecordBytes);
  EXPECT_TRUE(records::OwnsRaw(block));
  // Tasks are not held in this test, so the checks follow the call directly without RunTasks.
  Call(&morvex_norvi_entry_D3DResource_Destroy, {d});
  RecordKind kind;
  EXPECT_FALSE(records::Lookup(d, &kind));
  EXPECT_FALSE(records::OwnsRaw(block));
  EXPECT_TRUE(kit.title_freed.empty());
}

}  // namespace
}  // namespace norvi::gpu::testing
