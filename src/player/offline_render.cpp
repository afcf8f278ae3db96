#include "player/offline_render.h"

#include <vector>

#include "audio/audio_output.h"
#include "dsp/fastmath.h"
#include "player/player.h"
#include "player/song.h"

namespace pel {

bool offline_render(const uint8_t* image, size_t size, const RenderOptions& options,
                    RenderSink sink, void* context, std::string* error) {
  auto fail = [error](const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  };
  if (!song_check(image, size, error)) return false;
  if (options.block == 0) return fail("render block size is 0");

  if (options.seeded) set_fixed_seed(options.seed);
  audio_set_device(audio_null_device());
  bool ok = true;
  if (player_open(image, nullptr) == 0) {
    const char* why = audio_error();
    ok = fail(std::string("the audio output could not be started") +
              (why != nullptr && *why != 0 ? std::string(": ") + why : std::string()));
  }
  if (ok) {
    player_play();
    std::vector<StereoSample> block(options.block);
    uint64_t delivered = 0;  // samples since the song's sample 0
    bool ended = false;
    uint64_t total = 0;  // known once the song has ended
    while (!ended || delivered < total) {
      uint32_t n = options.block;
      if (ended && total - delivered < n) n = static_cast<uint32_t>(total - delivered);
      render_pump(nullptr, block.data(), n);
      uint32_t keep = n;
      if (!ended && g_player.song_active.load() == 0) {
        // The pump rendered the rest of this call after the last event tick
        // and counted it down from kNever: the song ends exactly there.
        const uint32_t after_end = kNever - g_player.samples_to_next_event;
        ended = true;
        total = delivered + (n - after_end) + options.tail_samples;
        if (delivered + n > total) keep = static_cast<uint32_t>(total - delivered);
      }
      if (!sink(context, block.data(), keep)) {
        ok = fail("writing the rendered samples failed");
        break;
      }
      delivered += keep;
    }
    player_stop();
  }
  player_close();
  audio_set_device(nullptr);
  if (options.seeded) clear_fixed_seed();
  return ok;
}

}  // namespace pel
