// Predicated-select pass.
#include "pellacor/pred_select.h"

#include <cstdlib>

namespace quelm_pred_select {

// Rewrites blocks under "if (p0)" and "if (!p0)" in generated HLSL into runs of select()
// assignments. Flatten cuts the body of main into lines, ParseLevel builds a tree of plain lines,
// bare brace blocks and predicate blocks, and Emitter prints the tree back. ConvertibleStatements,
// through ParseStatement, decides whether a predicate block can be rewritten; a refused block
// keeps its if, while the blocks inside it are judged again on their own.
std::atomic<uint64_t> g_blocks{0};
std::atomic<uint64_t> g_fetches{0};

// Matched as plain substrings, so a longer identifier that contains an entry is refused too.
// select() evaluates its value whether or not the condition holds, so anything with a side effect
// or a jump has to stay under a real if.
const char* const kForbidden[38] = {
    "fetch", "Fetch", "Sample", "Load", "getTexture", "getCompTex", "getWeights", "texelToUV",
    "cubeMap", "clip", "discard", "ddx", "ddy", "fwidth", "a0", "aL", "oC", "oPos", "oD", "oT",
    "oKill", "oPts", "oFog", "emExport", "Interlocked", "?", "++", "--", "+=", "-=", "*=", "/=",
    "{", "}", "[", ";", "return", "break"};

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = "\t\r ";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Replaces every occurrence of `from` (left to right, not overlapping).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to, uint64_t* count) {
  // `from` must not be empty, or the search would match at the same place without end. Text
  // already replaced is not scanned again, and `count` is added to, not reset.
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string result;
  result.reserve(s.size());
  size_t copied = 0;
  for (; at != std::string::npos; at = s.find(from, copied)) {
    result.append(s, copied, at - copied);
    result.append(to);
    copied = at + from.size();
    if (count != nullptr) ++*count;
  }
  result.append(s, copied, std::string::npos);
  s = std::move(result);
}

struct Emitter {
  std::string text;
  uint64_t counter = 0;
  uint64_t converted = 0;

  void Emit(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      if (n.kind == 0) {
        text.append(n.line).push_back('\n');
      } else if (n.kind == 1) {
        text.append(n.opening).push_back('\n');
        Emit(n.children);
        text.append(n.closing).push_back('\n');
      } else if (ConvertibleStatements(n) < 0) {
        text.append(n.line).push_back('\n');
        text.append(n.opening).push_back('\n');
        Emit(n.children);
        text.append(n.closing).push_back('\n');
      } else {
        Converted(n, {});
      }
    }
  }

  // Call this just for a node that ConvertibleStatements accepted: the result of ParseStatement is
  // not tested here, and a child that is not a predicate block is taken to be a statement.
  void Converted(const Node& node, std::string_view outer) {
    const std::string indent(node.line.substr(0, node.line.find_first_not_of('\t')));
    const std::string name = "pb" + std::to_string(++counter);
    const std::string condition = node.negated ? "!p0" : "p0";
    text += indent + "{\n";
    // The condition is frozen in a constant because a statement in the block may assign p0 itself;
    // the later lines must still follow the value p0 had on entry. A nested block reads p0 where
    // it stands and joins it with the outer name, as in "and(pb1, !p0)".
    text += indent + "\tconst bool " + name + " = ";
    if (outer.empty())
      text += condition;
    else
      text += "and(" + std::string(outer) + ", " + condition + ")";
    text += ";\n";
    for (const Node& child : node.children) {
      if (child.kind == 2) {
        Converted(child, name);
        continue;
      }
      Statement s;
      ParseStatement(Trim(child.line), s);
      uint64_t fetches = 0;
      ReplaceAll(s.value, "vfetchMemory(", "vfetchMemoryClamped(", &fetches);
      g_fetches.fetch_add(fetches, std::memory_order_relaxed);
      // The old value is the other arm, so a false condition leaves the target unchanged: "r3.xy =
      // r1.zw;" becomes "r3.xy = select(pb1, (float2)(r1.zw), r3.xy);". The cast gives both arms
      // the type of the target.
      text += indent + "\t" + s.target + " = select(" + name + ", (" + s.type + ")(" + s.value + "), " +
              s.target + ");\n";
    }
    text += indent + "}\n";
    ++converted;
  }
};

}  // namespace

bool FetchesAllowed() {
  // Read once per process; changing the variable after the first call has no effect.
  static const bool allowed = [] {
    const char* v = std::getenv("QUELM_NORVI_PRED_FETCH");
    return !(v != nullptr && v[0] == '0');
  }();
  return allowed;
}

// Used for the test against kForbidden alone: the two names contain "fetch" and "Fetch" and would
// be refused by it. The arguments stay in the text, so a forbidden word inside them is still
// found.
std::string WithoutMemoryFetches(std::string_view value) {
  std::string s(value);
  ReplaceAll(s, "vfetchMemory(", "(", nullptr);
  ReplaceAll(s, "g_VertexFetchSlot(", "(", nullptr);
  return s;
}

