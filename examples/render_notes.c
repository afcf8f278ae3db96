/* Plays a few notes of the built-in song's sounds into a 16-bit WAV file:
 * render_notes OUT.wav
 * Build: cc render_notes.c $(pkg-config --cflags --libs pelodrine) */
#include <stdio.h>

#include <pelodrine/pelodrine.h>

enum { kRate = 48000, kBlock = 480, kBlocks = 300 }; /* three seconds in blocks of 10 ms */

static void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: render_notes OUT.wav\n");
    return 2;
  }
  pel_bank* bank = NULL;
  pel_synth* synth = NULL;
  if (pel_bank_builtin(&bank) != PEL_OK || pel_synth_create(kRate, bank, &synth) != PEL_OK) {
    fprintf(stderr, "render_notes: %s\n", pel_last_error());
    return 1;
  }
  FILE* out = fopen(argv[1], "wb");
  if (out == NULL) {
    perror(argv[1]);
    return 1;
  }
  const uint32_t data_bytes = kBlock * kBlocks * 4;
  unsigned char header[44] = "RIFF....WAVEfmt \x10\0\0\0\x01\0\x02\0........\x04\0\x10\0data....";
  put_u32(header + 4, 36 + data_bytes);
  put_u32(header + 24, kRate);
  put_u32(header + 28, kRate * 4);
  put_u32(header + 40, data_bytes);
  fwrite(header, 1, sizeof header, out);

  /* A rising arpeggio on channel 1, a new note every quarter second (25
   * blocks), each starting 100 frames into its block; the last one released. */
  static const uint8_t notes[] = {60, 64, 67, 72};
  int16_t block[2 * kBlock];
  for (int b = 0; b < kBlocks; ++b) {
    if (b % 25 == 0 && b / 25 < 4) {
      const uint8_t on[] = {0x90, notes[b / 25], 100};
      pel_synth_midi(synth, 100, on, sizeof on);
    }
    if (b == 150) {
      const uint8_t off[] = {0xb0, 123, 0}; /* all notes off */
      pel_synth_midi(synth, 0, off, sizeof off);
    }
    pel_synth_render_s16(synth, block, kBlock);
    fwrite(block, sizeof block, 1, out);
  }
  int failed = fclose(out) != 0;
  pel_synth_free(synth);
  pel_bank_free(bank);
  return failed;
}
