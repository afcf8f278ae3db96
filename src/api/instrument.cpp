#include "api/instrument.h"

#include <cstring>
#include <new>
#include <string>

#include "api/library.h"
#include "audio/convert.h"
#include "dsp/fastmath.h"

namespace pel {

namespace {

constexpr uint32_t kMinRate = 8000;
// 16-bit output is made from float blocks of this many frames on the stack.
constexpr uint32_t kConvertFrames = 256;
constexpr float kFullScale = 32768.0f;

// The engine frame at rate (its own formula) must fit the frame buffers: 96 kHz
// gives 279 of 280.
bool rate_fits(uint32_t rate) {
  const FpEnvironmentGuard fp_guard;
  return round_i32(128.0f * static_cast<float>(rate) / 44100.0f + 0.5f) <= kMaxFrame;
}

void use_bank_texts(pel_synth& s) {
  for (int i = 0; i < kTextSlots; ++i) s.text_table[i] = s.bank->layout.speech_texts[i];
}

// Lets go of the synth's reference to bank without freeing it here: when it is
// the last one, the bank waits on the synth's retired list. Lock-free pushes
// against a consumer that takes the whole list at once, so no ABA.
void retire_bank(pel_synth& s, const pel_bank* bank) {
  if (bank_release_unless_last(*bank)) return;
  pel_bank* b = const_cast<pel_bank*>(bank);
  pel_bank* head = s.retired.load(std::memory_order_relaxed);
  do {
    b->next_retired = head;
  } while (!s.retired.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
}

void free_retired_banks(pel_synth& s) {
  pel_bank* b = s.retired.exchange(nullptr, std::memory_order_acquire);
  while (b != nullptr) {
    pel_bank* next = b->next_retired;
    bank_release(b);
    b = next;
  }
}

void start(pel_synth& s) {
  s.queue.runs = 0;
  s.queue.used = 0;
  s.queue.status = 0;
  bank_start_engine(s.engine, *s.bank, s.sample_rate, s.globals, s.text_table);
  edits_install(s.engine, s.edits);
  if (s.bank->midi) {
    gm_group_init(s.group, &s.engine);
    gm_init(s.front, s.bank->gm, gm_group_sink, &s.group);
  }
}

void apply_run(pel_synth& s, const MidiRun& run) {
  if (run.reset != 0) {
    const uint8_t reset[2] = {kMidiReset, kMidiEnd};
    synth_process_midi(s.engine, reset);
    // The engine's reset clears the global parameters, after which the master
    // section outputs nothing: an instrument comes back from it as its bank
    // started it, with the globals it plays with now.
    const FpEnvironmentGuard fp_guard;
    bank_restore_engine(s.engine, *s.bank, s.globals);
    // Edited sounds are the instrument's settings, as its globals are.
    edits_install(s.engine, s.edits);
    if (s.bank->midi) {
      // What came before the reset at the same instant is gone with it.
      gm_group_init(s.group, &s.engine);
      gm_start(s.front);
    }
  } else if (s.bank->midi) {
    gm_bytes(s.front, s.queue.bytes + run.start, run.length);
  } else {
    synth_process_midi(s.engine, s.queue.bytes + run.start);
  }
}

// Renders frames into out(offset, count), stopping at each queued run's frame
// to hand the engine its bytes, exactly as the song's pump does at an event.
template <typename Out>
void render_with_midi(pel_synth& s, size_t frames, Out out) {
  size_t done = 0;
  auto render_to = [&](size_t end) {
    if (s.bank->midi) gm_group_flush(s.group);
    while (done < end) {
      const size_t left = end - done;
      const uint32_t n = left > 0x10000000u ? 0x10000000u : static_cast<uint32_t>(left);
      out(done, n);
      done += n;
    }
  };
  for (uint32_t r = 0; r < s.queue.runs; ++r) {
    const MidiRun& run = s.queue.run[r];
    render_to(run.frame < frames ? run.frame : frames);
    apply_run(s, run);
  }
  render_to(frames);
  s.queue.runs = 0;
  s.queue.used = 0;
}

// Whether the byte goes to the engine, following its running status as the
// engine will: a reset clears it, any other status byte becomes it.
bool keep_byte(uint8_t b, uint8_t& status) {
  if (b == kMidiReset) {
    status = 0;
  } else if (b & 0x80) {
    status = b;
  } else if (status == 0) {
    return false;
  }
  return true;
}

pel_result queue_midi(pel_synth& s, uint32_t frame, const uint8_t* bytes, size_t length) {
  MidiQueue& q = s.queue;
  if (q.runs != 0 && frame < q.run[q.runs - 1].frame) frame = q.run[q.runs - 1].frame;
  // What the bytes need: a run per stretch between system resets (the first may
  // join the last run queued at the same frame) and one per reset.
  uint32_t runs = 0, used = 0;
  bool open = q.runs != 0 && q.run[q.runs - 1].frame == frame && q.run[q.runs - 1].reset == 0;
  uint8_t status = q.status;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == kMidiEnd) {
      return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_midi: byte 0xFD is not a MIDI message byte");
    }
    if (!keep_byte(bytes[i], status)) continue;
    if (bytes[i] == kMidiReset) {
      ++runs;
      open = false;
    } else {
      if (!open) {
        ++runs;
        ++used;  // its end marker
        open = true;
      }
      ++used;
    }
  }
  if (q.runs + runs > kMidiQueueRuns || q.used + used > kMidiQueueBytes) {
    return api_fail(PEL_ERROR_QUEUE_FULL, "pel_synth_midi: more MIDI before the next render than the queue holds");
  }
  open = q.runs != 0 && q.run[q.runs - 1].frame == frame && q.run[q.runs - 1].reset == 0;
  for (size_t i = 0; i < length; ++i) {
    if (!keep_byte(bytes[i], q.status)) continue;
    if (bytes[i] == kMidiReset) {
      q.run[q.runs++] = MidiRun{frame, q.used, 0, 1};
      open = false;
      continue;
    }
    if (!open) {
      q.run[q.runs++] = MidiRun{frame, q.used, 0, 0};
      q.bytes[q.used++] = kMidiEnd;
      open = true;
    }
    // Overwrite the run's end marker and put it back after the byte.
    MidiRun& run = q.run[q.runs - 1];
    q.bytes[run.start + run.length] = bytes[i];
    ++run.length;
    q.bytes[run.start + run.length] = kMidiEnd;
    ++q.used;
  }
  return PEL_OK;
}

}  // namespace

}  // namespace pel

