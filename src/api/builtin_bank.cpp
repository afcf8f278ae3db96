// The bank of the song built into the library; apart from the rest of the bank
// code so that programs which embed no song (the song compiler, which makes it)
// can link the library's other objects.
#include "api/bank.h"
#include "api/library.h"
#include "app/builtin_song.h"

extern "C" pel_result pel_bank_builtin(pel_bank** out) {
  if (out == nullptr) return pel::api_fail(PEL_ERROR_ARGUMENT, "pel_bank_builtin: out is null");
  *out = nullptr;
  return pel::api_guard([&] { return pel::bank_from_image(kBuiltinSong, kBuiltinSongSize, out); });
}
