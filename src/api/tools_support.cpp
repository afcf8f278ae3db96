// What programs that compile, check and render songs need beyond playing
// them: the compiler with all its inputs, the song's image, where a render
// went wrong or fell silent, and the texts the song compiler prints.
#include <cstring>
#include <string>
#include <vector>

#include "api/bank.h"
#include "api/library.h"
#include "api/song_player.h"
#include "player/song.h"
#include "songc/compile.h"
#include "songc/factory.h"
#include "songc/param_warning.h"
#include "songc/params.h"

using pel::api_fail;

extern "C" {

// *out is cleared right after its own check, so a refusal before open_image leaves the caller a
// null song rather than a stale pointer. The stages then run in order: choose the patch text,
// compile the MIDI bytes to an image, pass the warnings on, and hand the image to open_image,
// which fills out.
pel_result pel_song_compile(const void* bytes, size_t size, const pel_bank* bank, const pel_compile_options* options,
                            pel_song** out) {
  if (out == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile: out is null");
  *out = nullptr;
  if (bytes == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile: bytes is null");
  // A null options reads as an empty struct, so the code below works on one reference and needs no
  // further null checks for it.
  const pel_compile_options defaults{};
  const pel_compile_options& o = options != nullptr ? *options : defaults;
  if (o.patch_text == nullptr && o.patch_length != 0) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile: patch_text is null");
  }
  // The levels count only when set_sends is nonzero; otherwise whatever they hold is ignored. 127
  // passes, 128 is refused.
  if (o.set_sends != 0 && (o.reverb > 127 || o.chorus > 127)) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile: a send is above 127");
  }
  // A patch text that is present but of length 0 still counts as given, so it too conflicts with a
  // bank.
  if (o.patch_text != nullptr && bank != nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_compile: a patch text and a bank are given together");
  }
  return pel::api_guard([&] {
    // The names go into the messages as given: a program names its files so.
    const std::string midi_name = o.name != nullptr ? o.name : "MIDI file";
    std::string patch_text, patch_name = "the bank", error;
    bool own_text = false;
    if (o.patch_text != nullptr) {
      // The length decides where the text ends, so the caller's buffer needs no terminating NUL.
      patch_text.assign(o.patch_text, o.patch_length);
      patch_name = o.patch_name != nullptr ? o.patch_name : "patch text";
      own_text = true;
    } else if (const pel_result r = pel::bank_compile_text(bank, &patch_text, &own_text); r != PEL_OK) {
      return r;
    }
    // Null bytes with size 0 pass the checks above. The compiler then gets a valid address to go
    // with the zero size, and refusing an empty file is left to it.
    static const uint8_t kNothing = 0;
    const auto* midi = bytes != nullptr ? static_cast<const uint8_t*>(bytes) : &kNothing;
    pel::CompileOptions compile;
    compile.quiet = o.quiet != 0;
    // Without set_sends the compiler's own default sends stay in place.
    if (o.set_sends != 0) {
      compile.reverb = o.reverb;
      compile.chorus = o.chorus;
    }
    std::vector<uint8_t> image;
    std::vector<std::string> warnings;
    // A null patch text stands for the factory bank. The choice follows own_text and not whether
    // the text is empty, so an empty text of the caller's own is still passed as one.
    const bool ok = pel::compile_midi(midi, size, midi_name, own_text ? &patch_text : nullptr, patch_name, compile,
                                      &image, &warnings, &error);
    // A refused file's warnings come too: they often say why.
    if (o.on_warning != nullptr) {
      // Each string lives only until this function returns, so a callback that wants to keep the
      // text must copy it.
      for (const std::string& w : warnings) o.on_warning(o.context, w.c_str());
    }
    if (!ok) return api_fail(PEL_ERROR_MIDI, error);
    return pel::open_image(std::move(image), out);
  });
}

// Lends the song's own bytes without copying: the pointer is good only while the song lives, and
// the caller must not free it.
pel_result pel_song_image(const pel_song* song, const void** bytes, size_t* size) {
  if (song == nullptr || bytes == nullptr || size == nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_image: song, bytes or size is null");
  }
  *bytes = song->image.data();
  *size = song->image.size();
  return PEL_OK;
}

// The watch counts from watch_base, so its result is shifted back to song frames: with a base of
// 48000 and a first invalid sample at 10, the answer is 48010. A null song gives PEL_NO_FRAME too,
// the same as a song with nothing invalid.
uint64_t pel_song_first_invalid(const pel_song* song) {
  if (song == nullptr) return PEL_NO_FRAME;
  const uint64_t at = pel::watch_first_invalid(song->player.watch);
  return at == pel::kNoInvalidSample ? PEL_NO_FRAME : song->watch_base + at;
}

// An end already found was counted from the old start, so it is forgotten here; the caller has to
// render on before asking for the end again.
pel_result pel_song_set_ring_out_start(pel_song* song, uint64_t frame) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_set_ring_out_start: song is null");
  song->ring_out_from = frame;
  pel::clear_ring_out(*song);
  return PEL_OK;
}

