// SIMD lanes: the kernels' widths as sets of lane operations, one set per
// target, the macros that compile a kernel's wide variant, the processor check
// that picks it at run time, the float-to-integer rounding every set shares and
// the floating-point environment the engine runs in.
//
// A kernel is written once against the names of a lane set (VF, VI, kLanes,
// addf, ...) and compiled once per set: once with `using namespace lanes4;` and
// once between PEL_BEGIN_WIDE and PEL_END_WIDE with `using namespace lanes8;`.
// Every lane operation is the IEEE operation of the scalar code on each lane,
// with the SSE2 results where IEEE leaves a choice (min and max of NaN or of
// zeros of both signs, the -2^31 of an out-of-range conversion), so every set
// gives the same samples.
//
// The sets, chosen when the library is built:
//   x86-64       lanes4 = SSE2 (every x86-64 processor); lanes8 = AVX2, used
//                when the processor has it (wide_lanes)
//   wasm simd128 lanes4 = simd128 (-msimd128)
//   aarch64      lanes4 = neon
//   elsewhere    lanes4 = scalar4, plain C++ per lane on the compiler's vector
//                types (which it may map to the target's own vector unit)
// simd128 and neon are the scalar set, which the compiler already maps onto
// the vector unit, with their own instructions where the plain form would go
// lane by lane.
// PEL_LANES_PORTABLE (the build's PELODRINE_LANES=portable) takes the scalar
// sets on any target, so the portable code can be checked on an x86-64 host.
// The scalar sets scalar4 and scalar8 are always defined; lanes8 is scalar8
// where there is no wide set, and wide_lanes() is then always false.
#pragma once

#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(PEL_LANES_PORTABLE)
#define PEL_LANES_SSE2 1
#elif defined(__wasm_simd128__) && !defined(PEL_LANES_PORTABLE)
#define PEL_LANES_SIMD128 1
#include <wasm_simd128.h>
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(PEL_LANES_PORTABLE)
#define PEL_LANES_NEON 1
#include <arm_neon.h>
#else
#define PEL_LANES_SCALAR 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // the SSE control register, whatever the lanes
#endif

// Compiles the code between PEL_BEGIN_WIDE and PEL_END_WIDE for the wide set's
// target, whatever the build's baseline; callers pick it at run time only on
// processors that have it. On x86-64 that is AVX2: GCC takes a target pragma,
// clang (the fuzz build) an attribute on every function. Elsewhere the code is
// plain and never chosen.
#if defined(PEL_LANES_SSE2) && defined(__clang__)
#define PEL_BEGIN_WIDE _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define PEL_END_WIDE _Pragma("clang attribute pop")
#elif defined(PEL_LANES_SSE2)
#define PEL_BEGIN_WIDE _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define PEL_END_WIDE _Pragma("GCC pop_options")
#else
#define PEL_BEGIN_WIDE
#define PEL_END_WIDE
#endif

