// The pelodrine program: plays the built-in song on the console until a key.
#include "app/builtin_song.h"
#include "app/console.h"
#include "app/console_player.h"
#include "audio/audio_output.h"
#include "player/player.h"

int main() {
  static pel::TerminalConsole console;
  console.open();
  const pel::PlayerOps player{pel::player_open, pel::player_play,  pel::player_position_ms,
                              pel::player_stop, pel::player_close, pel::audio_error,
                              pel::audio_lost};
  const int code = pel::console_player_run(console, player, kBuiltinSong);
  console.close();
  return code;
}
