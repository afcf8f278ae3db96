// The built-in song: the embedded image is the compiled sources, it stays within
// the mix limits on the 16-bit render, and the documentation's patch reference
// is the compiler's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "audio/audio_output.h"
#include "player/offline_render.h"
#include "songc/compile.h"
#include "songc/params.h"
#include "dsp/fastmath.h"
#include "support/fnv1a.h"

#include "app/builtin_song.h"
#include "support/lane_variants.h"

namespace pel {
namespace {

std::string source_dir() { return PELODRINE_SOURCE_DIR; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The song compiled from songs/lanternfall, once per test program.
const std::vector<uint8_t>& compiled_song() {
  static const std::vector<uint8_t> image = [] {
    const std::string dir = source_dir() + "/songs/lanternfall/";
    const std::string midi = slurp(dir + "lanternfall.mid");
    const std::string text = slurp(dir + "patches.txt");
    Smf smf;
    Patch patch;
    std::vector<uint8_t> out;
    std::vector<std::string> warnings;
    std::string error;
    const bool ok = smf_parse(reinterpret_cast<const uint8_t*>(midi.data()), midi.size(), &smf, &error) &&
                    patch_parse(text, "patches.txt", &patch, &error) &&
                    compile_song(smf, patch, "lanternfall.mid", &out, &warnings, &error);
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    return out;
  }();
  return image;
}

struct MixFigures {
  double song_seconds = 0;
  int peak = 0;
  uint64_t clamped = 0;
  double mean[2] = {0, 0};
};

// One seeded render of the whole song, converted to 16 bits as the output converts it.
const MixFigures& mix_figures() {
  static const MixFigures figures = [] {
    struct Sink {
      MixFigures m;
      double sum[2] = {0, 0};
      uint64_t frames = 0;
    } sink;
    RenderOptions options;
    options.seeded = true;
    options.seed = 1;
    options.tail_samples = 0;
    std::string error;
    const std::vector<uint8_t>& image = compiled_song();
    const bool ok = offline_render(
        image.data(), image.size(), options,
        [](void* context, const StereoSample* samples, uint32_t count) {
          Sink& s = *static_cast<Sink*>(context);
          for (uint32_t i = 0; i < count; ++i) {
            const int16_t side[2] = {audio_convert(samples[i].left, 32768.0f),
                                     audio_convert(samples[i].right, 32768.0f)};
            for (int k = 0; k < 2; ++k) {
              const int magnitude = std::abs(static_cast<int>(side[k]));
              s.m.peak = std::max(s.m.peak, magnitude);
              if (magnitude >= 32600) ++s.m.clamped;
              s.sum[k] += side[k];
            }
          }
          s.frames += count;
          return true;
        },
        &sink, &error);
    EXPECT_TRUE(ok) << error;
    sink.m.song_seconds = static_cast<double>(sink.frames) / 44100.0;
    for (int k = 0; k < 2; ++k) sink.m.mean[k] = sink.frames ? sink.sum[k] / sink.frames : 0;
    return sink.m;
  }();
  return figures;
}

TEST(BuiltinSong, EmbeddedImageIsTheCompiledSources) {
  const std::vector<uint8_t>& image = compiled_song();
  ASSERT_EQ(kBuiltinSongSize, image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), kBuiltinSong));
}

TEST(BuiltinSong, RenderStaysWithinTheMixLimits) {
  const MixFigures& m = mix_figures();
  EXPECT_GE(m.song_seconds, 120.0);
  EXPECT_LE(m.song_seconds, 240.0);
  EXPECT_EQ(m.clamped, 0u) << "samples at the converter's clamp";
  // -0.5 dBFS is 30934 of 32768.
  EXPECT_LT(m.peak, 30934) << "peak " << 20 * std::log10(m.peak / 32768.0) << " dBFS";
  for (double mean : m.mean) EXPECT_LT(std::fabs(mean), 32.768) << "DC above 0.1 % of full scale";
}

// The whole song with its 3 s ring-out in float, noise seeded, from the
// unoptimised engine (the one before the speed work, which the demo-song and
// dense-load golden tests also hold to). A change to the song's sources needs a
// new value, taken from a render those two tests vouch for.
constexpr uint64_t kSongHash = 0xc56ccf20386b7b39ull;
constexpr uint64_t kSongSamples = 7863700;

TEST(BuiltinSong, RendersAsBeforeTheSpeedWork) {
  for_each_lane_variant([&] {
    RenderOptions options;
    options.seeded = true;
    options.seed = 20261222u;
    Fnv1a hash;
    std::string error;
    ASSERT_TRUE(offline_render(kBuiltinSong, kBuiltinSongSize, options, Fnv1a::sink, &hash, &error)) << error;
    EXPECT_EQ(hash.samples, kSongSamples);
    EXPECT_EQ(hash.h, kSongHash) << std::hex << "0x" << hash.h;
  });
}

TEST(BuiltinSong, DocumentationCarriesTheCompilersReference) {
  const std::string docs = slurp(source_dir() + "/docs/patch-reference.md");
  ASSERT_FALSE(docs.empty());
  EXPECT_NE(docs.find(patch_reference_markdown()), std::string::npos)
      << "regenerate the reference with pelodrine-songc --reference";
}

}  // namespace
}  // namespace pel
