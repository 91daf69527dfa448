/*
 * Checks pipeline list records and files in both directions: keys and layouts go through
 * EncodeRecord and DecodeRecord, and whole files through LoadList and PipelineList. Header and
 * AddRecord assemble the expected files here, so the framing is compared with bytes the list
 * writer did not produce, while RecordLayout pins the inside of a record. Keys hold the addresses
 * of shader table rows but records hold the rows' hashes, so SetUp calls TableRows before a test
 * encodes or decodes. Each test works on a file in a folder of its own and starts with the
 * captured log drained, which lets it count warnings exactly.
 */
#include "pipeline_list.h"

#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <random>

#include "capture_log.h"
#include "gpu/tuning.h"
#include "list_fixtures.h"

namespace norvi::gpu::testing {
namespace {

// Serves as both target and vertex element formats, so an entry has to be accepted by DecodeRecord
// in both roles. RecordsRoundTrip picks with a literal 6: a shorter table would be read past its
// end, and an added entry would not be picked.
constexpr plume::RenderFormat kFormats[] = {
    plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderFormat::B8G8R8A8_UNORM, plume::RenderFormat::R32G32B32A32_FLOAT,
    plume::RenderFormat::R16G16_SNORM,   plume::RenderFormat::R32_FLOAT,      plume::RenderFormat::R16G16B16A16_FLOAT,
};

// A file that cannot be opened reads as an empty vector, so a missing file and an empty one look
// the same here. Tests that care check exists() instead.
std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // bytes are on file before the code under test opens it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// Copies with memcpy because the offsets need not be aligned (282 in RecordLayout, for one). The
// value comes out in host byte order, which matches the stored form on a little-endian host.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Add32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Sixteen bytes: the magic, then version, key size and stream slot count as little-endian words.
// The caller chooses all three, so a test can write combinations that do not belong together, such
// as version 4 with key size 184.
std::vector<uint8_t> Header(uint32_t version, uint32_t key_size, uint32_t slots = 16) {
  std::vector<uint8_t> h{'N', 'V', 'P', 'L'};
  Add32(h, version);
  Add32(h, key_size);
  Add32(h, slots);
  return h;
}
// A record in the file is its 32-bit length followed by its bytes; the length does not count its
// own four bytes.
void AddRecord(std::vector<uint8_t>& file, const std::vector<uint8_t>& record) {
  Add32(file, static_cast<uint32_t>(record.size()));
  file.insert(file.end(), record.begin(), record.end());
}

class PipelineListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TableRows();
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests of one process apart.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("pipeline_list_{}_{}", getpid(), counter_++);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "pipeline_list.bin";
    // Drops lines logged before the test, since the tests compare exact counts.
    TakeLogLines();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Static because the framework makes a new fixture object for each test; a plain member would
  // start at 0 every time.
  static inline int counter_ = 0;
  std::filesystem::path dir_, path_;
};

void ExpectSameLayout(const HostVertexLayout& a, const HostVertexLayout& b) {
  for (int s = 0; s < 16; ++s) {
    EXPECT_EQ(a.streams[s].used, b.streams[s].used) << s;
    EXPECT_EQ(a.streams[s].stride, b.streams[s].stride) << s;
  }
  // A record has no field for the mask: its 192 key bytes are followed by 16 slots, the element
  // count and the elements. Equality here shows that decoding rebuilds the mask from the used
  // flags.
  EXPECT_EQ(a.stream_mask, b.stream_mask);
  // Stops the helper before the loop could index past the shorter list; the calling test itself
  // carries on.
  ASSERT_EQ(a.inputs.size(), b.inputs.size());
  for (size_t i = 0; i < a.inputs.size(); ++i) {
    // Compares the text, as the decoded name need not be the same pointer as the original.
    EXPECT_STREQ(a.inputs[i].semanticName, b.inputs[i].semanticName) << i;
    EXPECT_EQ(a.inputs[i].semanticIndex, b.inputs[i].semanticIndex) << i;
    EXPECT_EQ(a.inputs[i].location, b.inputs[i].location) << i;
    EXPECT_EQ(a.inputs[i].format, b.inputs[i].format) << i;
    EXPECT_EQ(a.inputs[i].slotIndex, b.inputs[i].slotIndex) << i;
    EXPECT_EQ(a.inputs[i].alignedByteOffset, b.inputs[i].alignedByteOffset) << i;
  }
}

// Random keys and layouts inside what a pipeline can be made of, with the
// fields this run's switches clear left zero, come back unchanged.
TEST_F(PipelineListTest, RecordsRoundTrip) {
  // The fixed seed repeats the same 500 cases in every run, so a reported trial number is enough
  // to find a failure again.
  std::mt19937 rng(1234);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int trial = 0; trial < 500; ++trial) {
    PipelineKey k;
    k.vs_entry = reinterpret_cast<uint64_t>(Row(pick(4)));
    k.ps_entry = pick(3) == 0 ? 0 : reinterpret_cast<uint64_t>(Row(pick(4)));
    k.layout_hash = (uint64_t{rng()} << 32) | rng();
    k.topology = 1 + pick(5);
    k.target_count = pick(5);
    // Formats past target_count stay zero. DecodeRecord refuses a record with one set there, as
    // the "format past the count" case below shows.
    for (uint32_t i = 0; i < k.target_count; ++i) k.color_formats[i] = static_cast<uint32_t>(kFormats[pick(6)]);
    k.depth_format = pick(2) ? static_cast<uint32_t>(plume::RenderFormat::D32_FLOAT_S8_UINT) : 0;
    const uint32_t samples[] = {1, 2, 4};
    k.sample_count = samples[pick(3)];
    for (uint32_t& w : k.blend_controls) w = rng();
    k.write_mask = rng() & 0xFFFF;
    k.depth_control = rng();
    k.stencil_front = rng() & 0xFFFFFF;
    k.stencil_back = rng() & 0xFFFFFF;
    k.cull = pick(8);
    k.alpha_to_coverage = pick(2);
    k.tessellated = pick(2);
    k.rect_path = pick(2);
    k.point_path = pick(2);
    HostVertexLayout l;
    for (int s = 0; s < 16; ++s) {
      l.streams[s].used = static_cast<uint8_t>(pick(2));
      // An unused stream keeps stride 0, and a used one gets a multiple of 4 up to 252.
      l.streams[s].stride = l.streams[s].used ? 4 * pick(64) : 0;
      if (l.streams[s].used) l.stream_mask |= 1u << s;
    }
    // From 0 to 64 elements, 64 being the most that decodes; the case with 65 is in
    // RecordsThatDoNotDecode. Slots run to 16 and locations to 22, also the last values before the
    // refused ones.
    const uint32_t count = pick(65);
    for (uint32_t i = 0; i < count; ++i) {
      l.inputs.push_back({Name(pick(5)), pick(11), pick(23), kFormats[pick(6)], pick(17), 4 * pick(100)});
    }
    const std::vector<uint8_t> record = EncodeRecord(k, l);
    PrebuildJob job;
    ASSERT_TRUE(DecodeRecord(record.data(), record.size(), job)) << trial;
    // Compares whole objects, padding included, so a key field that is not restored shows up
    // without being named here. The hash check below covers the same bytes.
    EXPECT_EQ(0, std::memcmp(&k, &job.key, sizeof k)) << trial;
    EXPECT_EQ(XXH3_64bits(&k, sizeof k), job.hash);
    ExpectSameLayout(l, job.layout);
    // Every byte is accounted for: one byte short fails.
    PrebuildJob shorter;
    EXPECT_FALSE(DecodeRecord(record.data(), record.size() - 1, shorter));
  }
}

