// The pelodrine program: plays the built-in song on the console until a key.
#include "app/builtin_song.h"
#include "app/console.h"
#include "app/console_player.h"
#include "audio/audio_output.h"
#include "player/player.h"

namespace {

// The program's one player.
pel::Player g_player;

int open_player(const uint8_t* image, void* window) { return pel::player_open(g_player, image, window); }
void play_player() { pel::player_play(g_player); }
int32_t player_position() { return pel::player_position_ms(g_player); }
void stop_player() { pel::player_stop(g_player); }
void close_player() { pel::player_close(g_player); }

}  // namespace

int main() {
  static pel::TerminalConsole console;
  console.open();
  const pel::PlayerOps player{open_player, play_player,  player_position,
                              stop_player, close_player, pel::audio_error,
                              pel::audio_lost};
  const int code = pel::console_player_run(console, player, kBuiltinSong);
  console.close();
  return code;
}