// Recursive descent over one brace level; `index` is shared by all levels and stands on the first
// unread line when a call returns. With `nested` false a lone "}" is kept as a plain line, and
// `closing` may then be null.
void ParseLevel(const std::vector<std::string_view>& lines, size_t& index, std::vector<Node>& nodes,
                bool nested, std::string* closing) {
  while (index < lines.size()) {
    const std::string_view t = Trim(lines[index]);
    if ((t == "if (p0)" || t == "if (!p0)") && index + 1 < lines.size() && Trim(lines[index + 1]) == "{") {
      Node n;
      n.kind = 2;
      n.negated = t == "if (!p0)";
      n.line = lines[index];
      n.opening = lines[index + 1];
      index += 2;
      ParseLevel(lines, index, n.children, true, &n.closing);
      // The child call has consumed the closing brace, so this looks at the line right after the
      // block.
      if (index < lines.size()) {
        const std::string_view next = Trim(lines[index]);
        n.elseFollows = next.size() >= 4 && next.substr(0, 4) == "else";
      }
      nodes.push_back(std::move(n));
      continue;
    }
    if (nested && t == "}") {
      *closing = lines[index];
      ++index;
      return;
    }
    if (t == "{") {
      Node n;
      n.kind = 1;
      n.opening = lines[index];
      ++index;
      ParseLevel(lines, index, n.children, true, &n.closing);
      nodes.push_back(std::move(n));
      continue;
    }
    Node n;
    n.line = lines[index];
    nodes.push_back(std::move(n));
    ++index;
  }
}

// Accepts one "target = value;" and fills `statement` just on success. For "r3.xy = r1.zw;" the
// target is "r3.xy", the value "r1.zw" and the type "float2", from the two letters after the dot.
bool ParseStatement(std::string_view t, Statement& statement) {
  if (t.size() <= 5 || t.back() != ';') return false;
  const size_t eq = t.find(" = ");
  if (eq == std::string_view::npos) return false;
  const std::string_view target = t.substr(0, eq);
  const std::string_view value = t.substr(eq + 3, t.size() - 1 - (eq + 3));
  if (value.empty()) return false;

  std::string type;
  if (target == "ps") {
    type = "float";
  } else if (target == "p0") {
    type = "bool";
  } else if (target.size() >= 2 && target[0] == 'r') {
    size_t i = 1;
    while (i < target.size() && target[i] >= '0' && target[i] <= '9') ++i;
    if (i == 1) return false;
    if (i == target.size()) {
      type = "float4";
    } else {
      if (target[i] != '.') return false;
      const std::string_view letters = target.substr(i + 1);
      if (letters.empty() || letters.size() > 4) return false;
      for (char c : letters)
        if (c != 'w' && c != 'x' && c != 'y' && c != 'z') return false;
      static const char* const kTypes[4] = {"float", "float2", "float3", "float4"};
      type = kTypes[letters.size() - 1];
    }
  } else {
    return false;
  }

  const std::string tested = FetchesAllowed() ? WithoutMemoryFetches(value) : std::string(value);
  for (const char* f : kForbidden)
    if (tested.find(f) != std::string::npos) return false;

  // Refuses an assignment inside the value but lets comparisons through: "a <= b" and "a == b"
  // pass, "a = b" does not. The first character is tested apart because the loop looks one
  // character back.
  if (value[0] == '=' && (value.size() < 2 || value[1] != '=')) return false;
  for (size_t k = 1; k < value.size(); ++k) {
    if (value[k] != '=') continue;
    if (k + 1 < value.size() && value[k + 1] == '=') continue;
    const char before = value[k - 1];
    if (before == '<' || before == '>' || before == '=' || before == '!') continue;
    return false;
  }
  statement.target = std::string(target);
  statement.value = std::string(value);
  statement.type = std::move(type);
  return true;
}

// Answers the number of statements, nested blocks included, or -1 when the block must keep its if.
// An else would lose its if, so it refuses the block, as does a blank line, which is no statement.
int ConvertibleStatements(const Node& node) {
  if (node.elseFollows) return -1;
  int count = 0;
  for (const Node& child : node.children) {
    if (child.kind == 0) {
      Statement s;
      if (!ParseStatement(Trim(child.line), s)) return -1;
      ++count;
    } else if (child.kind == 2) {
      const int inner = ConvertibleStatements(child);
      if (inner < 0) return -1;
      count += inner;
    } else {
      return -1;
    }
    // The limit is 12 for the whole nest: 7 statements plus a nested block of 6 make 13 and are
    // refused.
    if (count >= 13) return -1;
  }
  return count;
}

// Expects text in which the body of main runs to the very end, without its closing brace. Without
// a main or its opening brace the text stays as it is and the answer is 0; otherwise it is the
// number of converted blocks, nested ones counted singly.
uint64_t Flatten(std::string& hlsl) {
  const size_t main = hlsl.find("\nvoid main(");
  if (main == std::string::npos) return 0;
  const size_t open = hlsl.find("\n{\n", main);
  if (open == std::string::npos) return 0;
  const size_t bodyStart = open + 3;
  const std::string_view body = std::string_view(hlsl).substr(bodyStart);
  const bool endsWithBreak = !body.empty() && body.back() == '\n';

  std::vector<std::string_view> lines;
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(at));
      break;
    }
    lines.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  std::vector<Node> nodes;
  size_t index = 0;
  ParseLevel(lines, index, nodes, false, nullptr);

  Emitter emitter;
  emitter.text.reserve(body.size() + body.size() / 4);
  emitter.Emit(nodes);
  if (!endsWithBreak && !emitter.text.empty() && emitter.text.back() == '\n') emitter.text.pop_back();
  // The lines are views into `hlsl`, so it may be changed only now that the new text is complete.
  hlsl.replace(bodyStart, std::string::npos, emitter.text);
  return emitter.converted;
}

}  // namespace quelm_pred_select
