// Stand-in for a plume backend without a GPU: recording objects with fault injection.
#include <algorithm>
#include <cstring>

#include "plume/plume_null.h"

namespace plume::null {

bool NullState::Create(Kind kind) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t k = static_cast<size_t>(kind);
  created[k] += 1;
  if (fail_at[k] != 0 && created[k] == fail_at[k]) return false;
  live[k] += 1;
  return true;
}

void NullState::Destroyed(Kind kind) {
  std::lock_guard<std::mutex> lock(mutex);
  live[static_cast<size_t>(kind)] -= 1;
}

void NullState::Op(std::string op) {
  std::lock_guard<std::mutex> lock(mutex);
  ops.push_back(std::move(op));
}

namespace {

using State = std::shared_ptr<NullState>;

template <Kind K, class Base>
class Counted : public Base {
 public:
  explicit Counted(State s) : state(std::move(s)) {}
  ~Counted() override { state->Destroyed(K); }
  State state;
};

template <class T, class... Args>
std::unique_ptr<T> Make(const State& s, Kind kind, Args&&... args) {
  if (!s->Create(kind)) return nullptr;
  return std::make_unique<T>(s, std::forward<Args>(args)...);
}

class NBuffer final : public Counted<Kind::kBuffer, RenderBuffer> {
 public:
  NBuffer(State s, const RenderBufferDesc& d) : Counted(std::move(s)), data(d.size) {}
  void* map(uint32_t) override {
    if (!mapped && !state->Create(Kind::kBufferMap)) return nullptr;
    mapped = true;
    return data.data();
  }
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
  using Counted::Counted;
};

class NTexture final : public Counted<Kind::kTexture, RenderTexture> {
 public:
  NTexture(State s, const RenderTextureDesc& d) : Counted(std::move(s)), desc(d) {}
  const RenderTextureDesc& getDesc() const override { return desc; }
  std::unique_ptr<RenderTextureView> createTextureView(const RenderTextureViewDesc&) override { return Make<NView>(state, Kind::kTextureView); }
  void setName(const std::string& n) override { name = n; }
  RenderTextureDesc desc;
  std::string name;
};

class NSampler final : public Counted<Kind::kSampler, RenderSampler> {
 public:
  using Counted::Counted;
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
template <Kind K>
class NPipeline final : public Counted<K, RenderPipeline> {
 public:
  using Counted<K, RenderPipeline>::Counted;
  void setName(const std::string&) override {}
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
    id = state->next_set_id++;
  }
  void setBuffer(uint32_t, const RenderBuffer*, uint64_t, uint64_t) override {}
  void setTexture(uint32_t index, const RenderTexture*, RenderTextureLayout, const RenderTextureView* view) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->texture_writes[{id, index}] = view;
  }
  void setSampler(uint32_t, const RenderSampler*) override {}
  uint32_t id = 0;
};

class NFramebuffer final : public Counted<Kind::kFramebuffer, RenderFramebuffer> {
 public:
  NFramebuffer(State s, uint32_t w, uint32_t h) : Counted(std::move(s)), w_(w), h_(h) {}
  uint32_t getWidth() const override { return w_; }
  uint32_t getHeight() const override { return h_; }

 private:
  uint32_t w_, h_;
};

class NQueryPool final : public Counted<Kind::kQueryPool, RenderQueryPool> {
 public:
  NQueryPool(State s, uint32_t n) : Counted(std::move(s)), results(n, 0) {}
  void queryResults() override {}
  const uint64_t* getResults() const override { return results.data(); }
  uint32_t getCount() const override { return static_cast<uint32_t>(results.size()); }
  std::vector<uint64_t> results;
};

class NList final : public Counted<Kind::kCommandList, RenderCommandList> {
 public:
  using Counted::Counted;
  void begin() override { state->Op("begin"); }
  void end() override { state->Op("end"); }
  void barriers(uint32_t, const RenderBufferBarrier*, uint32_t, const RenderTextureBarrier*, uint32_t n) override {
    state->Op("barrier " + std::to_string(n));
  }
  void copyTextureRegion(const RenderTextureCopyLocation& dst, const RenderTextureCopyLocation& src) override {
    state->Op("copy texture row " + std::to_string(dst.texture ? src.rowWidth : dst.rowWidth));
  }
  void copyBufferRegion(const RenderBuffer*, uint64_t, const RenderBuffer*, uint64_t, uint64_t) override { state->Op("copy buffer"); }
  void setPipeline(const RenderPipeline*) override { state->Op("pipeline"); }
  void setGraphicsPipelineLayout(const RenderPipelineLayout*) override {}
  void setGraphicsDescriptorSet(RenderDescriptorSet*, uint32_t) override {}
  void setGraphicsPushConstants(uint32_t, const void*, uint32_t, uint32_t) override {}
  void setComputePipelineLayout(const RenderPipelineLayout*) override {}
  void setComputeDescriptorSet(RenderDescriptorSet*, uint32_t) override {}
  void setComputePushConstants(uint32_t, const void*, uint32_t, uint32_t) override {}
  void setFramebuffer(const RenderFramebuffer*) override {}
  void setViewports(const RenderViewport&) override {}
  void setScissors(const RenderRect&) override {}
  void setVertexBuffers(uint32_t, const RenderVertexBufferView*, uint32_t, const RenderInputSlot*) override {
    state->Op("vertex buffers");
  }
  void drawInstanced(uint32_t, uint32_t, uint32_t, uint32_t) override { state->Op("draw"); }
  void dispatch(uint32_t, uint32_t, uint32_t) override { state->Op("dispatch"); }
  void clearColor(uint32_t, const float*) override { state->Op("clear"); }
  void resetQueryPool(const RenderQueryPool*, uint32_t, uint32_t) override { state->Op("reset queries"); }
  void writeTimestamp(const RenderQueryPool* pool, uint32_t index) override {
    auto* p = const_cast<NQueryPool*>(dynamic_cast<const NQueryPool*>(pool));
    std::lock_guard<std::mutex> lock(state->mutex);
    state->timestamp += 1000;
    if (p && index < p->results.size()) p->results[index] = state->timestamp;
  }
};

