// The test title's status lines ("test title: frame F: own Direct3D code
// N, vertical blanks V", through DbgPrint after the first frame and every
// 30 frames) read from a log.
#pragma once

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace title_status {

struct Status {
  uint32_t frames = 0;
  uint32_t own_d3d_calls = 0;  // runs of the title's own Direct3D code
  uint32_t vblanks = 0;        // vertical-blank interrupts its handler saw
};

inline std::vector<Status> Parse(const std::string& log) {
  static const std::regex kLine(R"(DbgPrint: test title: frame (\d+): own Direct3D code (\d+), vertical blanks (\d+))");
  std::vector<Status> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    out.push_back({static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2])),
                   static_cast<uint32_t>(std::stoul(m[3]))});
  }
  return out;
}

}  // namespace title_status
