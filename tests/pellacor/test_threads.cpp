// One translator per thread, several threads at once (the shader cache
// builder's workers): every thread gets the text a single thread gets, and
// the pass counters add up. Runs under ThreadSanitizer in the thread build.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pellacor/bool_spec.h"
#include "pellacor/pred_select.h"
#include "pellacor/shader_recompiler.h"
#include "xenos_asm/corpus.h"

namespace {

TEST(Threads, TranslatorsOnSeveralThreadsAgree) {
  std::vector<std::vector<uint8_t>> containers;
  for (const auto& s : xenos_asm::Corpus()) containers.push_back(xenos_asm::Assemble(s.desc).bytes);
  std::vector<std::string> expected;
  for (const auto& c : containers) {
    pellacor::ShaderRecompiler t;
    ASSERT_TRUE(t.recompile(c.data(), c.size(), "// header"));
    expected.push_back(t.out);
  }
  const uint64_t shadersBefore = quelm_bool_spec::g_shaders.load();
  uint64_t specialisedPerRound = 0;
  for (const auto& text : expected)
    if (text.find("g_quelmBool") != std::string::npos) ++specialisedPerRound;

  constexpr int kThreads = 4, kRounds = 3;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round)
        for (size_t k = 0; k < containers.size(); ++k) {
          pellacor::ShaderRecompiler t;
          if (!t.recompile(containers[k].data(), containers[k].size(), "// header") || t.out != expected[k])
            ++mismatches[i];
        }
    });
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(0, m);
  EXPECT_EQ(shadersBefore + uint64_t(kThreads * kRounds) * specialisedPerRound, quelm_bool_spec::g_shaders.load());
}

}  // namespace
