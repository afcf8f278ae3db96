#include "api/bank.h"

#include <cstring>
#include <memory>
#include <string>

#include "api/library.h"
#include "host/song_writer.h"
#include "songc/patch.h"

namespace pel {

namespace {

// The program number of a channel's first program change when it comes at tick
// 0, else -1: the sequencer would send it before the song's first sample.
int8_t starting_program(const SongLayout& layout, int ch) {
  if (layout.channels[ch][kNoteStream].count == 0) return -1;
  const StreamRef& stream = layout.channels[ch][kProgramStream];
  if (stream.count == 0) return -1;
  const uint8_t* d = stream.data;
  if (read_delta(d, stream.count) != 0) return -1;
  // The first value of the delta-coded data plane is stored as it is.
  return static_cast<int8_t>(d[kDeltaPlanes * static_cast<size_t>(stream.count)] & 0x7f);
}

}  // namespace

void bank_retain(const pel_bank& bank) { bank.references.fetch_add(1, std::memory_order_relaxed); }

void bank_release(const pel_bank* bank) {
  if (bank == nullptr) return;
  // Release, then acquire before the delete: every use of the bank by another
  // holder happens before it is freed.
  if (bank->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete bank;
}

bool bank_release_unless_last(const pel_bank& bank) {
  uint32_t n = bank.references.load(std::memory_order_relaxed);
  while (n > 1) {
    if (bank.references.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

pel_result bank_from_image(const uint8_t* image, size_t size, pel_bank** out) {
  std::string why;
  if (!song_check(image, size, &why)) return api_fail(PEL_ERROR_SONG, why);
  auto bank = std::make_unique<pel_bank>();
  bank->image.assign(image, image + size);
  bank->layout = SongLayout{};
  if (song_parse(bank->image.data(), bank->layout) == 0) {
    return api_fail(PEL_ERROR_SONG, "the image does not parse");
  }
  for (int ch = 0; ch < kChannels; ++ch) bank->channel_program[ch] = starting_program(bank->layout, ch);
  *out = bank.release();
  return PEL_OK;
}

void bank_restore_engine(SynthEngine& engine, const pel_bank& bank, const uint8_t* globals) {
  synth_set_globals(engine, globals);
  uint8_t changes[2 * kChannels + 1];
  int n = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (bank.channel_program[ch] < 0) continue;
    changes[n++] = static_cast<uint8_t>(0xc0 + ch);
    changes[n++] = static_cast<uint8_t>(bank.channel_program[ch]);
  }
  changes[n] = kMidiEnd;
  synth_process_midi(engine, changes);
  // The caller's bytes start without a status, as after a fresh engine.
  engine.running_status = 0;
}

void bank_start_engine(SynthEngine& engine, const pel_bank& bank, uint32_t sample_rate,
                       const uint8_t* globals, const char* const* texts) {
  const FpEnvironmentGuard fp_guard;
  synth_init(engine, bank.layout.program_bank, sample_rate, bank.layout.program_bank_size);
  bank_restore_engine(engine, bank, globals);
  speech_set_texts(engine, texts);
}

}  // namespace pel

extern "C" {

pel_result pel_bank_from_song(const void* image, size_t size, pel_bank** out) {
  if (out == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_from_song: out is null");
  *out = nullptr;
  if (image == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_from_song: image is null");
  return pel::api_guard([&] { return pel::bank_from_image(static_cast<const uint8_t*>(image), size, out); });
}

pel_result pel_bank_from_patch_text(const char* text, size_t length, const char* name, pel_bank** out) {
  if (out == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_from_patch_text: out is null");
  *out = nullptr;
  if (text == nullptr && length != 0) {
    return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_from_patch_text: text is null");
  }
  return pel::api_guard([&] {
    pel::Patch patch;
    std::string why;
    // A long name is shortened so that the reason after it is never cut.
    const std::string file = pel::message_name(name != nullptr ? name : "patch");
    if (!pel::patch_parse(std::string_view(text == nullptr ? "" : text, length), file, &patch, &why)) {
      return pel::api_fail(PEL_ERROR_PATCH, why);
    }
    // The song compiler's image without events: the same bank, globals and texts
    // as a song made from this patch.
    pel::SongBuilder b;
    b.globals = patch.globals;
    for (const pel::PatchProgram& p : patch.programs) b.programs.push_back(p.def);
    b.texts = patch.texts;
    std::vector<uint8_t> image;
    if (!pel::song_write(b, &image, &why)) return pel::api_fail(PEL_ERROR_PATCH, file + ": " + why);
    pel_result r = pel::bank_from_image(image.data(), image.size(), out);
    if (r != PEL_OK) return r;
    for (int ch = 0; ch < pel::kChannels; ++ch) {
      (*out)->channel_program[ch] = static_cast<int8_t>(patch.channel_program[ch]);
    }
    return PEL_OK;
  });
}

pel_result pel_bank_retain(const pel_bank* bank) {
  if (bank == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_retain: bank is null");
  pel::bank_retain(*bank);
  return PEL_OK;
}

void pel_bank_free(const pel_bank* bank) { pel::bank_release(bank); }

}  // extern "C"
