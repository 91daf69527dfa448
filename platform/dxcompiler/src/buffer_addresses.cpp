// Stand-in DirectX Shader Compiler: storage buffers 8 and 9 rewritten to device-address accesses.
#include "buffer_addresses.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace dxc_standin {
namespace {

// SPIR-V numbers used here (opcodes, decorations, storage classes).
enum : uint32_t {
  kOpName = 5,
  kOpExtension = 10,
  kOpMemoryModel = 14,
  kOpCapability = 17,
  kOpTypeInt = 21,
  kOpTypeVector = 23,
  kOpTypeArray = 28,
  kOpTypeRuntimeArray = 29,
  kOpTypeStruct = 30,
  kOpTypePointer = 32,
  kOpConstant = 43,
  kOpFunction = 54,
  kOpFunctionCall = 57,
  kOpVariable = 59,
  kOpLoad = 61,
  kOpStore = 62,
  kOpCopyMemory = 63,
  kOpCopyMemorySized = 64,
  kOpAccessChain = 65,
  kOpInBoundsAccessChain = 66,
  kOpPtrAccessChain = 67,
  kOpArrayLength = 68,
  kOpInBoundsPtrAccessChain = 70,
  kOpDecorate = 71,
  kOpMemberDecorate = 72,
  kOpDecorationGroup = 73,
  kOpGroupDecorate = 74,
  kOpGroupMemberDecorate = 75,
  kOpCompositeConstruct = 80,
  kOpCopyObject = 83,
  kOpBitcast = 124,
  kOpSelect = 169,
  // The two bounds are inclusive, so opcodes 227 to 242 are tested as one range.
  kOpAtomicFirst = 227,
  kOpAtomicLast = 242,
  kOpPhi = 245,
  kOpDecorateId = 332,
  kOpDecorateString = 5632,
  kOpMemberDecorateString = 5633,

  kDecorationBlock = 2,
  kDecorationNonWritable = 24,
  kDecorationBinding = 33,
  kDecorationDescriptorSet = 34,
  kDecorationOffset = 35,

  kStorageUniform = 2,
  kStoragePhysicalStorageBuffer = 5349,
  kCapabilityPhysicalStorageBufferAddresses = 5347,
  kAddressingPhysicalStorageBuffer64 = 5348,
  kMemoryAccessAligned = 0x2,
};

constexpr std::string_view kExtensionName = "SPV_KHR_physical_storage_buffer";

using Inst = std::vector<uint32_t>;

// The first word of an instruction holds its opcode in the low 16 bits and its length in words,
// this word included, in the high 16.
uint32_t Op(const Inst& i) { return i[0] & 0xFFFF; }

// Word 0 is filled in last, once the length is known: a constant with three operands is four words
// long, so it starts with 4 << 16 | 43, or 0x0004002B.
Inst Make(uint32_t op, std::initializer_list<uint32_t> operands) {
  Inst i{0};
  i.insert(i.end(), operands);
  i[0] = static_cast<uint32_t>(i.size()) << 16 | op;
  return i;
}

Inst MakeExtension() {
  Inst i{0};
  std::string text(kExtensionName);
  // The 31-character name grows to 32 bytes, or eight words. Adding one before multiplying gives a
  // length that is already a multiple of 4 a whole extra word, so the terminator is there in
  // either case.
  text.resize((text.size() / 4 + 1) * 4, '\0');  // at least one terminating zero
  for (size_t k = 0; k < text.size(); k += 4) {
    uint32_t w;
    std::memcpy(&w, text.data() + k, 4);  // SPIR-V strings are little-endian words
    i.push_back(w);
  }
  i[0] = static_cast<uint32_t>(i.size()) << 16 | kOpExtension;
  return i;
}

bool IsAnnotation(uint32_t op) {
  return (op >= kOpDecorate && op <= kOpGroupMemberDecorate) || op == kOpDecorateId || op == kOpDecorateString ||
         op == kOpMemberDecorateString;
}

// Zero is not a valid SPIR-V id, so a default entry, as map indexing creates for an unknown key,
// matches no real type.
struct Pointer {
  uint32_t storage = 0;
  uint32_t pointee = 0;
};

// One lowered buffer: its variable, the struct the rewritten accesses point
// into, and the shared-block word of its address.
struct Lowered {
  uint32_t variable = 0;
  uint32_t word = 0;  // index of the uint4 in the shared block
  uint32_t runtime_array = 0;
  bool read_only = false;
  // These ids stay 0 until DeclareTypes assigns them; RewriteFunctions needs them set.
  uint32_t struct_id = 0, pointer_id = 0, word_constant = 0;
};

class Lowering {
 public:
  Lowering(std::vector<uint32_t>& spirv, std::string& log) : spirv_(spirv), log_(log) {}