namespace pel {

// Whether the lane kernels use their eight-lane (AVX2) variants. Chosen once
// from the processor; both variants compute the same float operations lane by
// lane, and set_wide_lanes lets tests hold them to the same output. Asking for
// the wide variant on a processor without it keeps the four-lane baseline.
extern bool g_wide_lanes;
#if defined(PEL_LANES_SSE2)
inline bool wide_lanes() { return g_wide_lanes; }
#else
inline bool wide_lanes() { return false; }
#endif
void set_wide_lanes(bool wide);
bool wide_lanes_supported();

// Nearest integer, ties to even, in the current (round-to-nearest) mode; a value
// outside the signed 32-bit range, or NaN, gives -2^31. The SSE conversion does
// exactly this in one instruction; elsewhere the rounding is the same and the
// range is tested, as ARM and wasm saturate instead.
inline int32_t round_i32_portable(float x) {
  const float r = __builtin_nearbyintf(x);
  if (!(r >= -2147483648.0f && r < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(r);
}
#if defined(PEL_LANES_SSE2)
inline int32_t round_i32(float x) { return _mm_cvtss_si32(_mm_set_ss(x)); }
#else
inline int32_t round_i32(float x) { return round_i32_portable(x); }
#endif

// The engine's floating-point environment: round to nearest, no trap, no flush
// of subnormals to zero. fp_enter sets it and returns what it replaced;
// fp_leave puts that back, the caller's flags included. On x86-64 every float
// operation runs in the SSE unit, so its control and status register is the
// whole environment (saving the x87 one too would cost more than a small
// refill's work); on aarch64 it is the control and status registers of the
// float unit; wasm has only round to nearest and no flags.
struct FpSaved {
  uint64_t control;
  uint64_t status;
};
#if defined(__x86_64__) || defined(__i386__)
// Nearest rounding, every exception masked, no flush or denormals-are-zero,
// no flag raised.
inline constexpr unsigned kEngineCsr = 0x1f80;
inline FpSaved fp_enter() {
  const FpSaved saved = {_mm_getcsr(), 0};
  _mm_setcsr(kEngineCsr);
  return saved;
}
inline void fp_leave(const FpSaved& saved) { _mm_setcsr(static_cast<unsigned>(saved.control)); }
#elif defined(__aarch64__)
// Control bits cleared for the engine: rounding mode (23:22, 0 is nearest),
// flush to zero (24), default NaN (25), half-precision flush (19) and the trap
// enables (15, 12:8).
inline constexpr uint64_t kEngineFpcrClear = (3u << 22) | (1u << 24) | (1u << 25) | (1u << 19) | 0x9f00u;
inline FpSaved fp_enter() {
  FpSaved saved;
  asm volatile("mrs %0, fpcr" : "=r"(saved.control));
  asm volatile("mrs %0, fpsr" : "=r"(saved.status));
  const uint64_t engine = saved.control & ~kEngineFpcrClear;
  if (engine != saved.control) asm volatile("msr fpcr, %0" : : "r"(engine));
  return saved;
}
inline void fp_leave(const FpSaved& saved) {
  uint64_t now;
  asm volatile("mrs %0, fpcr" : "=r"(now));
  if (now != saved.control) asm volatile("msr fpcr, %0" : : "r"(saved.control));
  asm volatile("msr fpsr, %0" : : "r"(saved.status));
}
#else
inline FpSaved fp_enter() { return {0, 0}; }
inline void fp_leave(const FpSaved&) {}
#endif

// The scalar sets: each operation lane by lane in plain C++ on the compiler's
// vector types, with the SSE2 results where IEEE leaves a choice. The
// operations whose form does not depend on the width are templates here; each
// set adds its constructors and shuffles.
namespace portable {
using F4 = float __attribute__((vector_size(16)));
using U4 = uint32_t __attribute__((vector_size(16)));
using S4 = int32_t __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using U8 = uint32_t __attribute__((vector_size(32)));
using S8 = int32_t __attribute__((vector_size(32)));

// The float, unsigned and signed views of a lane vector of either width.
template <int kBytes>
struct Views;
template <>
struct Views<16> {
  using F = F4;
  using U = U4;
  using S = S4;
};
template <>
struct Views<32> {
  using F = F8;
  using U = U8;
  using S = S8;
};
template <class V>
using FloatOf = typename Views<sizeof(V)>::F;
template <class V>
using UnsignedOf = typename Views<sizeof(V)>::U;
template <class V>
using SignedOf = typename Views<sizeof(V)>::S;

template <class V>
inline UnsignedOf<V> bits(V a) {
  return (UnsignedOf<V>)a;
}
template <class V>
inline FloatOf<V> floats(V a) {
  return (FloatOf<V>)a;
}

template <class V>
inline V addi(V a, V b) { return a + b; }
template <class V>
inline V subi(V a, V b) { return a - b; }
template <class V>
inline V xori(V a, V b) { return a ^ b; }
template <class V>
inline V andi(V a, V b) { return a & b; }
template <class V>
inline V andnoti(V a, V b) { return ~a & b; }
template <class V>
inline V ori(V a, V b) { return a | b; }
template <class V>
inline V shift9(V a) { return a >> 9; }
template <class V>
inline V shift8(V a) { return a >> 8; }
template <class V>
inline V shift23(V a) { return a >> 23; }
template <class V>
inline V shift_left1(V a) { return a << 1; }
template <class V>
inline V lti(V a, V b) {  // signed a < b
  using I = SignedOf<V>;
  return (V)((I)a < (I)b);
}
template <class V>
inline V eqi(V a, V b) { return (V)(a == b); }
template <class V>
inline V sign_fill(V a) {
  using I = SignedOf<V>;
  return (V)((I)a >> 31);
}
template <class V>
inline FloatOf<V> to_float(V a) { return __builtin_convertvector((SignedOf<V>)a, FloatOf<V>); }
template <class V>
inline FloatOf<V> asf(V a) { return floats(a); }
template <class V>
inline UnsignedOf<V> asi(V a) { return bits(a); }

template <class V>
inline V addf(V a, V b) { return a + b; }
template <class V>
inline V subf(V a, V b) { return a - b; }
template <class V>
inline V mulf(V a, V b) { return a * b; }
template <class V>
inline V divf(V a, V b) { return a / b; }
template <class V>
inline V andf(V a, V b) { return floats(bits(a) & bits(b)); }
template <class V>
inline V orf(V a, V b) { return floats(bits(a) | bits(b)); }
template <class V>
inline V xorf(V a, V b) { return floats(bits(a) ^ bits(b)); }
template <class V>
inline V andnotf(V a, V b) { return floats(~bits(a) & bits(b)); }  // ~a & b
// Compares give all ones where they hold; every one is false for NaN but the
// unordered one, as SSE's ordered compares.
template <class V>
inline V gef(V a, V b) { return floats(a >= b); }
template <class V>
inline V ltf(V a, V b) { return floats(a < b); }
template <class V>
inline V gtf(V a, V b) { return floats(a > b); }
template <class V>
inline V eqf(V a, V b) { return floats(a == b); }
template <class V>
inline V orderedf(V a, V b) { return floats((a == a) & (b == b)); }  // neither a NaN
// SSE's minimum and maximum: the first operand where the compare holds, else
// the second; so a NaN in either gives the second, and of two zeros the second.
template <class V>
inline V maxf(V a, V b) {
  const auto m = bits(a > b);
  return floats((bits(a) & m) | (bits(b) & ~m));
}
template <class V>
inline V minf(V a, V b) {
  const auto m = bits(a < b);
  return floats((bits(a) & m) | (bits(b) & ~m));
}
template <class V>
inline V rootf(V a) {
  V r;
  for (unsigned k = 0; k < sizeof(V) / 4; ++k) r[k] = __builtin_sqrtf(a[k]);
  return r;
}
template <class V>
inline int movemask(V a) {
  const auto b = bits(a);
  int m = 0;
  for (unsigned k = 0; k < sizeof(V) / 4; ++k) m |= static_cast<int>(b[k] >> 31) << k;
  return m;
}
template <class V>
inline UnsignedOf<V> round_to_int(V a) {
  UnsignedOf<V> r;
  for (unsigned k = 0; k < sizeof(V) / 4; ++k) r[k] = static_cast<uint32_t>(round_i32_portable(a[k]));
  return r;
}
template <class M, class V>
inline V select(M mask, V if_set, V if_clear) {
  return floats((bits(if_set) & bits(mask)) | (bits(if_clear) & ~bits(mask)));
}
template <class V>
inline bool lanes_equal(V a) {
  for (unsigned k = 1; k < sizeof(V) / 4; ++k) {
    if (a[k] != a[0]) return false;
  }
  return true;
}
template <class V>
inline uint32_t lane0i(V a) { return static_cast<uint32_t>(a[0]); }
template <class V>
inline float lane0(V a) { return a[0]; }
template <class V>
inline float lane1(V a) { return a[1]; }
template <class V>
inline void storeu(float* p, V a) { std::memcpy(p, &a, sizeof a); }
template <class V>
inline void store(float* p, V a) { std::memcpy(p, &a, sizeof a); }
template <class V>
inline void storei(uint32_t* p, V a) { std::memcpy(p, &a, sizeof a); }

// Two registers to saturated 16-bit values, a's lanes then b's.
template <int N, class V>
inline void pack_i16_into(V a, V b, int16_t* out) {
  const auto saturate = [](uint32_t u) {
    const auto v = static_cast<int32_t>(u);
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
  };
  for (int k = 0; k < N; ++k) {
    out[k] = saturate(a[k]);
    out[N + k] = saturate(b[k]);
  }
}
}  // namespace portable

// Four lanes in plain C++.
namespace scalar4 {
inline constexpr int kLanes = 4;
using VF = portable::F4;
using VI = portable::U4;
using namespace portable;
inline constexpr int kAllLanes = (1 << kLanes) - 1;
inline VF set1(float x) { return VF{x, x, x, x}; }
inline VI set1i(uint32_t x) { return VI{x, x, x, x}; }
inline VI lane_steps(uint32_t s) { return VI{0u, s, 2u * s, 3u * s}; }
inline VF zero() { return VF{}; }
inline VF setr(float a, float b, float c, float d) { return VF{a, b, c, d}; }
inline VF loadu(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline VF load(const float* p) { return loadu(p); }
inline VI loadi(const uint32_t* p) {
  VI v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The same types the kernels written with the language's operators use.
using VecF = portable::F4;
using VecI = portable::S4;

inline void store_pairs(float* o, VF left, VF right) {
  const VF lo = __builtin_shufflevector(left, right, 0, 4, 1, 5);
  const VF hi = __builtin_shufflevector(left, right, 2, 6, 3, 7);
  std::memcpy(o, &lo, sizeof lo);
  std::memcpy(o + 4, &hi, sizeof hi);
}
// The full 32 x 32 -> 64-bit lane products a x b, split into their low and high halves.
inline void mul_wide(VI a, uint32_t b, VI& low, VI& high) {
  for (int k = 0; k < kLanes; ++k) {
    const uint64_t p = static_cast<uint64_t>(a[k]) * b;
    low[k] = static_cast<uint32_t>(p);
    high[k] = static_cast<uint32_t>(p >> 32);
  }
}
inline VF set_lane0(float x) { return VF{x, 0.0f, 0.0f, 0.0f}; }
inline VF load_lane0(const float* p) { return VF{*p, 0.0f, 0.0f, 0.0f}; }
inline void store_lane0(float* p, VF a) { *p = a[0]; }
inline VF add_lane0(VF a, VF b) {
  a[0] = a[0] + b[0];
  return a;
}
inline VF sub_lane0(VF a, VF b) {
  a[0] = a[0] - b[0];
  return a;
}
inline VF mul_lane0(VF a, VF b) {
  a[0] = a[0] * b[0];
  return a;
}
inline VF splat0(VF a) { return __builtin_shufflevector(a, a, 0, 0, 0, 0); }
inline VF splat1(VF a) { return __builtin_shufflevector(a, a, 1, 1, 1, 1); }
inline VF load2(const float* p) { return VF{p[0], p[1], 0.0f, 0.0f}; }
inline void store2(float* p, VF a) {
  p[0] = a[0];
  p[1] = a[1];
}
inline VF lefts(VF a, VF b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
inline VF rights(VF a, VF b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7); }
inline VF pairs_lo(VF left, VF right) { return __builtin_shufflevector(left, right, 0, 4, 1, 5); }
inline VF pairs_hi(VF left, VF right) { return __builtin_shufflevector(left, right, 2, 6, 3, 7); }
inline VI pack_i16(VI a, VI b) {
  int16_t packed[8];
  pack_i16_into<4>(a, b, packed);
  VI v;
  std::memcpy(&v, packed, sizeof v);
  return v;
}
inline void store_i16(int16_t* p, VI a) { std::memcpy(p, &a, sizeof a); }
inline void transpose(VF& r0, VF& r1, VF& r2, VF& r3) {
  const VF t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const VF t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}
inline VF low_pair_twice(VF a) { return __builtin_shufflevector(a, a, 0, 1, 0, 1); }
inline VF high_pair_twice(VF a) { return __builtin_shufflevector(a, a, 2, 3, 2, 3); }
inline VF low_high(VF a, VF b) { return __builtin_shufflevector(a, b, 0, 1, 6, 7); }
}  // namespace scalar4

// Eight lanes in plain C++: both halves a scalar4 register. Where the target
// has 16-byte registers only, GCC notes that 32-byte values change the calling
// convention; these are inline and never cross a library boundary.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
namespace scalar8 {
inline constexpr int kLanes = 8;
using VF = portable::F8;
using VI = portable::U8;
using namespace portable;
inline constexpr int kAllLanes = (1 << kLanes) - 1;
inline VF set1(float x) { return VF{x, x, x, x, x, x, x, x}; }
inline VI set1i(uint32_t x) { return VI{x, x, x, x, x, x, x, x}; }
inline VI lane_steps(uint32_t s) { return VI{0u, s, 2u * s, 3u * s, 4u * s, 5u * s, 6u * s, 7u * s}; }
inline VF loadu(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline VF load(const float* p) { return loadu(p); }
using VecF = portable::F8;
using VecI = portable::S8;
inline void store_pairs(float* o, VF left, VF right) {
  const VF lo = __builtin_shufflevector(left, right, 0, 8, 1, 9, 2, 10, 3, 11);
  const VF hi = __builtin_shufflevector(left, right, 4, 12, 5, 13, 6, 14, 7, 15);
  std::memcpy(o, &lo, sizeof lo);
  std::memcpy(o + 8, &hi, sizeof hi);
}
inline VF join(scalar4::VF low, scalar4::VF high) { return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7); }
inline scalar4::VF low_half(VF a) { return __builtin_shufflevector(a, a, 0, 1, 2, 3); }
inline scalar4::VF high_half(VF a) { return __builtin_shufflevector(a, a, 4, 5, 6, 7); }
inline VF load_halves(const float* low, const float* high) { return join(scalar4::loadu(low), scalar4::loadu(high)); }
inline void store_halves(float* low, float* high, VF a) {
  scalar4::storeu(low, low_half(a));
  scalar4::storeu(high, high_half(a));
}
inline void transpose_halves(VF& r0, VF& r1, VF& r2, VF& r3) {
  scalar4::VF l[4] = {low_half(r0), low_half(r1), low_half(r2), low_half(r3)};
  scalar4::VF h[4] = {high_half(r0), high_half(r1), high_half(r2), high_half(r3)};
  scalar4::transpose(l[0], l[1], l[2], l[3]);
  scalar4::transpose(h[0], h[1], h[2], h[3]);
  r0 = join(l[0], h[0]);
  r1 = join(l[1], h[1]);
  r2 = join(l[2], h[2]);
  r3 = join(l[3], h[3]);
}
}  // namespace scalar8
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif


#if defined(PEL_LANES_SIMD128)
// Four lanes in WebAssembly simd128 registers: the scalar set, which the
// compiler already maps to simd128 instructions, with the operations that need
// an instruction of their own to keep SSE2's results.
namespace simd128 {
using namespace scalar4;
// pmin(x, y) is y < x ? y : x and pmax(x, y) is x < y ? y : x: with the
// operands swapped, SSE's a < b ? a : b and a > b ? a : b.
inline VF minf(VF a, VF b) { return (VF)wasm_f32x4_pmin((v128_t)b, (v128_t)a); }
inline VF maxf(VF a, VF b) { return (VF)wasm_f32x4_pmax((v128_t)b, (v128_t)a); }
inline VF rootf(VF a) { return (VF)wasm_f32x4_sqrt((v128_t)a); }
inline int movemask(VF a) { return static_cast<int>(wasm_i32x4_bitmask((v128_t)a)); }
inline bool lanes_equal(VI a) {
  const v128_t v = (v128_t)a;
  return wasm_i32x4_all_true(wasm_i32x4_eq(v, wasm_i32x4_shuffle(v, v, 0, 0, 0, 0)));
}
// The conversion saturates, and NaN gives 0: out of range SSE gives -2^31.
inline VI round_to_int(VF a) {
  const v128_t r = wasm_f32x4_nearest((v128_t)a);
  const v128_t in_range = wasm_v128_and(wasm_f32x4_ge(r, wasm_f32x4_splat(-2147483648.0f)),
                                        wasm_f32x4_lt(r, wasm_f32x4_splat(2147483648.0f)));
  return (VI)wasm_v128_bitselect(wasm_i32x4_trunc_sat_f32x4(r), wasm_i32x4_splat(INT32_MIN), in_range);
}
}  // namespace simd128
#endif

#if defined(PEL_LANES_NEON)
// Four lanes in NEON registers.
namespace neon {
using namespace scalar4;
inline VF rootf(VF a) { return vsqrtq_f32(a); }
inline int movemask(VF a) {
  constexpr int32_t kShifts[4] = {0, 1, 2, 3};
  const uint32x4_t sign = vshrq_n_u32(vreinterpretq_u32_f32(a), 31);
  return static_cast<int>(vaddvq_u32(vshlq_u32(sign, vld1q_s32(kShifts))));
}
inline bool lanes_equal(VI a) { return vminvq_u32(vceqq_u32(a, vdupq_laneq_u32(a, 0))) == 0xffffffffu; }
// The conversion saturates, and NaN gives 0: out of range SSE gives -2^31.
inline VI round_to_int(VF a) {
  const float32x4_t r = vrndnq_f32(a);
  const uint32x4_t in_range = vandq_u32(vcgeq_f32(r, vdupq_n_f32(-2147483648.0f)), vcltq_f32(r, vdupq_n_f32(2147483648.0f)));
  return vbslq_u32(in_range, vreinterpretq_u32_s32(vcvtq_s32_f32(r)), vdupq_n_u32(0x80000000u));
}
}  // namespace neon
#endif

#if defined(PEL_LANES_SSE2)
// Four lanes in SSE2 registers, the baseline of every x86-64 processor.
namespace lanes4 {
inline constexpr int kLanes = 4;
using VF = __m128;
using VI = __m128i;
inline VF set1(float x) { return _mm_set1_ps(x); }
inline VI set1i(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
inline VI lane_steps(uint32_t s) {
  return _mm_set_epi32(static_cast<int>(3u * s), static_cast<int>(2u * s), static_cast<int>(s), 0);
}
inline VI addi(VI a, VI b) { return _mm_add_epi32(a, b); }
inline VI subi(VI a, VI b) { return _mm_sub_epi32(a, b); }
inline VI xori(VI a, VI b) { return _mm_xor_si128(a, b); }
inline VI andi(VI a, VI b) { return _mm_and_si128(a, b); }
inline VI andnoti(VI a, VI b) { return _mm_andnot_si128(a, b); }  // ~a & b
inline VI ori(VI a, VI b) { return _mm_or_si128(a, b); }
inline VI shift9(VI a) { return _mm_srli_epi32(a, 9); }
inline VI lti(VI a, VI b) { return _mm_cmplt_epi32(a, b); }  // signed a < b
inline VI sign_fill(VI a) { return _mm_srai_epi32(a, 31); }
inline VI shift8(VI a) { return _mm_srli_epi32(a, 8); }
inline VF to_float(VI a) { return _mm_cvtepi32_ps(a); }
inline VF asf(VI a) { return _mm_castsi128_ps(a); }
inline VI asi(VF a) { return _mm_castps_si128(a); }
inline VF addf(VF a, VF b) { return _mm_add_ps(a, b); }
inline VF subf(VF a, VF b) { return _mm_sub_ps(a, b); }
inline VF mulf(VF a, VF b) { return _mm_mul_ps(a, b); }
inline VF divf(VF a, VF b) { return _mm_div_ps(a, b); }
inline VF maxf(VF a, VF b) { return _mm_max_ps(a, b); }
inline VF minf(VF a, VF b) { return _mm_min_ps(a, b); }
inline VF andf(VF a, VF b) { return _mm_and_ps(a, b); }
inline VF orf(VF a, VF b) { return _mm_or_ps(a, b); }
inline VF andnotf(VF a, VF b) { return _mm_andnot_ps(a, b); }  // ~a & b
inline VF gef(VF a, VF b) { return _mm_cmpge_ps(a, b); }
inline VF ltf(VF a, VF b) { return _mm_cmplt_ps(a, b); }
inline VF gtf(VF a, VF b) { return _mm_cmpgt_ps(a, b); }
inline int movemask(VF a) { return _mm_movemask_ps(a); }
inline VF loadu(const float* p) { return _mm_loadu_ps(p); }
inline void storeu(float* p, VF a) { _mm_storeu_ps(p, a); }
inline void store(float* p, VF a) { _mm_storeu_ps(p, a); }
inline VF load(const float* p) { return _mm_loadu_ps(p); }

inline constexpr int kAllLanes = (1 << kLanes) - 1;

inline VF select(VI mask, VF if_set, VF if_clear) {
  const VF m = asf(mask);
  return orf(andf(m, if_set), andnotf(m, if_clear));
}
// The same width as GCC vector types, for kernels written with the
// language's operators and lane subscripts; select takes whole-lane masks.
using VecF = float __attribute__((vector_size(4 * kLanes)));
using VecI = int32_t __attribute__((vector_size(4 * kLanes)));
inline VecF select(VecI mask, VecF if_set, VecF if_clear) {
  return reinterpret_cast<VecF>((reinterpret_cast<VecI>(if_set) & mask) | (reinterpret_cast<VecI>(if_clear) & ~mask));
}
// Left and right lanes stored as kLanes interleaved stereo pairs from o.
inline void store_pairs(float* o, VF left, VF right) {
  _mm_storeu_ps(o, _mm_unpacklo_ps(left, right));
  _mm_storeu_ps(o + 4, _mm_unpackhi_ps(left, right));
}

// The four-lane-only operations: the stereo pair kernels, the integer parts of
// the chorus taps and the filter bank's transposes.
inline VF zero() { return _mm_setzero_ps(); }
inline VF setr(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
inline VF rootf(VF a) { return _mm_sqrt_ps(a); }
inline VF xorf(VF a, VF b) { return _mm_xor_ps(a, b); }
inline VF eqf(VF a, VF b) { return _mm_cmpeq_ps(a, b); }
inline VI eqi(VI a, VI b) { return _mm_cmpeq_epi32(a, b); }
inline VI shift_left1(VI a) { return _mm_slli_epi32(a, 1); }
inline VI shift23(VI a) { return _mm_srli_epi32(a, 23); }
inline VI loadi(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void storei(uint32_t* p, VI a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }
inline uint32_t lane0i(VI a) { return static_cast<uint32_t>(_mm_cvtsi128_si32(a)); }
// Whether every lane equals lane 0.
inline bool lanes_equal(VI a) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, _mm_shuffle_epi32(a, 0))) == 0xffff; }
// The full 32 x 32 -> 64-bit lane products a x b, split into their low and high
// halves; SSE2 multiplies the even lanes, then the odd ones moved down.
inline void mul_wide(VI a, uint32_t b, VI& low, VI& high) {
  const VI d = _mm_set1_epi32(static_cast<int>(b));
  const VI p02 = _mm_mul_epu32(a, d);
  const VI p13 = _mm_mul_epu32(_mm_srli_epi64(a, 32), d);
  const VI lo01_hi01 = _mm_unpacklo_epi32(p02, p13);
  const VI lo23_hi23 = _mm_unpackhi_epi32(p02, p13);
  low = _mm_unpacklo_epi64(lo01_hi01, lo23_hi23);
  high = _mm_unpackhi_epi64(lo01_hi01, lo23_hi23);
}

// Lane 0 alone, the other lanes passed through from a (or zero for set and load).
inline VF set_lane0(float x) { return _mm_set_ss(x); }
inline VF load_lane0(const float* p) { return _mm_load_ss(p); }
inline void store_lane0(float* p, VF a) { _mm_store_ss(p, a); }
inline VF add_lane0(VF a, VF b) { return _mm_add_ss(a, b); }
inline VF sub_lane0(VF a, VF b) { return _mm_sub_ss(a, b); }
inline VF mul_lane0(VF a, VF b) { return _mm_mul_ss(a, b); }
inline float lane0(VF a) { return _mm_cvtss_f32(a); }
inline float lane1(VF a) { return _mm_cvtss_f32(_mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 1, 1, 1))); }
inline VF splat0(VF a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 0, 0, 0)); }
inline VF splat1(VF a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 1, 1, 1)); }

