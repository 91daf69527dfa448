// Host device set-up over a fault-injecting backend, the bindless tables and the frame slots.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <string>

#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/gpu_profile.h"
#include "gpu/render/draw_translation.h"
#include "null_fixture.h"
#include "rex/cvar.h"
#include "rex/logging.h"

// Runs the renderer's set-up, its bindless texture table and its two frame slots over a null
// backend, so no GPU is needed. The backend counts live objects, can fail the nth creation of a
// kind, takes made-up device limits and records operations and table writes. Tests arrange these
// first, then create the device and check its state and log lines. The table and slot tests depend
// on order: what is freed or retired on one slot is released only after later flips have waited
// for the GPU.
REX_DECLARE_FLAG_DOUBLE(norvi_gpu_profile);
REX_DECLARE_FLAG_DOUBLE(norvi_memory_report);

namespace norvi::gpu::testing {
namespace {

using plume::null::Kind;

// Captures the renderer's log lines.
class LogCapture {
 public:
  // Adds a sink of its own to the category's logger for as long as the object lives, so it has to
  // be constructed before the call whose lines are wanted. Logging is started if need be, since
  // there may be no logger to attach to before that.
  explicit LogCapture(rex::LogCategoryId category = rex::LogGpu()) {
    if (!rex::LoggingStarted()) rex::StartLogging();
    // Keeps the last 512 lines and drops older ones. The bare pattern leaves out time and level,
    // so the stored text is just the message.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    sink_->set_pattern("%v");
    logger_ = rex::GetLoggerRaw(category);
    if (logger_) {
      // Info lines have to pass the logger's own level before they reach any sink. The level is
      // not put back afterwards.
      logger_->set_level(spdlog::level::info);
      logger_->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    // Removes whichever sink is last, so captures on the same logger must end in the reverse order
    // of their construction, and nothing else may add a sink in between.
    if (logger_) logger_->sinks().pop_back();
  }
  bool Has(const std::string& text) const {
    for (const auto& line : sink_->last_formatted()) {
      // A part of a line is enough. The stored lines end with a line break, so comparing whole
      // strings would not match.
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::logger* logger_ = nullptr;
};

// No device exists yet when a test body starts, so each test can set limits, faults or the window
// source before it calls CreateHostDevice.
class HostDeviceTest : public NullRendererTest {};

TEST_F(HostDeviceTest, SetUpEndsReadyWithEveryRequiredObject) {
  LogCapture log;
  ASSERT_TRUE(Video::CreateHostDevice());
  VideoState& s = State();
  EXPECT_TRUE(s.ready.load());
  EXPECT_EQ("Vulkan on null device", s.description);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(nullptr, s.slot_lists[i]);
    EXPECT_NE(nullptr, s.slot_fences[i]);
    EXPECT_NE(nullptr, s.slot_semaphores[i]);
    // Each slot's ring starts with a single chunk, which is 32 MB; the two together are the 64 MB
    // in the memory report test below.
    EXPECT_EQ(UploadRing::kChunkBytes, s.uploads[i].Bytes());
  }
  EXPECT_NE(nullptr, s.present_pipeline);
  EXPECT_NE(nullptr, s.depth_resolve_pipelines[0]);
  EXPECT_NE(nullptr, s.depth_resolve_pipelines[1]);
  EXPECT_NE(nullptr, s.draw_layout);
  EXPECT_NE(nullptr, s.texture_mip_ps);
  // The null device reports tessellation without geometry shaders.
  EXPECT_EQ(nullptr, s.rectangle_list_gs);
  EXPECT_NE(nullptr, s.rectangle_list_hs);
  EXPECT_NE(nullptr, s.point_sprite_ds);
  EXPECT_EQ(2u, s.swap_framebuffers.size());
  EXPECT_TRUE(log.Has("Renderer: Vulkan on null device"));
  EXPECT_TRUE(log.Has("Swapchain: 2 images (morvex_norvi_double_buffer on)"));
  EXPECT_TRUE(log.Has("Host device: ready"));
  EXPECT_TRUE(log.Has("rectangle lists are drawn by tessellation (rectangle_list_hs/ds), point sprites by tessellation (point_sprite_hs/ds)"));
  // A second call is a no-op.
  const auto texture_count = Live(Kind::kTexture);
  EXPECT_TRUE(Video::CreateHostDevice());
  // An unchanged count of live textures shows that the second call made nothing new and dropped
  // nothing.
  EXPECT_EQ(texture_count, Live(Kind::kTexture));
}

// Geometry shaders expand rectangles and points only when their component
// limits hold every varying of the translated shaders (23 four-component
// interpolators, the point coordinate and the point size: 95); a device
// below that (lavapipe: 64 inputs) takes the tessellation pair instead.
struct GeometryLimitCase {
  const char* name;
  uint32_t inputs, outputs;
  bool geometry;
};
// The test framework finds this overload through the type's namespace and prints the case's name
// instead of its raw bytes.
void PrintTo(const GeometryLimitCase& c, std::ostream* os) { *os << c.name; }

class HostDeviceGeometryLimitTest : public NullRendererTest, public ::testing::WithParamInterface<GeometryLimitCase> {};

TEST_P(HostDeviceGeometryLimitTest, ExpansionStagesFollowTheGeometryLimits) {
  const GeometryLimitCase& c = GetParam();
  // The limits are read while the device is being created, so they have to be in place before
  // CreateHostDevice.
  null_->caps.geometryShader = true;
  null_->caps.maxGeometryInputComponents = c.inputs;
  null_->caps.maxGeometryOutputComponents = c.outputs;
  LogCapture log;
  ASSERT_TRUE(Video::CreateHostDevice());
  const VideoState& s = State();
  EXPECT_EQ(c.geometry, s.rectangle_list_gs != nullptr);
  EXPECT_EQ(c.geometry, s.point_sprite_gs != nullptr);
  // Hull and domain shaders only work as a pair, so the tessellation path counts as present only
  // when both exist. It must be there exactly when the geometry path is not.
  EXPECT_EQ(!c.geometry, s.rectangle_list_hs != nullptr && s.rectangle_list_ds != nullptr);
  EXPECT_EQ(!c.geometry, s.point_sprite_hs != nullptr && s.point_sprite_ds != nullptr);
  EXPECT_EQ(!c.geometry, log.Has("rectangle lists are drawn by tessellation (rectangle_list_hs/ds), point sprites by tessellation (point_sprite_hs/ds)"));
  EXPECT_EQ(!c.geometry, log.Has("Geometry shaders take " + std::to_string(c.inputs) + " input and " + std::to_string(c.outputs) +
                                     " output components, rectangle and point expansion needs 95"));
}

// Either limit on its own is enough to rule geometry shaders out: 94 on one side fails even with
// 128 on the other. At exactly 95 they are used, so the comparison includes the limit.
INSTANTIATE_TEST_SUITE_P(Limits, HostDeviceGeometryLimitTest,
                         ::testing::Values(GeometryLimitCase{"Lavapipe", 64, 128, false}, GeometryLimitCase{"OneInputShort", 94, 128, false},
                                           GeometryLimitCase{"OneOutputShort", 128, 94, false}, GeometryLimitCase{"Exact", 95, 95, true},
                                           GeometryLimitCase{"Roomy", 128, 128, true}),
                         [](const ::testing::TestParamInfo<GeometryLimitCase>& info) { return std::string(info.param.name); });

struct FailCase {
  Kind kind;
  // Counts from 1 over all creations of that kind during set-up, so the numbers follow the order
  // in which CreateHostDevice works. A new object made earlier in set-up shifts the later cases of
  // its kind.
  uint32_t nth;
  // True when set-up carries on without the object and still ends ready; the line then names the
  // fallback or the lost feature.
  bool ready;
  const char* line;
};

class HostDeviceFailureTest : public NullRendererTest, public ::testing::WithParamInterface<FailCase> {};

// Runs set-up twice on the same state: once with the fault, then again without it. When the first
// run already ended ready, the second only finds the device in place.
TEST_P(HostDeviceFailureTest, StepFailsAsItShouldAndARetryRebuildsCleanly) {
  const FailCase& c = GetParam();
  LogCapture log;
  Fail(c.kind, c.nth);
  EXPECT_EQ(c.ready, Video::CreateHostDevice());
  EXPECT_EQ(c.ready, State().ready.load());
  EXPECT_TRUE(log.Has(c.line)) << c.line;
  if (!c.ready) {
    EXPECT_FALSE(log.Has("Host device: ready"));
  }
  // A retry without the fault succeeds and frees the first attempt's
  // objects children first.
  null_->fail_at = {};
  EXPECT_TRUE(Video::CreateHostDevice());
  // The backend sets this when an object is destroyed before something made from it, which a real
  // driver does not allow.
  EXPECT_FALSE(null_->parent_died_first);
  // Exactly one of each is alive after the retry, so the failed attempt left no device or
  // interface behind.
  EXPECT_EQ(1, Live(Kind::kDevice));
  EXPECT_EQ(1, Live(Kind::kInterface));
}

// Log lines count frames, rings and framebuffers from 0 while nth counts from 1, so the second
// fence belongs to frame 1. Whether a step is required depends on the object, not its kind:
// graphics pipelines 1 and 4 stop set-up, but pipeline 3 does not.
INSTANTIATE_TEST_SUITE_P(
    Steps, HostDeviceFailureTest,
    ::testing::Values(FailCase{Kind::kInterface, 1, false, "Vulkan render interface creation failed"},
                      FailCase{Kind::kDevice, 1, false, "Vulkan device creation failed"},
                      FailCase{Kind::kQueue, 1, false, "Command queue creation failed"},
                      FailCase{Kind::kCommandList, 1, false, "Frame 0 command objects creation failed"},
                      FailCase{Kind::kFence, 2, false, "Frame 1 command objects creation failed"},
                      FailCase{Kind::kSemaphore, 2, false, "Frame 1 command objects creation failed"},
                      FailCase{Kind::kBuffer, 2, false, "Upload ring 'upload ring 1': createBuffer(33554432 bytes) failed"},
                      FailCase{Kind::kBufferMap, 1, false, "Upload ring 'upload ring 0': map failed"},
                      FailCase{Kind::kDescriptorSet, 2, false, "Upload ring 'upload ring 0': constant descriptor sets failed"},
                      FailCase{Kind::kSwapChain, 1, false, "Swapchain creation failed"},
                      FailCase{Kind::kFramebuffer, 2, false, "Swapchain framebuffer 1 creation failed"},
                      FailCase{Kind::kDescriptorSet, 5, false, "Bindless descriptor set creation failed"},
                      FailCase{Kind::kPipelineLayout, 1, false, "Utility pipeline layout creation failed"},
                      FailCase{Kind::kSampler, 2, false, "Sampler creation failed"},
                      FailCase{Kind::kTexture, 3, false, "Null texture creation failed"},
                      FailCase{Kind::kTextureView, 2, false, "Host device: null texture failed"},
                      FailCase{Kind::kShader, 1, false, "Host device: present pipeline failed"},
                      FailCase{Kind::kGraphicsPipeline, 1, false, "Present pipeline creation failed"},
                      FailCase{Kind::kShader, 4, false, "Host device: depth resolve pipelines failed"},
                      FailCase{Kind::kGraphicsPipeline, 4, false, "Depth resolve pipeline creation failed"},
                      FailCase{Kind::kPipelineLayout, 2, false, "Draw pipeline layout creation failed"},
                      // Steps that only switch a feature to its fallback.
                      FailCase{Kind::kQueryPool, 1, true, "Host device: ready"},
                      FailCase{Kind::kGraphicsPipeline, 3, true, "Host device: ready"},
                      FailCase{Kind::kShader, 6, true, "rectangle lists are drawn by triangle lists"},
                      FailCase{Kind::kComputePipeline, 1, true, "Stream conversion pipeline creation failed"},
                      FailCase{Kind::kComputePipeline, 2, true, "Render target readback pipeline creation failed; photos stay black"},
                      FailCase{Kind::kShader, 12, true, "createShader failed for host shader 'texture_mip_ps'"}));

TEST_F(HostDeviceTest, DeviceHooksLogTheSwitchesWithDefaultKeys) {
  // These lines go to the core category rather than the renderer's, so the default capture would
  // not see them.
  LogCapture core(rex::LogCore());
  ASSERT_TRUE(Video::CreateHostDevice());
  EXPECT_TRUE(core.Has("[norvi] quelm_norvi_exact_streams true; quelm_norvi_keep_gpu_written true; quelm_norvi_memory_policy false"));
  EXPECT_TRUE(core.Has("[norvi] pipeline robustness (quelm_gpu_robustness_off): as the device has it (key off)"));
}

TEST_F(HostDeviceTest, NoWindowStopsBeforeTheInterface) {
  SetNativeWindowSource({});
  EXPECT_FALSE(Video::CreateHostDevice());
  // Nothing has been made yet when set-up gives up, so a missing window leaves nothing to clean
  // up.
  EXPECT_EQ(0u, null_->created[static_cast<size_t>(Kind::kInterface)]);
}

TEST_F(HostDeviceTest, MinimisedWindowStillEndsReady) {
  LogCapture log;
  // A window without a size is not a failure: the device is made and only the framebuffers are
  // left out. A framebuffer that fails to be created, in contrast, stops set-up.
  null_->swap_width = 0;
  null_->swap_height = 0;
  EXPECT_TRUE(Video::CreateHostDevice());
  EXPECT_TRUE(State().swap_framebuffers.empty());
  EXPECT_TRUE(log.Has("Swapchain: the window has no size yet (minimized); presenting starts when it has one"));
}

TEST_F(HostDeviceTest, DrawLayoutFailureNamesTheStepTwice) {
  LogCapture log;
  Fail(Kind::kPipelineLayout, 2);
  EXPECT_FALSE(Video::CreateHostDevice());
  EXPECT_TRUE(log.Has("Host device: draw layout"));
  EXPECT_TRUE(log.Has("Host device: draw layout failed"));
  // The next step's line is missing, so set-up really stopped at the draw layout instead of
  // logging the failure and going on.
  EXPECT_FALSE(log.Has("Host device: pipeline prebuild"));
}

// Address 0 stands for no guest device, and the flag follows the address both ways. No host device
// has to be created for this.
TEST_F(HostDeviceTest, GuestDeviceAddressAndFlag) {
  EXPECT_EQ(0u, Video::GuestDevice());
  Video::SetGuestDevice(0x40001000);
  EXPECT_EQ(0x40001000u, Video::GuestDevice());
  EXPECT_TRUE(State().has_guest_device);
  Video::SetGuestDevice(0);
  EXPECT_EQ(0u, Video::GuestDevice());
  EXPECT_FALSE(State().has_guest_device);
}

// ---------------------------------------------------------------- bindless tables

class BindlessTest : public NullRendererTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first because it installs the null backend that CreateHostDevice
    // then uses.
    NullRendererTest::SetUp();
    ASSERT_TRUE(Video::CreateHostDevice());
  }
  // One frame on the current slot, then the flip (which drains the other).
  void Present() {
    // Takes the mutex itself, and that mutex cannot be locked twice by one thread, so the caller
    // must have let go of it. Opening a list first gives the submit something to send.
    VideoState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    detail::SubmitAndAdvance(s, nullptr, nullptr);
  }
  const plume::RenderTextureView* Entry(uint32_t e) {
    // The backend files each table write under the descriptor set and the entry number, so this
    // answers the view that was last written to the entry.
    return null_->texture_writes[{plume::null::SetId(State().texture_set.get()), e}];
  }
};

TEST_F(BindlessTest, FreedEntryReturnsOnlyAfterItsSlotDrains) {
  VideoState& s = State();
  auto texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(4, 4, 1, plume::RenderFormat::R8G8B8A8_UNORM));
  auto view = texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8G8B8A8_UNORM));
  // A lock that can be released and taken again, because Present needs the mutex in the middle of
  // the test.
  std::unique_lock<std::mutex> lock(s.mutex);
  // Entries 0, 1 and 2 belong to the 2D, volume and cube null textures, so 3 is the first one
  // handed out.
  EXPECT_EQ(3u, Video::AllocateTextureSlotLocked());
  Video::SetTextureSlotLocked(3, texture.get(), view.get());
  EXPECT_EQ(view.get(), Entry(3));
  Video::FreeTextureSlotLocked(3);
  // Still queued on slot 0: the next entry is handed out.
  EXPECT_EQ(4u, Video::AllocateTextureSlotLocked());
  EXPECT_EQ(view.get(), Entry(3));
  lock.unlock();
  Present();  // slot 0 submitted, slot 1 drained
  EXPECT_EQ(view.get(), Entry(3));
  Present();  // slot 0 waited for and drained
  // Draining also points the entry back at the null texture, so a stale index reads that and not a
  // view that may be gone.
  EXPECT_EQ(s.null_texture_view.get(), Entry(3));
  lock.lock();
  EXPECT_EQ(3u, Video::AllocateTextureSlotLocked());
  // Entries 3 and 4 are out; the three reserved ones are not counted.
  EXPECT_EQ(2u, Video::TextureSlotsInUseLocked());
}

