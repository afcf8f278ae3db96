// Compiles the code between PEL_BEGIN_AVX2 and PEL_END_AVX2 for AVX2, whatever
// the build's baseline; callers pick it at run time only on CPUs that have it.
// GCC takes a target pragma, clang (the fuzz build) an attribute on every function.
#pragma once

#if defined(__clang__)
#define PEL_BEGIN_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define PEL_END_AVX2 _Pragma("clang attribute pop")
#else
#define PEL_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define PEL_END_AVX2 _Pragma("GCC pop_options")
#endif