// Two floats in lanes 0 and 1, the upper two zero. The 64-bit moves take any
// address a float may have.
inline VF load2(const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
inline void store2(float* p, VF a) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(a)); }

// Four interleaved stereo pairs a (pairs 0, 1) and b (pairs 2, 3) split into
// their left and right lanes, and back.
inline VF lefts(VF a, VF b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline VF rights(VF a, VF b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
inline VF pairs_lo(VF left, VF right) { return _mm_unpacklo_ps(left, right); }
inline VF pairs_hi(VF left, VF right) { return _mm_unpackhi_ps(left, right); }

// The output's 16-bit conversion: each lane rounded in the current mode (a value
// outside 32 bits gives -2^31), then two registers packed to eight saturated
// 16-bit values.
inline VF orderedf(VF a, VF b) { return _mm_cmpord_ps(a, b); }  // neither a NaN
inline VI round_to_int(VF a) { return _mm_cvtps_epi32(a); }
inline VI pack_i16(VI a, VI b) { return _mm_packs_epi32(a, b); }
inline void store_i16(int16_t* p, VI a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }

// Rows r0 .. r3 become columns.
inline void transpose(VF& r0, VF& r1, VF& r2, VF& r3) { _MM_TRANSPOSE4_PS(r0, r1, r2, r3); }

// Lanes 0, 1 or 2, 3 in both halves, and lanes 0, 1 of a with lanes 2, 3 of b.
inline VF low_pair_twice(VF a) { return _mm_movelh_ps(a, a); }
inline VF high_pair_twice(VF a) { return _mm_movehl_ps(a, a); }
inline VF low_high(VF a, VF b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0)); }
}  // namespace lanes4

