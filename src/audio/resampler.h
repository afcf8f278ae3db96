// Stereo sample-rate conversion of the engine's 44.1 kHz float output to a host's
// rate, on libsoxr at high quality. One record per stream: made and primed
// outside real time, then fed block by block without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pel {

struct Resampler;  // opaque: holds the soxr stream

// Makes a converter from in_rate to out_rate for blocks of up to max_in_frames
// input frames. At equal rates the converter copies its input unchanged and
// its latency is 0. Returns null and names the problem in *error on failure.
Resampler* resampler_create(double in_rate, double out_rate, size_t max_in_frames, std::string* error);
void resampler_free(Resampler* r);

// Converts in_frames interleaved stereo frames into at most out_capacity frames
// at out, returning the count written. Allocates nothing, locks nothing.
size_t resampler_process(Resampler* r, const float* in, size_t in_frames, float* out, size_t out_capacity);

// Input frames needed now so that the next call can deliver out_frames frames.
size_t resampler_input_for(const Resampler* r, size_t out_frames);

// Drains what the converter still holds at the end of a stream.
size_t resampler_flush(Resampler* r, float* out, size_t out_capacity);

// The converter's delay, in output frames: a sample that goes in at output time
// t comes out at t + latency.
uint32_t resampler_latency(const Resampler* r);

// Starts the stream over (after a seek or a transport stop), keeping the rates.
void resampler_reset(Resampler* r);

}  // namespace pel