// The end is known only once rendering has finished the ring-out, hence the refusal before that.
// silent may be null for callers who don't care whether the sound died away or was cut off.
pel_result pel_song_ring_out_end(const pel_song* song, uint64_t* frame, int* silent) {
  if (song == nullptr || frame == nullptr) {
    return api_fail(PEL_ERROR_ARGUMENT, "pel_song_ring_out_end: song or frame is null");
  }
  if (song->finished == 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_ring_out_end: the song has not finished");
  *frame = song->ring_out_end;
  if (silent != nullptr) *silent = static_cast<int>(song->silent);
  return PEL_OK;
}

// Works on raw image bytes, with no opened song needed. An image that song_dump turns down comes
// back as PEL_ERROR_SONG with its reason.
pel_result pel_song_dump(const void* image, size_t image_size, char* buffer, size_t size, size_t* needed) {
  if (image == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_dump: image is null");
  if (buffer == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_dump: buffer is null");
  return pel::api_guard([&] {
    std::string text, why;
    if (!pel::song_dump(static_cast<const uint8_t*>(image), image_size, &text, &why)) {
      return api_fail(PEL_ERROR_SONG, why);
    }
    return pel::give_text("pel_song_dump", text, buffer, size, needed);
  });
}

// The image is passed without its size, so this relies on the song holding a complete image, as
// open_image is given only checked ones.
pel_result pel_song_param_warning(const pel_song* song, char* buffer, size_t size, size_t* needed) {
  if (song == nullptr) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_param_warning: song is null");
  if (buffer == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_song_param_warning: buffer is null");
  return pel::api_guard([&] {
    return pel::give_text("pel_song_param_warning", pel::song_param_warning(song->image.data()), buffer, size,
                          needed);
  });
}

// The listing needs the factory bank to load first; if it does not, the reason is reported as
// PEL_ERROR_PATCH and the buffer is not written.
pel_result pel_factory_bank_listing(char* buffer, size_t size, size_t* needed) {
  if (buffer == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_factory_bank_listing: buffer is null");
  return pel::api_guard([&] {
    std::string why;
    const pel::FactoryBank* bank = pel::factory_bank(&why);
    if (bank == nullptr) return api_fail(PEL_ERROR_PATCH, why);
    return pel::give_text("pel_factory_bank_listing", pel::factory_bank_listing(*bank), buffer, size, needed);
  });
}

// Depends on no song or bank, so it can be called at any time.
pel_result pel_patch_reference(char* buffer, size_t size, size_t* needed) {
  if (buffer == nullptr && size != 0) return api_fail(PEL_ERROR_ARGUMENT, "pel_patch_reference: buffer is null");
  return pel::api_guard(
      [&] { return pel::give_text("pel_patch_reference", pel::patch_reference_markdown(), buffer, size, needed); });
}

}  // extern "C"