  // Each step relies on what the one before collected. The input vector is replaced only in Emit,
  // so a failure leaves the caller's module as it was, and a module without addressed buffers
  // succeeds unchanged.
  bool Run() {
    if (spirv_.size() < 5) return Fail("the module is shorter than its header");
    if (!Parse()) return false;
    if (!FindBuffers()) return false;
    if (lowered_.empty()) return true;
    if (!FindSharedBlock()) return false;
    DeclareTypes();
    if (!RewriteFunctions()) return false;
    Emit();
    return true;
  }

 private:
  bool Fail(const std::string& why) {
    log_ += "buffer address lowering: " + why + "\n";
    return false;
  }

  bool Parse() {
    // Instructions start after the five-word header.
    for (size_t at = 5; at < spirv_.size();) {
      const uint32_t count = spirv_[at] >> 16;
      // A zero length must be refused because the loop would never advance past it.
      if (count == 0 || at + count > spirv_.size()) return Fail("instruction at word " + std::to_string(at) + " runs past the module");
      insts_.emplace_back(spirv_.begin() + at, spirv_.begin() + at + count);
      at += count;
    }
    // Header word 3 is the id bound: ids in use are below it, so it is also the first free id.
    bound_ = spirv_[3];
    for (const Inst& i : insts_) {
      const uint32_t op = Op(i);
      if (op == kOpDecorate && i.size() >= 4 && i[2] == kDecorationDescriptorSet) sets_[i[1]] = i[3];
      if (op == kOpDecorate && i.size() >= 4 && i[2] == kDecorationBinding) bindings_[i[1]] = i[3];
      if (op == kOpTypePointer && i.size() == 4) pointers_[i[1]] = {i[2], i[3]};
      // Only the unsigned 32-bit type counts; its id is the element type the later checks compare
      // against.
      if (op == kOpTypeInt && i.size() == 4 && i[2] == 32 && i[3] == 0 && uint_ == 0) uint_ = i[1];
      if (op == kOpTypeVector && i.size() == 4) vectors_[{i[2], i[3]}] = i[1];
      if (op == kOpVariable && i.size() >= 4) variables_[i[2]] = i[1];
      if (op == kOpTypeStruct || op == kOpTypeArray || op == kOpTypeRuntimeArray) types_[i[1]] = i;
    }
    return true;
  }

  // The struct's first member when it is a runtime array of 32-bit words.
  uint32_t WordArrayOf(uint32_t struct_id) const {
    // Three words are the opcode, the struct id and a single member type, so a struct with a
    // second member is refused. A return of 0 means no match.
    auto s = types_.find(struct_id);
    if (s == types_.end() || Op(s->second) != kOpTypeStruct || s->second.size() != 3) return 0;
    auto a = types_.find(s->second[2]);
    if (a == types_.end() || Op(a->second) != kOpTypeRuntimeArray || a->second[2] != uint_) return 0;
    return a->first;
  }

  bool FindBuffers() {
    for (const AddressedBuffer& b : kAddressedBuffers) {
      for (const auto& [var, set] : sets_) {
        // Buffers are matched by descriptor set alone; the binding is not compared. Decorated ids
        // that are not variables are passed over.
        if (set != b.set || !variables_.count(var)) continue;
        const Pointer p = pointers_[variables_[var]];
        Lowered l;
        l.variable = var;
        // The block is addressed in 16-byte uint4 elements: byte 32 is element 2. The remainder
        // check below refuses an offset such as 40, which would fall in the middle of an element.
        l.word = b.shared_byte / 16;
        l.runtime_array = WordArrayOf(p.pointee);
        if (l.runtime_array == 0) return Fail("the buffer of set " + std::to_string(set) + " is not an array of 32-bit words");
        if (b.shared_byte % 16 != 0) return Fail("an address must start a shared uint4");
        lowered_.push_back(l);
      }
    }
    for (Lowered& l : lowered_) {
      for (const Inst& i : insts_) {
        // The read-only mark sits on the member of the original struct. It is noted here so that
        // DeclareTypes can repeat it on the replacement struct.
        if (Op(i) == kOpMemberDecorate && i.size() >= 4 && i[3] == kDecorationNonWritable &&
            i[1] == pointers_[variables_[l.variable]].pointee)
          l.read_only = true;
      }
    }
    return true;
  }