// The stored form, byte by byte, for one record.
TEST_F(PipelineListTest, RecordLayout) {
  const PipelineKey k = PlainKey(Row(1), Row(2));
  HostVertexLayout l;
  l.streams[3].used = 1;
  l.streams[3].stride = 0x0A0B0C0D;
  l.inputs.push_back({"COLOR", 1, 13, plume::RenderFormat::B8G8R8A8_UNORM, 3, 8});
  const std::vector<uint8_t> r = EncodeRecord(k, l);
  // Key 192, sixteen stream slots of 5 bytes (80), element count 4, then one element: name length
  // 1, "COLOR" 5 and five words 20, which makes 302 bytes.
  ASSERT_EQ(192u + 80 + 4 + 1 + 5 + 20, r.size());
  uint64_t vs, ps;
  std::memcpy(&vs, r.data(), 8);
  std::memcpy(&ps, r.data() + 8, 8);
  // The key holds row addresses, but the record stores the hashes of those rows, which still mean
  // something in another run.
  EXPECT_EQ(0x20u, vs);
  EXPECT_EQ(0x30u, ps);
  EXPECT_EQ(4u, Le32(r, 24));
  EXPECT_EQ(static_cast<uint32_t>(plume::RenderFormat::R8G8B8A8_UNORM), Le32(r, 28));
  // A slot is a used byte followed by a 4-byte stride, so slot 3 starts at 192 + 3 * 5 = 207 and
  // its stride at 208.
  EXPECT_EQ(1u, r[192 + 15]);
  EXPECT_EQ(0x0A0B0C0Du, Le32(r, 192 + 16));
  EXPECT_EQ(0u, r[192]);
  // The slots end at 192 + 80 = 272, where the count sits. The first element follows at 276 with
  // its name length; the name has no terminator, so the five words start at 277 + 5 = 282.
  EXPECT_EQ(1u, Le32(r, 272));
  EXPECT_EQ(5u, r[276]);
  EXPECT_EQ(0, std::memcmp(r.data() + 277, "COLOR", 5));
  const uint32_t fields[5] = {1, 13, static_cast<uint32_t>(plume::RenderFormat::B8G8R8A8_UNORM), 3, 8};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fields[i], Le32(r, 282 + 4 * i)) << i;
}

