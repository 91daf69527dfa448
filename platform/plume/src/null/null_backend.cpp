// Stand-in for a plume backend without a GPU: recording objects with fault injection.
#include <algorithm>
#include <cstring>

#include "plume/plume_null.h"

namespace plume::null {

// Counts the attempt before it decides, so a refused creation still uses up a number: with fail_at
// 2 for a kind, the first call succeeds, the second returns false and the third succeeds again. A
// fail_at of 0 turns the fault off. live rises on success alone, so a false result must not be
// followed by Destroyed().
bool NullState::Create(Kind kind) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t k = static_cast<size_t>(kind);
  created[k] += 1;
  if (fail_at[k] != 0 && created[k] == fail_at[k]) return false;
  live[k] += 1;
  return true;
}

// Undoes the live half of one successful Create(); created keeps its total, so numbers taken from
// it are not handed out again. Counted calls this from its destructor, so the mutex must not be
// held by the thread that destroys an object of this backend.
void NullState::Destroyed(Kind kind) {
  std::lock_guard<std::mutex> lock(mutex);
  live[static_cast<size_t>(kind)] -= 1;
}

// Takes the lock itself, and std::mutex is not recursive: code that already holds it, such as
// NList::barriers(), appends to ops directly instead.
void NullState::Op(std::string op) {
  std::lock_guard<std::mutex> lock(mutex);
  ops.push_back(std::move(op));
}

namespace {

using State = std::shared_ptr<NullState>;

// Ties an object's lifetime to the live count of kind K. The constructor counts nothing; it relies
// on Make() having had a successful Create() for the same kind. If K and the kind passed to Make()
// differed, one counter would rise and another would fall.
template <Kind K, class Base>
class Counted : public Base {
 public:
  explicit Counted(State s) : state(std::move(s)) {}
  // Runs before the state member is released, so the counters still exist even when this object
  // holds the last reference.
  ~Counted() override { state->Destroyed(K); }
  State state;
};

// Asks Create() first and builds second: on a refusal no constructor runs and the caller gets
// null, as from a backend whose creation failed. A constructor can therefore read the counter that
// was just raised, as NPipeline and NFramebuffer do for their ids.
template <class T, class... Args>
std::unique_ptr<T> Make(const State& s, Kind kind, Args&&... args) {
  if (!s->Create(kind)) return nullptr;
  return std::make_unique<T>(s, std::forward<Args>(args)...);
}

class NBuffer final : public Counted<Kind::kBuffer, RenderBuffer> {
 public:
  // The contents are ordinary memory, d.size zeroed bytes. The vector is not resized afterwards,
  // so a pointer from map() holds until the buffer is destroyed.
  NBuffer(State s, const RenderBufferDesc& d) : Counted(std::move(s)), data(d.size) {}
  void* map(uint32_t) override {
    // The first map counts as a creation of kBufferMap and can be made to fail through fail_at. A
    // failed map leaves mapped false, so the next call asks again; after a success further maps
    // return the same pointer without counting.
    if (!mapped && !state->Create(Kind::kBufferMap)) return nullptr;
    mapped = true;
    return data.data();
  }
  // Leaves mapped set and does not lower the live count of kBufferMap. The device's destructor
  // leaves that kind out of its check for this reason.
  void unmap(uint32_t, uint64_t, uint64_t) override {}
  uint64_t getDeviceAddress() const override { return 0; }
  uint64_t getSize() const override { return data.size(); }
  void setName(const std::string& n) override { name = n; }
  std::vector<uint8_t> data;
  bool mapped = false;
  std::string name;
};

class NView final : public Counted<Kind::kTextureView, RenderTextureView> {
 public:
  NView(State s, const RenderTextureViewDesc& d) : Counted(std::move(s)), desc(d) {}
  RenderTextureViewDesc desc;
};

class NTexture final : public Counted<Kind::kTexture, RenderTexture> {
 public:
  NTexture(State s, const RenderTextureDesc& d) : Counted(std::move(s)), desc(d) {}
  const RenderTextureDesc& getDesc() const override { return desc; }
  // The view is counted under its own kind and keeps the description alone, with no pointer back
  // to this texture.
  std::unique_ptr<RenderTextureView> createTextureView(const RenderTextureViewDesc& d) override { return Make<NView>(state, Kind::kTextureView, d); }
  void setName(const std::string& n) override { name = n; }
  RenderTextureDesc desc;
  std::string name;
};

class NSampler final : public Counted<Kind::kSampler, RenderSampler> {
 public:
  NSampler(State s, const RenderSamplerDesc& d) : Counted(std::move(s)), desc(d) {}
  RenderSamplerDesc desc;
};
class NShader final : public Counted<Kind::kShader, RenderShader> {
 public:
  using Counted::Counted;
  void setName(const std::string&) override {}
};
class NLayout final : public Counted<Kind::kPipelineLayout, RenderPipelineLayout> {
 public:
  using Counted::Counted;
};
// Graphics and compute pipelines share this class but count under their own kinds, so a graphics
// pipeline 1 and a compute pipeline 1 can exist together.
template <Kind K>
class NPipeline final : public Counted<K, RenderPipeline> {
 public:
  explicit NPipeline(State s) : Counted<K, RenderPipeline>(std::move(s)) {
    // Written with this-> because the base class depends on K, and a bare state would not be
    // looked up there.
    std::lock_guard<std::mutex> lock(this->state->mutex);
    // The count so far, refused creations included: if the second of three creations was refused,
    // the two objects get ids 1 and 3.
    id = this->state->created[static_cast<size_t>(K)];
  }
  void setName(const std::string&) override {}
  uint32_t id = 0;
};
class NFence final : public Counted<Kind::kFence, RenderCommandFence> {
 public:
  using Counted::Counted;
};
class NSemaphore final : public Counted<Kind::kSemaphore, RenderCommandSemaphore> {
 public:
  using Counted::Counted;
};

class NSet final : public Counted<Kind::kDescriptorSet, RenderDescriptorSet> {
 public:
  explicit NSet(State s) : Counted(std::move(s)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Set ids come from a counter that is raised here, when a set is really built, so unlike a
    // pipeline id a refused creation leaves no gap.
    id = state->next_set_id++;
  }
  void setBuffer(uint32_t, const RenderBuffer*, uint64_t, uint64_t) override {}
  // Keeps the latest view for each pair of set id and index, overwriting an earlier write. The
  // texture and its layout are dropped; the view pointer is stored as given, null included, and is
  // not owned.
  void setTexture(uint32_t index, const RenderTexture*, RenderTextureLayout, const RenderTextureView* view) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->texture_writes[{id, index}] = view;
  }
  // Kept like the texture views; SamplerWrite() looks the pointer up under the same pair of set id
  // and index.
  void setSampler(uint32_t index, const RenderSampler* sampler) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->sampler_writes[{id, index}] = sampler;
  }
  uint32_t id = 0;
};

