// WAV file writer: stereo, 16-bit PCM or 32-bit IEEE float, 44.1 kHz or the rate given.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dsp/common.h"

namespace pel {

enum class WavFormat {
  kPcm16,    // converted exactly as the audio output converts at volume 1.0
  kFloat32,  // the engine's samples unchanged
};

struct WavWriter {
  std::FILE* file;
  WavFormat format;
  uint64_t frames;  // stereo samples written so far
  uint32_t rate;
  bool seekable;  // sizes are filled in at the end
};

// Writes a header for an empty data chunk; the sizes are filled in by wav_finish.
// A file that cannot seek (a pipe) gets the largest sizes instead, as streamed
// WAV does.
bool wav_open(WavWriter& w, std::FILE* file, WavFormat format, uint32_t rate = 44100);
// The most samples a file of this format can hold: its sizes are 32-bit.
uint64_t wav_max_frames(WavFormat format);
// Appends count samples; fails on a write error or when the file would
// outgrow the 32-bit sizes of the format.
bool wav_write(WavWriter& w, const StereoSample* samples, uint32_t count);
// Fills in the header's sizes and flushes. The caller closes the file.
bool wav_finish(WavWriter& w);

}  // namespace pel