TEST_F(BindlessTest, ReservedAndOutOfRangeEntriesAreIgnored) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Were a reserved entry queued here, it would later be handed out and its null texture
  // overwritten. The table size itself is the first number past the end.
  for (uint32_t e : {0u, 1u, 2u, s.texture_table_size}) Video::FreeTextureSlotLocked(e);
  EXPECT_TRUE(s.freed_texture_slots[0].empty());
  Video::SetTextureSlotLocked(s.texture_table_size, nullptr, nullptr);
  EXPECT_EQ(s.null_texture_3d_view.get(), Entry(1));
  EXPECT_EQ(s.null_texture_cube_view.get(), Entry(2));
}

TEST_F(BindlessTest, TableFullAnswersNoSlot) {
  LogCapture log;
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Entries come out in rising order while none has been given back, so the loop takes the last
  // free one and the next request must fail.
  for (uint32_t i = 3; i < s.texture_table_size; ++i) ASSERT_EQ(i, Video::AllocateTextureSlotLocked());
  EXPECT_EQ(0xFFFFFFFFu, Video::AllocateTextureSlotLocked());
  EXPECT_TRUE(log.Has("Bindless texture table full (8192 slots)"));
}

TEST_F(BindlessTest, TablesAreSizedDownFromLowDeviceLimits) {
  // SetUp has already made a device, and the table sizes are fixed at creation. The state is reset
  // so that the next CreateHostDevice does its work again under the new limits.
  detail::ResetStateForTesting();
  null_->caps.maxPerStageSampledImages = 128;
  null_->caps.maxPerStageSamplers = 32;
  ASSERT_TRUE(Video::CreateHostDevice());
  // 128 sampled images shared by four bindings leave 128 / 4 = 32 entries.
  EXPECT_EQ(32u, State().texture_table_size);  // bound four times by the draw layout
  EXPECT_EQ(32u, State().sampler_table_size);
  // lavapipe's limits: 128 resources a stage hold the table four times, 32
  // samplers and 3 constant buffers only with 23 textures (4 x 23 + 35 = 127).
  detail::ResetStateForTesting();
  null_->caps.maxPerStageResources = 128;
  ASSERT_TRUE(Video::CreateHostDevice());
  // (128 - 35) / 4 is 23.25, rounded down to 23. One entry more would need 4 x 24 + 35 = 131
  // resources, above the limit of 128.
  EXPECT_EQ(23u, State().texture_table_size);
  EXPECT_EQ(32u, State().sampler_table_size);
}

