// The pelodrine program: plays the built-in song, or a song image or MIDI file
// given on the command line, on the console until a key.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "app/cli.h"
#include "app/console.h"
#include "app/console_player.h"
#include "audio/alsa_device.h"
#include "audio/audio_output.h"
#include "audio/player_output.h"
#include "player/player.h"
#include "player/sample_watch.h"
#include "player/song.h"
#include "player/song_length.h"
#include "songc/param_warning.h"

namespace {

// The program's one instance: the player, the song file it plays (which must
// outlive it: the player points into it) and the gain --gain asks for.
struct Program {
  pel::Player player;
  std::vector<uint8_t> song_file;
  std::string song_name;  // the file named on the command line; empty for the built-in song
  // A linear factor written by --gain while the arguments are read; open_player applies it once
  // the output has started.
  float volume = 1.0f;
};
// PlayerOps holds plain function pointers with no context argument, so the wrappers below reach
// the player through this global.
Program g_program;

// Returns player_open's result unchanged, 0 meaning failure, which console_player_run tests. The
// volume is set only after a successful start.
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

constexpr const char* kUsage =
    "usage: pelodrine [SONG] [--patches P.txt] [--gain DB] [--reverb LEVEL] [--chorus LEVEL] [--device NAME] [-q]\n"
    "       pelodrine --list-devices";
// The values are positions in kOptions, and choose_song switches on them, so an option added or
// moved here must be added or moved there too.
enum Opt { kPatches, kGain, kReverb, kChorus, kDevice, kListDevices, kQuiet, kHelp, kVersion };
constexpr pel::CliOption kOptions[] = {
    {"patches", 0, "P.txt", "a MIDI file's patch text (default: the factory General MIDI bank)"},
    pel::kCliGainOption,
    pel::kCliReverbOption,
    pel::kCliChorusOption,
    {"device", 'd', "NAME", "the ALSA device to play on, such as hw:1,0 or pulse (default: default)"},
    {"list-devices", 0, nullptr, "list the ALSA devices that can play, and exit"},
    {"quiet", 'q', nullptr, "no warnings about the MIDI file"},
    {"help", 'h', nullptr, "show this help"},
    {"version", 0, nullptr, "show the version"},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];


int list_devices() {
  std::vector<pel::AlsaPcmName> pcms;
  std::string error;
  if (!pel::alsa_playback_pcms(&pcms, &error)) {
    std::fprintf(stderr, "pelodrine: cannot list the ALSA devices: %s\n", error.c_str());
    return 1;
  }
  // The first pass finds the longest name and the second pads to it, so the descriptions line up:
  // with "default" and "hw:1,0" both names take 7 columns.
  size_t width = 0;
  for (const pel::AlsaPcmName& p : pcms) width = std::max(width, p.name.size());
  for (const pel::AlsaPcmName& p : pcms) {
    std::printf("%-*s  %s\n", static_cast<int>(width), p.name.c_str(), p.description.c_str());
  }
  return 0;
}

// Picks the song from the arguments: the built-in one without any. Returns -1
// to go on playing, or the exit code when the arguments end the program.
int choose_song(int argc, char** argv, const uint8_t** song) {
  *song = kBuiltinSong;
  if (argc < 2) return -1;
  std::vector<pel::CliArg> args;
  std::string error, input, patches;
  bool have_patches = false, quiet = false;
  pel::CliSends sends;
  // Prints the message with the usage and yields exit code 2, so a caller can return it directly;
  // a song that fails to load gives 1 instead.
  auto usage_error = [](const std::string& message) {
    std::fprintf(stderr, "pelodrine: %s\n%s\n", message.c_str(), kUsage);
    return 2;
  };
  if (!pel::cli_parse(argc, argv, kOptions, kOptionCount, &args, &error)) return usage_error(error);
  // Arguments take effect in order, and the first that ends the program wins: a bad --gain before
  // --help gives the usage error, not the help.
  for (const pel::CliArg& a : args) {
    switch (a.option) {
      case -1:
        // Option -1 is an argument that belongs to no option, the song itself.
        if (!input.empty()) return usage_error("only one song can be played");
        input = a.value;
        break;
      case kPatches:
        patches = a.value;
        // Kept apart from the text so that an empty --patches value still counts as given, both
        // for the check without a song and for the loader.
        have_patches = true;
        break;
      case kGain:
        if (!pel::cli_gain(a.value, &g_program.volume)) return usage_error(pel::kCliGainError);
        break;
      case kDevice:
        if (a.value.empty()) return usage_error("--device needs an ALSA device name, such as hw:1,0");
        // The name has to be in place before the output opens. AlsaDevice::set_name also refuses
        // an empty name, but the line above has caught that, so the message can speak of length
        // alone.
        if (!pel::audio_default_device().set_name(a.value.c_str())) {
          return usage_error("--device: the name is too long");
        }
        break;
      case kListDevices:
        if (args.size() != 1) return usage_error("--list-devices takes no other arguments");
        return list_devices();
      case kReverb:
      case kChorus:
        // Both options share one call: the flag tells chorus from reverb, and sends gathers the
        // two levels for cli_load_song.
        if (!pel::cli_send(a.value, a.option == kChorus, &sends, &error)) return usage_error(error);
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
  // Without a song the other options, such as --gain and --device, still apply to the built-in
  // one; only --patches is refused.
  if (input.empty()) {
    if (have_patches) return usage_error("--patches needs a MIDI file");
    return -1;
  }
  std::vector<std::string> warnings;
  const bool loaded = pel::cli_load_song(input, have_patches ? &patches : nullptr, quiet, &g_program.song_file,
                                         &warnings, &error, sends);
  // Comes before the failure check, so warnings gathered by a load that then failed are still
  // passed on.
  pel::cli_print_warnings("pelodrine", warnings, quiet);
  if (!loaded) {
    std::fprintf(stderr, "pelodrine: %s\n", error.c_str());
    return 1;
  }
  *song = g_program.song_file.data();
  // Set only after a successful load: main takes a non-empty name as the sign that a file is
  // playing.
  g_program.song_name = input;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint8_t* song = nullptr;
  // -1 means play on; from 0 up it is the exit code. The console is not open yet, so help, lists
  // and errors leave the terminal's mode alone.
  if (const int code = choose_song(argc, argv, &song); code >= 0) return code;
  static pel::TerminalConsole console;
  // An image with parameter bytes above 128 still plays, with a word about them.
  const size_t song_size = song == kBuiltinSong ? kBuiltinSongSize : g_program.song_file.size();
  std::string warning;
  // The warning is looked for only in an image that passed the check; otherwise the text stays
  // empty and the console player prints none.
  if (pel::song_check(song, song_size, nullptr)) warning = pel::song_param_warning(song);
  // The name points into g_program.song_name, which must stay unchanged while the player runs.
  pel::SongInfo info{g_program.song_name.c_str(), 0};
  if (!g_program.song_name.empty()) {
    pel::SongLayout layout{};
    // Multiplying first keeps the milliseconds: 66150 samples give 1500 ms, where dividing first
    // would give 1000. If parsing fails the length stays 0 and the time row shows 0:00 / 0:00.
    if (pel::song_parse(song, layout) != 0) info.length_ms = pel::song_length_samples(layout) * 1000 / 44100;
  }
  console.open();
  // Filled by position, so the order must follow the fields of PlayerOps; several share a
  // signature, and swapping stop and close would still compile.
  const pel::PlayerOps player{open_player, play_player,  player_position,
                              stop_player, close_player, pel::audio_error,
                              pel::audio_lost, first_invalid_sample,
                              pel::audio_clipping};
  // A null info leaves out the name and time rows for the built-in song.
  const int code = pel::console_player_run(console, player, song, warning.c_str(),
                                           g_program.song_name.empty() ? nullptr : &info);
  console.close();
  return code;
}