TEST_F(PipelineListTest, RecordsThatDoNotDecode) {
  // A case spoils the record in one of two places: change edits the key or layout before encoding,
  // damage edits the bytes afterwards. Cut records and hashes without a table row need the second
  // way, because a key can only point at rows.
  struct Case {
    const char* name;
    std::function<void(PipelineKey&, HostVertexLayout&)> change;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  auto none_k = [](PipelineKey&, HostVertexLayout&) {};
  auto none_r = [](std::vector<uint8_t>&) {};
  const Case cases[] = {
      {"short record", none_k, [](std::vector<uint8_t>& r) { r.resize(191); }},
      {"slots cut", none_k, [](std::vector<uint8_t>& r) { r.resize(200); }},
      {"element cut", none_k, [](std::vector<uint8_t>& r) { r.pop_back(); }},
      {"65 elements", [](PipelineKey&, HostVertexLayout& l) {
         while (l.inputs.size() < 65) l.inputs.push_back(l.inputs[0]);
       }, none_r},
      {"vertex shader not in the table", none_k, [](std::vector<uint8_t>& r) { r[0] = 0x11; }},
      {"pixel shader not in the table", none_k, [](std::vector<uint8_t>& r) { r[8] = 0x11; }},
      {"five targets", [](PipelineKey& k, HostVertexLayout&) { k.target_count = 5; }, none_r},
      {"unknown colour format", [](PipelineKey& k, HostVertexLayout&) { k.color_formats[0] = 3; }, none_r},
      {"format past the count", [](PipelineKey& k, HostVertexLayout&) { k.color_formats[2] = 20; }, none_r},
      {"unknown depth format", [](PipelineKey& k, HostVertexLayout&) { k.depth_format = 999; }, none_r},
      {"three samples", [](PipelineKey& k, HostVertexLayout&) { k.sample_count = 3; }, none_r},
      {"topology 0", [](PipelineKey& k, HostVertexLayout&) { k.topology = 0; }, none_r},
      {"topology 6", [](PipelineKey& k, HostVertexLayout&) { k.topology = 6; }, none_r},
      {"slot 17", [](PipelineKey&, HostVertexLayout& l) { l.inputs[0].slotIndex = 17; }, none_r},
      {"location 23", [](PipelineKey&, HostVertexLayout& l) { l.inputs[0].location = 23; }, none_r},
      {"element format unknown", [](PipelineKey&, HostVertexLayout& l) { l.inputs[1].format = plume::RenderFormat::UNKNOWN; },
       none_r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineKey k = PlainKey(Row(0), Row(1));
    HostVertexLayout l = OneStreamLayout();
    c.change(k, l);
    std::vector<uint8_t> r = EncodeRecord(k, l);
    c.damage(r);
    PrebuildJob job;
    EXPECT_FALSE(DecodeRecord(r.data(), r.size(), job));
  }
  // The unchanged record decodes (the cases fail for their own reason).
  const std::vector<uint8_t> r = EncodeRecord(PlainKey(Row(0), Row(1)), OneStreamLayout());
  PrebuildJob job;
  EXPECT_TRUE(DecodeRecord(r.data(), r.size(), job));
  // Without a pixel shader the PS hash is 0 and needs no row.
  const std::vector<uint8_t> no_ps = EncodeRecord(PlainKey(Row(0), nullptr), OneStreamLayout());
  EXPECT_TRUE(DecodeRecord(no_ps.data(), no_ps.size(), job));
  // The same job held a pixel shader from the decode before, so null here also shows that decoding
  // overwrites what an earlier record left.
  EXPECT_EQ(nullptr, job.key.ps());
}

TEST_F(PipelineListTest, FieldsOfSwitchesOffAreClearedOnReading) {
  // The expected key below keeps alpha_function, which holds only while this switch is on; with it
  // off, the comparison would fail for the wrong reason.
  ASSERT_TRUE(quelm::norvi_gpu::Latched().alpha_spec);
  PipelineKey k = PlainKey(Row(0), Row(1));
  // These fields get non-zero values so that clearing is visible: a decoder that copied the key
  // unchanged would fail the comparison at the end.
  k.bool_mask[3] = 5;
  k.bool_values[3] = 4;
  k.blend_skip = 2;
  k.output_trim = 0xF0;
  k.alpha_function = 8;
  k.features = 7;
  const std::vector<uint8_t> r = EncodeRecord(k, OneStreamLayout());
  PrebuildJob job;
  ASSERT_TRUE(DecodeRecord(r.data(), r.size(), job));
  // The alpha function stays while its specialisation is on (the default).
  PipelineKey expected = PlainKey(Row(0), Row(1));
  expected.alpha_function = 8;
  EXPECT_EQ(0, std::memcmp(&expected, &job.key, sizeof expected));
}

TEST_F(PipelineListTest, LoadingFiles) {
  const std::vector<uint8_t> good = EncodeRecord(PlainKey(Row(0), Row(1)), OneStreamLayout());
  const std::vector<uint8_t> other = EncodeRecord(PlainKey(Row(2), nullptr), OneStreamLayout());
  PipelineKey missing_ps = PlainKey(Row(0), Row(1));
  std::vector<uint8_t> gone = EncodeRecord(missing_ps, OneStreamLayout());
  gone[8] = 0x77;  // a pixel shader this build's table lacks
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    // What LoadList returns: whether the list may be written from now on, not whether anything was
    // loaded. A version 5 file gives true with no jobs, because it is removed and a new list can
    // take its place.
    bool usable;
    size_t jobs;
    // The file afterwards: "same", "gone" or "cut".
    const char* after;
    size_t cut_to;
  };
  // Four records give two jobs: the one with the missing pixel shader is skipped and the repeat is
  // dropped. Neither makes the file change, so the skipped record remains for a build whose table
  // has that shader.
  std::vector<uint8_t> v4 = Header(4, 192);
  AddRecord(v4, good);
  AddRecord(v4, gone);
  AddRecord(v4, other);
  AddRecord(v4, good);  // listed twice: one job
  std::vector<uint8_t> partial = v4;
  // The length reads 0x140 = 320 but three bytes follow, so the file is cut back to the end of the
  // last whole record.
  partial.insert(partial.end(), {0x40, 0x01, 0, 0, 1, 2, 3});  // a record cut short
  std::vector<uint8_t> past_end = Header(4, 192);
  AddRecord(past_end, good);
  const size_t whole = past_end.size();
  // A length with nothing behind it. Loading must keep the record before it and cut the file to
  // the size saved in whole.
  Add32(past_end, 100000);
  std::vector<uint8_t> foreign = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
  foreign.resize(400, 'x');
  const Case cases[] = {
      {"version 4", v4, true, 2, "same", 0},
      {"trailing partial record", partial, true, 2, "cut", v4.size()},
      {"length past the end", past_end, true, 1, "cut", whole},
      {"no magic", foreign, false, 0, "same", 0},
      {"key size 184 with version 4", Header(4, 184), true, 0, "gone", 0},
      {"slot count 8", Header(4, 192, 8), true, 0, "gone", 0},
      {"version 5", Header(5, 192), true, 0, "gone", 0},
      {"NVPL only", {'N', 'V', 'P', 'L', 4, 0}, true, 0, "gone", 0},
      {"empty", {}, true, 0, "same", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.file);
    std::vector<std::unique_ptr<PrebuildJob>> jobs;
    std::unordered_set<uint64_t> listed;
    EXPECT_EQ(c.usable, LoadList(path_, jobs, listed));
    EXPECT_EQ(c.jobs, jobs.size());
    // The hash set has to grow together with the jobs, so skipped and repeated records must not
    // leave extra entries in it.
    EXPECT_EQ(c.jobs, listed.size());
    const std::string after = c.after;
    if (after == "gone") {
      EXPECT_FALSE(std::filesystem::exists(path_));
    } else if (after == "cut") {
      std::vector<uint8_t> expected(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.cut_to));
      EXPECT_EQ(expected, ReadFile(path_));
    } else {
      EXPECT_EQ(c.file, ReadFile(path_));
    }
  }
  // No file: nothing, and the list may be written.
  std::filesystem::remove(path_);
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  std::unordered_set<uint64_t> listed;
  EXPECT_TRUE(LoadList(path_, jobs, listed));
  EXPECT_TRUE(jobs.empty());
}

