/* Plays a song image or a Standard MIDI File (on the factory General MIDI bank)
 * through ALSA's default device, until its ring-out has fallen silent or for
 * SECONDS: play_song SONG [SECONDS].
 * Build: cc play_song.c $(pkg-config --cflags --libs pelodrine alsa) */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelodrine/pelodrine.h>

enum { kBlock = 1024 };

static void warn(void* context, const char* message) {
  (void)context;
  fprintf(stderr, "%s\n", message);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: play_song SONG [SECONDS]\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char image[1 << 22];
  size_t size = fread(image, 1, sizeof image, f);
  fclose(f);

  pel_song* song = NULL;
  const int midi = size >= 4 && memcmp(image, "MThd", 4) == 0;
  const pel_result r = midi ? pel_song_compile_midi(image, size, NULL, argv[1], warn, NULL, &song)
                            : pel_song_open(image, size, &song);
  if (r != PEL_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], pel_last_error());
    return 1;
  }
  snd_pcm_t* pcm = NULL;
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (err >= 0) {
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                             PELODRINE_SONG_RATE, 1, 200000);
  }
  if (err < 0) {
    fprintf(stderr, "ALSA: %s\n", snd_strerror(err));
    return 1;
  }
  /* The whole song and its ring-out, or as long as asked. */
  const uint64_t frames = argc > 2 ? (uint64_t)(atof(argv[2]) * PELODRINE_SONG_RATE) : UINT64_MAX;
  int16_t block[2 * kBlock];
  while (pel_song_position(song) < frames && !pel_song_finished(song)) {
    pel_song_render_s16(song, block, kBlock);
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, block, kBlock);
    if (n < 0) n = snd_pcm_recover(pcm, (int)n, 0);
    if (n < 0) break;
  }
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  pel_song_close(song);
  return 0;
}
