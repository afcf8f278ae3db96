#include "api/bank.h"

#include <cstring>
#include <memory>
#include <string>

#include "api/library.h"
#include "host/song_writer.h"
#include "songc/factory.h"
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
  std::vector<PatchProgram> programs;
  if (patch_programs_from_bank(bank->layout.program_bank, bank->layout.program_bank_size, &programs, &why)) {
    bank->names.assign(programs.size(), std::string());
  }
  *out = bank.release();
  return PEL_OK;
}

// A bank for MIDI files: every program of fb (with the replacements of a patch
// that replaces factory programs), its kit, the patch's globals where it sets
// them, its texts and the programs its channels start with.
pel_result bank_for_midi(const FactoryBank& fb, const Patch& patch, const std::string& file, pel_bank** out) {
  std::vector<const ProgramDef*> programs;
  std::string why;
  static const Patch kNoReplacements{};
  // The programs point into patch (its replacements) or into fb.
  if (!factory_programs(fb, patch.factory ? patch : kNoReplacements, &programs, &why)) {
    if (why.rfind("line ", 0) == 0) why = file + ":" + why.substr(5);
    return api_fail(PEL_ERROR_PATCH, why);
  }
  SongBuilder b;
  b.globals = fb.patch.globals;
  for (int i = 0; i < kGlobalParams; ++i) {
    if (patch.globals_set[i]) b.globals[i] = patch.globals[i];
  }
  // The kit rides in the global block past the bytes the engine reads, as in
  // a song compiled from a MIDI file.
  b.globals.insert(b.globals.end(), fb.kit, fb.kit + kKitBlockBytes);
  // Without texts channel 16 is a sixteenth channel like the others, as in a song.
  if (patch.texts.empty()) b.globals[kGlobalParams + kKitFlagsAt] |= kKitNoSpeech;
  for (const ProgramDef* p : programs) b.programs.push_back(*p);
  b.texts = patch.texts;
  std::vector<uint8_t> image;
  if (!song_write(b, &image, &why)) return api_fail(PEL_ERROR_PATCH, file + ": " + why);
  pel_bank* bank = nullptr;
  const pel_result r = bank_from_image(image.data(), image.size(), &bank);
  if (r != PEL_OK) return r;
  bank->midi = true;
  bank->gm = GmSettings{};
  bank->gm.kit = bank->layout.kit;
  bank->gm.kit_channels = kit_channels(bank->layout.kit);
  bank->gm.speech = !patch.texts.empty();
  for (int ch = 0; ch < kChannels; ++ch) {
    bank->channel_program[ch] = -1;  // the front end sends each channel's start
    bank->gm.start_program[ch] = static_cast<uint8_t>(patch.channel_program[ch] >= 0 ? patch.channel_program[ch] : 0);
  }
  bank->names.clear();
  for (const PatchProgram& p : fb.patch.programs) bank->names.push_back(p.name);
  for (const PatchProgram& p : patch.programs) {
    for (size_t i = 0; i < programs.size(); ++i) {
      if (programs[i] == &p.def) bank->names[i] = p.name;
    }
  }
  *out = bank;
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
  synth_set_kit(engine, bank.layout.kit);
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
    const std::string_view source(text == nullptr ? "" : text, length);
    auto keep_text = [&](pel_result r) {
      if (r == PEL_OK) (*out)->midi_patch_text.assign(source);
      return r;
    };
    if (!pel::patch_parse(source, file, &patch, &why, pel::kMaxFactoryPrograms)) {
      return pel::api_fail(PEL_ERROR_PATCH, why);
    }
    // A patch text for MIDI files: one that replaces factory programs or
    // defines none plays on the factory bank, and one laid out as the factory
    // bank is (banks/gm.txt itself) plays on its own programs the same way.
    if (patch.factory || patch.programs.empty()) {
      const pel::FactoryBank* fb = pel::factory_bank(&why);
      if (fb == nullptr) return pel::api_fail(PEL_ERROR_PATCH, why);
      return keep_text(pel::bank_for_midi(*fb, patch, file, out));
    }
    if (patch.programs.size() > pel::kMaxPatchPrograms) {
      auto own = std::make_unique<pel::FactoryBank>();
      // factory_bank_from takes its own copy: patch stays whole for the globals and texts.
      if (pel::factory_bank_from(patch, file, own.get(), &why)) {
        return keep_text(pel::bank_for_midi(*own, patch, file, out));
      }
      // Not a bank for MIDI files: a song's programs stop at the program change numbers.
      pel::Patch song;
      if (!pel::patch_parse(source, file, &song, &why)) return pel::api_fail(PEL_ERROR_PATCH, why);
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
    (*out)->names.clear();
    for (const pel::PatchProgram& p : patch.programs) (*out)->names.push_back(p.name);
    return PEL_OK;
  });
}

// ---- Banks for MIDI files --------------------------------------------------

pel_result pel_bank_factory(pel_bank** out) {
  if (out == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_factory: out is null");
  *out = nullptr;
  return pel::api_guard([&] {
    std::string why;
    const pel::FactoryBank* fb = pel::factory_bank(&why);
    if (fb == nullptr) return pel::api_fail(PEL_ERROR_PATCH, why);
    pel::Patch none = pel::patch_defaults();
    return pel::bank_for_midi(*fb, none, "banks/gm.txt", out);
  });
}

int pel_bank_program_count(const pel_bank* bank) {
  return bank == nullptr ? 0 : static_cast<int>(bank->names.size());
}

const char* pel_bank_program_name(const pel_bank* bank, int index) {
  if (bank == nullptr || index < 0 || static_cast<size_t>(index) >= bank->names.size()) return nullptr;
  return bank->names[static_cast<size_t>(index)].c_str();
}

pel_result pel_bank_retain(const pel_bank* bank) {
  if (bank == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_retain: bank is null");
  pel::bank_retain(*bank);
  return PEL_OK;
}

void pel_bank_free(const pel_bank* bank) { pel::bank_release(bank); }

}  // extern "C"