using pel::api_fail;

extern "C" {

pel_result pel_synth_create(uint32_t sample_rate, const pel_bank* bank, pel_synth** out) {
  if (out == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_create: out is null");
  *out = nullptr;
  if (bank == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_create: bank is null");
  if (sample_rate < pel::kMinRate || !pel::rate_fits(sample_rate)) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_create: sample rate " + std::to_string(sample_rate) +
                                            " Hz is outside 8000..96468 Hz, the rates whose engine frame fits "
                                            "its buffers");
  }
  return pel::api_guard([&] {
    // Value-initialised: the speech voice must start zeroed.
    pel_synth* s = new (std::nothrow) pel_synth{};
    if (s == nullptr) return api_fail(PEL_ERROR_MEMORY, "pel_synth_create: out of memory for the engine");
    pel::bank_retain(*bank);
    s->bank = bank;
    s->sample_rate = sample_rate;
    std::memcpy(s->globals, pel::song_globals(bank->layout), sizeof s->globals);
    pel::use_bank_texts(*s);
    pel::start(*s);
    *out = s;
    return PEL_OK;
  });
}

void pel_synth_free(pel_synth* synth) {
  if (synth == nullptr) return;
  pel::free_retired_banks(*synth);
  pel::bank_release(synth->bank);
  delete synth;
}

void pel_synth_collect_banks(pel_synth* synth) {
  if (synth != nullptr) pel::free_retired_banks(*synth);
}

pel_result pel_synth_use_bank(pel_synth* synth, const pel_bank* bank) {
  if (synth == nullptr || bank == nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_use_bank: synth or bank is null");
  }
  // The new bank first: the same bank again never reaches its last reference.
  pel::bank_retain(*bank);
  pel::retire_bank(*synth, synth->bank);
  synth->bank = bank;
  std::memcpy(synth->globals, pel::song_globals(bank->layout), sizeof synth->globals);
  pel::edits_clear(synth->edits);  // they were copies of the previous bank's programs
  // The texts set on the synth belong to the bank they replaced. Their strings
  // stay until the next pel_synth_set_speech_texts, which is not real-time safe.
  pel::use_bank_texts(*synth);
  pel::start(*synth);
  return PEL_OK;
}

pel_result pel_synth_set_noise_seed(pel_synth* synth, uint32_t seed) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_noise_seed: synth is null");
  // Seeded first, so that every voice the start sets up takes its seed from the sequence.
  pel::synth_seed_noise(synth->engine, seed);
  pel::start(*synth);
  return PEL_OK;
}

