// FNV-1a over raw bytes: the golden render tests hold whole renders to one
// 64-bit value taken from the first, straightforward implementation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/common.h"

namespace pel {

struct Fnv1a {
  uint64_t h = 0xcbf29ce484222325ull;
  uint64_t samples = 0;  // stereo samples added with add_samples

  void add(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  void add_samples(const StereoSample* s, uint32_t count) {
    add(s, count * sizeof(StereoSample));
    samples += count;
  }
  // A render sink that feeds a hash.
  static bool sink(void* context, const StereoSample* s, uint32_t count) {
    static_cast<Fnv1a*>(context)->add_samples(s, count);
    return true;
  }
};

}  // namespace pel
