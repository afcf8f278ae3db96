// The pelodrine program: plays the built-in song on the console until a key.
#include <string>

#include "app/builtin_song.h"
#include "app/console.h"
#include "app/console_player.h"
#include "audio/audio_output.h"
#include "player/player.h"
#include "player/sample_watch.h"
#include "player/song.h"
#include "songc/param_warning.h"

int main() {
  static pel::TerminalConsole console;
  // An image with parameter bytes above 128 still plays, with a word about them.
  std::string warning;
  if (pel::song_check(kBuiltinSong, kBuiltinSongSize, nullptr)) warning = pel::song_param_warning(kBuiltinSong);
  console.open();
  const pel::PlayerOps player{pel::player_open, pel::player_play,  pel::player_position_ms,
                              pel::player_stop, pel::player_close, pel::audio_error,
                              pel::audio_lost,  pel::first_invalid_sample};
  const int code = pel::console_player_run(console, player, kBuiltinSong, warning.c_str());
  console.close();
  return code;
}
