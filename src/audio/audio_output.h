// Streaming audio output: a looping 65,536-byte device buffer of 16-bit stereo at
// 44.1 kHz, refilled from a render thread with what the device has just played.
#pragma once

#include <cstdint>

#include "audio/convert.h"
#include "dsp/common.h"

namespace pel {

class SoundDevice;  // audio/sound_device.h
class AlsaDevice;   // audio/alsa_device.h

// Fills count interleaved samples, full scale 1.0; called on the render thread
// with the output's lock held. Its result is ignored.
using FillCallback = int (*)(void* context, StereoSample* buffer, uint32_t count);

// Opens the device and starts streaming; non-zero on success, 0 on failure (then
// audio_error names the reason and nothing keeps running).
int audio_start(FillCallback callback, void* context, void* window);
void audio_close();
// Byte position, in the callback's stream of 4-byte samples, of the sample playing now.
int32_t audio_position();
void audio_set_volume(float volume);
// The 16-bit values the output has converted since it started, and how many of
// them it held at the converter's ceiling (clipped). Any thread.
void audio_clipping(uint64_t* values, uint64_t* at_ceiling);
void audio_wake();
// The output's lock, held by the render thread for a whole refill. The player
// takes it around a rewind so that no fill is under way meanwhile. Safe to call
// whether or not the output is running.
void audio_lock();
void audio_unlock();
// Why the last audio_start failed, or why a running output stopped; an empty text
// otherwise.
const char* audio_error();
// True once the device has gone away while the output was running: the render
// thread has ended, audio_position holds its last value and audio_error names
// the device and what happened. audio_close still has to be called.
bool audio_lost();

// The device the next audio_start opens; null selects the system's default device.
void audio_set_device(SoundDevice* device);
// The system's default device: ALSA's PCM "default" unless a program names
// another on it (set_name, before audio_start), as a --device option does.
AlsaDevice& audio_default_device();
// A device that accepts everything but never plays: its play cursor stands still,
// so the render thread never asks for samples. The offline renderer drives the
// player through it and calls the fill callback itself.
SoundDevice* audio_null_device();

}  // namespace pel
