// Build tool: writes the test title's game data (assets/default.xex and
// the mode-module images under assets/media/module) in the runtime's
// simple image format.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "default/title_addresses.h"
#include "default/title_data.h"
#include "rex/runtime/image_file.h"
#include "xenos_asm/corpus.h"

namespace {
bool Write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <assets folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path assets = argv[1];
  rex::runtime::Image image;
  image.image_base = test_title::kImageBase;
  image.image_size = test_title::kImageSize;
  image.entry_point = test_title::kMainThread;
  const char* banner = test_title::kBanner;
  image.sections.push_back({test_title::kBannerText,
                            std::vector<uint8_t>(banner, banner + sizeof(test_title::kBanner))});
  image.sections.push_back({test_title::kTitleScreenObject, std::vector<uint8_t>(0x100, 0)});
  for (auto [address, text, size] : {std::tuple{test_title::kModePathText, test_title::kModePath, sizeof(test_title::kModePath)},
                                     std::tuple{test_title::kModeRanText, test_title::kModeRan, sizeof(test_title::kModeRan)},
                                     std::tuple{test_title::kModeBridgedText, test_title::kModeBridged, sizeof(test_title::kModeBridged)}}) {
    image.sections.push_back({address, std::vector<uint8_t>(text, text + size)});
  }
  // The Direct3D library's data at its fixed addresses.
  for (test_title::DataSection& d : test_title::FixedData()) image.sections.push_back({d.address, std::move(d.bytes)});
  // The title's shaders: the corpus as containers, one after another on
  // 16-byte boundaries, as the Direct3D library's data would hold them.
  std::vector<uint8_t> shaders;
  std::vector<uint8_t> mode_shaders;
  const std::vector<xenos_asm::CorpusShader> corpus = xenos_asm::Corpus();
  for (size_t i = 0; i < corpus.size(); ++i) {
    const xenos_asm::Assembled a = xenos_asm::Assemble(corpus[i].desc);
    shaders.insert(shaders.end(), a.bytes.begin(), a.bytes.end());
    shaders.resize((shaders.size() + 15) & ~size_t{15}, 0);
    // Every second one again in the modes: shaders the modes share with
    // the default module.
    if (i % 2 == 0) {
      mode_shaders.insert(mode_shaders.end(), a.bytes.begin(), a.bytes.end());
      mode_shaders.resize((mode_shaders.size() + 15) & ~size_t{15}, 0);
    }
  }
  if (test_title::kShaderData + shaders.size() > test_title::kCodeBase) {
    std::fprintf(stderr, "the shaders do not fit below the code\n");
    return 1;
  }
  image.sections.push_back({test_title::kShaderData, shaders});
  if (!Write(assets / "default.xex", rex::runtime::WriteImageFile(image))) return 1;

  const char* modules[] = {"mirt_normal", "mirt_abnormal", "vesk_normal", "vesk_abnormal",
                           "dulan_normal", "dulan_abnormal", "tamsel_normal", "tamsel_abnormal"};
  // The eight modes share one image base.
  const uint32_t module_base = 0x88000000;
  for (const char* m : modules) {
    rex::runtime::Image mod;
    mod.image_base = module_base;
    mod.image_size = 0x10000;
    mod.entry_point = module_base;
    mod.sections.push_back({module_base, std::vector<uint8_t>(16, 0)});
    mod.image_size = static_cast<uint32_t>(0x10000 + ((mode_shaders.size() + 0xFFFF) & ~size_t{0xFFFF}));
    mod.sections.push_back({module_base + 0x10000, mode_shaders});
    if (!Write(assets / "media" / "module" / (std::string(m) + ".xex"), rex::runtime::WriteImageFile(mod))) {
      return 1;
    }
  }
  return 0;
}
