// Reads the test executable's dynamic symbol table and checks the hook
// entries it exports: the program links the same objects.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Collects the names the file at path defines for the dynamic linker, by walking its section
// headers. An unreadable or too short file, or one without a section table, gives an empty set,
// which the caller must treat as a failure. Being a set, it counts a repeated name once.
std::set<std::string> DynamicSymbols(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (eh->e_shoff == 0 || eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > file.size()) return names;
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    // The symbol table's sh_link is the index of the section that holds its strings, so it is
    // checked before it is used as one.
    if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > file.size() || strtab.sh_offset + strtab.sh_size > file.size()) break;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
    for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
      // Undefined symbols are imports, not exports, and must not be counted.
      if (syms[k].st_shndx == SHN_UNDEF || syms[k].st_name >= strtab.sh_size) continue;
      names.insert(file.data() + strtab.sh_offset + syms[k].st_name);
    }
  }
  return names;
}

TEST(HookEntries, TheExecutableExportsEveryEntry) {
  const auto names = DynamicSymbols("/proc/self/exe");
  ASSERT_FALSE(names.empty());
  int entries = 0, per_state = 0, aliases = 0;
  for (const std::string& n : names) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The prefix is 19 characters long, which keeps the size - 7 below from going under zero.
    if (n.rfind("morvex_norvi_entry_", 0) != 0) continue;
    ++entries;
    if (n.find("RenderState_") != std::string::npos || n.find("SamplerState_") != std::string::npos) ++per_state;
    if (n.size() > 6 && (n.compare(n.size() - 6, 6, "_Thunk") == 0 || n.compare(n.size() - 7, 7, "_Inline") == 0))
      ++aliases;
  }
  // 348 device, draw, resource and state entries and the six shader ones.
  EXPECT_EQ(354, entries);
  for (const char* shader : {"D3DDevice_CreateVertexShader", "D3DDevice_CreatePixelShader",
                             "D3DDevice_CreateVertexDeclaration", "D3DVertexShader_Bind", "XGRegisterVertexShader",
                             "XGRegisterPixelShader"}) {
    EXPECT_EQ(1u, names.count(std::string("morvex_norvi_entry_") + shader)) << shader;
  }
  // A getter and a setter for each of 91 render states and 20 sampler states: 182 + 40 = 222.
  EXPECT_EQ(2 * 91 + 2 * 20, per_state);
  EXPECT_EQ(5, aliases);
  // These two lie outside the entry prefix, so the counts above do not include them.
  EXPECT_EQ(1u, names.count("RexSwitchPerfCount"));
  EXPECT_EQ(1u, names.count("RexSwitchPerfHitch"));
}

}  // namespace
