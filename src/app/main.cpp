// The pelodrine program: plays the built-in song, or a song image or MIDI file
// given on the command line, on the console until a key.
#include <cstdio>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "app/cli.h"
#include "app/console.h"
#include "app/console_player.h"
#include "audio/audio_output.h"
#include "audio/player_output.h"
#include "player/player.h"
#include "player/sample_watch.h"
#include "player/song.h"
#include "songc/param_warning.h"

namespace {

// The program's one instance: the player, the song file it plays (which must
// outlive it: the player points into it) and the gain --gain asks for.
struct Program {
  pel::Player player;
  std::vector<uint8_t> song_file;
  float volume = 1.0f;
};
Program g_program;

int open_player(const uint8_t* image, void* window) {
  const int started = pel::player_open(g_program.player, image, window);
  // The output starts at full volume and plays silence until the song starts.
  if (started != 0) pel::audio_set_volume(g_program.volume);
  return started;
}
void play_player() { pel::player_play(g_program.player); }
int32_t player_position() { return pel::player_position_ms(g_program.player); }
void stop_player() { pel::player_stop(g_program.player); }
void close_player() { pel::player_close(g_program.player); }
uint64_t first_invalid_sample() { return pel::watch_first_invalid(g_program.player.watch); }

constexpr const char* kUsage = "usage: pelodrine [SONG] [--patches P.txt] [--gain DB] [-q]";
enum Opt { kPatches, kGain, kQuiet, kHelp, kVersion };
constexpr pel::CliOption kOptions[] = {
    {"patches", 0, "P.txt", "a MIDI file's patch text (default: the factory General MIDI bank)"},
    pel::kCliGainOption,
    {"quiet", 'q', nullptr, "no warnings about the MIDI file"},
    {"help", 'h', nullptr, "show this help"},
    {"version", 0, nullptr, "show the version"},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];


// Picks the song from the arguments: the built-in one without any. Returns -1
// to go on playing, or the exit code when the arguments end the program.
int choose_song(int argc, char** argv, const uint8_t** song) {
  *song = kBuiltinSong;
  if (argc < 2) return -1;
  std::vector<pel::CliArg> args;
  std::string error, input, patches;
  bool have_patches = false, quiet = false;
  auto usage_error = [](const std::string& message) {
    std::fprintf(stderr, "pelodrine: %s\n%s\n", message.c_str(), kUsage);
    return 2;
  };
  if (!pel::cli_parse(argc, argv, kOptions, kOptionCount, &args, &error)) return usage_error(error);
  for (const pel::CliArg& a : args) {
    switch (a.option) {
      case -1:
        if (!input.empty()) return usage_error("only one song can be played");
        input = a.value;
        break;
      case kPatches:
        patches = a.value;
        have_patches = true;
        break;
      case kGain:
        if (!pel::cli_gain(a.value, &g_program.volume)) return usage_error(pel::kCliGainError);
        break;
      case kQuiet: quiet = true; break;
      case kHelp:
        std::fputs(pel::cli_help(kUsage, kOptions, kOptionCount).c_str(), stdout);
        return 0;
      case kVersion:
        std::printf("%s\n", pel::cli_version("pelodrine").c_str());
        return 0;
    }
  }
  if (input.empty()) {
    if (have_patches) return usage_error("--patches needs a MIDI file");
    return -1;
  }
  std::vector<std::string> warnings;
  const bool loaded = pel::cli_load_song(input, have_patches ? &patches : nullptr, quiet, &g_program.song_file, &warnings, &error);
  pel::cli_print_warnings("pelodrine", warnings, quiet);
  if (!loaded) {
    std::fprintf(stderr, "pelodrine: %s\n", error.c_str());
    return 1;
  }
  *song = g_program.song_file.data();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint8_t* song = nullptr;
  if (const int code = choose_song(argc, argv, &song); code >= 0) return code;
  static pel::TerminalConsole console;
  // An image with parameter bytes above 128 still plays, with a word about them.
  const size_t song_size = song == kBuiltinSong ? kBuiltinSongSize : g_program.song_file.size();
  std::string warning;
  if (pel::song_check(song, song_size, nullptr)) warning = pel::song_param_warning(song);
  console.open();
  const pel::PlayerOps player{open_player, play_player,  player_position,
                              stop_player, close_player, pel::audio_error,
                              pel::audio_lost, first_invalid_sample};
  const int code = pel::console_player_run(console, player, song, warning.c_str());
  console.close();
  return code;
}
