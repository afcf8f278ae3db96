// The dense engine load rendered in float must stay bit for bit what the first,
// straightforward implementation produced: speed work may reorder nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dense_fixture.h"
#include "support/fnv1a.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

// Renders in the render pump's block size and feeds every sample to the hash.
void render(dense::Engine& d, double seconds, Fnv1a& hash) {
  std::vector<StereoSample> block(920);
  const auto total = static_cast<uint64_t>(seconds * 44100.0);
  for (uint64_t done = 0; done < total;) {
    const auto n = static_cast<uint32_t>(total - done < 920 ? total - done : 920);
    synth_render(*d.engine, &block[0].left, n);
    hash.add(block.data(), n * sizeof(StereoSample));
    done += n;
  }
}

// Taken from the unoptimised implementation.
constexpr uint64_t kDenseHash = 0x43fb7afa562b83d7ull;

uint64_t dense_render() {
  dense::Engine d(true);
  EXPECT_EQ(d.owned(), kVoices);
  Fnv1a hash;
  render(d, 2.0, hash);
  // Half the channels let go (releases, freed voices, idle strips), then two
  // of them play again on the freed voices.
  std::vector<uint8_t> off;
  for (int ch = 0; ch < 8; ++ch) {
    off.insert(off.end(), {static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(40 + ch), 0,
                           static_cast<uint8_t>(47 + ch), 0});
  }
  d.midi(off);
  render(d, 1.0, hash);
  d.midi({0x90, 52, 110, 0x93, 36, 80});
  render(d, 1.0, hash);
  // Everything stops and a short reverb rings out until its tail is cut at the
  // underflow; the delay's feedback decays on into subnormal numbers.
  std::vector<uint8_t> quiet;
  for (int ch = 0; ch < kChannels; ++ch) quiet.insert(quiet.end(), {static_cast<uint8_t>(0xb0 | ch), 123, 0});
  d.midi(quiet);
  auto globals = dense::kGlobals;
  globals[0] = 4;  // reverb time: a fraction of a second
  synth_set_globals(*d.engine, globals.data());
  render(d, 3.0, hash);
  EXPECT_EQ(d.owned(), 0);
  return hash.h;
}

// Both variants of the lane kernels, where the processor has the wide one.
TEST(Golden, DenseLoadRendersAsBefore) {
  for_each_lane_variant([&] {
    const uint64_t h = dense_render();
    EXPECT_EQ(h, kDenseHash) << std::hex << " 0x" << h;
  });
}

}  // namespace
}  // namespace pel
