// Control flow structuring: the summary pass, the structurer,
// and the body in structured form or as the program-counter loop.
#include <fmt/format.h>

#include "pellacor/shader_recompiler.h"

namespace pellacor {
namespace {

// The classes the structurer tells apart. Exec clauses and other instructions that do not shape
// the nesting stay kOther.
enum CfKind : uint8_t { kOther = 0, kConditionalJump = 1, kJump = 2, kLoopStart = 3, kLoopEnd = 4 };

struct CfSummary {
  uint8_t kind = kOther;
  uint32_t target = 0;
};

// An instruction is 48 bits wide and its opcode is the top four, bits 44 to 47.
uint32_t Opcode(uint64_t cf) { return uint32_t(cf >> 44) & 15; }
bool IsExec(uint32_t op) { return (op >= 1 && op <= 6) || op == 13 || op == 14; }

// Deepest nesting the structurer follows. A deeper program is still valid
// Xenos code; it is written as the program-counter loop instead, which
// keeps the recursion bounded for any container (the structurer may reject
// any shape; the loop form is always valid).
constexpr uint32_t kMaxStructureDepth = 256;

// Tries to express the forward jumps and loops as nested blocks. It writes no text: it records
// where braces close and where an else begins, and those results are partial when run returns
// false.
struct Structurer {
  const std::vector<CfSummary>& summary;
  const std::unordered_map<uint32_t, uint32_t>& loops;
  std::unordered_map<uint32_t, uint32_t>& closeCounts;
  std::unordered_set<uint32_t>& elseIndices;
  uint32_t depth = 0;

  bool run(uint32_t begin, uint32_t end, uint32_t exit) {
    if (++depth > kMaxStructureDepth) return false;
    const bool ok = region(begin, end, exit);
    --depth;
    return ok;
  }

