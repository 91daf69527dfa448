// shader_common.h: the common HLSL header every Pellacor shader begins with
//. The translator prepends this whole text; the renderer binds
// what it declares. Shipped in the tools folder `norvi_tools`.
//
// Two compile routes read it:
//  - __spirv__ (the renderer's route): descriptor tables, uniform blocks and
//    specialisation constants below; buffer memory through buffer device
//    addresses when the compiler offers vk::RawBufferLoad (the DirectX
//    Shader Compiler, which defines __HLSL_VERSION).
//  - otherwise: the constant-buffer route, whose shared block
//    members DEFINE_SHARED_CONSTANTS declares.
// glslang's HLSL front end (the test stand-in for the DirectX compiler)
// defines no __HLSL_VERSION: it gets select/and/or here, and storage-buffer
// stand-ins for the raw buffer-address loads and stores it lacks.
//
// Names this header must not contain in its text: the word sequence that
// opens the entry point, and the boolean macro followed by digits, since
// both passes of the translator scan the whole generated text.
//
// Specialisation constant ids used here: 800 and 801 (descriptor table
// sizes), 900-904 (pipeline constants of the pipeline build). Boolean constants use
// 1000-1255; 905-913 belong to the pipeline build too.

#ifndef NORVI_SHADER_COMMON_H
#define NORVI_SHADER_COMMON_H

#if defined(__HLSL_VERSION) && (__HLSL_VERSION >= 2021)
#define NORVI_HAS_HLSL2021 1
#else
#define NORVI_HAS_HLSL2021 0
#endif

// Descriptor indices from the shared block are the same for the whole draw;
// the DirectX compiler is still told they may differ (glslang lacks the
// intrinsic).
#if defined(__HLSL_VERSION)
#define NORVI_NONUNIFORM(INDEX) NonUniformResourceIndex(INDEX)
#else
#define NORVI_NONUNIFORM(INDEX) (INDEX)
#endif

#if defined(__spirv__) && defined(__HLSL_VERSION)
#define NORVI_RAW_BUFFER_ADDRESS 1
#else
#define NORVI_RAW_BUFFER_ADDRESS 0
#endif

// ---------------------------------------------------------------------------
// HLSL 2021 intrinsics for compilers that lack them (glslang).

#if !NORVI_HAS_HLSL2021
float select(bool c, float a, float b) { return c ? a : b; }
float2 select(bool c, float2 a, float2 b) { return c ? a : b; }
float3 select(bool c, float3 a, float3 b) { return c ? a : b; }
float4 select(bool c, float4 a, float4 b) { return c ? a : b; }
float4 select(bool c, float4 a, float b) { return c ? a : float4(b, b, b, b); }
float2 select(bool2 c, float2 a, float2 b) { return c ? a : b; }
float3 select(bool3 c, float3 a, float3 b) { return c ? a : b; }
float4 select(bool4 c, float4 a, float4 b) { return c ? a : b; }
int select(bool c, int a, int b) { return c ? a : b; }
uint select(bool c, uint a, uint b) { return c ? a : b; }
bool select(bool c, bool a, bool b) { return c ? a : b; }
bool and(bool a, bool b) { return a && b; }
bool or(bool a, bool b) { return a || b; }
#endif

// any() of one component (a kill whose mask selects one component, every
// kill that writes depth): the DirectX compiler takes a scalar, glslang
// makes an OpAny of a scalar, which SPIR-V forbids. Any of a scalar is the
// scalar; vectors keep the intrinsic.
#if !defined(__HLSL_VERSION)
bool norviAny(bool v) { return v; }
bool norviAny(bool2 v) { return any(v); }
bool norviAny(bool3 v) { return any(v); }
bool norviAny(bool4 v) { return any(v); }
#define any(VALUE) norviAny(VALUE)
#endif

// Xenos clamps of log, reciprocal and reciprocal square root: the generated
// text writes clamp(x, FLT_MIN, FLT_MAX), so FLT_MIN is the most negative
// finite float (not the smallest positive one): infinities become the
// largest finite values of their sign.
#define FLT_MAX asfloat(0x7F7FFFFFu)
#define FLT_MIN asfloat(0xFF7FFFFFu)

// ---------------------------------------------------------------------------
// Shared constants (SharedConstants, 1,360 bytes, filled per draw by the
// renderer). Byte offsets:
//     0..511  texture and sampler words (declared by the generated text)
//   512..543  boolean constants, bit n of word n / 32
//   544       viewport x and y offset (float2)        -> g_ScreenOffset
//   552       alpha-test reference (float)            -> g_AlphaThreshold
//   556       alpha-test function (u32 0..7)          -> g_AlphaTestFunc
//   560       vertex fetch data address (u64)
//   568       viewport x and y scale (float2)         -> g_ScreenScale
//   576+4k    fetch constant k (64..95): data offset | endian mode
//   960       memory-export buffer address (u64)
//   968       screen-space pass-through flag (u32)    -> g_ScreenSpace
//   972       vertex fetch data size (u32)
//   976+16i   export stream i (i < 4): address, length, buffer offset
//  1040       tessellation words: kind, grid factor, base vertex; 1052 first vertex
//  1056+16i   bound fetch i (i < 16): fetch constant, offset, stride, type word
//  1312       point size x, y; 1320 point size minimum, maximum
//  1328       unscaled viewport width and height      -> g_ViewportSize
//             (read as two floats: the renderer stores them as floats)
//  1336       render scale factor (float)             -> g_ResolutionScale
//  1340       largest finite float
//  1344       tile origin x and y (float2)            -> g_PixelOrigin

