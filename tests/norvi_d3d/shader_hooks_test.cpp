// The six shader and vertex-declaration hooks through their dispatchers:
// records and their guest headers, declarations, binding, and the title's
// own shader objects.
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "host_vertex_layout.h"
#include "shader_fixture.h"
#include "shader_objects.h"
#include "test_title.h"

namespace norvi::gpu::testing {
namespace {

constexpr uint32_t kContainer = 0x82100000;
constexpr uint32_t kElements = 0x82120000;
constexpr uint32_t kStrides = 0x82130000;
constexpr uint32_t kObject = 0x82140000;             // the title's shader object
constexpr uint32_t kMicrocode = 0x82180000;          // virtual microcode
constexpr uint32_t kPhysicalMicrocode = 0x08000000;  // seen at 0xA8000000

class ShaderHookTest : public ShaderTest {
 protected:
  // Writes one element; `type` in host order.
  void Element(uint32_t at, uint16_t stream, uint16_t offset, uint32_t type, uint8_t usage, uint8_t index) {
    // An element is three guest words, 12 bytes in all. Stream and offset share the first, and the
    // third holds usage in bits 16 to 23 and index in bits 8 to 15: usage 5 with index 1 gives
    // 0x00050100.
    W(at, uint32_t{stream} << 16 | offset);
    W(at + 4, type);
    W(at + 8, uint32_t{usage} << 16 | uint32_t{index} << 8);
  }
  // Returns a copy in guest byte order, so a later write to guest memory does not change what a
  // test compares.
  std::vector<uint8_t> Bytes(uint32_t a, uint32_t n) {
    const uint8_t* p = H(a, n);
    return std::vector<uint8_t>(p, p + n);
  }
};

const uint32_t kFloat3 = FetchDeclType(fetch_format::k32_32_32_Float, false, false);
const uint32_t kFloat2 = FetchDeclType(fetch_format::k32_32_Float, false, false);

// One row for each create hook: the container flags to build with, then the type word and record
// kind the result must carry. Bit 0 of the flags tells a vertex container from a pixel one.
struct CreateCase {
  const char* what;
  PPCFunc* dispatcher;
  uint8_t flags;
  uint32_t resource_word;
  RecordKind kind;
};
const CreateCase kCreateCases[] = {
    {"vertex", &sub_8209B498, 0x01, 0x00100006, RecordKind::VertexShader},
    {"pixel", &sub_8209B2B0, 0x00, 0x00100007, RecordKind::PixelShader},
};

TEST_F(ShaderHookTest, CreatingAShaderMakesARegisteredRecordWithItsHeader) {
  for (const CreateCase& c : kCreateCases) {
    const uint64_t hash = Container(kContainer, c.flags, 36, 128, 3);
    // Listing the hash gives the record a cache entry. It is also why the capture directory must
    // still be empty at the end of the test.
    SetTable({hash});
    const uint32_t a = Call(c.dispatcher, {kContainer});
    ASSERT_NE(0u, a) << c.what;
    EXPECT_EQ(uint64_t{a}, last_r3) << c.what;  // zero-extended
    EXPECT_EQ(c.resource_word, R(a)) << c.what;
    EXPECT_EQ(1u, R(a + 4)) << c.what;
    // The guest header ends at byte 24. After the type word and the count, its remaining 16 bytes
    // must be zero.
    const uint8_t zero[16] = {};
    EXPECT_EQ(0, std::memcmp(zero, H(a + 8, 16), 16)) << c.what;
    // Kind and guest address are read with memcpy and no byte swap, unlike the guest words before
    // them.
    uint32_t host_words[2];
    std::memcpy(host_words, H(a + 24, 8), 8);  // host order
    EXPECT_EQ(static_cast<uint32_t>(c.kind), host_words[0]) << c.what;
    EXPECT_EQ(a, host_words[1]) << c.what;
    RecordKind kind;
    ASSERT_TRUE(records::Lookup(a, &kind)) << c.what;
    EXPECT_EQ(c.kind, kind) << c.what;
    const auto* r = reinterpret_cast<ShaderRecord*>(H(a, kShaderRecordBytes));
    EXPECT_EQ(hash, r->host.hash) << c.what;
    EXPECT_EQ(Row(hash), r->host.entry) << c.what;
    // The lookup must give the very pointer that the guest address translates to: the record lives
    // in guest memory, with its host part behind the header.
    EXPECT_EQ(r, FindShaderLocked(a, c.kind)) << c.what;
  }
  EXPECT_TRUE(CaptureFiles().empty());
}

TEST_F(ShaderHookTest, AShaderTheTableLacksIsCapturedOnce) {
  // SetTable is not called here, so the hash is unknown. Both creations must still succeed with
  // separate records, while the file and the warning appear once per hash and not once per record.
  const uint64_t hash = Container(kContainer, 0x01, 36, 100, 9);
  const uint32_t a = Call(&sub_8209B498, {kContainer});
  const uint32_t b = Call(&sub_8209B498, {kContainer});
  ASSERT_NE(0u, a);
  ASSERT_NE(0u, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(nullptr, reinterpret_cast<ShaderRecord*>(H(a, kShaderRecordBytes))->host.entry);
  const std::string name = fmt::format("vs_{:016x}.bin", hash);
  ASSERT_EQ(std::vector<std::string>{name}, CaptureFiles());
  std::ifstream in(capture_dir_ / name, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The capture is the whole container, byte for byte: 36 bytes of header and 100 of microcode
  // make 136.
  EXPECT_EQ(Bytes(kContainer, 136), file);
  const auto lines = TakeLogLines();
  EXPECT_EQ(
      1, CountContaining(lines, fmt::format("warning: Shader {:016X} is not in the shader cache: captured to", hash)));
}

TEST_F(ShaderHookTest, WhatIsNotAContainerGivesZero) {
  struct Case {
    const char* what;
    PPCFunc* dispatcher;
    uint32_t word0, header, microcode;
    uint32_t container;
    const char* message;  // null: nothing logged
  };
  // The pixel row misses the expected word 0x102A1100 by a single bit. In the last row, 0xFFFFFF00
  // + 0x1000 is 4,294,971,136, which needs more than 32 bits; a 32-bit sum would wrap to 0xF00 and
  // look like a small, valid container.
  const Case cases[] = {
      {"null container", &sub_8209B498, 0, 0, 0, 0, nullptr},
      {"vertex, wrong magic", &sub_8209B498, 0x12345678, 36, 4, kContainer,
       "error: CreateVertexShader: not a shader container (flags 12345678)"},
      {"pixel, wrong magic", &sub_8209B2B0, 0x102A1000, 36, 4, kContainer,
       "error: CreatePixelShader: not a shader container (flags 102A1000)"},
      {"sizes past guest memory", &sub_8209B498, 0x102A1101, 0xFFFFFF00, 0x1000, kContainer,
       "error: CreateVertexShader: container at 82100000 runs past guest memory (4294971136 bytes)"},
  };
  for (const Case& c : cases) {
    W(kContainer, c.word0);
    W(kContainer + 4, c.header);
    W(kContainer + 8, c.microcode);
    // Drains older lines so that the count below covers this call alone.
    TakeLogLines();
    EXPECT_EQ(0u, Call(c.dispatcher, {c.container})) << c.what;
    EXPECT_EQ(0u, last_r3) << c.what;
    const auto lines = TakeLogLines();
    if (c.message == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.what;
    } else {
      ASSERT_EQ(1u, lines.size()) << c.what;
      EXPECT_EQ(c.message, lines[0]) << c.what;
    }
  }
  EXPECT_TRUE(CaptureFiles().empty());
}

TEST_F(ShaderHookTest, ADeclarationStopsAtTheEndMarkerOrAfter64Elements) {
  struct Case {
    const char* what;
    uint32_t elements;  // written before the marker
    bool marker;
    size_t kept;
  };
  const Case cases[] = {
      {"end marker first", 0, true, 0},
      {"three then the marker", 3, true, 3},
      {"no marker: cut at 64", 70, false, 64},
  };
  for (const Case& c : cases) {
    // All elements use stream 0 and usage 5 with a rising index, so index i alone decides whether
    // an element finds a location.
    for (uint32_t i = 0; i < c.elements; ++i)
      Element(kElements + 12 * i, 0, static_cast<uint16_t>(4 * i), kFloat2, 5, static_cast<uint8_t>(i));
    // Stream 0xFF marks the end. The marker itself is not kept, so a declaration with nothing else
    // has zero elements.
    if (c.marker) Element(kElements + 12 * c.elements, 0xFF, 0, kIgnoreElementType, 0, 0);
    const uint32_t d = Call(&sub_8209B018, {kElements});
    ASSERT_NE(0u, d) << c.what;
    EXPECT_EQ(0x00100005u, R(d)) << c.what;
    EXPECT_EQ(1u, R(d + 4)) << c.what;
    RecordKind kind;
    ASSERT_TRUE(records::Lookup(d, &kind));
    EXPECT_EQ(RecordKind::VertexDeclaration, kind);
    const auto* r = reinterpret_cast<VertexDeclarationRecord*>(H(d, kVertexDeclarationRecordBytes));
    EXPECT_EQ(RecordKind::VertexDeclaration, r->head.kind);
    EXPECT_EQ(d, r->head.guest_address);
    ASSERT_EQ(c.kept, r->elements.size()) << c.what;
    // An empty vector may return a null data pointer, which memcmp must not be given.
    if (c.kept > 0) {
      // The raw comparison shows that the record keeps its elements in guest byte order.
      EXPECT_EQ(0, std::memcmp(H(kElements, 12 * c.kept), r->elements.data(), 12 * c.kept)) << c.what;
    }
    // TEXCOORD 0..10 have locations: at most 11 elements are placed.
    size_t from_streams = 0;
    // Counts the inputs fed from stream 0. The layout has 23 inputs in each case, so with three
    // elements the other 20 must come from a different slot.
    for (const plume::RenderInputElement& in : r->layout.inputs) from_streams += in.slotIndex == 0 ? 1 : 0;
    EXPECT_EQ(std::min<size_t>(c.kept, 11), from_streams) << c.what;
    EXPECT_EQ(23u, r->layout.inputs.size()) << c.what;
    // Covers 70 elements and a marker, the most a case can write, so nothing is left over for the
    // next one.
    std::memset(H(kElements, 12 * 71), 0, 12 * 71);
  }
  EXPECT_EQ(0u, Call(&sub_8209B018, {0}));
}

TEST_F(ShaderHookTest, BindingSetsTheDeclarationAndTheStridesOfItsStreams) {
  Container(kContainer, 0x01, 36, 16, 1);
  const uint32_t vs = Call(&sub_8209B498, {kContainer});
  Element(kElements, 0, 0, kFloat3, 0, 0);
  Element(kElements + 12, 3, 0, kFloat2, 5, 0);
  Element(kElements + 24, 20, 0, kFloat2, 5, 1);  // no stream 20: no stride
  Element(kElements + 36, 0xFF, 0, kIgnoreElementType, 0, 0);
  const uint32_t d1 = Call(&sub_8209B018, {kElements});
  Element(kElements, 7, 0, kFloat2, 5, 0);
  Element(kElements + 12, 0xFF, 0, kIgnoreElementType, 0, 0);
  const uint32_t d2 = Call(&sub_8209B018, {kElements});
  // Stream s gets stride 4 * (s + 1). No entry is zero, so a stride copied for a stream the
  // declaration does not use would show up.
  for (uint32_t s = 0; s < 16; ++s) W(kStrides + 4 * s, 4 * (s + 1));
  auto* r = reinterpret_cast<ShaderRecord*>(H(vs, kShaderRecordBytes));

  // From here on tasks wait until RunTasks, which lets the test look at the state between the
  // guest's call and the render thread's work.
  HoldTasks();
  Call(&sub_820A05A0, {vs, 0x1234, d1, kStrides, 0x5678});
  EXPECT_EQ(uint64_t{vs}, last_r3);               // not written
  EXPECT_EQ(nullptr, r->host.bound_declaration);  // the render thread binds
  EXPECT_EQ(1, RunTasks());
  ASSERT_NE(nullptr, r->host.bound_declaration);
  EXPECT_EQ(3u, r->host.bound_declaration->elements.size());
  // Streams 0 and 3 give 4 * 1 = 4 and 4 * 4 = 16. The others must be zero although the guest
  // table has a value for each.
  uint32_t want[16] = {};
  want[0] = 4;
  want[3] = 16;
  EXPECT_EQ(0, std::memcmp(want, r->host.bound_strides, sizeof(want)));

  // No strides: the declaration is replaced, the strides stay.
  Call(&sub_820A05A0, {vs, 0, d2, 0});
  EXPECT_EQ(1, RunTasks());
  ASSERT_EQ(1u, r->host.bound_declaration->elements.size());
  EXPECT_EQ(7u, r->host.bound_declaration->elements[0].Stream());
  // d2 reads stream 7, yet no stride for it appears: a null stride pointer leaves the array
  // exactly as d1 set it.
  EXPECT_EQ(0, std::memcmp(want, r->host.bound_strides, sizeof(want)));

  // No declaration, or an address that is not one: nothing is queued.
  Call(&sub_820A05A0, {vs, 0, 0, kStrides});
  // vs is a live record of another kind, so the check before queueing has to look at the kind and
  // not just at whether the address is known.
  Call(&sub_820A05A0, {vs, 0, vs, kStrides});
  EXPECT_EQ(0u, HeldTasks());
  // A shader address that is no vertex shader: the task finds nothing.
  Call(&sub_820A05A0, {d1, 0, d1, kStrides});
  // The shader address, unlike the declaration, is looked up inside the task, so one task is
  // queued and runs without changing the earlier binding.
  EXPECT_EQ(1, RunTasks());
  EXPECT_EQ(1u, r->host.bound_declaration->elements.size());
}

struct PassCase {
  const char* what;
  bool two_passes;
};

TEST_F(ShaderHookTest, RegisteringAVertexShaderCopiesItsFetchTables) {
  // Both cases write the tables of both passes. Only bit 0x20 in the container's first word
  // differs, so the one-pass case shows that the second table is skipped because of the flag and
  // not because it is absent.
  for (const PassCase& c : {PassCase{"one pass", false}, PassCase{"two passes", true}}) {
    // Both cases use the same object address, so the first case's record has to go before the
    // second registers.
    ResetShaderRecordsForTesting();
    // With 0xAA everywhere, a zero or 0xFFFFFFFF found later must have been written by the hook.
    std::memset(H(kObject, 0x2000), 0xAA, 0x2000);
    // Two pass blocks of 416 bytes start at offset 40 and end at 40 + 2 * 416 = 872, where the
    // container begins.
    const uint32_t cont = kObject + 872;
    const uint32_t f = 0x200, len = 0x100;
    W(cont, 0x102A1101u | (c.two_passes ? 0x20u : 0u));
    W(cont + 4, f);
    W(cont + 8, len);
    // Pass k's table at cont + d_k: base, index-word offset, count.
    const uint32_t d[2] = {0x40, 0x100};
    const uint32_t base[2] = {0x10, 0x40};
    const uint32_t n[2] = {3, 2};
    for (uint32_t k = 0; k < 2; ++k) {
      W(cont + 24 + 8 * k, d[k]);
      W(cont + d[k], base[k]);
      W(cont + d[k] + 24, 1);
      W(cont + d[k] + 28, n[k]);
      // The low bits hold the entry to fetch, in reverse order, and the high bits are filler the
      // hook must ignore. With three entries the words select 2, 1 and 0, so a plain copy in table
      // order would fail.
      for (uint32_t i = 0; i < n[k]; ++i) W(cont + d[k] + 40 + 4 * i, 0xABC00000u | (n[k] - 1 - i));
    }
    // 13 is odd, so the 256 bytes are all different and a copy from a wrong offset cannot match by
    // chance.
    for (uint32_t i = 0; i < len; ++i) H(kMicrocode, len)[i] = static_cast<uint8_t>(i * 13 + 1);
    Call(&sub_8209B3A0, {kObject, kMicrocode});

    EXPECT_EQ(6u, R(kObject)) << c.what;
    EXPECT_EQ(1u, R(kObject + 4)) << c.what;
    // This field is 0xFFFF stored little-endian, so it is compared as bytes instead of being read
    // as a guest word.
    const uint8_t le_ffff[4] = {0xFF, 0xFF, 0, 0};
    EXPECT_EQ(0, std::memcmp(le_ffff, H(kObject + 20, 4), 4)) << c.what;
    EXPECT_EQ(kMicrocode, R(kObject + 32)) << c.what;
    EXPECT_EQ(0xFFFFFFFFu, R(kObject + 40)) << c.what;
    // The first word of a pass block is all ones when the pass is in use and zero otherwise.
    EXPECT_EQ(c.two_passes ? 0xFFFFFFFFu : 0u, R(kObject + 40 + 416)) << c.what;
    EXPECT_EQ(0u, R(kObject + 8)) << c.what;
    // Offset 868 is the last word before the container, so the clearing must reach right up to it.
    EXPECT_EQ(0u, R(kObject + 868)) << c.what;
    for (uint32_t k = 0; k < (c.two_passes ? 2u : 1u); ++k) {
      for (uint32_t i = 0; i < n[k]; ++i) {
        // Entries are 12 bytes. In pass 0 the first one copied is number 2, from microcode offset
        // 0x10 + 24 = 0x28; in pass 1 it is number 1, from 0x40 + 12 = 0x4C.
        const uint32_t source = kMicrocode + base[k] + 12 * (n[k] - 1 - i);
        EXPECT_EQ(Bytes(source, 12), Bytes(kObject + 68 + 416 * k + 12 * i, 12)) << c.what << " pass " << k << " " << i;
      }
    }
    if (!c.two_passes) {
      EXPECT_EQ(0u, R(kObject + 68 + 416)) << c.what;
    }

    // In the object, header and microcode lie apart, but the hash is taken over the two joined
    // together. The test joins them the same way to get the expected value.
    std::vector<uint8_t> copy = Bytes(cont, f);
    const std::vector<uint8_t> micro = Bytes(kMicrocode, len);
    copy.insert(copy.end(), micro.begin(), micro.end());
    const ShaderRecord* r = GuestShaderRecordForTesting(kObject);
    ASSERT_NE(nullptr, r) << c.what;
    EXPECT_EQ(RecordKind::VertexShader, r->head.kind);
    EXPECT_EQ(kObject, r->head.guest_address);
    EXPECT_EQ(HashShaderContainer(copy.data()), r->host.hash) << c.what;
    EXPECT_EQ(r, FindShaderLocked(kObject, RecordKind::VertexShader)) << c.what;
  }
}

TEST_F(ShaderHookTest, RegisteringAPixelShaderWithPhysicalMicrocode) {
  std::memset(H(kObject, 0x100), 0xAA, 0x100);
  const uint32_t cont = kObject + 40;
  W(cont, 0x102A1100u);
  W(cont + 4, 36);
  W(cont + 8, 64);
  // The microcode bytes are read at 0xA0000000 + 0x08000000 = 0xA8000000, while the object must
  // keep the physical address exactly as it was passed.
  const uint32_t seen_at = 0xA0000000u + kPhysicalMicrocode;
  for (uint32_t i = 0; i < 64; ++i) H(seen_at, 64)[i] = static_cast<uint8_t>(200 - i);
  HoldTasks();
  Call(&sub_8209AB48, {kObject, kPhysicalMicrocode});
  // The object's own words are checked before any task runs: the guest sees them as soon as the
  // call returns, and only the record waits.
  EXPECT_EQ(7u, R(kObject));
  EXPECT_EQ(1u, R(kObject + 4));
  EXPECT_EQ(kPhysicalMicrocode, R(kObject + 24));
  EXPECT_EQ(0u, R(kObject + 8));
  EXPECT_EQ(0u, R(kObject + 36));
  EXPECT_EQ(0x102A1100u, R(cont));                           // the container is the title's
  EXPECT_EQ(nullptr, GuestShaderRecordForTesting(kObject));  // the render thread registers
  EXPECT_EQ(1, RunTasks());
  std::vector<uint8_t> copy = Bytes(cont, 36);
  const std::vector<uint8_t> micro = Bytes(seen_at, 64);
  copy.insert(copy.end(), micro.begin(), micro.end());
  const ShaderRecord* r = GuestShaderRecordForTesting(kObject);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(RecordKind::PixelShader, r->head.kind);
  EXPECT_EQ(HashShaderContainer(copy.data()), r->host.hash);
  // The hash is in no table, so registering captures the shader too, under the pixel prefix.
  EXPECT_EQ(std::vector<std::string>{fmt::format("ps_{:016x}.bin", r->host.hash)}, CaptureFiles());
}

TEST_F(ShaderHookTest, AContainerOfTheOtherKindIsRejectedWithTheMessage) {
  struct Case {
    const char* what;
    PPCFunc* dispatcher;
    uint32_t offset;  // of the container in the object
    uint32_t word0;
    const char* message;
  };
  // Each container is well formed apart from bit 0, which names the other kind. The messages give
  // the object and the container address: 0x82140000 + 872 is 82140368, and + 40 is 82140028.
  const Case cases[] = {
      {"pixel container as a vertex shader", &sub_8209B3A0, 872, 0x102A1100,
       "error: XGRegisterVertexShader 82140000: no shader container at 82140368 (flags 102A1100)"},
      {"vertex container as a pixel shader", &sub_8209AB48, 40, 0x102A1121,
       "error: XGRegisterPixelShader 82140000: no shader container at 82140028 (flags 102A1121)"},
  };
  for (const Case& c : cases) {
    W(kObject + c.offset, c.word0);
    W(kObject + c.offset + 4, 36);
    W(kObject + c.offset + 8, 16);
    TakeLogLines();
    Call(c.dispatcher, {kObject, kMicrocode});
    const auto lines = TakeLogLines();
    ASSERT_EQ(1u, lines.size()) << c.what;
    EXPECT_EQ(c.message, lines[0]) << c.what;
    EXPECT_EQ(nullptr, GuestShaderRecordForTesting(kObject)) << c.what;
  }
}

TEST_F(ShaderHookTest, TheSameContainerTwiceKeepsTheRecordAndItsHostShader) {
  const uint32_t cont = kObject + 40;
  W(cont, 0x102A1100u);
  W(cont + 4, 36);
  W(cont + 8, 32);
  for (uint32_t i = 0; i < 32; ++i) H(kMicrocode, 32)[i] = static_cast<uint8_t>(i);
  Call(&sub_8209AB48, {kObject, kMicrocode});
  ShaderRecord* first = GuestShaderRecordForTesting(kObject);
  ASSERT_NE(nullptr, first);
  // The shader is not in the table, so the test supplies an entry of its own for GetHostShader to
  // work from.
  ShaderCacheEntry entry{};
  first->host.entry = &entry;
  plume::RenderShader* shader = GetHostShader(first);
  ASSERT_NE(nullptr, shader);
  Call(&sub_8209AB48, {kObject, kMicrocode});
  // Equal bytes give an equal hash, so the record stays in place and keeps its host shader. The
  // counters confirm that nothing was built again or destroyed.
  EXPECT_EQ(first, GuestShaderRecordForTesting(kObject));
  EXPECT_EQ(shader, GetHostShader(first));
  EXPECT_EQ(1, FakeShaders::created);
  EXPECT_EQ(0, FakeShaders::destroyed);
  // Other microcode: a new record, the old one and its host shader go.
  H(kMicrocode, 1)[0] = 0x77;
  // This lookup puts the old record in the memo just before it is replaced. Without it, the last
  // check could pass even if the memo were never cleared.
  EXPECT_EQ(first, FindShaderLocked(kObject, RecordKind::PixelShader));
  Call(&sub_8209AB48, {kObject, kMicrocode});
  EXPECT_EQ(1, FakeShaders::destroyed);
  // The old record is gone by now, so first must not be dereferenced any more.
  ShaderRecord* second = GuestShaderRecordForTesting(kObject);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(second, FindShaderLocked(kObject, RecordKind::PixelShader));  // the memo forgot the old one
}

TEST_F(ShaderHookTest, WithTheRendererOffTheTitlesOwnCodeRuns) {
  // The switch is global and is set back on the last line. The checks between use EXPECT, which
  // carries on after a failure, where ASSERT would return early and leave the renderer off for
  // later tests.
  quelm::norvi_gpu::detail::g_active = -1;
  g_title_calls = 0;
  Container(kContainer, 0x01, 36, 16, 1);
  for (PPCFunc* fn : {&sub_8209B498, &sub_8209B2B0, &sub_8209B018, &sub_820A05A0, &sub_8209B3A0, &sub_8209AB48}) {
    Call(fn, {kContainer, kMicrocode});
  }
  // One call for each of the six dispatchers, counted from the reset above.
  EXPECT_EQ(6, g_title_calls);
  // The register still holds the first argument, where a create hook would have put a record's
  // address or zero.
  EXPECT_EQ(kContainer, last_r3);  // no record was made
  EXPECT_EQ(nullptr, GuestShaderRecordForTesting(kContainer));
  EXPECT_TRUE(CaptureFiles().empty());
  quelm::norvi_gpu::detail::g_active = 1;
}

}  // namespace
}  // namespace norvi::gpu::testing