  // Covers instructions from begin up to, but not including, end. exit is where control goes after
  // falling off the end, and it can lie beyond end when a then block is followed by the jump over
  // its else. Siblings are handled in the while loop, so recursion grows with nesting and not with
  // program length.
  bool region(uint32_t begin, uint32_t end, uint32_t exit) {
    uint32_t i = begin;
    while (i < end) {
      const CfSummary& s = summary[i];
      switch (s.kind) {
        case kConditionalJump: {
          const uint32_t t = s.target;
          // A jump past the region can be expressed only if it lands at exit, because closing the
          // block at end then leads to the same place.
          if (t > end) {
            if (t != exit) return false;
            closeCounts[end] += 1;
            if (!run(i + 1, end, exit)) return false;
            i = end;
          } else if (t == end || t - 1 <= i || summary[t - 1].kind != kJump ||
                     summary[t - 1].target == t) {
            // A plain if: a conditional jump at 2 to 5 wraps 3 and 4, with one brace closing
            // before 5. A jump to the very next instruction gives an empty block.
            closeCounts[t] += 1;
            if (!run(i + 1, t, t == end ? exit : t)) return false;
            i = t;
          } else {
            // The instruction before the target jumps forward, which marks an if with an else.
            // With a conditional jump at 2 to 5 and a jump at 4 to 8, the then block is 3, the
            // else block is 5 to 7, and one brace closes before 8.
            const uint32_t a = summary[t - 1].target;
            if (a == exit || a == end) {
              elseIndices.insert(t);
              closeCounts[end] += 1;
              if (!run(i + 1, t - 1, a == exit ? exit : end)) return false;
              if (!run(t, end, exit)) return false;
              i = end;
            } else if (a < end) {
              elseIndices.insert(t);
              closeCounts[a] += 1;
              if (!run(i + 1, t - 1, a)) return false;
              if (!run(t, a, a)) return false;
              i = a;
            } else {
              return false;
            }
          }
          break;
        }
        case kJump:
          // An unconditional jump is accepted only as the last instruction of a region and only
          // where falling off the end reaches the same place, since the structured form prints
          // nothing for it.
          if (i + 1 != end || (s.target != exit && s.target != end)) return false;
          i = end;
          break;
        case kLoopStart: {
          auto it = loops.find(i);
          // The matching end must lie inside this region, or the loop would cross the surrounding
          // block. The body gets its own end as exit, so a jump out of the loop is rejected.
          if (it == loops.end() || it->second >= end) return false;
          if (!run(i + 1, it->second, it->second)) return false;
          i = it->second + 1;
          break;
        }
        // A loop end is normally consumed with its start, so meeting one here means a block and a
        // loop overlap.
        case kLoopEnd:
          return false;
        default:
          ++i;
          break;
      }
    }
    return true;
  }
};

}  // namespace

// Instructions are three 32-bit words, numbered from the start of the microcode. A failed read
// leaves zeros in words, so callers test the reader before using them.
void ShaderRecompiler::instructionWords(uint32_t number, uint32_t words[3]) {
  const uint64_t at = microcode_ + 12ull * number;
  for (int j = 0; j < 3; ++j) words[j] = reader_->u32(at + 4 * j, "microcode instruction");
}

// Scans the control flow once, tries to structure it, then prints either nested blocks or a switch
// on pc. The choice has to come before any printing because braces depend on jumps further on.
void ShaderRecompiler::writeControlFlow() {
  ContainerReader& r = *reader_;
  // Summary pass.
  uint64_t length = microcodeSize_;
  std::vector<CfSummary> summary;
  std::vector<uint32_t> stack;
  std::unordered_map<uint32_t, uint32_t> loops;
  bool structurable = true;
  for (uint64_t offset = 0; offset < length; offset += 12) {
    uint32_t w[3];
    for (int j = 0; j < 3; ++j) w[j] = r.u32(microcode_ + offset + 4 * j, "control-flow instruction");
    if (!r.ok()) return;
    // Three words hold two 48-bit instructions: the first takes w[0] and the low half of w[1], the
    // second the high half of w[1] and w[2].
    const uint64_t pair[2] = {w[0] | uint64_t(w[1] & 0xFFFF) << 32, (w[1] >> 16) | uint64_t(w[2]) << 16};
    for (uint64_t cf : pair) {
      const uint32_t index = uint32_t(summary.size());
      const uint32_t op = Opcode(cf);
      CfSummary s;
      if (IsExec(op)) {
        const uint64_t address = cf & 0xFFF;
        // Control flow ends where the earliest exec clause's instructions begin, so the limit
        // shrinks during the scan. An address of 4 sets length to 48 bytes, which is 8
        // control-flow instructions.
        if (address != 0 && 12 * address < length) length = 12 * address;
      } else if (op == 11) {
        s.kind = (cf >> 13 & 1) ? kJump : kConditionalJump;
        s.target = uint32_t(cf & 0x1FFF);
        // A jump to itself or backwards has no block form here, so it forces the pc loop.
        if ((cf >> 33 & 1) || s.target <= index) structurable = false;
      } else if (op == 7) {
        s.kind = kLoopStart;
        stack.push_back(index);
      } else if (op == 8) {
        s.kind = kLoopEnd;
        if (!stack.empty()) {
          // The stack pairs each end with the innermost open start. Starts still on it after the
          // scan also rule out structuring.
          loops[stack.back()] = index;
          stack.pop_back();
        } else {
          structurable = false;
        }
      }
      summary.push_back(s);
      cfs_.push_back(cf & 0xFFFFFFFFFFFFull);
    }
  }
  const uint32_t count = uint32_t(length / 12) * 2;
  // The limit can shrink below what was already scanned: an address of 2 found in the fourth pair
  // leaves 8 entries where 4 belong. Both vectors are cut alike so an index means the same
  // instruction in each.
  if (summary.size() > count) {
    summary.resize(count);
    cfs_.resize(count);
  }

  pcLoop_ = true;
  if (structurable && stack.empty()) {
    Structurer s{summary, loops, closeCounts, elseIndices};
    pcLoop_ = !s.run(0, count, count);
  }
  if (pcLoop_) {
    // A rejected attempt may have left marks behind, and the pc loop uses none of them.
    closeCounts.clear();
    elseIndices.clear();
    // Cases fall through into one another, so straight-line flow needs no change to pc. A taken
    // jump sets pc and continues the while loop to re-enter the switch.
    out += "\n\tuint pc = 0;\n\twhile (true)\n\t{\n\t\tswitch (pc)\n\t\t{\n";
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      indentation = 3;
      println("\t\tcase {}:", i);
      writeCfInstruction(cfs_[i], false);
    }
    out += "\t\t\tbreak;\n\t\t}\n\t\tbreak;\n\t}\n";
    return;
  }
  out += '\n';
  indentation = 1;
  // Several blocks can end at one index, so the map holds a count rather than a flag.
  auto closes = [&](uint32_t i) {
    auto it = closeCounts.find(i);
    if (it == closeCounts.end()) return;
    for (uint32_t c = 0; c < it->second; ++c) {
      --indentation;
      indent();
      out += "}\n";
    }
  };
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    closes(i);
    // The then block is closed here and not through closeCounts, which counts only the brace at
    // the end of the else block.
    if (elseIndices.count(i) != 0) {
      --indentation;
      indent();
      out += "}\n";
      indent();
      out += "else\n";
      indent();
      out += "{\n";
      ++indentation;
    }
    writeCfInstruction(cfs_[i], true);
  }
  // Blocks that run to the end of the program close at index count, which the loop above does not
  // reach.
  closes(count);
}