pel_result pel_synth_midi(pel_synth* synth, uint32_t frame, const uint8_t* bytes, size_t length) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_midi: synth is null");
  if (bytes == nullptr && length != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_midi: bytes is null");
  return pel::queue_midi(*synth, frame, bytes, length);
}

pel_result pel_synth_set_global(pel_synth* synth, int index, uint8_t value) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_global: synth is null");
  if (index < 0 || index >= pel::kGlobalParams) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_global: index is outside 0..21");
  }
  if (value > 127) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_global: value is outside 0..127");
  synth->globals[index] = value;
  const pel::FpEnvironmentGuard fp_guard;
  pel::synth_set_globals(synth->engine, synth->globals);
  return PEL_OK;
}

pel_result pel_synth_set_speech_texts(pel_synth* synth, const char* const* texts, int count) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_speech_texts: synth is null");
  if (count < 0 || count > pel::kMaxSpeechTexts) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_speech_texts: count is outside 0..63");
  }
  if (texts == nullptr && count != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_speech_texts: texts is null");
  }
  for (int i = 0; i < count; ++i) {
    if (texts[i] == nullptr) {
      return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_set_speech_texts: text " + std::to_string(i) + " is null");
    }
  }
  return pel::api_guard([&] {
    // Copies first, so that a failed copy leaves the texts as they were.
    std::string copies[pel::kMaxSpeechTexts];
    for (int i = 0; i < count; ++i) copies[i] = texts[i];
    for (int i = 0; i < pel::kMaxSpeechTexts; ++i) synth->own_texts[i].swap(copies[i]);
    // Slots past count are absent, as in a song with count texts.
    for (int i = 0; i < pel::kTextSlots; ++i) synth->text_table[i] = i < count ? synth->own_texts[i].c_str() : nullptr;
    const pel::FpEnvironmentGuard fp_guard;
    pel::speech_set_texts(synth->engine, synth->text_table);
    return PEL_OK;
  });
}

pel_result pel_synth_render_float(pel_synth* synth, float* interleaved, size_t frames) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_render_float: synth is null");
  if (interleaved == nullptr && frames != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_render_float: the output is null");
  }
  pel::render_with_midi(*synth, frames, [&](size_t at, uint32_t n) {
    pel::synth_render(synth->engine, interleaved + 2 * at, n);
  });
  return PEL_OK;
}

pel_result pel_synth_render_planar(pel_synth* synth, float* left, float* right, size_t frames) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_render_planar: synth is null");
  if ((left == nullptr || right == nullptr) && frames != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_render_planar: an output is null");
  }
  pel::render_with_midi(*synth, frames, [&](size_t at, uint32_t n) {
    pel::synth_render(synth->engine, left + at, n, right + at, 0);
  });
  return PEL_OK;
}

pel_result pel_synth_render_s16(pel_synth* synth, int16_t* interleaved, size_t frames) {
  if (synth == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_render_s16: synth is null");
  if (interleaved == nullptr && frames != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_synth_render_s16: the output is null");
  }
  pel::render_with_midi(*synth, frames, [&](size_t at, uint32_t n) {
    float block[2 * pel::kConvertFrames];
    for (uint32_t k = 0; k < n;) {
      const uint32_t m = n - k < pel::kConvertFrames ? n - k : pel::kConvertFrames;
      pel::synth_render(synth->engine, block, m);
      pel::audio_convert_block(block, interleaved + 2 * (at + k), 2 * m, pel::kFullScale);
      k += m;
    }
  });
  return PEL_OK;
}

int pel_synth_active_voices(const pel_synth* synth) {
  if (synth == nullptr) return 0;
  int n = 0;
  for (int v = 0; v < pel::kVoices; ++v) n += synth->engine.voice_to_channel[v] >= 0;
  return n;
}

}  // extern "C"
