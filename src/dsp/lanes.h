// SIMD lanes: the kernels' two widths as one set of lane operations each, the
// target macros that compile a kernel's wide variant for AVX2, and the
// processor check that picks the variant at run time.
//
// A kernel with two widths is written once against the names of a lane set
// (VF, VI, kLanes, addf, ...) and compiled once per target: once with
// `using namespace lanes4;` and once between PEL_BEGIN_AVX2 and PEL_END_AVX2
// with `using namespace lanes8;`. Every lane operation is the IEEE operation of
// the scalar code on each lane, so both widths give the same samples.
#pragma once

#include <cstdint>

#include <immintrin.h>

// Compiles the code between PEL_BEGIN_AVX2 and PEL_END_AVX2 for AVX2, whatever
// the build's baseline; callers pick it at run time only on CPUs that have it.
// GCC takes a target pragma, clang (the fuzz build) an attribute on every function.
#if defined(__clang__)
#define PEL_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define PEL_END_AVX2 _Pragma("clang attribute pop")
#else
#define PEL_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define PEL_END_AVX2 _Pragma("GCC pop_options")
#endif

namespace pel {

// Whether the lane kernels use their eight-lane (AVX2) variants. Chosen once
// from the processor; both variants compute the same float operations lane by
// lane, and set_wide_lanes lets tests hold them to the same output. Asking for
// the wide variant on a processor without AVX2 keeps the SSE2 baseline.
extern bool g_wide_lanes;
inline bool wide_lanes() { return g_wide_lanes; }
void set_wide_lanes(bool wide);
bool wide_lanes_supported();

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
PEL_BEGIN_AVX2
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
PEL_END_AVX2

}  // namespace pel
