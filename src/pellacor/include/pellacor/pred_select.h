// Predicated-select pass: rewrites predicated blocks of plain
// assignments in the body of `main` into branch-free selects.
//
// Runs on the text alone; any thread may run it on its own text. The
// counters are process-wide atomics; the QUELM_NORVI_PRED_FETCH switch is
// read once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_pred_select {

// Predicated blocks rewritten (added by the caller from Flatten's result).
extern std::atomic<uint64_t> g_blocks;
// Memory fetches rewritten inside them.
extern std::atomic<uint64_t> g_fetches;

struct Node {
  int kind = 0;          // 0 plain line, 1 brace block, 2 predicated block
  std::string line;      // plain line, or the predicated block's "if" line
  std::string opening;   // the block's "{" line
  std::string closing;   // the block's "}" line; empty when the body ended first
  bool negated = false;  // "if (!p0)"
  bool elseFollows = false;
  std::vector<Node> children;
};

struct Statement {
  std::string target;
  std::string value;
  std::string type;  // "bool", "float", "float2", "float3" or "float4"
};

// Rewrites the body of main in `hlsl` in place; returns the number of
// blocks converted (nested ones included), 0 when nothing was found.
uint64_t Flatten(std::string& hlsl);

// Steps of the pass, exposed for tests.
void ParseLevel(const std::vector<std::string_view>& lines, size_t& index, std::vector<Node>& nodes,
                bool nested, std::string* closing);
bool ParseStatement(std::string_view line, Statement& statement);
int ConvertibleStatements(const Node& node);
std::string WithoutMemoryFetches(std::string_view value);
bool FetchesAllowed();

// The 38 texts that keep a value from being converted.
extern const char* const kForbidden[38];

}  // namespace quelm_pred_select