TEST_F(PipelineListTest, VersionThreeIsRewrittenAsVersionFour) {
  const std::vector<uint8_t> a = EncodeRecord(PlainKey(Row(0), Row(1)), OneStreamLayout());
  const std::vector<uint8_t> b = EncodeRecord(PlainKey(Row(3), nullptr), OneStreamLayout());
  // A version 3 key is the first 184 bytes of the version 4 key; slots and elements follow
  // unchanged. Removing bytes 184 to 191 therefore turns a current record into an old one.
  auto as_v3 = [](const std::vector<uint8_t>& r) {
    std::vector<uint8_t> v3(r.begin(), r.begin() + 184);
    v3.insert(v3.end(), r.begin() + 192, r.end());
    return v3;
  };
  std::vector<uint8_t> file = Header(3, 184);
  AddRecord(file, as_v3(a));
  AddRecord(file, as_v3(b));
  WriteFile(path_, file);
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  std::unordered_set<uint64_t> listed;
  ASSERT_TRUE(LoadList(path_, jobs, listed));
  EXPECT_EQ(2u, jobs.size());
  std::vector<uint8_t> expected = Header(4, 192);
  AddRecord(expected, a);
  AddRecord(expected, b);
  // The rewrite has to fill the eight added key bytes with what PlainKey leaves there, and put the
  // new key size and record lengths in place, or the files differ.
  EXPECT_EQ(expected, ReadFile(path_));
  // No temporary file may remain beside the list once the rewrite is done.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pipeline_list.bin.tmp"));
  EXPECT_EQ(1, CountContaining(TakeLogLines(), fmt::format("Pipeline list {}: version 3, 2 pipelines kept as version 4 "
                                                           "(generic alpha test)", path_.string())));
  // Once: the next load reads version 4.
  jobs.clear();
  listed.clear();
  ASSERT_TRUE(LoadList(path_, jobs, listed));
  EXPECT_EQ(2u, jobs.size());
  EXPECT_EQ(0, CountContaining(TakeLogLines(), "version 3"));
}