// Eight lanes in AVX2 registers.
PEL_BEGIN_WIDE
namespace lanes8 {
inline constexpr int kLanes = 8;
using VF = __m256;
using VI = __m256i;
inline VF set1(float x) { return _mm256_set1_ps(x); }
inline VI set1i(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
// k * s in lane k; the low 32 bits of the product are the wrapped phase offsets.
inline VI lane_steps(uint32_t s) {
  return _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(s)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline VI addi(VI a, VI b) { return _mm256_add_epi32(a, b); }
inline VI subi(VI a, VI b) { return _mm256_sub_epi32(a, b); }
inline VI xori(VI a, VI b) { return _mm256_xor_si256(a, b); }
inline VI andi(VI a, VI b) { return _mm256_and_si256(a, b); }
inline VI andnoti(VI a, VI b) { return _mm256_andnot_si256(a, b); }  // ~a & b
inline VI ori(VI a, VI b) { return _mm256_or_si256(a, b); }
inline VI shift9(VI a) { return _mm256_srli_epi32(a, 9); }
inline VI lti(VI a, VI b) { return _mm256_cmpgt_epi32(b, a); }  // signed a < b
inline VI sign_fill(VI a) { return _mm256_srai_epi32(a, 31); }
inline VI shift8(VI a) { return _mm256_srli_epi32(a, 8); }
inline VF to_float(VI a) { return _mm256_cvtepi32_ps(a); }
inline VF asf(VI a) { return _mm256_castsi256_ps(a); }
inline VI asi(VF a) { return _mm256_castps_si256(a); }
inline VF addf(VF a, VF b) { return _mm256_add_ps(a, b); }
inline VF subf(VF a, VF b) { return _mm256_sub_ps(a, b); }
inline VF mulf(VF a, VF b) { return _mm256_mul_ps(a, b); }
inline VF divf(VF a, VF b) { return _mm256_div_ps(a, b); }
inline VF maxf(VF a, VF b) { return _mm256_max_ps(a, b); }
inline VF minf(VF a, VF b) { return _mm256_min_ps(a, b); }
inline VF andf(VF a, VF b) { return _mm256_and_ps(a, b); }
inline VF orf(VF a, VF b) { return _mm256_or_ps(a, b); }
inline VF andnotf(VF a, VF b) { return _mm256_andnot_ps(a, b); }  // ~a & b
inline VF gef(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
inline VF ltf(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline VF gtf(VF a, VF b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline int movemask(VF a) { return _mm256_movemask_ps(a); }
inline VF loadu(const float* p) { return _mm256_loadu_ps(p); }
inline void storeu(float* p, VF a) { _mm256_storeu_ps(p, a); }
inline void store(float* p, VF a) { _mm256_storeu_ps(p, a); }
inline VF load(const float* p) { return _mm256_loadu_ps(p); }

inline constexpr int kAllLanes = (1 << kLanes) - 1;

inline VF select(VI mask, VF if_set, VF if_clear) {
  const VF m = asf(mask);
  return orf(andf(m, if_set), andnotf(m, if_clear));
}
// The same width as GCC vector types, for kernels written with the
// language's operators and lane subscripts; select takes whole-lane masks.
using VecF = float __attribute__((vector_size(4 * kLanes)));
using VecI = int32_t __attribute__((vector_size(4 * kLanes)));
inline VecF select(VecI mask, VecF if_set, VecF if_clear) {
  return reinterpret_cast<VecF>((reinterpret_cast<VecI>(if_set) & mask) | (reinterpret_cast<VecI>(if_clear) & ~mask));
}
inline void store_pairs(float* o, VF left, VF right) {
  // The unpacks work within each 128-bit half: samples 0, 1, 4, 5 and 2, 3, 6, 7.
  const VF lo = _mm256_unpacklo_ps(left, right), hi = _mm256_unpackhi_ps(left, right);
  _mm256_storeu_ps(o, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// Two sets of four lanes side by side: the low half and the high half each a
// lanes4 register, for kernels that run two four-lane chains at once.
inline VF join(lanes4::VF low, lanes4::VF high) { return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1); }
inline lanes4::VF low_half(VF a) { return _mm256_castps256_ps128(a); }
inline lanes4::VF high_half(VF a) { return _mm256_extractf128_ps(a, 1); }
inline VF load_halves(const float* low, const float* high) { return join(_mm_loadu_ps(low), _mm_loadu_ps(high)); }
inline void store_halves(float* low, float* high, VF a) {
  _mm_storeu_ps(low, low_half(a));
  _mm_storeu_ps(high, high_half(a));
}
// lanes4::transpose within each half.
inline void transpose_halves(VF& r0, VF& r1, VF& r2, VF& r3) {
  const VF t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const VF t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
}  // namespace lanes8
PEL_END_WIDE

#elif defined(PEL_LANES_SIMD128)
namespace lanes4 = simd128;
namespace lanes8 = scalar8;
#elif defined(PEL_LANES_NEON)
namespace lanes4 = neon;
namespace lanes8 = scalar8;
#else
namespace lanes4 = scalar4;
namespace lanes8 = scalar8;
#endif

}  // namespace pel