TEST_F(BindlessTest, UploadRGBA8PadsRowsTo256Bytes) {
  VideoState& s = State();
  auto texture = s.device->createTexture(plume::RenderTextureDesc::Texture2D(10, 2, 1, plume::RenderFormat::R8G8B8A8_UNORM));
  std::vector<uint8_t> pixels(10 * 2 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i);
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_FALSE(Video::UploadRGBA8Locked(texture.get(), 10, 2, pixels.data()));  // no list open
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  const uint64_t before = s.uploads[s.slot].offset();
  ASSERT_TRUE(Video::UploadRGBA8Locked(texture.get(), 10, 2, pixels.data()));
  const uint64_t after = s.uploads[s.slot].offset();
  // A row of 10 texels is 40 bytes, padded to 256, so two rows take 512. The start is first
  // rounded up to a multiple of 512: from offset 100 the data would begin at 512 and end at 1024.
  EXPECT_EQ(512u, after - ((before + 511) & ~511ull));
  // The row length is given in texels: 256 / 4 = 64. The copy is the last operation but one
  // because the upload records one more after it.
  EXPECT_EQ("copy texture row 64", null_->ops[null_->ops.size() - 2]);
}

// ---------------------------------------------------------------- frame slots

class FrameSlotTest : public BindlessTest {};