class NFramebuffer final : public Counted<Kind::kFramebuffer, RenderFramebuffer> {
 public:
  NFramebuffer(State s, const RenderFramebufferDesc& d) : Counted(std::move(s)) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // As with pipelines the creation count is the id, so a refused framebuffer leaves a gap in
      // the numbers.
      id = state->created[static_cast<size_t>(Kind::kFramebuffer)];
    }
    for (uint32_t i = 0; i < d.colorAttachmentsCount; ++i) colors.push_back(d.colorAttachments[i]);
    depth = d.depthAttachment;
    // The size is that of the first colour attachment, or of the depth attachment when there is no
    // colour. With neither it stays 0 by 0.
    const RenderTexture* first = !colors.empty() ? colors[0] : depth;
    if (first) {
      w_ = first->getDesc().width;
      h_ = first->getDesc().height;
    }
  }
  uint32_t getWidth() const override { return w_; }
  uint32_t getHeight() const override { return h_; }
  std::vector<const RenderTexture*> colors;
  const RenderTexture* depth = nullptr;
  uint32_t id = 0;

 private:
  uint32_t w_ = 0, h_ = 0;
};

// The creation number of a pipeline of either kind (0 for none).
uint32_t PipelineId(const RenderPipeline* p) {
  // A null pointer passes through dynamic_cast as null, so no pipeline and a pipeline of another
  // class both end at 0. Real ids start at 1, as they are read after the count was raised.
  if (auto* g = dynamic_cast<const NPipeline<Kind::kGraphicsPipeline>*>(p)) return g->id;
  if (auto* c = dynamic_cast<const NPipeline<Kind::kComputePipeline>*>(p)) return c->id;
  return 0;
}
uint32_t SetId(const RenderDescriptorSet* set) {
  auto* n = dynamic_cast<const NSet*>(set);
  return n ? n->id : 0;
}

