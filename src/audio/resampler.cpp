#include "audio/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pel {

// soxr works in blocks: at 44.1 to 48 kHz it returns nothing for several calls
// and then about 890 frames at once. A host that asks for a fixed count per
// call needs those bursts evened out, so converted frames wait in a ring in
// front of the caller, filled with zeros at the start so that it never runs
// dry. The latency is what the ring and soxr hold together, kept constant.
struct Resampler {
  soxr_t soxr = nullptr;
  double ratio = 1.0;  // output frames per input frame
  size_t max_in = 0;
  uint32_t latency = 0;
  // Frames of the real stream fed in and handed out since the last reset;
  // input_for keeps the first at ratio times the second.
  uint64_t fed = 0;
  uint64_t delivered = 0;
  bool flushing = false;
  std::vector<float> ring;  // interleaved stereo
  size_t ring_frames = 0;   // capacity in frames
  size_t head = 0;          // first waiting frame
  size_t count = 0;         // frames waiting
  std::vector<float> scratch;  // one soxr_process call's output
  size_t scratch_frames = 0;
  std::vector<float> zeros;  // max_in silent frames, for priming
};

namespace {

void ring_push(Resampler& r, const float* in, size_t frames) {
  size_t tail = (r.head + r.count) % r.ring_frames;
  while (frames > 0) {
    const size_t run = std::min(frames, r.ring_frames - tail);
    std::memcpy(&r.ring[tail * 2], in, run * 2 * sizeof(float));
    in += run * 2;
    frames -= run;
    r.count += run;
    tail = (tail + run) % r.ring_frames;
  }
}

size_t ring_pop(Resampler& r, float* out, size_t frames) {
  frames = std::min(frames, r.count);
  size_t left = frames;
  while (left > 0) {
    const size_t run = std::min(left, r.ring_frames - r.head);
    std::memcpy(out, &r.ring[r.head * 2], run * 2 * sizeof(float));
    out += run * 2;
    left -= run;
    r.count -= run;
    r.head = (r.head + run) % r.ring_frames;
  }
  return frames;
}

// Feeds in (null: the end of the stream) and moves what soxr returns into the
// ring, as far as the ring has room; soxr keeps the rest for the next call.
void feed(Resampler& r, const float* in, size_t frames) {
  const float* at = in;
  for (;;) {
    const size_t room = std::min(r.ring_frames - r.count, r.scratch_frames);
    size_t used = 0, made = 0;
    soxr_process(r.soxr, at, frames, &used, r.scratch.data(), room, &made);
    ring_push(r, r.scratch.data(), made);
    if (at != nullptr) at += used * 2;
    frames -= used;
    // A full scratch buffer may mean more is waiting; room 0 means the caller
    // has to take frames first.
    if (room == 0 || (frames == 0 && made < room) || (used == 0 && made == 0)) break;
  }
}

// Fills soxr's filters with silence, leaving no trace of an earlier stream,
// then tops the ring up with zeros to the latency. At creation (latency 0) it
// also measures the most soxr holds back after any block, which sets the latency. Only soxr's first call allocates.
void prime(Resampler& r) {
  r.head = r.count = 0;
  r.fed = r.delivered = 0;
  r.flushing = false;
  const bool measuring = r.latency == 0;
  double most_held = 0.0;
  auto feed_zeros = [&r](size_t frames, size_t step) {
    for (size_t done = 0; done < frames; done += step) {
      feed(r, r.zeros.data(), step);
      r.head = r.count = 0;  // the converted silence is not part of the stream
    }
  };
  if (measuring) {
    // soxr's buffers grow to what the blocks so far have needed; one call of
    // four blocks' length grows them past what any later call of one block
    // needs, here rather than in a real-time call.
    feed_zeros(4 * r.max_in, 4 * r.max_in);
    feed_zeros(8 * r.max_in, r.max_in);
    // soxr holds the most just before one of its blocks is complete; short
    // steps find that point to within a few frames whatever the caller's block.
    const size_t step = std::min<size_t>(16, r.max_in);
    for (size_t done = 0; done < 16384; done += step) {
      feed_zeros(step, step);
      most_held = std::max(most_held, soxr_delay(r.soxr));
    }
    most_held += step * r.ratio;
  } else {
    // A reset pushes everything held out, and the filters' length after it.
    feed_zeros(static_cast<size_t>(std::ceil(r.latency / r.ratio)) + 4096 + r.max_in, r.max_in);
  }
  if (measuring) {
    // One frame more for the fraction the counts round away.
    r.latency = static_cast<uint32_t>(std::ceil(most_held)) + 1;
    r.ring_frames = r.latency + static_cast<size_t>(std::ceil(r.max_in * r.ratio)) + r.scratch_frames;
    r.ring.assign(r.ring_frames * 2, 0.0f);
  }
  const double held = soxr_delay(r.soxr);
  const size_t pad = static_cast<size_t>(std::max(0.0, std::round(r.latency - held)));
  size_t left = pad;
  while (left > 0) {
    const size_t run = std::min(left, r.max_in);
    ring_push(r, r.zeros.data(), run);
    left -= run;
  }
}

}  // namespace