// The texture is retired on slot 0 and goes only at the third flip. The wait for slot 0 is not
// enough, because slot 1's list was recorded while the bindless table could still name the
// texture, so that slot has to be waited for as well.
TEST_F(FrameSlotTest, RetiredObjectsDieAfterTheirSlotsFence) {
  VideoState& s = State();
  const int32_t base = Live(Kind::kTexture);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    // Passing ownership over must not destroy the texture at once; the live count on the next line
    // shows that it is still there.
    Video::RetireLocked(s.device->createTexture(plume::RenderTextureDesc::Texture2D(1, 1, 1, plume::RenderFormat::R8G8B8A8_UNORM)));
    EXPECT_EQ(base + 1, Live(Kind::kTexture));
    detail::SubmitAndAdvance(s, nullptr, nullptr);
    EXPECT_EQ(1u, s.slot);
  }
  EXPECT_EQ(base + 1, Live(Kind::kTexture));  // survives the flip to slot 1
  Present();                                   // flip back to slot 0: out of the table
  // Slot 1's list was recorded while the table could still name it.
  EXPECT_EQ(base + 1, Live(Kind::kTexture));
  Present();  // slot 1 waited and drained
  EXPECT_EQ(base, Live(Kind::kTexture));
}

// The slot moves on even when nothing was recorded, so waiting and draining keep their rhythm
// through idle frames.
TEST_F(FrameSlotTest, PresentWithoutAListStillFlipsAndSubmitsNothing) {
  VideoState& s = State();
  const uint64_t submits = null_->submits;
  std::lock_guard<std::mutex> lock(s.mutex);
  detail::SubmitAndAdvance(s, nullptr, nullptr);
  EXPECT_EQ(1u, s.slot);
  EXPECT_EQ(submits, null_->submits);
}