class NQueryPool final : public Counted<Kind::kQueryPool, RenderQueryPool> {
 public:
  NQueryPool(State s, uint32_t n) : Counted(std::move(s)), results(n, 0) {}
  // Has nothing to fetch, as writeTimestamp() puts its values straight into results.
  void queryResults() override {}
  const uint64_t* getResults() const override { return results.data(); }
  uint32_t getCount() const override { return static_cast<uint32_t>(results.size()); }
  std::vector<uint64_t> results;
};

// Writes recorded calls as text into the state's ops; copies of textures, resolves, discards and
// clears also leave a NullCommand with their arguments. No image or buffer contents change. Lists
// on one state share the log, so it shows the order of recording and not of submission.
class NList final : public Counted<Kind::kCommandList, RenderCommandList> {
 public:
  using Counted::Counted;
  void begin() override { state->Op("begin"); }
  void end() override { state->Op("end"); }
  // Takes the lock once for both logs, so the line and the layouts of one call stay together when
  // other threads record. Two textures alone give "barrier 2"; with one buffer and a stage mask of
  // 4 the line is "barrier 2 buffers 1 stages 4".
  void barriers(uint32_t stages, const RenderBufferBarrier*, uint32_t buffers, const RenderTextureBarrier* t, uint32_t n) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (buffers == 0) {
      state->ops.push_back("barrier " + std::to_string(n));
    } else {
      state->ops.push_back("barrier " + std::to_string(n) + " buffers " + std::to_string(buffers) + " stages " + std::to_string(stages));
    }
    // A history, not a table: a texture moved twice has two entries, the later one last.
    for (uint32_t i = 0; i < n; ++i) state->layouts.push_back({t[i].texture, t[i].layout});
  }
  void copyTextureRegion(const RenderTextureCopyLocation& dst, const RenderTextureCopyLocation& src, uint32_t x, uint32_t y, uint32_t z,
                         const RenderBox* box) override {
    NullCommand c;
    // The direction is read off which sides name a texture. Without a destination texture the copy
    // is taken to go to a buffer.
    c.op = dst.texture && src.texture ? "copy texture" : dst.texture ? "copy buffer to texture" : "copy texture to buffer";
    c.dst = dst.texture;
    c.src = src.texture;
    c.dst_subresource = dst.subresourceIndex;
    c.src_subresource = src.subresourceIndex;
    c.dst_x = x;
    c.dst_y = y;
    c.dst_z = z;
    c.has_box = box != nullptr;
    if (box) c.box = *box;
    // The footprint is the source when the destination is a texture and the destination otherwise,
    // so uploads and readbacks both log the buffer's row width. Between two textures it is the
    // source's fields that are logged.
    const RenderTextureCopyLocation& footprint = dst.texture ? src : dst;
    c.width = footprint.width;
    c.height = footprint.height;
    c.depth_texels = footprint.depth;
    c.row_width = footprint.rowWidth;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ops.push_back("copy texture row " + std::to_string(footprint.rowWidth));
    state->commands.push_back(std::move(c));
  }
  void resolveTextureRegion(const RenderTextureCopyLocation& dst, uint32_t x, uint32_t y, const RenderTextureCopyLocation& src,
                            const RenderRect* rect) override {
    NullCommand c;
    c.op = "resolve";
    c.dst = dst.texture;
    c.src = src.texture;
    c.dst_subresource = dst.subresourceIndex;
    c.src_subresource = src.subresourceIndex;
    c.dst_x = x;
    c.dst_y = y;
    c.has_box = rect != nullptr;
    // A rectangle has no depth, so the box gets one slice, from 0 to 1. Without a rectangle
    // has_box is false and box keeps its default.
    if (rect) c.box = {rect->left, rect->top, 0, rect->right, rect->bottom, 1};
    Record(std::move(c));
  }
  void discardTexture(const RenderTexture* texture) override {
    NullCommand c;
    c.op = "discard";
    c.dst = texture;
    Record(std::move(c));
  }
  void copyBufferRegion(const RenderBuffer*, uint64_t, const RenderBuffer*, uint64_t, uint64_t) override { state->Op("copy buffer"); }
  // Detailed() takes and gives back the lock before Op() takes it again, so neither may be called
  // with the mutex held. Graphics and compute pipelines number separately, so the same "#1" can
  // mean one of each.
  void setPipeline(const RenderPipeline* p) override { state->Op(Detailed() ? "pipeline #" + std::to_string(PipelineId(p)) : "pipeline"); }
  void setGraphicsPipelineLayout(const RenderPipelineLayout*) override {
    if (Detailed()) state->Op("layout");
  }
  void setGraphicsDescriptorSet(RenderDescriptorSet* set, uint32_t index) override {
    if (Detailed()) state->Op("set " + std::to_string(index) + " #" + std::to_string(SetId(set)));
  }
  void setGraphicsDescriptorSetDynamic(RenderDescriptorSet* set, uint32_t index, const uint32_t* offsets, uint32_t count) override {
    // Logged in both modes, the set's id being the one addition of the detailed one: index 1 with
    // set 3 and offsets 0 and 256 gives "set 1 #3 offsets 0 256", or "set 1 offsets 0 256" without
    // details.
    std::string op = "set " + std::to_string(index) + (Detailed() ? " #" + std::to_string(SetId(set)) : "") + " offsets";
    for (uint32_t i = 0; i < count; ++i) op += " " + std::to_string(offsets[i]);
    state->Op(op);
  }
  void setGraphicsPushConstants(uint32_t, const void*, uint32_t, uint32_t) override {}
  void setComputePipelineLayout(const RenderPipelineLayout*) override {}
  void setComputeDescriptorSet(RenderDescriptorSet*, uint32_t) override {}
  void setComputePushConstants(uint32_t, const void*, uint32_t, uint32_t) override {}
  void setFramebuffer(const RenderFramebuffer* fb) override {
    // Remembered for the clears, which store it in their NullCommand; the framebuffer is borrowed.
    framebuffer_ = fb;
    const auto* n = dynamic_cast<const NFramebuffer*>(fb);
    state->Op(Detailed() ? "framebuffer #" + std::to_string(n ? n->id : 0) : "framebuffer");
  }
  void setViewports(const RenderViewport&) override {}
  void setScissors(const RenderRect&) override {}
  void setViewports(const RenderViewport* v, uint32_t count) override {
    std::string op = "viewports " + std::to_string(count);
    // Details cover the first viewport alone, whatever the count. std::to_string prints floats
    // with six decimals, so a width of 1280 reads 1280.000000. Testing the count keeps v from
    // being read for an empty list.
    if (Detailed() && count != 0) {
      for (float f : {v->x, v->y, v->width, v->height, v->minDepth, v->maxDepth}) op += " " + std::to_string(f);
    }
    state->Op(op);
  }
  void setScissors(const RenderRect* r, uint32_t count) override {
    std::string op = "scissors " + std::to_string(count);
    if (Detailed() && count != 0) {
      for (int32_t e : {r->left, r->top, r->right, r->bottom}) op += " " + std::to_string(e);
    }
    state->Op(op);
  }
  void setVertexBuffers(uint32_t first, const RenderVertexBufferView* views, uint32_t count, const RenderInputSlot* slots) override {
    std::string op = "vertex buffers " + std::to_string(first);
    for (uint32_t i = 0; i < count; ++i) {
      // One view at offset 64 with 256 bytes and stride 16 reads " (64 256 stride 16)". Without
      // slots the stride is logged as 0.
      op += " (" + std::to_string(views[i].offset) + " " + std::to_string(views[i].size) + " stride " + std::to_string(slots ? slots[i].stride : 0) + ")";
    }
    state->Op(op);
  }
  void setIndexBuffer(const RenderIndexBufferView* view) override {
    // A null view is logged as offset 0 with 32 bits, and so is the width of a format other than
    // R16_UINT.
    state->Op("index buffer " + std::to_string(view ? view->offset : 0) + (view && view->format == RenderFormat::R16_UINT ? " 16" : " 32"));
  }
  void drawInstanced(uint32_t vertices, uint32_t instances, uint32_t first, uint32_t) override {
    state->Op(Detailed() ? "draw " + std::to_string(vertices) + " x " + std::to_string(instances) + " from " + std::to_string(first) : "draw");
  }
  void drawIndexedInstanced(uint32_t indices, uint32_t instances, uint32_t, int32_t, uint32_t) override {
    state->Op("draw indexed " + std::to_string(indices) + " x " + std::to_string(instances));
  }
  void dispatch(uint32_t, uint32_t, uint32_t) override { state->Op("dispatch"); }
  void clearColor(uint32_t attachment, const float* rgba, const RenderRect* rects, uint32_t count) override {
    NullCommand c;
    c.op = "clear color";
    c.framebuffer = framebuffer_;
    c.attachment = attachment;
    // A null rects gives an empty list whatever count says, so the pointer is not followed.
    c.rects.assign(rects, rects + (rects ? count : 0));
    for (int i = 0; i < 4; ++i) c.colour[i] = rgba[i];
    // The log line is a bare "clear" for colour and depth alike; the op of the NullCommand tells
    // them apart.
    Record(std::move(c), "clear");
  }
  void clearDepthStencil(bool clear_depth, bool clear_stencil, float depth, uint32_t stencil, const RenderRect* rects, uint32_t count) override {
    NullCommand c;
    c.op = "clear depth-stencil";
    c.framebuffer = framebuffer_;
    c.rects.assign(rects, rects + (rects ? count : 0));
    c.clear_depth = clear_depth;
    c.clear_stencil = clear_stencil;
    c.depth = depth;
    c.stencil = stencil;
    Record(std::move(c), "clear");
  }
  void resetQueryPool(const RenderQueryPool*, uint32_t, uint32_t) override { state->Op("reset queries"); }
  void writeTimestamp(const RenderQueryPool* pool, uint32_t index) override {
    auto* p = const_cast<NQueryPool*>(dynamic_cast<const NQueryPool*>(pool));
    std::lock_guard<std::mutex> lock(state->mutex);
    // The clock moves on by 1000 per call, even when the pool is of another class or the index is
    // past its end. Lists on one state share it, so two writes in a row differ by 1000 in the
    // order of recording.
    state->timestamp += 1000;
    if (p && index < p->results.size()) p->results[index] = state->timestamp;
  }

 private:
  bool Detailed() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->detailed_ops;
  }
  void Record(NullCommand c, const char* op = nullptr) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Comes before the move below, which takes the text of c.op along with it.
    state->ops.push_back(op ? op : c.op);
    state->commands.push_back(std::move(c));
  }
  const RenderFramebuffer* framebuffer_ = nullptr;
};

