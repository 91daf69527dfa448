// Stand-in DirectX Shader Compiler: locations for vertex-shader inputs declared without [[vk::location]].
#include "input_locations.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace dxc_standin {
namespace {

// A token stores no text, just the half-open byte range [begin, end) in the source, which lets a
// later step insert text at an exact place.
struct Token {
  enum Kind { kIdentifier, kNumber, kPunct, kLiteral } kind;
  size_t begin = 0, end = 0;
};

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

size_t SkipLiteral(std::string_view s, size_t i) {
  // Expects i on the opening quote and returns the index just past the closing one. A literal left
  // open ends at the line break. A backslash skips two characters, so an escaped quote does not
  // close it; at the end of the text that can overshoot, hence the min below.
  const char quote = s[i++];
  while (i < s.size() && s[i] != quote && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
  return i < s.size() && s[i] == quote ? i + 1 : std::min(i, s.size());
}

size_t SkipDirective(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != '\n') {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 2;
    } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 3;
    } else {
      ++i;
    }
  }
  // Stops on the line break without consuming it, so that Tokenize sees it and marks the start of
  // a new line. A backslash before the break, in either line-ending style, carries the directive
  // onto the next line.
  return i;
}

// The tokens of `s`, without white space, comments and preprocessor lines.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  bool line_start = true;  // only blanks (or comments) since the last line break
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#' && line_start) {
      i = SkipDirective(s, i);
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      i = s.find('\n', i);
      if (i == std::string_view::npos) i = s.size();
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      const size_t end = close == std::string_view::npos ? s.size() : close + 2;
      // A comment that spans lines leaves only blanks or comment before what follows, so a '#'
      // after it still starts a directive. A comment within one line leaves the flag as it was.
      if (s.substr(i, end - i).find('\n') != std::string_view::npos) line_start = true;
      i = end;
    } else {
      line_start = false;
      Token t;
      t.begin = i;
      if (IsIdentifierStart(c)) {
        t.kind = Token::kIdentifier;
        while (i < s.size() && IsIdentifierChar(s[i])) ++i;
      } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
        // Letters and dots are taken along, so "0x1F" and "1.0f" are one token each.
        t.kind = Token::kNumber;
        while (i < s.size() && (IsIdentifierChar(s[i]) || s[i] == '.')) ++i;
      } else if (c == '"' || c == '\'') {
        t.kind = Token::kLiteral;
        i = SkipLiteral(s, i);
      } else {
        // Punctuation is always one character per token: "::" arrives as two ":" tokens and "[["
        // as two "[". The searches in Parameters depend on this.
        t.kind = Token::kPunct;
        ++i;
      }
      t.end = i;
      tokens.push_back(t);
    }
  }
  return tokens;
}

// Answers questions about the token list. Positions and ranges are token indices, not byte
// offsets; Offset converts an index back to the source. The source is only viewed, so its text
// must outlive this object.
class Parameters {
 public:
  Parameters(std::string_view source, std::vector<Token> tokens) : s_(source), t_(std::move(tokens)) {}

  std::string_view Text(size_t k) const { return s_.substr(t_[k].begin, t_[k].end - t_[k].begin); }
  // The bounds check lets callers look past the end, as with k + 1, and get false. Text and Offset
  // have no such check and need a valid index.
  bool Is(size_t k, std::string_view text) const { return k < t_.size() && Text(k) == text; }
  bool IsIdentifier(size_t k) const { return k < t_.size() && t_[k].kind == Token::kIdentifier; }
  size_t Offset(size_t k) const { return t_[k].begin; }

  // Index of the ")" closing the "(" at `open`, or the token count.
  size_t Closing(size_t open) const {
    // Counts nesting, so the inner pair in "( [[vk::location(0)]] float4 p )" takes the depth to 2
    // and back to 1, and the last ")" is the match.
    int depth = 0;
    for (size_t k = open; k < t_.size(); ++k) {
      if (Is(k, "(")) ++depth;
      if (Is(k, ")") && --depth == 0) return k;
    }
    return t_.size();
  }

  // The token range of the entry point's parameter list, (open, close), in
  // its definition: `entry` "(" ... ")" [":" semantic] "{", outside braces.
  bool FindEntry(std::string_view entry, size_t& open, size_t& close) const {
    int braces = 0;
    for (size_t k = 0; k < t_.size(); ++k) {
      if (Is(k, "{")) ++braces;
      if (Is(k, "}") && braces > 0) --braces;
      // Inside braces the same name would be a call or a member, so only depth 0 is considered.
      if (braces != 0 || !IsIdentifier(k) || Text(k) != entry || !Is(k + 1, "(")) continue;
      const size_t c = Closing(k + 1);
      size_t after = c + 1;
      if (Is(after, ":") && IsIdentifier(after + 1)) after += 2;
      // The "{" tells a definition from a prototype, which ends in ";". For "main(...) : SV_Target
      // {" the step over the semantic has already moved `after` to the brace.
      if (c < t_.size() && Is(after, "{")) {
        open = k + 1;
        close = c;
        return true;
      }
    }
    return false;
  }

