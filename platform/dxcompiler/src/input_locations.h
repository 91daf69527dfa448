// Stand-in DirectX Shader Compiler: locations for vertex-shader inputs declared without [[vk::location]].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dxc_standin {

// Inputs without a location go above the fixed vertex-input table (0-22),
// so they never take a location the renderer feeds from a stream.
inline constexpr uint32_t kFirstFreeInputLocation = 23;

// glslang's HLSL front end numbers unlocated stage inputs from 0 while it
// parses, over the explicit ones, and its I/O mapper (auto-map locations)
// only visits variables still without a location; so the source is given
// the locations before it is parsed.
//
// Returns `source` with "[[vk::location(N)]] " put in front of every
// parameter of the entry point `entry` that is a stage input without a
// location: not out, inout or uniform, with a semantic that is not a system
// value (SV_...). N counts from kFirstFreeInputLocation in declaration
// order, skipping every location an input of the entry point names
// explicitly; each input takes one location (the translator's inputs are
// float4). Nothing else changes, line breaks included, so diagnostics keep
// their line numbers. Without a definition of `entry` the source comes back
// unchanged. Parameters inside preprocessor conditionals are all counted,
// whichever branch the preprocessor keeps.
std::string AssignMissingInputLocations(std::string_view source, std::string_view entry);

}  // namespace dxc_standin