TEST_F(FrameSlotTest, NullTexturesAreFilledOnTheFirstList) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Set-up makes the null textures but opens no list, so their contents can only be copied in once
  // the first list exists.
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  EXPECT_TRUE(s.null_textures_filled);
  // 2D, volume, then six cube faces: eight copies.
  EXPECT_EQ(8, std::count(null_->ops.begin(), null_->ops.end(), "copy texture row 64"));
}

TEST_F(FrameSlotTest, FrameTimingPairsAreSummedInNanoseconds) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  // Stays on slot 0 and opens a second list there, so this slot gathers two timestamp pairs within
  // one frame.
  detail::SubmitAndWaitLocked(s);  // pair 0 closed, a new list opened
  EXPECT_EQ(1u, s.frame_query_count[0]);
  detail::SubmitAndAdvance(s, nullptr, nullptr);
  EXPECT_EQ(2u, s.frame_query_count[0]);
  // Slot 1 has no list, so this submits nothing. It only flips back to slot 0, whose results can
  // be read now that its fence has been waited for. Two pairs of 1000 ns make 2000 ns, or 0.002
  // ms.
  detail::SubmitAndAdvance(s, nullptr, nullptr);  // slot 0 waited: its two pairs read back
  // The null pool's timestamps advance 1000 ns a write: each pair is 1000 ns
  // apart plus the writes in between (the GPU profile's none, it is off).
  EXPECT_DOUBLE_EQ(0.002, detail::LastGpuFrameMs());
}