  // Splits (open, close) at commas outside brackets into [first, last) ranges.
  std::vector<std::pair<size_t, size_t>> Split(size_t open, size_t close) const {
    std::vector<std::pair<size_t, size_t>> ranges;
    // "float4 a : POSITION, vector<float, 4> b : NORMAL" gives two ranges: the comma inside the
    // angle brackets is seen with angles at 1 and does not split.
    int depth = 0, angles = 0;
    size_t first = open + 1;
    for (size_t k = open + 1; k < close; ++k) {
      const std::string_view x = Text(k);
      if (x == "(" || x == "[" || x == "{") ++depth;
      if ((x == ")" || x == "]" || x == "}") && depth > 0) --depth;
      // Template arguments: vector<float, 4>.
      if (x == "<") ++angles;
      if (x == ">" && angles > 0) --angles;
      if (x == "," && depth == 0 && angles == 0) {
        ranges.emplace_back(first, k);
        first = k + 1;
      }
    }
    // Adds the last parameter, which no comma follows. An empty list has first equal to close and
    // yields no range.
    if (first < close) ranges.emplace_back(first, close);
    return ranges;
  }

  // "vk" "::" `name` inside the range; the index of `name`, or `last`.
  size_t FindVkAttribute(size_t first, size_t last, std::string_view name) const {
    for (size_t k = first; k + 3 < last; ++k) {
      if (Is(k, "vk") && Is(k + 1, ":") && Is(k + 2, ":") && Is(k + 3, name)) return k + 3;
    }
    return last;
  }

  // The semantic after the last ":" outside brackets (not part of "::").
  std::string_view Semantic(size_t first, size_t last) const {
    int depth = 0;
    std::string_view semantic;
    for (size_t k = first; k < last; ++k) {
      const std::string_view x = Text(k);
      if (x == "(" || x == "[" || x == "{") ++depth;
      if ((x == ")" || x == "]" || x == "}") && depth > 0) --depth;
      // At depth 0 the colons in "[[vk::location(0)]]" are out of sight, and the tests on both
      // neighbours reject either half of a "::" elsewhere. Later matches replace earlier ones.
      // "SamplerState s : register(s0)" returns "register", which the caller has to filter out.
      if (depth == 0 && x == ":" && !Is(k + 1, ":") && !(k > first && Is(k - 1, ":")) && IsIdentifier(k + 1)) {
        semantic = Text(k + 1);
      }
    }
    return semantic;
  }

 private:
  std::string_view s_;
  std::vector<Token> t_;
};

bool IsSystemValue(std::string_view semantic) {
  // The two letters are compared in either case because HLSL semantics ignore case: "SV_VertexID"
  // and "sv_vertexid" both match.
  return semantic.size() >= 3 && (semantic[0] == 'S' || semantic[0] == 's') &&
         (semantic[1] == 'V' || semantic[1] == 'v') && semantic[2] == '_';
}

}  // namespace

// Works in two passes: first it collects the declared locations and the inputs lacking one, then
// it writes the text out with attributes inserted. Numbering must wait for the first pass, since a
// later parameter may declare a location that an earlier one would otherwise receive. If the entry
// point is not found, the source comes back unchanged.
std::string AssignMissingInputLocations(std::string_view source, std::string_view entry) {
  const Parameters p(source, Tokenize(source));
  size_t open = 0, close = 0;
  if (!p.FindEntry(entry, open, close)) return std::string(source);

  std::set<uint32_t> taken;
  std::vector<size_t> unlocated;  // source offsets of the inputs' first tokens
  for (const auto& [first, last] : p.Split(open, close)) {
    bool input = true;
    for (size_t k = first; k < last; ++k) {
      if (p.Is(k, "out") || p.Is(k, "inout") || p.Is(k, "uniform")) input = false;
    }
    const std::string_view semantic = p.Semantic(first, last);
    // Left alone are outputs, uniforms, system values, built-ins, resource bindings and parameters
    // with no semantic of their own, such as a struct whose members carry them.
    if (!input || semantic.empty() || IsSystemValue(semantic) || semantic == "register" || semantic == "packoffset" ||
        p.FindVkAttribute(first, last, "builtin") != last) {
      continue;
    }
    const size_t at = p.FindVkAttribute(first, last, "location");
    if (at == last) {
      unlocated.push_back(p.Offset(first));
    } else if (p.Is(at + 1, "(") && at + 2 < last) {
      // Text returns a view without a terminator, which strtoul needs, so the token is copied.
      // Base 0 accepts hexadecimal too: "0x10" reserves 16.
      const std::string number(p.Text(at + 2));
      taken.insert(static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 0)));
    }
  }

  std::string result;
  // The inserted text is 19 characters plus the number, so 24 per input leaves room for five
  // digits.
  result.reserve(source.size() + 24 * unlocated.size());
  size_t copied = 0;
  uint32_t next = kFirstFreeInputLocation;
  // Offsets ascend because Split walks the list in source order; the copying below relies on that,
  // each step appending the stretch from `copied` up to the next input.
  for (size_t offset : unlocated) {
    while (taken.count(next)) ++next;
    result.append(source.substr(copied, offset - copied));
    // The attribute goes before the parameter's first token and adds no line break, so line
    // numbers in glslang's messages still match the original source. The increment keeps two
    // inputs from getting the same number.
    result += "[[vk::location(" + std::to_string(next++) + ")]] ";
    copied = offset;
  }
  result.append(source.substr(copied));
  return result;
}

}  // namespace dxc_standin