TEST_F(PipelineListTest, AppendWritesTheHeaderOnceAndEachKeyOnce) {
  const PipelineKey a = PlainKey(Row(0), Row(1));
  const PipelineKey b = PlainKey(Row(2), nullptr);
  {
    // Append takes the hash from its caller, so made-up values such as 1 and 2 do here, as long as
    // different keys get different ones.
    WriteFile(path_, {});  // an empty file gets the header
    PipelineList list;
    list.Reset(path_, true);
    list.Append(a, 1, OneStreamLayout());
    list.Append(a, 1, OneStreamLayout());
    list.Sync();
  }
  std::vector<uint8_t> expected = Header(4, 192);
  AddRecord(expected, EncodeRecord(a, OneStreamLayout()));
  EXPECT_EQ(expected, ReadFile(path_));
  {
    // A second list on a file that already has content must add its record without another header.
    // There is no Sync in this block, so the record has to be in the file once the list is
    // destroyed.
    PipelineList list;
    list.Reset(path_, true);
    list.Append(b, 2, OneStreamLayout());
  }
  AddRecord(expected, EncodeRecord(b, OneStreamLayout()));
  EXPECT_EQ(expected, ReadFile(path_));
  // The loaded list takes both back.
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  std::unordered_set<uint64_t> listed;
  ASSERT_TRUE(LoadList(path_, jobs, listed));
  EXPECT_EQ(2u, jobs.size());
}

