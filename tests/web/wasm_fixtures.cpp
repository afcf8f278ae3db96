// Writes what the WebAssembly test compares the module against: the song images
// it plays (the built-in song, the demo song and the dense engine load as a
// song) and, for each, the native float render through the public interface,
// as one FNV-1a hash per second of audio, so that a difference is found to the
// second. The native render runs in whole-second calls and the module's in the
// audio worklet's 128-frame calls: a match also holds the player to giving the
// same samples however a host slices its calls.
//
// usage: pelodrine-wasm-fixtures OUTDIR
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "demo_song.h"
#include "engine/dense_fixture.h"
#include "host/song_writer.h"
#include "pelodrine/pelodrine.h"

namespace {

constexpr uint32_t kBlockFrames = PELODRINE_SONG_RATE;  // one hash per second
struct Case {
  std::string name;
  std::vector<uint8_t> image;
  uint32_t seed;
  uint32_t ring_out_seconds;  // rendered after the last event
  bool s16;  // also compare the 16-bit render, converted as the audio output does
};

uint32_t fnv1a32(const void* data, size_t size, uint32_t h = 0x811c9dc5u) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

// The dense engine load of the golden test, played by the sequencer: the same
// programs, global parameters, speech text and notes (every voice held), half
// the channels letting go at two seconds, two notes again at three and every
// note ending at four. A song cannot change the global parameters on the way;
// with reverb_time given, the song has that reverb time throughout (a short one
// lets the ring-out reach the reverb's cut and subnormal numbers).
std::vector<uint8_t> dense_song(int reverb_time = -1) {
  pel::SongBuilder b;
  b.time_division = 128;
  pel::song_tempo(b, 0, 500000);  // 256 ticks a second
  constexpr uint32_t kSecond = 256;
  b.raw_bank = pel::dense::bank();
  b.globals.assign(pel::dense::kGlobals.begin(), pel::dense::kGlobals.end());
  if (reverb_time >= 0) b.globals[0] = static_cast<uint8_t>(reverb_time);
  pel::song_add_text(b, pel::dense::kSpeechText);
  for (int ch = 0; ch < pel::kChannels; ++ch) {
    const auto a = static_cast<uint8_t>(40 + ch), c = static_cast<uint8_t>(47 + ch);
    pel::song_program(b, ch, 0, static_cast<uint8_t>(ch));
    pel::song_note(b, ch, 0, a, 100);
    pel::song_note(b, ch, 0, c, 90);
    const uint32_t end = ch < 8 ? 2 * kSecond : 4 * kSecond;
    pel::song_note(b, ch, end, a, 0);
    pel::song_note(b, ch, end, c, 0);
  }
  pel::song_note_span(b, 0, 3 * kSecond, kSecond, 52, 110);
  pel::song_note_span(b, 3, 3 * kSecond, kSecond, 36, 80);
  std::vector<uint8_t> image;
  std::string why;
  if (!pel::song_write(b, &image, &why)) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: the dense song: %s\n", why.c_str());
    image.clear();
  }
  return image;
}

std::vector<uint8_t> demo_song() {
  std::vector<uint8_t> image;
  std::string why;
  if (!pel::song_write(pel::demo_song(true), &image, &why)) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: the demo song: %s\n", why.c_str());
    image.clear();
  }
  return image;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Renders the case natively and appends its entry to json.
bool render(const Case& c, std::string& json) {
  pel_song* song = nullptr;
  if (pel_song_open(c.image.data(), c.image.size(), &song) != PEL_OK ||
      pel_song_set_noise_seed(song, c.seed) != PEL_OK) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: %s: %s\n", c.name.c_str(), pel_last_error());
    pel_song_close(song);
    return false;
  }
  const uint64_t frames = pel_song_length(song) + uint64_t{c.ring_out_seconds} * PELODRINE_SONG_RATE;
  std::vector<float> block(2 * kBlockFrames);
  std::string hashes;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < frames;) {
    const auto n = static_cast<uint32_t>(frames - done < kBlockFrames ? frames - done : kBlockFrames);
    pel_song_render_float(song, block.data(), n);
    char h[16];
    std::snprintf(h, sizeof h, "\"%08" PRIx32 "\"", fnv1a32(block.data(), n * 2 * sizeof(float)));
    hashes += (done == 0 ? "" : ",") + std::string(h);
    done += n;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string s16;
  if (c.s16) {
    pel_song_rewind(song);
    std::vector<int16_t> pcm(2 * kBlockFrames);
    uint32_t h = 0x811c9dc5u;
    for (uint64_t done = 0; done < frames;) {
      const auto n = static_cast<uint32_t>(frames - done < kBlockFrames ? frames - done : kBlockFrames);
      pel_song_render_s16(song, pcm.data(), n);
      h = fnv1a32(pcm.data(), n * 2 * sizeof(int16_t), h);
      done += n;
    }
    char text[32];
    std::snprintf(text, sizeof text, ", \"s16\": \"%08" PRIx32 "\"", h);
    s16 = text;
  }
  pel_song_close(song);
  char head[256];
  std::snprintf(head, sizeof head,
                "%s    {\"name\": \"%s\", \"image\": \"%s.bin\", \"seed\": %" PRIu32 ", \"frames\": %" PRIu64
                ", \"block\": %" PRIu32 ", \"native_seconds\": %.3f%s,\n     \"hashes\": [",
                json.empty() ? "" : ",\n", c.name.c_str(), c.name.c_str(), c.seed, frames, kBlockFrames,
                seconds, s16.c_str());
  json += head + hashes + "]}";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelodrine-wasm-fixtures OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<Case> cases = {
      {"builtin", std::vector<uint8_t>(kBuiltinSong, kBuiltinSong + kBuiltinSongSize), 1, 4, false},
      {"demo", demo_song(), 0x1234abcdu, 4, true},
      {"dense", dense_song(), pel::dense::kSeed, 4, false},
      {"dense_short_reverb", dense_song(4), pel::dense::kSeed, 45, false},
  };
  std::string json;
  for (const Case& c : cases) {
    if (c.image.empty() || !write_file(dir + "/" + c.name + ".bin", c.image.data(), c.image.size())) {
      std::fprintf(stderr, "pelodrine-wasm-fixtures: cannot write %s/%s.bin\n", dir.c_str(), c.name.c_str());
      return 1;
    }
    if (!render(c, json)) return 1;
  }
  const std::string text = "{\"cases\": [\n" + json + "\n]}\n";
  if (!write_file(dir + "/cases.json", text.data(), text.size())) {
    std::fprintf(stderr, "pelodrine-wasm-fixtures: cannot write %s/cases.json\n", dir.c_str());
    return 1;
  }
  return 0;
}