  bool FindSharedBlock() {
    for (const auto& [var, set] : sets_) {
      // Variables that do not fit are skipped, but once set, binding and storage class match, a
      // wrong layout ends the search and falls through to the failure below.
      if (set != kSharedBlockSet || bindings_[var] != kSharedBlockBinding || !variables_.count(var)) continue;
      const Pointer p = pointers_[variables_[var]];
      if (p.storage != kStorageUniform) continue;
      auto s = types_.find(p.pointee);
      if (s == types_.end() || Op(s->second) != kOpTypeStruct || s->second.size() < 3) break;
      auto a = types_.find(s->second[2]);
      // Indexing yields 0 when the module declares no uint4, which the next test treats as a
      // mismatch.
      const uint32_t uint4 = vectors_[{uint_, 4}];
      if (a == types_.end() || Op(a->second) != kOpTypeArray || uint4 == 0 || a->second[2] != uint4) break;
      shared_ = var;
      return true;
    }
    return Fail("the shared constant block (set 7, binding 0, uint4[]) that holds the buffer addresses is missing");
  }

  // Raising the bound with each id keeps new ids clear of existing ones; Emit writes the final
  // value to the header.
  uint32_t NewId() { return bound_++; }

  // Reuses a pointer type the module already has, or one added earlier in this run, because new
  // types are entered in the same map.
  uint32_t PointerType(uint32_t storage, uint32_t pointee) {
    for (const auto& [id, p] : pointers_) {
      if (p.storage == storage && p.pointee == pointee) return id;
    }
    const uint32_t id = NewId();
    pointers_[id] = {storage, pointee};
    new_types_.push_back(Make(kOpTypePointer, {id, storage, pointee}));
    return id;
  }

  uint32_t UintConstant(uint32_t value) {
    // No search for an equal constant is made, since SPIR-V allows several ids for the same value.
    const uint32_t id = NewId();
    new_types_.push_back(Make(kOpConstant, {uint_, id, value}));
    return id;
  }

  // Types are queued in dependency order, because Emit writes them in this order and an id must be
  // defined before another declaration uses it.
  void DeclareTypes() {
    uint2_ = vectors_[{uint_, 2}];
    if (uint2_ == 0) {
      uint2_ = NewId();
      new_types_.push_back(Make(kOpTypeVector, {uint2_, uint_, 2}));
    }
    uniform_uint_ = PointerType(kStorageUniform, uint_);
    psb_uint_ = PointerType(kStoragePhysicalStorageBuffer, uint_);
    zero_ = UintConstant(0);
    one_ = UintConstant(1);
    for (Lowered& l : lowered_) {
      l.struct_id = NewId();
      // The new struct wraps the buffer's existing runtime array, so decorations on that array
      // type, such as its stride, still apply.
      new_types_.push_back(Make(kOpTypeStruct, {l.struct_id, l.runtime_array}));
      new_annotations_.push_back(Make(kOpDecorate, {l.struct_id, kDecorationBlock}));
      new_annotations_.push_back(Make(kOpMemberDecorate, {l.struct_id, 0, kDecorationOffset, 0}));
      if (l.read_only) new_annotations_.push_back(Make(kOpMemberDecorate, {l.struct_id, 0, kDecorationNonWritable}));
      l.pointer_id = PointerType(kStoragePhysicalStorageBuffer, l.struct_id);
      l.word_constant = UintConstant(l.word);
    }
  }

  const Lowered* LoweredVariable(uint32_t id) const {
    for (const Lowered& l : lowered_) {
      // The returned address stays valid during rewriting because the list no longer changes after
      // FindBuffers.
      if (l.variable == id) return &l;
    }
    return nullptr;
  }

  // Loads through a rewritten pointer need the alignment PhysicalStorageBuffer
  // asks for; `mask_at` is the index of the memory-operand mask word.
  static void AddAlignment(Inst& i, size_t mask_at) {
    // Without memory operands the instruction ends just before the mask. A plain four-word load
    // becomes six words with mask 2 and alignment 4, the size of one 32-bit word.
    if (i.size() <= mask_at) {
      i.push_back(kMemoryAccessAligned);
      i.push_back(4);
    } else if ((i[mask_at] & kMemoryAccessAligned) == 0) {
      // The Aligned literal is the first one after the mask (bit order).
      i[mask_at] |= kMemoryAccessAligned;
      i.insert(i.begin() + static_cast<std::ptrdiff_t>(mask_at) + 1, 4u);
    }
    // The length may have changed, so word 0 is rebuilt around the same opcode.
    i[0] = static_cast<uint32_t>(i.size()) << 16 | Op(i);
  }