TEST_F(PipelineListTest, ListsThatCannotBeWritten) {
  // A list kept from being written (a foreign file) stays as it is.
  WriteFile(path_, {'a', 'b'});
  {
    PipelineList list;
    list.Reset(path_, false);
    list.Append(PlainKey(Row(0), Row(1)), 1, OneStreamLayout());
    EXPECT_TRUE(list.disabled());
  }
  EXPECT_EQ((std::vector<uint8_t>{'a', 'b'}), ReadFile(path_));
  // A folder that does not exist: disabled with the warning, no retry.
  PipelineList list;
  list.Reset(dir_ / "no_such" / "pipeline_list.bin", true);
  list.Append(PlainKey(Row(0), Row(1)), 1, OneStreamLayout());
  // A different key and hash, so this call is not dropped as a repeat; the single warning counted
  // below shows that the disabled list did not try again.
  list.Append(PlainKey(Row(2), Row(1)), 2, OneStreamLayout());
  EXPECT_TRUE(list.disabled());
  EXPECT_EQ(1, CountContaining(TakeLogLines(), "cannot be written; pipelines are not built ahead next time"));
}

// A write that fails part-way (the file size limit here) leaves no partial
// record behind.
TEST_F(PipelineListTest, FailedAppendCutsBackToTheLastWholeRecord) {
  const PipelineKey a = PlainKey(Row(0), Row(1));
  std::vector<uint8_t> expected = Header(4, 192);
  AddRecord(expected, EncodeRecord(a, OneStreamLayout()));
  WriteFile(path_, expected);
  struct sigaction ignore{}, old{};
  // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error that the list can handle.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // A record takes at least 276 bytes (192 + 80 + 4), so 100 bytes of room lets the write start
  // but not finish. Lowering just the soft limit allows it to be raised again without privileges.
  small.rlim_cur = expected.size() + 100;  // room for part of a record
  setrlimit(RLIMIT_FSIZE, &small);
  PipelineList list;
  list.Reset(path_, true);
  list.Append(PlainKey(Row(2), Row(1)), 2, OneStreamLayout());
  // Read before the second Append, so it shows that the first failure alone disables the list.
  const bool disabled = list.disabled();
  list.Append(PlainKey(Row(3), Row(1)), 3, OneStreamLayout());
  // The limit covers all files the process writes, so it is lifted before the checks, which may
  // print. It goes back before the signal handler, because a write over the limit under the
  // default handler would end the run.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_TRUE(disabled);
  // Even the part that fitted under the limit must be gone, leaving the header and the first
  // record as they were.
  EXPECT_EQ(expected, ReadFile(path_));
  EXPECT_EQ(1, CountContaining(TakeLogLines(), "cannot be written"));
}

}  // namespace
}  // namespace norvi::gpu::testing
