#include "audio/player_output.h"

#include "audio/audio_output.h"

namespace pel {

int player_open(Player& p, const uint8_t* image, void* window) {
  // An output still running from an earlier open must not fill while the
  // layout and the engine are rebuilt.
  audio_lock();
  const int loaded = player_load(p, image);
  audio_unlock();
  if (loaded == 0) return 0;
  p.output_started = 1;
  const int started = audio_start(render_pump, &p, window);
  audio_set_volume(1.0f);
  return started;
}

void player_close(Player& p) {
  if (p.output_started == 0) return;
  audio_close();
  p.output_started = 0;
}

int32_t player_position_ms(const Player& p) {
  if (p.output_started == 0) return 0;
  return player_distance_ms(audio_position(), p.start_byte_offset.load(std::memory_order_relaxed));
}

}  // namespace pel