class NSwapChain final : public Counted<Kind::kSwapChain, RenderSwapChain> {
 public:
  // Makes no images yet; they come with the first resize(), which reads the size from the state.
  NSwapChain(State s, uint32_t n) : Counted(std::move(s)), count_(n) {}
  bool present(uint32_t, RenderCommandSemaphore**, uint32_t) override { return true; }
  bool resize() override {
    // The old images go while the mutex is free, as their destructors lock it through Destroyed().
    textures_.clear();
    w_ = state->swap_width;
    h_ = state->swap_height;
    // A size of 0 in either direction is a success without images, and isEmpty() then returns
    // true.
    if (w_ == 0 || h_ == 0) return true;
    for (uint32_t i = 0; i < count_; ++i) {
      {
        // Swap-chain images are counted as live textures but never fail.
        std::lock_guard<std::mutex> lock(state->mutex);
        // Raised by hand to balance the decrement in NTexture's destructor. Going through Make()
        // would also raise the created count and let fail_at for textures strike here.
        state->live[static_cast<size_t>(Kind::kTexture)] += 1;
      }
      textures_.push_back(std::make_unique<NTexture>(state, RenderTextureDesc::Texture2D(w_, h_, 1, RenderFormat::B8G8R8A8_UNORM)));
    }
    return true;
  }
  bool needsResize() const override { return false; }
  uint32_t getWidth() const override { return w_; }
  uint32_t getHeight() const override { return h_; }
  RenderTexture* getTexture(uint32_t i) override { return i < textures_.size() ? textures_[i].get() : nullptr; }
  uint32_t getTextureCount() const override { return static_cast<uint32_t>(textures_.size()); }
  // Gives out indices in turn: with three images 0, 1, 2, 0. The counter also moves on when there
  // are no images and the result is false, and a resize does not restart it. The max keeps the
  // modulus from being zero.
  bool acquireTexture(RenderCommandSemaphore*, uint32_t* index) override {
    *index = next_++ % std::max(1u, count_);
    return !textures_.empty();
  }
  bool isEmpty() const override { return textures_.empty(); }

