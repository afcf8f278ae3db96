#include "player/offline_render.h"

#include <memory>
#include <vector>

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

  // Far too large for a stack.
  const auto player = std::make_unique<Player>();
  Player& p = *player;
  if (options.seeded) player_seed_noise(p, options.seed);
  if (player_load(p, image) == 0) {
    return fail("the song image does not parse");
  }
  player_play(p);
  std::vector<StereoSample> block(options.block);
  uint64_t delivered = 0;  // samples since the song's sample 0
  bool ended = false;
  uint64_t total = 0;  // known once the song has ended
  bool ok = true;
  while (!ended || delivered < total) {
    uint32_t n = options.block;
    if (ended && total - delivered < n) n = static_cast<uint32_t>(total - delivered);
    render_pump(&p, block.data(), n);
    uint32_t keep = n;
    if (!ended && p.song_active.load() == 0) {
      // The pump rendered the rest of this call after the last event tick
      // and counted it down from kNever: the song ends exactly there.
      const uint32_t after_end = kNever - p.samples_to_next_event;
      ended = true;
      total = delivered + (n - after_end) + options.tail_samples;
      if (delivered + n > total) keep = static_cast<uint32_t>(total - delivered);
    }
    if (options.progress != nullptr) {
      *options.progress = RenderProgress{!ended, p.seq.current_tick, watch_first_invalid(p.watch)};
    }
    if (!sink(context, block.data(), keep)) {
      ok = fail("writing the rendered samples failed");
      break;
    }
    delivered += keep;
  }
  return ok;
}

}  // namespace pel