TEST_F(FrameSlotTest, EnsureRefusesWhenShuttingDown) {
  VideoState& s = State();
  s.shutting_down.store(true);
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_FALSE(Video::EnsureCommandListLocked());
  // The state is shared, so the flag is put back for whatever runs next.
  s.shutting_down.store(false);
}

TEST_F(FrameSlotTest, GpuProfileOfOneListReportsOther) {
  // Set before the list is opened, because opening the list is what starts its timing.
  norvi_gpu_profile() = 1e-9;  // report at every collection
  VideoState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    EXPECT_TRUE(gpu_profile::g_recording_timed);
    detail::SubmitAndAdvance(s, nullptr, nullptr);
    // The first call submits slot 0's list and moves to slot 1; this one comes back to slot 0 and
    // collects its timestamps.
    detail::SubmitAndAdvance(s, nullptr, nullptr);  // slot 0 collected
  }
  // Turns the profile off again for later tests. The report is kept, so it can still be read
  // below. Its begin and end lie two timestamp writes apart, 2 x 1000 ns, hence the 0.002 ms.
  norvi_gpu_profile() = 0;
  // The profile's begin and end timestamps bracket the frame timing's begin.
  EXPECT_EQ("GPU profile: 0.002 ms per frame over 1 frames\n    0.002 ms  other", gpu_profile::LastReport());
  // Numbers 0 and 1 are fixed labels. Another name gets a number at its first use and the same
  // number from then on, and a number that was never given out answers "?" rather than reading
  // past the table.
  EXPECT_EQ(0u, gpu_profile::Label("(list end)"));
  EXPECT_EQ(1u, gpu_profile::Label("other"));
  const uint32_t id = gpu_profile::Label("present and overlays");
  EXPECT_EQ(id, gpu_profile::Label("present and overlays"));
  EXPECT_EQ("present and overlays", gpu_profile::Name(id));
  EXPECT_EQ("?", gpu_profile::Name(100000));
}

TEST_F(FrameSlotTest, MemoryReportWithoutBudgetFiguresSaysNa) {
  LogCapture log;
  MaybeReportMemory();  // starts the timer
  // An interval this small has passed by the next call, so that call reports without the test
  // having to sleep.
  norvi_memory_report() = 1e-9;
  MaybeReportMemory();
  norvi_memory_report() = 30;
  EXPECT_TRUE(log.Has("Memory: process 0 MB private, 0 MB resident; GPU n/a (local 0/0 MB, shared 0/0 MB)"));
  // Two rings of one 32 MB chunk each.
  EXPECT_TRUE(log.Has("Memory: host: upload rings 64 MB"));
}

}  // namespace
}  // namespace norvi::gpu::testing