 private:
  uint32_t count_;
  uint32_t w_ = 0, h_ = 0, next_ = 0;
  std::vector<std::unique_ptr<NTexture>> textures_;
};

class NQueue final : public Counted<Kind::kQueue, RenderCommandQueue> {
 public:
  using Counted::Counted;
  std::unique_ptr<RenderCommandList> createCommandList() override { return Make<NList>(state, Kind::kCommandList); }
  std::unique_ptr<RenderSwapChain> createSwapChain(const RenderSwapChainDesc& d) override {
    return Make<NSwapChain>(state, Kind::kSwapChain, d.textureCount);
  }
  // Keeps the number of lists alone. Semaphores and fence are ignored, and waitForCommandFence()
  // logs and returns at once.
  void executeCommandLists(const RenderCommandList**, uint32_t n, RenderCommandSemaphore**, uint32_t, RenderCommandSemaphore**, uint32_t,
                           RenderCommandFence*) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->submits += 1;
    state->ops.push_back("submit " + std::to_string(n));
  }
  void waitForCommandFence(RenderCommandFence*) override { state->Op("wait"); }
};

class NDevice final : public Counted<Kind::kDevice, RenderDevice> {
 public:
  explicit NDevice(State s) : Counted(std::move(s)) {
    // Copied at creation, so later changes to the state's caps or name reach new devices alone.
    // sample_counts and no_blend are read at each call and take effect at once.
    caps = state->caps;
    desc.name = state->device_name;
  }
  std::unique_ptr<RenderCommandQueue> createCommandQueue(RenderCommandListType) override { return Make<NQueue>(state, Kind::kQueue); }
  std::unique_ptr<RenderBuffer> createBuffer(const RenderBufferDesc& d) override { return Make<NBuffer>(state, Kind::kBuffer, d); }
  std::unique_ptr<RenderTexture> createTexture(const RenderTextureDesc& d) override {
    const uint32_t samples = std::max(1u, d.multisampling.sampleCount);
    // A power of two has a single bit, so samples & (samples - 1) is 0 for 4 but 2 for 3. The last
    // test asks for that bit in sample_counts. A refusal here comes before Make() and is not
    // counted as a creation.
    if (samples > 16 || (samples & (samples - 1)) != 0 || (state->sample_counts & samples) == 0) return nullptr;
    return Make<NTexture>(state, Kind::kTexture, d);
  }
  std::unique_ptr<RenderSampler> createSampler(const RenderSamplerDesc& d) override { return Make<NSampler>(state, Kind::kSampler, d); }
  std::unique_ptr<RenderShader> createShader(const void* data, uint64_t size, const char*, RenderShaderFormat) override {
    // Also refused ahead of Make(), so an empty shader does not shift the count that fail_at is
    // compared with.
    if (data == nullptr || size == 0) return nullptr;
    return Make<NShader>(state, Kind::kShader);
  }
  std::unique_ptr<RenderPipeline> createGraphicsPipeline(const RenderGraphicsPipelineDesc& desc) override {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      RenderGraphicsPipelineDesc kept = desc;
      // These arrays belong to the caller and may be gone after the call, so the kept copy drops
      // the three pointers. Their counts stay as given and must not be used to walk them.
      kept.inputSlots = nullptr;
      kept.inputElements = nullptr;
      kept.specConstants = nullptr;
      // Added before Make(), so a creation that is made to fail is in the list too.
      state->graphics_pipelines.push_back(kept);
    }
    return Make<NPipeline<Kind::kGraphicsPipeline>>(state, Kind::kGraphicsPipeline);
  }
  std::unique_ptr<RenderPipeline> createComputePipeline(const RenderComputePipelineDesc&) override {
    return Make<NPipeline<Kind::kComputePipeline>>(state, Kind::kComputePipeline);
  }
  std::unique_ptr<RenderPipelineLayout> createPipelineLayout(const RenderPipelineLayoutDesc&) override {
    return Make<NLayout>(state, Kind::kPipelineLayout);
  }
  std::unique_ptr<RenderDescriptorSet> createDescriptorSet(const RenderDescriptorSetDesc&) override {
    return Make<NSet>(state, Kind::kDescriptorSet);
  }
  std::unique_ptr<RenderFramebuffer> createFramebuffer(const RenderFramebufferDesc& d) override {
    return Make<NFramebuffer>(state, Kind::kFramebuffer, d);
  }
  std::unique_ptr<RenderCommandFence> createCommandFence() override { return Make<NFence>(state, Kind::kFence); }
  std::unique_ptr<RenderCommandSemaphore> createCommandSemaphore() override { return Make<NSemaphore>(state, Kind::kSemaphore); }
  std::unique_ptr<RenderQueryPool> createQueryPool(uint32_t n) override { return Make<NQueryPool>(state, Kind::kQueryPool, n); }
  const RenderDeviceCapabilities& getCapabilities() const override { return caps; }
  const RenderDeviceDescription& getDescription() const override { return desc; }
  RenderMemoryBudget getMemoryBudget() const override { return {}; }
  RenderFormatSupport getFormatSupport(RenderFormat format) const override {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Reaching the end of no_blend means that the format is not listed there, and so it can blend.
    const bool blends = std::find(state->no_blend.begin(), state->no_blend.end(), format) == state->no_blend.end();
    return {true, blends, true};
  }

  // Runs before the base destructor, so the device itself still counts as live; the loop starts at
  // kQueue. The counts belong to the state, so objects of a second device on it are seen as well.
  // The lock ends with this body, before Counted's destructor needs it.
  ~NDevice() override {
    std::lock_guard<std::mutex> lock(state->mutex);
    for (size_t k = static_cast<size_t>(Kind::kQueue); k < static_cast<size_t>(Kind::kCount); ++k) {
      if (k != static_cast<size_t>(Kind::kBufferMap) && state->live[k] > 0) state->parent_died_first = true;
    }
  }
  RenderDeviceCapabilities caps;
  RenderDeviceDescription desc;
};