class NSwapChain final : public Counted<Kind::kSwapChain, RenderSwapChain> {
 public:
  NSwapChain(State s, uint32_t n) : Counted(std::move(s)), count_(n) {}
  bool present(uint32_t, RenderCommandSemaphore**, uint32_t) override { return true; }
  bool resize() override {
    textures_.clear();
    w_ = state->swap_width;
    h_ = state->swap_height;
    if (w_ == 0 || h_ == 0) return true;
    for (uint32_t i = 0; i < count_; ++i) {
      {
        // Swap-chain images are counted as live textures but never fail.
        std::lock_guard<std::mutex> lock(state->mutex);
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
    caps = state->caps;
    desc.name = state->device_name;
  }
  std::unique_ptr<RenderCommandQueue> createCommandQueue(RenderCommandListType) override { return Make<NQueue>(state, Kind::kQueue); }
  std::unique_ptr<RenderBuffer> createBuffer(const RenderBufferDesc& d) override { return Make<NBuffer>(state, Kind::kBuffer, d); }
  std::unique_ptr<RenderTexture> createTexture(const RenderTextureDesc& d) override { return Make<NTexture>(state, Kind::kTexture, d); }
  std::unique_ptr<RenderSampler> createSampler(const RenderSamplerDesc&) override { return Make<NSampler>(state, Kind::kSampler); }
  std::unique_ptr<RenderShader> createShader(const void* data, uint64_t size, const char*, RenderShaderFormat) override {
    if (data == nullptr || size == 0) return nullptr;
    return Make<NShader>(state, Kind::kShader);
  }
  std::unique_ptr<RenderPipeline> createGraphicsPipeline(const RenderGraphicsPipelineDesc& desc) override {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      RenderGraphicsPipelineDesc kept = desc;
      kept.inputSlots = nullptr;
      kept.inputElements = nullptr;
      kept.specConstants = nullptr;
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
    uint32_t w = 0, h = 0;
    if (d.colorAttachmentsCount) {
      w = d.colorAttachments[0]->getDesc().width;
      h = d.colorAttachments[0]->getDesc().height;
    }
    return Make<NFramebuffer>(state, Kind::kFramebuffer, w, h);
  }
  std::unique_ptr<RenderCommandFence> createCommandFence() override { return Make<NFence>(state, Kind::kFence); }
  std::unique_ptr<RenderCommandSemaphore> createCommandSemaphore() override { return Make<NSemaphore>(state, Kind::kSemaphore); }
  std::unique_ptr<RenderQueryPool> createQueryPool(uint32_t n) override { return Make<NQueryPool>(state, Kind::kQueryPool, n); }
  const RenderDeviceCapabilities& getCapabilities() const override { return caps; }
  const RenderDeviceDescription& getDescription() const override { return desc; }
  RenderMemoryBudget getMemoryBudget() const override { return {}; }
  RenderFormatSupport getFormatSupport(RenderFormat format) const override {
    std::lock_guard<std::mutex> lock(state->mutex);
    const bool blends = std::find(state->no_blend.begin(), state->no_blend.end(), format) == state->no_blend.end();
    return {true, blends, true};
  }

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
  ~NInterface() override {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->live[static_cast<size_t>(Kind::kDevice)] > 0) state->parent_died_first = true;
  }
  std::unique_ptr<RenderDevice> createDevice(const std::string&) override { return Make<NDevice>(state, Kind::kDevice); }
};

}  // namespace

std::unique_ptr<RenderInterface> CreateNullInterface(std::shared_ptr<NullState> state) {
  return Make<NInterface>(state, Kind::kInterface);
}

uint32_t SetId(const RenderDescriptorSet* set) {
  auto* s = dynamic_cast<const NSet*>(set);
  return s ? s->id : 0;
}

}  // namespace plume::null