void ShaderRecompiler::writeCfInstruction(uint64_t cf, bool structured) {
  const uint32_t op = Opcode(cf);
  if (IsExec(op)) {
    writeExec(cf, structured);
    return;
  }
  const bool condition = cf >> 42 & 1;
  const uint32_t loopConstant = uint32_t(cf >> 16) & 31;
  switch (op) {
    case 7:  // loop start
      // In the pc loop aL itself serves as the iteration counter, and the loop end increments and
      // tests it.
      if (!structured) {
        out += "\t\t\taL = 0;\n";
        return;
      }
      indent();
      out += "{\n";
      ++indentation;
      indent();
      // The outer brace keeps the saved aL local, and the depth in its name separates nested
      // loops. With an integer constant of (4, 0, 1, 0), the body runs 4 times with aL from 0 to
      // 3.
      println("int aLSaved{} = aL;", loopDepth);
      indent();
      println("aL = i{}.y;", loopConstant);
      indent();
      println("for (int loopIteration{0} = 0; loopIteration{0} < i{1}.x; loopIteration{0}++, aL += i{1}.z)",
              loopDepth, loopConstant);
      ++loopDepth;
      indent();
      out += "{\n";
      ++indentation;
      return;
    case 8:  // loop end
      if (!structured) {
        println("\t\t\t++aL;\n\t\t\tif (aL < i{}.x)\n\t\t\t{{\n\t\t\t\tpc = {};\n\t\t\t\tcontinue;\n\t\t\t}}",
                loopConstant, uint32_t(cf & 0x1FFF));
        return;
      }
      if (cf >> 21 & 1) {
        indent();
        println("if ({}p0) break;", condition ? "" : "!");
      }
      --indentation;
      indent();
      out += "}\n";
      // The depth drops before the restore is printed, so the name matches the one declared at
      // this loop's start.
      if (loopDepth > 0) --loopDepth;
      indent();
      println("aL = aLSaved{};", loopDepth);
      --indentation;
      indent();
      out += "}\n";
      return;
    case 11: {  // jump
      const uint32_t target = uint32_t(cf & 0x1FFF);
      if (cf >> 13 & 1) {
        if (!structured) println("\t\t\tpc = {};\n\t\t\tcontinue;", target);
        return;
      }
      // The test is reversed between the forms. Structured code wraps what the jump skips, so a
      // jump taken on p0 becomes if (!p0), while the pc loop guards the jump itself with if (p0).
      const char* negation = structured ? (condition ? "!" : "") : (condition ? "" : "!");
      indent();
      if (cf >> 14 & 1) {
        println("if ({}p0)", negation);
      } else {
        const uint32_t address = uint32_t(cf >> 34) & 0xFF;
        auto it = boolConstants.find(address);
        if (it != boolConstants.end())
          println("if ({}{})", negation, it->second);
        else
          println("if ({}BOOL_BIT({}))", negation, address);
      }
      if (!structured) {
        println("\t\t\t{{\n\t\t\t\tpc = {};\n\t\t\t\tcontinue;\n\t\t\t}}", target);
        return;
      }
      indent();
      out += "{\n";
      ++indentation;
      return;
    }
    default:  // no operation, calls, returns, allocations, end of vertex fetches
      return;
  }
}

// Translates one clause of up to 7 instructions, optionally guarded by a bool constant or by p0.
// Fetches and arithmetic are told apart by the sequence field, not by the instruction words.
void ShaderRecompiler::writeExec(uint64_t cf, bool structured) {
  const uint32_t op = Opcode(cf);
  const uint32_t address = uint32_t(cf & 0xFFF);
  const uint32_t count = uint32_t(cf >> 12) & 7;
  const uint32_t sequence = uint32_t(cf >> 16) & 0xFFF;
  const bool condition = cf >> 42 & 1;
  const bool onBool = op == 3 || op == 4 || op == 13 || op == 14;
  const bool onPredicate = op == 5 || op == 6;
  const char* negation = condition ? "" : "!";
  if (onBool) {
    const uint32_t bool_address = uint32_t(cf >> 34) & 0xFF;
    indent();
    auto it = boolConstants.find(bool_address);
    if (it != boolConstants.end())
      println("if ({}{})", negation, it->second);
    else
      println("if ({}BOOL_BIT({}))", negation, bool_address);
  } else if (onPredicate) {
    indent();
    println("if ({}p0)", negation);
  }
  if (onBool || onPredicate) {
    indent();
    out += "{\n";
    ++indentation;
  }
  for (uint32_t k = 0; k < count && reader_->ok(); ++k) {
    uint32_t w[3];
    instructionWords(address + k, w);
    if (!reader_->ok()) return;
    // The low bit of each 2-bit pair marks a fetch: a sequence of 4 makes the instruction at k = 1
    // a fetch. The field covers six instructions, so a seventh is taken as arithmetic.
    if (k < 6 && (sequence >> (2 * k) & 1)) {
      if ((w[0] & 0x1F) == 0)
        recompileVertexFetch(Fetch{w[0], w[1], w[2]}, address + k);
      else
        recompileTextureFetch(Fetch{w[0], w[1], w[2]});
    } else {
      recompileAlu(Alu{w[0], w[1], w[2]});
    }
  }
  // These opcodes end the program, so the outputs are written inside the condition's braces and a
  // failed condition continues after them. In the pc loop, break leaves the switch and the break
  // after the switch leaves the while.
  if (op == 2 || op == 4 || op == 6 || op == 14) {
    writeEnding();
    if (structured) {
      indent();
      out += "return;\n";
    } else {
      out += "\t\t\tbreak;\n";
    }
  }
  if (onBool || onPredicate) {
    --indentation;
    indent();
    out += "}\n";
  }
}

}  // namespace pellacor