Resampler* resampler_create(double in_rate, double out_rate, size_t max_in_frames, std::string* error) {
  if (!(in_rate > 0.0) || !(out_rate > 0.0) || max_in_frames == 0) {
    *error = "sample rates must be positive and blocks at least one frame";
    return nullptr;
  }
  Resampler* r = new Resampler;
  r->max_in = max_in_frames;
  r->ratio = out_rate / in_rate;
  if (in_rate == out_rate) return r;

  soxr_error_t failed = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the caller's own real-time thread does the work.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  r->soxr = soxr_create(in_rate, out_rate, 2, &failed, &io, &quality, &runtime);
  if (r->soxr == nullptr || failed != nullptr) {
    *error = std::string("cannot make the sample-rate converter: ") + (failed != nullptr ? failed : "unknown error");
    resampler_free(r);
    return nullptr;
  }
  r->zeros.assign(4 * max_in_frames * 2, 0.0f);
  // Room for one of soxr's blocks and a caller's block of output.
  r->scratch_frames = static_cast<size_t>(std::ceil((max_in_frames + 4096) * r->ratio)) + 64;
  r->scratch.assign(r->scratch_frames * 2, 0.0f);
  r->ring_frames = r->scratch_frames;
  r->ring.assign(r->ring_frames * 2, 0.0f);
  prime(*r);
  return r;
}

void resampler_free(Resampler* r) {
  if (r == nullptr) return;
  if (r->soxr != nullptr) soxr_delete(r->soxr);
  delete r;
}

size_t resampler_process(Resampler* r, const float* in, size_t in_frames, float* out, size_t out_capacity) {
  if (r->soxr == nullptr) {
    const size_t n = std::min(in_frames, out_capacity);
    std::memcpy(out, in, n * 2 * sizeof(float));
    return n;
  }
  if (r->flushing) return 0;
  // Blocks longer than promised at creation go in pieces.
  for (size_t done = 0; done < in_frames;) {
    const size_t n = std::min(in_frames - done, r->max_in);
    feed(*r, in + done * 2, n);
    done += n;
  }
  r->fed += in_frames;
  const size_t n = ring_pop(*r, out, out_capacity);
  r->delivered += n;
  return n;
}

size_t resampler_input_for(const Resampler* r, size_t out_frames) {
  if (r->soxr == nullptr) return out_frames;
  const double wanted = std::ceil(static_cast<double>(r->delivered + out_frames) / r->ratio);
  const double more = wanted - static_cast<double>(r->fed);
  return more > 0.0 ? static_cast<size_t>(more) : 0;
}

size_t resampler_flush(Resampler* r, float* out, size_t out_capacity) {
  if (r->soxr == nullptr) return 0;
  if (!r->flushing) r->flushing = true;
  if (r->count < out_capacity) feed(*r, nullptr, 0);
  const size_t n = ring_pop(*r, out, out_capacity);
  r->delivered += n;
  return n;
}

uint32_t resampler_latency(const Resampler* r) { return r->latency; }

void resampler_reset(Resampler* r) {
  if (r->soxr == nullptr) return;
  if (r->flushing) soxr_clear(r->soxr);  // an ended stream takes no more input
  prime(*r);
}

}  // namespace pel
