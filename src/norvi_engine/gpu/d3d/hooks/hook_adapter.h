// Hook adapters, entries and dispatchers: how a guest call reaches a hook.
//
// A hook is a plain function of typed arguments (u32/i32 guest values and
// addresses, float or double, MappedPtr). HostToGuest<hook> has the
// generated-function signature and converts the register context:
// position i < 8 is r(3+i); floating-point arguments come from f1, f2, ...
// and still use up their position; positions 8 and up are the big-endian
// words at r1 + 0x14 + 8i. A hook's u32 result goes to r3, zero-extended;
// without a result r3 is left alone.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "guest_memory.h"
#include "kit_seam.h"

namespace norvi::gpu::hooks {

using kit::PPCContext;

// A host pointer to a big-endian 32-bit cell in guest memory; null for
// guest address 0 (or an address outside guest memory).
struct MappedPtr {
  uint8_t* host = nullptr;
  uint32_t guest = 0;
  explicit operator bool() const { return host != nullptr; }
  uint32_t Load(uint32_t i = 0) const { return guest::Memory().Load32(guest + 4 * i); }
  void Store(uint32_t v, uint32_t i = 0) const { guest::Memory().Store32(guest + 4 * i, v); }
};

namespace detail {

template <typename T>
constexpr bool kIsFloat = std::is_floating_point_v<T>;

template <typename... A>
constexpr std::array<int, sizeof...(A) + 1> FprIndices() {
  int next = 1;
  return {(kIsFloat<A> ? next++ : -1)..., 0};
}

inline uint32_t IntArg(const PPCContext& ctx, size_t position) {
  if (position < 8) return static_cast<uint32_t>(kit::Gpr(ctx, 3 + static_cast<int>(position)));
  const uint32_t slot =
      static_cast<uint32_t>(kit::Gpr(ctx, 1)) + 0x14u + 8u * static_cast<uint32_t>(position);
  return guest::Memory().Load32(slot);
}

template <typename T>
T Arg(const PPCContext& ctx, size_t position, int fpr) {
  if constexpr (std::is_same_v<T, MappedPtr>) {
    const uint32_t a = IntArg(ctx, position);
    return MappedPtr{guest::Memory().Translate(a, 4), a};
  } else if constexpr (kIsFloat<T>) {
    return static_cast<T>(kit::Fpr(ctx, fpr));
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) == 4, "hook arguments are 32-bit");
    return static_cast<T>(IntArg(ctx, position));
  }
}

template <auto Fn, typename R, typename... A, size_t... I>
void Invoke(PPCContext& ctx, std::index_sequence<I...>) {
  constexpr auto fpr = FprIndices<A...>();
  if constexpr (std::is_void_v<R>) {
    Fn(Arg<A>(ctx, I, fpr[I])...);
  } else {
    static_assert(std::is_same_v<R, uint32_t>, "hook results are u32");
    kit::Gpr(ctx, 3) = static_cast<uint64_t>(Fn(Arg<A>(ctx, I, fpr[I])...));
  }
}

template <auto Fn, typename F>
struct Adapter;
template <auto Fn, typename R, typename... A>
struct Adapter<Fn, R (*)(A...)> {
  static void Call(PPCContext& ctx, uint8_t* /*base*/) {
    Invoke<Fn, R, A...>(ctx, std::index_sequence_for<A...>{});
  }
};

}  // namespace detail

// The adapter of a hook, with the generated-function signature.
template <auto Fn>
void HostToGuest(PPCContext& ctx, uint8_t* base) {
  detail::Adapter<Fn, decltype(Fn)>::Call(ctx, base);
}

}  // namespace norvi::gpu::hooks
