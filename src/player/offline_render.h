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

struct RenderOptions {
  uint32_t block = kRenderBlock;  // samples per render_pump call; the output does not depend on it
  uint64_t tail_samples = 3 * 44100;  // ring-out after the song's last event
  bool seeded = false;  // make noise generators reproducible from seed
  uint32_t seed = 0;
};

// Receives the rendered samples in order; returning false stops the render.
using RenderSink = bool (*)(void* context, const StereoSample* samples, uint32_t count);

// Checks the image, opens it through the player on the null audio device and
// pumps it from the song's sample 0 to its last event tick, then tail_samples
// more. Fails, naming the reason, on an invalid image, when the output cannot
// be opened, or when the sink stops. The player is closed again in every case.
bool offline_render(const uint8_t* image, size_t size, const RenderOptions& options,
                    RenderSink sink, void* context, std::string* error);

}  // namespace pel