  bool UsesPointer(const Inst& i, size_t first) const {
    for (size_t k = first; k < i.size(); ++k) {
      if (pointers_used_.count(i[k])) return true;
    }
    return false;
  }

  bool RewriteFunctions() {
    // This set holds the buffer variables and, as the pass goes on, the rewritten chain results.
    // The second set, rewritten_, holds only the results, which tells a word access from use of a
    // whole buffer.
    for (const Lowered& l : lowered_) pointers_used_.insert(l.variable);
    bool in_functions = false;
    std::vector<Inst> out;
    for (Inst& i : insts_) {
      const uint32_t op = Op(i);
      if (op == kOpFunction) in_functions = true;
      if (!in_functions) {
        out.push_back(std::move(i));
        continue;
      }
      if ((op == kOpAccessChain || op == kOpInBoundsAccessChain) && i.size() >= 5) {
        const Lowered* l = LoweredVariable(i[3]);
        if (l == nullptr && pointers_used_.count(i[3])) return Fail("an access chain of an access chain into a lowered buffer");
        if (l != nullptr) {
          const Pointer result = pointers_[i[1]];
          // Six words mean exactly two indices: the struct member and the word within its array.
          // The result must also point to the unsigned 32-bit type.
          if (result.pointee != uint_ || i.size() != 6) return Fail("an access into a lowered buffer that is not one 32-bit word");
          // The address is loaded afresh for each access, so the new ids are defined right where
          // they are used and need not reach across basic blocks.
          const uint32_t lo_ptr = NewId(), lo = NewId(), hi_ptr = NewId(), hi = NewId(), address = NewId(), base = NewId();
          out.push_back(Make(kOpAccessChain, {uniform_uint_, lo_ptr, shared_, zero_, l->word_constant, zero_}));
          out.push_back(Make(kOpLoad, {uint_, lo, lo_ptr}));
          out.push_back(Make(kOpAccessChain, {uniform_uint_, hi_ptr, shared_, zero_, l->word_constant, one_}));
          out.push_back(Make(kOpLoad, {uint_, hi, hi_ptr}));
          // The low half goes first because a bitcast takes component 0 as the low-order bits: lo
          // 0x2000 and hi 1 give address 0x100002000.
          out.push_back(Make(kOpCompositeConstruct, {uint2_, address, lo, hi}));
          out.push_back(Make(kOpBitcast, {l->pointer_id, base, address}));
          // The final chain keeps the original result id and both indices, so later loads and
          // stores find their pointer without a change of operand. The original chain is dropped
          // by the continue.
          out.push_back(Make(kOpAccessChain, {psb_uint_, i[2], base, i[4], i[5]}));
          rewritten_.insert(i[2]);
          pointers_used_.insert(i[2]);
          continue;
        }
      }
      if (op == kOpLoad && i.size() >= 4 && pointers_used_.count(i[3])) {
        if (!rewritten_.count(i[3])) return Fail("a load of a whole lowered buffer");
        AddAlignment(i, 4);
      } else if (op == kOpStore && i.size() >= 3 && pointers_used_.count(i[1])) {
        if (!rewritten_.count(i[1])) return Fail("a store of a whole lowered buffer");
        // Word 1 of a store is the target and word 2 the value. A pointer written as data could be
        // used later where this pass cannot follow it.
        if (pointers_used_.count(i[2])) return Fail("a lowered buffer's pointer stored as a value");
        AddAlignment(i, 3);
      } else if (op == kOpStore && UsesPointer(i, 1)) {
        return Fail("a lowered buffer's pointer stored as a value");
      } else if (op == kOpFunctionCall || op == kOpCopyMemory || op == kOpCopyMemorySized || op == kOpPtrAccessChain ||
                 op == kOpInBoundsPtrAccessChain || op == kOpArrayLength || op == kOpCopyObject || op == kOpBitcast ||
                 op == kOpSelect || op == kOpPhi || (op >= kOpAtomicFirst && op <= kOpAtomicLast)) {
        // Operands from word 3 on (after result type and id; the copies
        // have none, so word 1 on for those).
        const size_t first = (op == kOpCopyMemory || op == kOpCopyMemorySized) ? 1 : 3;
        // These uses have no rewritten form; an array length, for instance, cannot be had from a
        // bare address. Stopping here avoids leaving a reference to a variable that Emit removes.
        if (UsesPointer(i, first)) return Fail("a lowered buffer used by opcode " + std::to_string(op));
      }
      out.push_back(std::move(i));
    }
    insts_ = std::move(out);
    return true;
  }

