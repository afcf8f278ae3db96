// pelodrine-render: renders a song image to a WAV file, faster than real time.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/builtin_song.h"
#include "player/file_io.h"
#include "player/offline_render.h"
#include "player/player.h"
#include "player/sample_watch.h"
#include "player/sequencer.h"
#include "player/song.h"
#include "player/song_length.h"
#include "player/wav.h"
#include "songc/param_warning.h"

namespace {

constexpr const char* kUsage =
    "usage: pelodrine-render [SONG_IMAGE] -o OUT.wav [--float] [--tail SECONDS] [--seed N]";
// Song images are tens of kilobytes; this only keeps a wrong file from filling memory.
constexpr long kMaxImageBytes = 256L * 1024 * 1024;
constexpr double kMaxTailSeconds = 3600.0;

int usage_error(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "pelodrine-render: %s\n", message.c_str());
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

int failure(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "pelodrine-render: %s: %s\n", file.c_str(), message.c_str());
  return 1;
}

void warning(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "pelodrine-render: %s: warning: %s\n", file.c_str(), message.c_str());
}

std::string hours(uint64_t samples) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f hours", static_cast<double>(samples) / (44100.0 * 3600.0));
  return text;
}

bool parse_seconds(const char* text, double* seconds) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != 0 || !(v >= 0.0) || v > kMaxTailSeconds) return false;
  *seconds = v;
  return true;
}

bool parse_u32(const char* text, uint32_t* value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || v > 0xffffffffull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

struct Output {
  pel::WavWriter wav;
  bool progress;
  uint32_t song_length;
  uint64_t written;
  int64_t last_shown;
  std::string write_error;  // set when the sink stopped the render
};

void show_progress(Output& out) {
  // The song part by ticks, then the ring-out by seconds; redrawn when either
  // the percentage or the half second changes.
  const bool in_song = pel::g_player.song_active.load() != 0;
  int percent = 100;
  if (in_song && out.song_length != 0) {
    percent = static_cast<int>(static_cast<uint64_t>(pel::g_sequencer.current_tick) * 100 / out.song_length);
    if (percent > 99) percent = 99;
  }
  const int64_t shown = static_cast<int64_t>(out.written / 22050) * 101 + percent;
  if (shown == out.last_shown) return;
  out.last_shown = shown;
  char bar[41];
  const int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = 0;
  std::fprintf(stderr, "\r[%s] %3d%% %s %6.1f s", bar, percent, in_song ? "song    " : "ring-out",
               static_cast<double>(out.written) / 44100.0);
}

bool write_samples(void* context, const pel::StereoSample* samples, uint32_t count) {
  Output& out = *static_cast<Output*>(context);
  if (out.wav.frames + count > pel::wav_max_frames(out.wav.format)) {
    out.write_error = "the render is too long for a WAV file";
    return false;
  }
  if (!pel::wav_write(out.wav, samples, count)) {
    out.write_error = std::string("write error: ") + std::strerror(errno);
    return false;
  }
  out.written += count;
  if (out.progress) show_progress(out);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  bool as_float = false;
  double tail_seconds = pel::kDefaultTailSeconds;
  bool seeded = false;
  uint32_t seed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    } else if (arg == "-o") {
      const char* v = value();
      if (v == nullptr || *v == 0) return usage_error("-o needs an output file");
      if (!output.empty()) return usage_error("-o given twice");
      output = v;
    } else if (arg == "--float") {
      as_float = true;
    } else if (arg == "--tail") {
      const char* v = value();
      if (v == nullptr || !parse_seconds(v, &tail_seconds)) {
        return usage_error("--tail needs a number of seconds from 0 to 3600");
      }
    } else if (arg == "--seed") {
      const char* v = value();
      if (v == nullptr || !parse_u32(v, &seed)) return usage_error("--seed needs a number from 0 to 4294967295");
      seeded = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      if (!input.empty()) return usage_error("only one song image can be rendered");
      input = arg;
    }
  }
  if (output.empty()) return usage_error("an output file is required (-o OUT.wav)");

  // Without a song image the built-in song is rendered; it is checked like any other.
  std::vector<uint8_t> image;
  std::string error;
  if (input.empty()) {
    input = "the built-in song";
    image.assign(kBuiltinSong, kBuiltinSong + kBuiltinSongSize);
  } else if (!pel::read_file(input, static_cast<size_t>(kMaxImageBytes), &image, &error)) {
    return failure(input, error);
  }
  if (!pel::song_check(image.data(), image.size(), &error)) return failure(input, error);
  const std::string params = pel::song_param_warning(image.data());
  if (!params.empty()) warning(input, params);

  Output out{};
  out.progress = isatty(STDERR_FILENO) != 0;
  out.song_length = 0;
  out.last_shown = -1;
  pel::RenderOptions options;
  options.tail_samples = static_cast<uint64_t>(std::nearbyint(tail_seconds * 44100.0));
  options.seeded = seeded;
  options.seed = seed;
  const pel::WavFormat format = as_float ? pel::WavFormat::kFloat32 : pel::WavFormat::kPcm16;
  {
    pel::SongLayout probe{};
    if (pel::song_parse(image.data(), probe) != 0) {
      out.song_length = probe.song_length;
      // Refused before anything is written: a corrupt delta or tempo can make a
      // song days long, which would otherwise be rendered to the WAV limit first.
      const uint64_t frames = pel::song_length_samples(probe) + options.tail_samples;
      if (frames > pel::wav_max_frames(format)) {
        return failure(input, "the render would last " + hours(frames) + ", longer than a " +
                                  (as_float ? "float" : "16-bit") + " WAV file can hold (" +
                                  hours(pel::wav_max_frames(format)) + ")");
      }
    }
  }

  // Written beside the output and renamed at the end, so that a failed render
  // leaves no partial file.
  pel::PendingFile file;
  if (!pel::pending_open(file, output, &error)) return failure(output, error);

  std::string where = output;
  bool ok = pel::wav_open(out.wav, file.file, format);
  if (!ok) error = std::string("write error: ") + std::strerror(errno);
  if (ok && !pel::offline_render(image.data(), image.size(), options, write_samples, &out, &error)) {
    ok = false;
    if (out.write_error.empty()) {
      where = input;
    } else {
      error = out.write_error;
    }
  }
  if (ok && !pel::wav_finish(out.wav)) {
    ok = false;
    error = std::string("write error: ") + std::strerror(errno);
  }
  if (out.progress) std::fprintf(stderr, "\n");
  const uint64_t invalid = pel::first_invalid_sample();
  if (invalid != pel::kNoInvalidSample) {
    char line[160];
    std::snprintf(line, sizeof line, "the song produced invalid samples (NaN or infinite) from sample %llu (%.3f s) on%s",
                  static_cast<unsigned long long>(invalid), static_cast<double>(invalid) / 44100.0,
                  as_float ? "" : "; NaN is written as silence");
    warning(input, line);
  }
  if (!ok) {
    pel::pending_abandon(file);
    return failure(where, error);
  }
  if (!pel::pending_commit(file, &error)) return failure(output, error);
  return 0;
}