#define NORVI_SHARED_BYTES 1360
#define NORVI_SHARED_VECTORS 85

// Texture words: bindless slot | render scale << 26; bit 31 a
// 2D array texture (bound in the 2D-array table), bits 29-30 flags this
// header does not use.
#define NORVI_TEXTURE_SLOT(WORD) ((WORD) & 0x03FFFFFFu)
#define NORVI_TEXTURE_SCALE(WORD) (((WORD) >> 26) & 7u)
#define NORVI_TEXTURE_IS_ARRAY(WORD) (((WORD) & 0x80000000u) != 0u)

#ifdef __spirv__

// Sizes of the bindless tables: the renderer may build pipelines with
// smaller tables on a device that offers fewer descriptors.
[[vk::constant_id(800)]] const uint g_NorviTextureCount = 8192;
[[vk::constant_id(801)]] const uint g_NorviSamplerCount = 256;

// Descriptor sets of the draw pipeline layout: 0, 1, 2, 4
// sampled images, 3 samplers, 5-7 the three constant blocks.
// glslang sizes the tables by the constants above; the DirectX compiler
// takes no specialisation constant as an array size, so with it the
// tables are unbounded (the layout's variable descriptor counts).
#if defined(__HLSL_VERSION)
#define NORVI_TEXTURE_TABLE_SIZE
#define NORVI_SAMPLER_TABLE_SIZE
#else
#define NORVI_TEXTURE_TABLE_SIZE g_NorviTextureCount
#define NORVI_SAMPLER_TABLE_SIZE g_NorviSamplerCount
#endif
[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[NORVI_TEXTURE_TABLE_SIZE];
[[vk::binding(0, 1)]] Texture3D<float4> g_Texture3DDescriptorHeap[NORVI_TEXTURE_TABLE_SIZE];
[[vk::binding(0, 2)]] TextureCube<float4> g_TextureCubeDescriptorHeap[NORVI_TEXTURE_TABLE_SIZE];
[[vk::binding(0, 3)]] SamplerState g_SamplerDescriptorHeap[NORVI_SAMPLER_TABLE_SIZE];
[[vk::binding(0, 4)]] Texture2DArray<float4> g_Texture2DArrayDescriptorHeap[NORVI_TEXTURE_TABLE_SIZE];

struct NorviFloatConstants
{
	float4 v[256];
};
struct NorviSharedConstants
{
	uint4 w[NORVI_SHARED_VECTORS];
};
[[vk::binding(0, 5)]] ConstantBuffer<NorviFloatConstants> g_UboVertex;
[[vk::binding(0, 6)]] ConstantBuffer<NorviFloatConstants> g_UboPixel;
[[vk::binding(0, 7)]] ConstantBuffer<NorviSharedConstants> g_UboShared;

// The u32 at a byte offset of the shared block (a multiple of 4).
#define NORVI_SHARED_UINT(OFFSET) (g_UboShared.w[(OFFSET) >> 4][((OFFSET) >> 2) & 3])
#define NORVI_SHARED_FLOAT(OFFSET) asfloat(NORVI_SHARED_UINT(OFFSET))
#define NORVI_SHARED_FLOAT2(OFFSET) float2(NORVI_SHARED_FLOAT(OFFSET), NORVI_SHARED_FLOAT((OFFSET) + 4))

#define BOOL_BIT(INDEX) (((NORVI_SHARED_UINT(512 + (((INDEX) >> 5) << 2)) >> ((INDEX) & 31)) & 1u) != 0u)
#define g_ScreenOffset NORVI_SHARED_FLOAT2(544)
#define g_AlphaThreshold NORVI_SHARED_FLOAT(552)
#define g_AlphaTestFuncShared NORVI_SHARED_UINT(556)
#define g_FetchDataAddress uint2(NORVI_SHARED_UINT(560), NORVI_SHARED_UINT(564))
#define g_ScreenScale NORVI_SHARED_FLOAT2(568)
#define g_VertexFetchSlot(SLOT) NORVI_SHARED_UINT(576 + ((SLOT) << 2))
#define g_MemExportAddress uint2(NORVI_SHARED_UINT(960), NORVI_SHARED_UINT(964))
#define g_ScreenSpace NORVI_SHARED_UINT(968)
#define g_FetchDataSize NORVI_SHARED_UINT(972)
#define g_MemExportStream(INDEX) (g_UboShared.w[61 + (INDEX)])
#define g_Tessellation (g_UboShared.w[65])
#define g_BoundFetch(INDEX) (g_UboShared.w[66 + (INDEX)])
#define g_ViewportSize NORVI_SHARED_FLOAT2(1328)
#define g_ResolutionScale NORVI_SHARED_FLOAT(1336)
#define g_PixelOrigin NORVI_SHARED_FLOAT2(1344)

// Pipeline specialisation constants: 900 blend skip mode,
// 901 output trim mask, 902 trim poison, 903 alpha function + 1 (0: read
// it from the shared block), 904 no tessellation code.
[[vk::constant_id(900)]] const uint g_quelmBlendSkipMode = 0;
[[vk::constant_id(901)]] const uint g_quelmTrimMask = 0;
[[vk::constant_id(902)]] const uint g_quelmTrimPoison = 0;
[[vk::constant_id(903)]] const uint g_quelmAlphaFunc = 0;
[[vk::constant_id(904)]] const uint g_quelmNoTessellation = 0;
#define g_AlphaTestFunc (g_quelmAlphaFunc != 0u ? g_quelmAlphaFunc - 1u : g_AlphaTestFuncShared)

// Buffer memory: the vertex fetch data and the memory-export buffer.
#if NORVI_RAW_BUFFER_ADDRESS
uint64_t norviAddress(uint2 address) { return (uint64_t(address.y) << 32) | uint64_t(address.x); }
uint norviLoadFetchWord(uint byteOffset)
{
	return vk::RawBufferLoad<uint>(norviAddress(g_FetchDataAddress) + byteOffset, 4);
}
void norviStoreExportWord(uint byteOffset, uint value)
{
	vk::RawBufferStore<uint>(norviAddress(g_MemExportAddress) + byteOffset, value, 4);
}
#else
// glslang stand-in: storage buffers outside the renderer's layout (set 8
// and 9). The compiler stand-in rewrites every access to them into one by
// device address through the words at shared bytes 560 and 960, as the
// branch above reads them, so the renderer binds neither set.
[[vk::binding(0, 8)]] ByteAddressBuffer g_NorviFetchData;
[[vk::binding(0, 9)]] RWByteAddressBuffer g_NorviExportData;
uint norviLoadFetchWord(uint byteOffset) { return g_NorviFetchData.Load(byteOffset); }
void norviStoreExportWord(uint byteOffset, uint value) { g_NorviExportData.Store(byteOffset, value); }
#endif

#define NORVI_TEXTURE_2D(INDEX) g_Texture2DDescriptorHeap[NORVI_TEXTURE_SLOT(INDEX)]
#define NORVI_TEXTURE_2D_ARRAY(INDEX) g_Texture2DArrayDescriptorHeap[NORVI_TEXTURE_SLOT(INDEX)]
#define NORVI_TEXTURE_3D(INDEX) g_Texture3DDescriptorHeap[NORVI_TEXTURE_SLOT(INDEX)]
#define NORVI_TEXTURE_CUBE(INDEX) g_TextureCubeDescriptorHeap[NORVI_TEXTURE_SLOT(INDEX)]
#define NORVI_SAMPLER(INDEX) g_SamplerDescriptorHeap[(INDEX) & 0xFFu]

#else  // constant-buffer route

// Members of the shared constant block after the 128 descriptor indices
// (packoffset c32 = byte 512, as in the table above).
#define DEFINE_SHARED_CONSTANTS() \
	uint4 g_BooleanWords[2] : packoffset(c32); \
	float2 g_ScreenOffset : packoffset(c34.x); \
	float g_AlphaThreshold : packoffset(c34.z); \
	uint g_AlphaTestFunc : packoffset(c34.w); \
	uint2 g_FetchDataAddress : packoffset(c35.x); \
	float2 g_ScreenScale : packoffset(c35.z); \
	uint4 g_VertexFetchWords[24] : packoffset(c36); \
	uint2 g_MemExportAddress : packoffset(c60.x); \
	uint g_ScreenSpace : packoffset(c60.z); \
	uint g_FetchDataSize : packoffset(c60.w); \
	uint4 g_MemExportStreams[4] : packoffset(c61); \
	uint4 g_Tessellation : packoffset(c65); \
	uint4 g_BoundFetches[16] : packoffset(c66); \
	float4 g_PointSizes : packoffset(c82); \
	float2 g_ViewportSize : packoffset(c83.x); \
	float g_ResolutionScale : packoffset(c83.z); \
	float g_FloatMaxShared : packoffset(c83.w); \
	float2 g_PixelOrigin : packoffset(c84.x)

#define BOOL_BIT(INDEX) (((g_BooleanWords[(INDEX) >> 7][((INDEX) >> 5) & 3] >> ((INDEX) & 31)) & 1u) != 0u)
#define g_VertexFetchSlot(SLOT) (g_VertexFetchWords[(SLOT) >> 2][(SLOT) & 3])
#define g_MemExportStream(INDEX) (g_MemExportStreams[(INDEX)])
#define g_BoundFetch(INDEX) (g_BoundFetches[(INDEX)])

static const uint g_quelmBlendSkipMode = 0;
static const uint g_quelmTrimMask = 0;
static const uint g_quelmTrimPoison = 0;
static const uint g_quelmNoTessellation = 0;

Texture2D<float4> g_Texture2DDescriptorHeap[] : register(t0, space0);
Texture3D<float4> g_Texture3DDescriptorHeap[] : register(t0, space1);
TextureCube<float4> g_TextureCubeDescriptorHeap[] : register(t0, space2);
SamplerState g_SamplerDescriptorHeap[] : register(s0, space3);
Texture2DArray<float4> g_Texture2DArrayDescriptorHeap[] : register(t0, space5);
ByteAddressBuffer g_NorviFetchData : register(t0, space6);
RWByteAddressBuffer g_NorviExportData : register(u0, space7);
uint norviLoadFetchWord(uint byteOffset) { return g_NorviFetchData.Load(byteOffset); }
void norviStoreExportWord(uint byteOffset, uint value) { g_NorviExportData.Store(byteOffset, value); }

#define NORVI_TEXTURE_2D(INDEX) g_Texture2DDescriptorHeap[NORVI_NONUNIFORM(NORVI_TEXTURE_SLOT(INDEX))]
#define NORVI_TEXTURE_2D_ARRAY(INDEX) g_Texture2DArrayDescriptorHeap[NORVI_NONUNIFORM(NORVI_TEXTURE_SLOT(INDEX))]
#define NORVI_TEXTURE_3D(INDEX) g_Texture3DDescriptorHeap[NORVI_NONUNIFORM(NORVI_TEXTURE_SLOT(INDEX))]
#define NORVI_TEXTURE_CUBE(INDEX) g_TextureCubeDescriptorHeap[NORVI_NONUNIFORM(NORVI_TEXTURE_SLOT(INDEX))]
#define NORVI_SAMPLER(INDEX) g_SamplerDescriptorHeap[NORVI_NONUNIFORM((INDEX) & 0xFFu)]

#endif  // __spirv__

// The functions below that read shared values take them through macros that
// expand where they are called (inside the entry point, after the constant
// block of the constant-buffer route is declared).

// ---------------------------------------------------------------------------
// Integer loop constants i0-i31 (count, start, step in x, y, z) that the
// shader does not define itself: the renderer uploads no integer constants
//, so they are zero and such a loop runs no iteration. A
// shader's own definitions are locals of main and hide these.
#define NORVI_ZERO_LOOP(N) static const int4 i##N = int4(0, 0, 0, 0);
NORVI_ZERO_LOOP(0) NORVI_ZERO_LOOP(1) NORVI_ZERO_LOOP(2) NORVI_ZERO_LOOP(3)
NORVI_ZERO_LOOP(4) NORVI_ZERO_LOOP(5) NORVI_ZERO_LOOP(6) NORVI_ZERO_LOOP(7)
NORVI_ZERO_LOOP(8) NORVI_ZERO_LOOP(9) NORVI_ZERO_LOOP(10) NORVI_ZERO_LOOP(11)
NORVI_ZERO_LOOP(12) NORVI_ZERO_LOOP(13) NORVI_ZERO_LOOP(14) NORVI_ZERO_LOOP(15)
NORVI_ZERO_LOOP(16) NORVI_ZERO_LOOP(17) NORVI_ZERO_LOOP(18) NORVI_ZERO_LOOP(19)
NORVI_ZERO_LOOP(20) NORVI_ZERO_LOOP(21) NORVI_ZERO_LOOP(22) NORVI_ZERO_LOOP(23)
NORVI_ZERO_LOOP(24) NORVI_ZERO_LOOP(25) NORVI_ZERO_LOOP(26) NORVI_ZERO_LOOP(27)
NORVI_ZERO_LOOP(28) NORVI_ZERO_LOOP(29) NORVI_ZERO_LOOP(30) NORVI_ZERO_LOOP(31)
#undef NORVI_ZERO_LOOP

// ---------------------------------------------------------------------------
// ALU helpers.

// Cube coordinates: the direction is kept in cubeMapData and the result's w
// names it; the cube texture fetch that follows looks the direction up by
// its third coordinate (the face register of Xenos code) and samples with
// it directly, so no face arithmetic needs to be exact.
#define NORVI_CUBE_DIRECTIONS 8
struct CubeMapData
{
	float3 directions[NORVI_CUBE_DIRECTIONS];
	uint count;
};

float4 cube(float4 value, inout CubeMapData data)
{
	uint index = min(data.count, (uint)(NORVI_CUBE_DIRECTIONS - 1));
	data.directions[index] = value.xyz;
	data.count = index + 1;
	return float4(0.0, 0.0, 2.0, (float)index);
}

float max4(float4 v) { return max(max(v.x, v.y), max(v.z, v.w)); }

// Xenos DST for the component count the write mask selects: (1, a.y * b.y,
// a.z, b.w). A macro, so that the compiler's own dst intrinsic is not
// overloaded.
float norviDst(float a, float b) { return 1.0; }
float2 norviDst(float2 a, float2 b) { return float2(1.0, a.y * b.y); }
float3 norviDst(float3 a, float3 b) { return float3(1.0, a.y * b.y, a.z); }
float4 norviDst(float4 a, float4 b) { return float4(1.0, a.y * b.y, a.z, b.w); }
#define dst(A, B) norviDst(A, B)

// Fixed-function reciprocal and reciprocal square root: 1/0 gives the
// largest finite value (not infinity), a result below the smallest normal
// flushes to zero.
float rcpf(float x)
{
	float r = clamp(rcp(x), FLT_MIN, FLT_MAX);
	return abs(r) < asfloat(0x00800000u) ? 0.0 : r;
}
float rsqf(float x)
{
	float r = clamp(rsqrt(x), FLT_MIN, FLT_MAX);
	return abs(r) < asfloat(0x00800000u) ? 0.0 : r;
}

// ---------------------------------------------------------------------------
// Vertex fetch.

// Xenos endian modes: 0 none, 1 8in16, 2 8in32, 3 16in32.
uint norviSwap(uint v, uint endian)
{
	if (endian == 1u) return ((v & 0x00FF00FFu) << 8) | ((v & 0xFF00FF00u) >> 8);
	if (endian == 2u) return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
	if (endian == 3u) return (v << 16) | (v >> 16);
	return v;
}

// Number of 32-bit words of one element of a vertex format.
uint norviFormatWords(uint format)
{
	if (format == 26u || format == 32u || format == 34u || format == 37u) return 2u;
	if (format == 57u) return 3u;
	if (format == 35u || format == 38u) return 4u;
	return 1u;
}

float norviNormalise(int v, uint bits, bool isSigned, bool signedRange)
{
	float maxValue = isSigned ? (float)((1u << (bits - 1u)) - 1u) : (float)((1u << bits) - 1u);
	if (isSigned && signedRange)
		return ((float)v * 2.0 + 1.0) / (maxValue * 2.0 + 1.0);
	return isSigned ? max((float)v / maxValue, -1.0) : (float)v / maxValue;
}

float norviField(uint word, uint shift, uint bits, bool isSigned, bool isInteger, bool signedRange)
{
	uint raw = (word >> shift) & ((1u << bits) - 1u);
	int value = isSigned ? (int)(raw << (32u - bits)) >> (32u - bits) : (int)raw;
	return isInteger ? (float)value : norviNormalise(value, bits, isSigned, signedRange);
}

float norviHalf(uint bits) { return f16tof32(bits & 0xFFFFu); }

// Decodes one element from its (already swapped) words.
float4 norviDecode(uint4 w, uint format, bool isSigned, bool isInteger, bool signedRange, int exponent)
{
	float4 v = float4(0.0, 0.0, 0.0, 1.0);
	if (format == 6u)  // 8_8_8_8
		v = float4(norviField(w.x, 0u, 8u, isSigned, isInteger, signedRange),
			norviField(w.x, 8u, 8u, isSigned, isInteger, signedRange),
			norviField(w.x, 16u, 8u, isSigned, isInteger, signedRange),
			norviField(w.x, 24u, 8u, isSigned, isInteger, signedRange));
	else if (format == 7u)  // 2_10_10_10
		v = float4(norviField(w.x, 0u, 10u, isSigned, isInteger, signedRange),
			norviField(w.x, 10u, 10u, isSigned, isInteger, signedRange),
			norviField(w.x, 20u, 10u, isSigned, isInteger, signedRange),
			norviField(w.x, 30u, 2u, isSigned, isInteger, signedRange));
	else if (format == 16u)  // 10_11_11
		v = float4(norviField(w.x, 0u, 11u, isSigned, isInteger, signedRange),
			norviField(w.x, 11u, 11u, isSigned, isInteger, signedRange),
			norviField(w.x, 22u, 10u, isSigned, isInteger, signedRange), 1.0);
	else if (format == 17u)  // 11_11_10
		v = float4(norviField(w.x, 0u, 10u, isSigned, isInteger, signedRange),
			norviField(w.x, 10u, 11u, isSigned, isInteger, signedRange),
			norviField(w.x, 21u, 11u, isSigned, isInteger, signedRange), 1.0);
	else if (format == 25u)  // 16_16
		v = float4(norviField(w.x, 0u, 16u, isSigned, isInteger, signedRange),
			norviField(w.x, 16u, 16u, isSigned, isInteger, signedRange), 0.0, 1.0);
	else if (format == 26u)  // 16_16_16_16
		v = float4(norviField(w.x, 0u, 16u, isSigned, isInteger, signedRange),
			norviField(w.x, 16u, 16u, isSigned, isInteger, signedRange),
			norviField(w.y, 0u, 16u, isSigned, isInteger, signedRange),
			norviField(w.y, 16u, 16u, isSigned, isInteger, signedRange));
	else if (format == 31u)  // 16_16_FLOAT
		v = float4(norviHalf(w.x), norviHalf(w.x >> 16), 0.0, 1.0);
	else if (format == 32u)  // 16_16_16_16_FLOAT
		v = float4(norviHalf(w.x), norviHalf(w.x >> 16), norviHalf(w.y), norviHalf(w.y >> 16));
	else if (format == 33u)  // 32
		v = float4(isSigned ? (float)(int)w.x : (float)w.x, 0.0, 0.0, 1.0);
	else if (format == 34u)  // 32_32
		v = float4(isSigned ? (float)(int)w.x : (float)w.x, isSigned ? (float)(int)w.y : (float)w.y, 0.0, 1.0);
	else if (format == 35u)  // 32_32_32_32
		v = isSigned ? float4((float)(int)w.x, (float)(int)w.y, (float)(int)w.z, (float)(int)w.w)
			: float4((float)w.x, (float)w.y, (float)w.z, (float)w.w);
	else if (format == 36u)  // 32_FLOAT
		v = float4(asfloat(w.x), 0.0, 0.0, 1.0);
	else if (format == 37u)  // 32_32_FLOAT
		v = float4(asfloat(w.x), asfloat(w.y), 0.0, 1.0);
	else if (format == 38u)  // 32_32_32_32_FLOAT
		v = asfloat(w);
	else if (format == 57u)  // 32_32_32_FLOAT
		v = float4(asfloat(w.x), asfloat(w.y), asfloat(w.z), 1.0);
	return v * exp2((float)exponent);
}

// Reads `words` 32-bit words at word address `address` of the fetch data,
// each word only when it lies inside the uploaded size (0 otherwise), and
// swaps them to host order.
uint4 norviFetchWords(uint address, uint words, uint endian, uint size)
{
	uint4 w = uint4(0u, 0u, 0u, 0u);
	[unroll] for (uint i = 0u; i < 4u; ++i)
	{
		uint byteOffset = (address + i) << 2;
		if (i < words && byteOffset + 4u <= size)
			w[i] = norviSwap(norviLoadFetchWord(byteOffset), endian);
	}
	return w;
}

uint norviFetchIndex(float index, bool roundIndex)
{
	float i = roundIndex ? floor(index + 0.5) : floor(index);
	// Negative, NaN and huge indices land outside the data and read zeros.
	return (i >= 0.0 && i < 1073741824.0) ? (uint)i : 0x3FFFFFFFu;
}

float4 norviFetchMemory(uint slotWord, float index, bool roundIndex, int offset, uint stride,
	uint format, bool isSigned, bool isInteger, bool signedRange, int exponent, uint size)
{
	uint base = (slotWord & ~3u) >> 2;
	uint element = norviFetchIndex(index, roundIndex);
	uint address = base + element * stride + (uint)offset;
	uint4 w = norviFetchWords(address, norviFormatWords(format), slotWord & 3u, size);
	return norviDecode(w, format, isSigned, isInteger, signedRange, exponent);
}

// vfetchMemory(slot, index, nearest-integer flag, offset, stride, format,
// signed, integer, signed range, exponent adjust): a raw read of the
// fetch constant's data. Every read is checked against the fetch data
// size, so the clamped form the predicated-select pass writes (whose
// arguments may belong to a fetch that was predicated off) is safe too.
#define vfetchMemory(SLOT, INDEX, ROUND, OFFSET, STRIDE, FORMAT, SIGNED, INTEGER, RANGE, EXPONENT) \
	norviFetchMemory(SLOT, INDEX, ROUND, OFFSET, STRIDE, FORMAT, SIGNED, INTEGER, RANGE, EXPONENT, g_FetchDataSize)
#define vfetchMemoryClamped(SLOT, INDEX, ROUND, OFFSET, STRIDE, FORMAT, SIGNED, INTEGER, RANGE, EXPONENT) \
	norviFetchMemory(SLOT, INDEX, ROUND, OFFSET, STRIDE, FORMAT, SIGNED, INTEGER, RANGE, EXPONENT, g_FetchDataSize)

// Bound fetch: the renderer's description {fetch constant, element
// offset, stride (words), type word}; the type word gives the format (bits
// 0-5), signed (bit 8), integer (bit 9) and the swizzle (bits 10-21, 0-3
// component, 4 zero, 5 one, 6-7 zero).
float norviSwizzleSelect(float4 v, uint selector)
{
	if (selector < 4u) return v[selector];
	return selector == 5u ? 1.0 : 0.0;
}

float4 norviFetchBound(uint4 desc, uint slotWord, float index, bool roundIndex, bool signedRange,
	int exponent, uint size)
{
	uint type = desc.w;
	uint format = type & 0x3Fu;
	float4 v = norviFetchMemory(slotWord, index, roundIndex, (int)desc.y, desc.z, format,
		(type & 0x100u) != 0u, (type & 0x200u) != 0u, signedRange, exponent, size);
	return float4(norviSwizzleSelect(v, (type >> 10) & 7u), norviSwizzleSelect(v, (type >> 13) & 7u),
		norviSwizzleSelect(v, (type >> 16) & 7u), norviSwizzleSelect(v, (type >> 19) & 7u));
}
#define vfetchBound(DESC, SLOT, INDEX, ROUND, RANGE, EXPONENT) \
	norviFetchBound(DESC, SLOT, INDEX, ROUND, RANGE, EXPONENT, g_FetchDataSize)

// ---------------------------------------------------------------------------
// Vertex registers: r0.x holds the vertex index; tessellated draws (kind 1
// triangle patches, 2 quad patches, 3 and 4 the same over a grid) get the
// patch index in r0.x and the patch coordinates in r1.

void norviVertexRegisters(uint vertexId, uint instanceId, uint4 tessellation, inout float4 r0, inout float4 r1)
{
	uint kind = tessellation.x;
	if (g_quelmNoTessellation != 0u || kind == 0u)
	{
		r0.x = (float)vertexId;
		return;
	}
	uint h = max(tessellation.y, 1u);
	r0.x = (float)(instanceId + tessellation.z);
	bool quads = kind == 2u || kind == 4u;
	uint cell = vertexId / (quads ? 6u : 3u);
	uint corner = vertexId % (quads ? 6u : 3u);
	float2 uv;
	if (quads)
	{
		uint cx = cell % h;
		uint cy = cell / h;
		uint2 offsets[6] = { uint2(0, 0), uint2(1, 0), uint2(1, 1), uint2(0, 0), uint2(1, 1), uint2(0, 1) };
		uv = (float2(cx, cy) + (float2)offsets[corner]) / (float)h;
		r1 = float4(uv, 0.0, 0.0);
	}
	else
	{
		// Rows of triangles: row y holds 2y + 1 triangles.
		uint row = (uint)floor(sqrt((float)cell));
		uint inRow = cell - row * row;
		uint column = inRow >> 1;
		bool flipped = (inRow & 1u) != 0u;
		float2 p0 = float2(column, row);
		float2 corners[3] = { p0, p0 + float2(0.0, 1.0), p0 + float2(1.0, 1.0) };
		if (flipped)
		{
			corners[0] = p0;
			corners[1] = p0 + float2(1.0, 1.0);
			corners[2] = p0 + float2(1.0, 0.0);
		}
		float2 g = corners[corner] / (float)h;
		float u = 1.0 - g.y;
		float v = g.y - g.x;
		r1 = float4(u, v, 1.0 - u - v, 0.0);
	}
}

// ---------------------------------------------------------------------------
// Memory export: eA holds the stream constant as the
// shader computed it (x: base address in words with a tag in bits 30-31,
// y: element index, z: format word, w: element count); eM<n> writes
// element index + n. The element lands in the export buffer region of the
// stream that holds its guest address (g_MemExportStream(i): address,
// length, buffer offset); an address in no stream is dropped.

uint norviExportElementBytes(uint format)
{
	if (format == 26u || format == 32u || format == 34u || format == 37u) return 8u;
	if (format == 35u || format == 38u) return 16u;
	return 4u;
}

uint norviPackUnorm(float v, uint bits)
{
	return (uint)round(saturate(v) * (float)((1u << bits) - 1u));
}

void memExport(float4 eA, float4 value, uint n, uint4 s0, uint4 s1, uint4 s2, uint4 s3)
{
	uint formatWord = asuint(eA.z);
	uint format = (formatWord >> 8) & 0x3Fu;
	uint endian = formatWord & 7u;
	uint count = asuint(eA.w) & 0x7FFFFFu;
	float indexF = eA.y + (float)n;
	if (!(indexF >= 0.0) || indexF >= (float)count)
		return;
	uint bytes = norviExportElementBytes(format);
	uint address = ((asuint(eA.x) & 0x3FFFFFFFu) << 2) + (uint)indexF * bytes;
	uint4 streams[4] = { s0, s1, s2, s3 };
	[unroll] for (uint i = 0u; i < 4u; ++i)
	{
		uint4 s = streams[i];
		if (s.y != 0u && address >= s.x && address - s.x + bytes <= s.y)
		{
			uint at = s.z + (address - s.x);
			uint4 words;
			if (format == 6u)
				words.x = norviPackUnorm(value.x, 8u) | (norviPackUnorm(value.y, 8u) << 8) |
					(norviPackUnorm(value.z, 8u) << 16) | (norviPackUnorm(value.w, 8u) << 24);
			else if (format == 7u)
				words.x = norviPackUnorm(value.x, 10u) | (norviPackUnorm(value.y, 10u) << 10) |
					(norviPackUnorm(value.z, 10u) << 20) | (norviPackUnorm(value.w, 2u) << 30);
			else if (format == 25u)
				words.x = norviPackUnorm(value.x, 16u) | (norviPackUnorm(value.y, 16u) << 16);
			else if (format == 26u)
				words.xy = uint2(norviPackUnorm(value.x, 16u) | (norviPackUnorm(value.y, 16u) << 16),
					norviPackUnorm(value.z, 16u) | (norviPackUnorm(value.w, 16u) << 16));
			else if (format == 31u)
				words.x = f32tof16(value.x) | (f32tof16(value.y) << 16);
			else if (format == 32u)
				words.xy = uint2(f32tof16(value.x) | (f32tof16(value.y) << 16),
					f32tof16(value.z) | (f32tof16(value.w) << 16));
			else
				words = asuint(value);
			uint total = bytes >> 2;
			[unroll] for (uint k = 0u; k < 4u; ++k)
			{
				if (k < total)
					norviStoreExportWord(at + (k << 2), norviSwap(words[k], endian & 3u));
			}
			return;
		}
	}
}

// ---------------------------------------------------------------------------
// Textures. Descriptor indices are the texture and sampler
// words the renderer fills; offsets are in texels.

float2 norviSize2D(uint textureWord)
{
	uint w, h;
	NORVI_TEXTURE_2D(textureWord).GetDimensions(w, h);
	return float2(max(w, 1u), max(h, 1u));
}
float3 norviSize3D(uint textureWord)
{
	uint w, h, d;
	if (NORVI_TEXTURE_IS_ARRAY(textureWord))
		NORVI_TEXTURE_2D_ARRAY(textureWord).GetDimensions(w, h, d);
	else
		NORVI_TEXTURE_3D(textureWord).GetDimensions(w, h, d);
	return float3(max(w, 1u), max(h, 1u), max(d, 1u));
}

float2 texelToUV1D(uint textureWord, float x) { return float2(x / norviSize2D(textureWord).x, 0.5); }
float2 texelToUV2D(uint textureWord, float2 texel) { return texel / norviSize2D(textureWord); }
float3 texelToUV3D(uint textureWord, float3 texel) { return texel / norviSize3D(textureWord); }

// A 2D array texture stands in the 3D group (kind 1): its layer is the
// third coordinate scaled by the layer count.
float3 norviArrayCoordinates(uint textureWord, float3 uvw)
{
	float layers = norviSize3D(textureWord).z;
	return float3(uvw.xy, clamp(floor(uvw.z * layers), 0.0, layers - 1.0));
}

float3 norviCubeDirection(float3 coordinates, CubeMapData data)
{
	uint index = min((uint)max(coordinates.z, 0.0), (uint)(NORVI_CUBE_DIRECTIONS - 1));
	return data.directions[index];
}

float4 tfetch2DLevel(uint textureWord, uint samplerIndex, float2 uv, float2 offset, float level)
{
	float2 at = uv + offset / norviSize2D(textureWord);
	return NORVI_TEXTURE_2D(textureWord).SampleLevel(NORVI_SAMPLER(samplerIndex), at, level);
}
float4 tfetch3DLevel(uint textureWord, uint samplerIndex, float3 uvw, float3 offset, float level)
{
	float3 at = uvw + offset / norviSize3D(textureWord);
	if (NORVI_TEXTURE_IS_ARRAY(textureWord))
		return NORVI_TEXTURE_2D_ARRAY(textureWord).SampleLevel(NORVI_SAMPLER(samplerIndex),
			norviArrayCoordinates(textureWord, at), level);
	return NORVI_TEXTURE_3D(textureWord).SampleLevel(NORVI_SAMPLER(samplerIndex), at, level);
}
float4 tfetchCubeLevel(uint textureWord, uint samplerIndex, float3 coordinates, CubeMapData data, float level)
{
	return NORVI_TEXTURE_CUBE(textureWord).SampleLevel(NORVI_SAMPLER(samplerIndex),
		norviCubeDirection(coordinates, data), level);
}

float2 norviWeights(float2 texel) { return frac(texel - 0.5); }
float4 getWeights2D(uint textureWord, uint samplerIndex, float2 uv, float2 offset)
{
	return float4(norviWeights((uv * norviSize2D(textureWord)) + offset), 0.0, 0.0);
}
float4 getWeights3D(uint textureWord, uint samplerIndex, float3 uvw, float3 offset)
{
	float3 texel = uvw * norviSize3D(textureWord) + offset;
	return float4(frac(texel - 0.5), 0.0);
}
float4 getWeightsCube(uint textureWord, uint samplerIndex, float3 coordinates, CubeMapData data)
{
	return float4(frac(coordinates.xy - 0.5), 0.0, 0.0);
}

// Implicit-derivative forms exist in pixel shaders only (the translator
// writes Level forms in vertex shaders).
#ifdef NORVI_PIXEL_DERIVATIVES_OFF
#define NORVI_SAMPLE(TEXTURE, SAMPLER, AT) (TEXTURE).SampleLevel(SAMPLER, AT, 0.0)
#else
#define NORVI_SAMPLE(TEXTURE, SAMPLER, AT) (TEXTURE).Sample(SAMPLER, AT)
#endif

float4 tfetch2D(uint textureWord, uint samplerIndex, float2 uv, float2 offset)
{
	float2 at = uv + offset / norviSize2D(textureWord);
	return NORVI_SAMPLE(NORVI_TEXTURE_2D(textureWord), NORVI_SAMPLER(samplerIndex), at);
}
float4 tfetch3D(uint textureWord, uint samplerIndex, float3 uvw, float3 offset)
{
	float3 at = uvw + offset / norviSize3D(textureWord);
	if (NORVI_TEXTURE_IS_ARRAY(textureWord))
		return NORVI_SAMPLE(NORVI_TEXTURE_2D_ARRAY(textureWord), NORVI_SAMPLER(samplerIndex),
			norviArrayCoordinates(textureWord, at));
	return NORVI_SAMPLE(NORVI_TEXTURE_3D(textureWord), NORVI_SAMPLER(samplerIndex), at);
}
float4 tfetchCube(uint textureWord, uint samplerIndex, float3 coordinates, CubeMapData data)
{
	return NORVI_SAMPLE(NORVI_TEXTURE_CUBE(textureWord), NORVI_SAMPLER(samplerIndex),
		norviCubeDirection(coordinates, data));
}

float4 getCompTexLod2D(uint textureWord, uint samplerIndex, float2 uv, float2 offset)
{
	return NORVI_TEXTURE_2D(textureWord).CalculateLevelOfDetail(NORVI_SAMPLER(samplerIndex), uv).xxxx;
}
float4 getCompTexLod3D(uint textureWord, uint samplerIndex, float3 uvw, float3 offset)
{
	return NORVI_TEXTURE_3D(textureWord).CalculateLevelOfDetail(NORVI_SAMPLER(samplerIndex), uvw).xxxx;
}
float4 getCompTexLodCube(uint textureWord, uint samplerIndex, float3 coordinates, CubeMapData data)
{
	return NORVI_TEXTURE_CUBE(textureWord).CalculateLevelOfDetail(NORVI_SAMPLER(samplerIndex),
		norviCubeDirection(coordinates, data)).xxxx;
}

// ---------------------------------------------------------------------------
// Pixel shader ending.

// A pixel shader without colour output still calls the ending functions on
// oC0: this global stands in for it (an output parameter of the same name
// hides it).
static float4 oC0 = float4(0.0, 0.0, 0.0, 0.0);

// Alpha test with the Direct3D compare functions 0 never, 1 less, 2 equal,
// 3 less-equal, 4 greater, 5 not-equal, 6 greater-equal, 7 always; 8 (the
// pipeline's "off") passes too.
void alphaTest(float alpha, uint func, float reference)
{
	bool pass;
	if (func == 0u) pass = false;
	else if (func == 1u) pass = alpha < reference;
	else if (func == 2u) pass = alpha == reference;
	else if (func == 3u) pass = alpha <= reference;
	else if (func == 4u) pass = alpha > reference;
	else if (func == 5u) pass = alpha != reference;
	else if (func == 6u) pass = alpha >= reference;
	else pass = true;
	if (!pass) discard;
}

// Blend skip (pipeline constant 900): 1 = the blend leaves the target
// unchanged when the source alpha is 0; 2 = when the source colour is 0.
void quelmBlendSkip(float4 colour)
{
	if (g_quelmBlendSkipMode == 1u && !(colour.w > 0.0)) discard;
	if (g_quelmBlendSkipMode == 2u && all(colour.xyz == float3(0.0, 0.0, 0.0))) discard;
}

// Output trim (pipeline constant 901, 4 bits per target): trimmed channels
// are written as 0 (or, with the poison constant 902, as 1) so that the
// code computing them can be dropped.
float4 quelmTrim(float4 colour, uint target)
{
	uint mask = (g_quelmTrimMask >> (target * 4u)) & 15u;
	float fill = g_quelmTrimPoison != 0u ? 1.0 : 0.0;
	return float4((mask & 1u) != 0u ? fill : colour.x, (mask & 2u) != 0u ? fill : colour.y,
		(mask & 4u) != 0u ? fill : colour.z, (mask & 8u) != 0u ? fill : colour.w);
}

#endif  // NORVI_SHADER_COMMON_H