  bool Removed(const Inst& i) const {
    const uint32_t op = Op(i);
    // A variable carries its own id in word 2, after its type, while names and decorations carry
    // their target in word 1.
    if (op == kOpVariable && i.size() >= 3) return LoweredVariable(i[2]) != nullptr;
    if ((op == kOpName || op == kOpDecorate) && i.size() >= 2) return LoweredVariable(i[1]) != nullptr;
    return false;
  }

  // Works in two passes: the first finds the insertion points and switches the addressing model,
  // the second copies the instructions and adds the new ones where SPIR-V's section order wants
  // them.
  void Emit() {
    size_t last_capability = 0, last_annotation = 0, first_function = insts_.size();
    bool has_capability = false, has_extension = false;
    for (size_t k = 0; k < insts_.size(); ++k) {
      const uint32_t op = Op(insts_[k]);
      if (op == kOpCapability) {
        last_capability = k;
        has_capability = has_capability || insts_[k][1] == kCapabilityPhysicalStorageBufferAddresses;
      }
      if (op == kOpExtension && insts_[k] == MakeExtension()) has_extension = true;
      if (IsAnnotation(op)) last_annotation = k;
      if (op == kOpMemoryModel) insts_[k][1] = kAddressingPhysicalStorageBuffer64;
      if (op == kOpFunction && first_function == insts_.size()) first_function = k;
    }
    std::vector<uint32_t> words(spirv_.begin(), spirv_.begin() + 5);
    words[3] = bound_;
    auto put = [&words](const Inst& i) { words.insert(words.end(), i.begin(), i.end()); };
    for (size_t k = 0; k < insts_.size(); ++k) {
      // Existing types and constants come before the first function, so the new declarations can
      // refer to them and the rewritten bodies can refer to the new declarations.
      if (k == first_function) {
        for (const Inst& t : new_types_) put(t);
      }
      // Removal is tested apart from the insertions below: if the last annotation belongs to a
      // removed buffer, its place still receives the new annotations.
      if (!Removed(insts_[k])) put(insts_[k]);
      if (k == last_capability) {
        // The capability is written before the extension because all capabilities must come first
        // in a module.
        if (!has_capability) put(Make(kOpCapability, {kCapabilityPhysicalStorageBufferAddresses}));
        if (!has_extension) put(MakeExtension());
      }
      if (k == last_annotation) {
        // Annotations may name ids declared later, so they can stand ahead of the new structs.
        for (const Inst& a : new_annotations_) put(a);
      }
    }
    // With no function in the module the loop never met its insertion point, so the types go at
    // the end.
    if (first_function == insts_.size()) {
      for (const Inst& t : new_types_) put(t);
    }
    spirv_ = std::move(words);
  }

  std::vector<uint32_t>& spirv_;
  std::string& log_;
  std::vector<Inst> insts_;
  uint32_t bound_ = 0;
  // sets_ and bindings_ are keyed by the decorated id, which need not be a variable.
  std::map<uint32_t, uint32_t> sets_, bindings_, variables_;  // variables_: id -> pointer type
  std::map<uint32_t, Pointer> pointers_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> vectors_;  // (component, count) -> id
  std::map<uint32_t, Inst> types_;
  uint32_t uint_ = 0, uint2_ = 0, uniform_uint_ = 0, psb_uint_ = 0, zero_ = 0, one_ = 0, shared_ = 0;
  std::vector<Lowered> lowered_;
  std::vector<Inst> new_types_, new_annotations_;
  std::set<uint32_t> pointers_used_, rewritten_;
};

}  // namespace

// On failure, one line with the reason is appended to the log. True also covers a module that had
// nothing to lower.
bool LowerAddressedBuffers(std::vector<uint32_t>& spirv, std::string& log) { return Lowering(spirv, log).Run(); }

}  // namespace dxc_standin
