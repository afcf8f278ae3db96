// Offline rendering: drives the player faster than real time, without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dsp/common.h"

namespace pel {

// About what the audio output asks for per refill (21 ms).
inline constexpr uint32_t kRenderBlock = 920;
inline constexpr double kDefaultTailSeconds = 3.0;

// Where the render has got to, for a progress display; updated before each
// delivery to the sink.
struct RenderProgress {
  bool in_song;  // false once the song's last event tick has been reached
  uint32_t current_tick;  // the sequencer's last event tick
  uint64_t first_invalid;  // the song sample of the first NaN or infinity, or kNoInvalidSample
};

struct RenderOptions {
  uint32_t block = kRenderBlock;  // samples per render_pump call; the output does not depend on it
  uint64_t tail_samples = 3 * 44100;  // ring-out after the song's last event
  bool seeded = false;  // make noise generators reproducible from seed
  uint32_t seed = 0;
  RenderProgress* progress = nullptr;  // filled in when not null
};

// Receives the rendered samples in order; returning false stops the render.
using RenderSink = bool (*)(void* context, const StereoSample* samples, uint32_t count);

// Checks the image, loads it into a player of its own and pumps that directly,
// with no audio output, from the song's sample 0 to its last event tick, then
// tail_samples more. Fails, naming the reason, on an invalid image or when the
// sink stops. Any number of renders may run at once, on any threads.
bool offline_render(const uint8_t* image, size_t size, const RenderOptions& options,
                    RenderSink sink, void* context, std::string* error);

}  // namespace pel