class NInterface final : public Counted<Kind::kInterface, RenderInterface> {
 public:
  using Counted::Counted;
  // Same check one level up: a device still counted as live means that the interface went first.
  // The flag is set and not cleared again.
  ~NInterface() override {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->live[static_cast<size_t>(Kind::kDevice)] > 0) state->parent_died_first = true;
  }
  std::unique_ptr<RenderDevice> createDevice(const std::string&) override { return Make<NDevice>(state, Kind::kDevice); }
};

}  // namespace

// The state must not be null, as Make() calls Create() through it. The result is null when the
// interface's own creation is set to fail.
std::unique_ptr<RenderInterface> CreateNullInterface(std::shared_ptr<NullState> state) {
  return Make<NInterface>(state, Kind::kInterface);
}

// The pointer leads into the view and is good for as long as the view lives.
const RenderTextureViewDesc* ViewDesc(const RenderTextureView* view) {
  auto* v = dynamic_cast<const NView*>(view);
  return v ? &v->desc : nullptr;
}

const RenderSamplerDesc* SamplerDesc(const RenderSampler* sampler) {
  auto* s = dynamic_cast<const NSampler*>(sampler);
  return s ? &s->desc : nullptr;
}

// Gives a copy of the list. It is empty for a framebuffer without colours as well as for null or
// one of another class.
std::vector<const RenderTexture*> FramebufferColors(const RenderFramebuffer* framebuffer) {
  auto* f = dynamic_cast<const NFramebuffer*>(framebuffer);
  return f ? f->colors : std::vector<const RenderTexture*>{};
}

const RenderTexture* FramebufferDepth(const RenderFramebuffer* framebuffer) {
  auto* f = dynamic_cast<const NFramebuffer*>(framebuffer);
  return f ? f->depth : nullptr;
}

// Null can mean that nothing was written at this index or that a null sampler was.
const RenderSampler* SamplerWrite(const NullState& state, uint32_t set_id, uint32_t index) {
  auto it = state.sampler_writes.find({set_id, index});
  return it == state.sampler_writes.end() ? nullptr : it->second;
}

// Repeats the lookup of the helper with this name in the unnamed namespace, which other source
// files cannot call.
uint32_t SetId(const RenderDescriptorSet* set) {
  auto* s = dynamic_cast<const NSet*>(set);
  return s ? s->id : 0;
}

}  // namespace plume::null
