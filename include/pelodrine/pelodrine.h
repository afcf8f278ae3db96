/* Pelodrine: a tiny real-time software synthesizer and song player.
 *
 * Two faces over one engine:
 *   - the song player (pel_song): plays a compiled song image from its start,
 *     as the console player does;
 *   - the instrument (pel_synth): a 16-channel, 32-voice engine with speech on
 *     channel 16 that plays the MIDI bytes it is sent, with programs from a
 *     bank (pel_bank) made from a patch text or a song image.
 *
 * Every handle is independent: any number of them may live in one process, each
 * used by one thread at a time. Calls marked "real-time safe" allocate nothing,
 * take no lock and make no system call. Every call that can fail returns a
 * pel_result; pel_last_error then names the problem in words.
 *
 * Audio is 32-bit float (full scale 1.0) or 16-bit signed, stereo, interleaved
 * left then right unless the call says planar; counts are frames (one left and
 * one right value). */
#ifndef PELODRINE_H
#define PELODRINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELODRINE_VERSION_MAJOR 0
#define PELODRINE_VERSION_MINOR 3
#define PELODRINE_VERSION_PATCH 0

/* The sample rate songs are made for; a pel_song always renders at it. */
#define PELODRINE_SONG_RATE 44100

typedef enum pel_result {
  PEL_OK = 0,
  PEL_ERROR_ARGUMENT = 1,   /* a null handle or pointer, a count or index out of range */
  PEL_ERROR_SONG = 2,       /* the bytes are not a valid song image */
  PEL_ERROR_PATCH = 3,      /* the patch text does not compile ("FILE:LINE: ...") */
  PEL_ERROR_MEMORY = 4,     /* an allocation failed */
  PEL_ERROR_QUEUE_FULL = 5  /* more MIDI before the next render than the queue holds */
} pel_result;

/* The library's version as "MAJOR.MINOR.PATCH", and as MAJOR << 16 | MINOR << 8 | PATCH. */
const char* pel_version_string(void);
uint32_t pel_version(void);

/* The message of the last call on this thread that failed, or "" when none has.
 * Valid until the next failing call on the same thread. */
const char* pel_last_error(void);

/* ---- The song player ---------------------------------------------------- */

typedef struct pel_song pel_song;

/* Checks a song image of size bytes (as the player does; a refused image gives
 * PEL_ERROR_SONG with the reason) and keeps a copy of it, so the caller's bytes
 * may go at once. The song stands at its sample 0 with clock-seeded noise. */
pel_result pel_song_open(const void* image, size_t size, pel_song** out);
void pel_song_close(pel_song* song);

/* Makes the noise generators reproducible from seed and rewinds: two songs with
 * the same image and seed render the same samples. */
pel_result pel_song_set_noise_seed(pel_song* song, uint32_t seed);

/* Renders the next frames at 44,100 Hz. After the song's last event the engine
 * rings out and then plays silence. Real-time safe. */
pel_result pel_song_render_float(pel_song* song, float* interleaved, size_t frames);
pel_result pel_song_render_s16(pel_song* song, int16_t* interleaved, size_t frames);

/* Back to the song's sample 0 on a freshly initialised engine. Real-time safe. */
pel_result pel_song_rewind(pel_song* song);

/* Frames rendered since the song's sample 0. */
uint64_t pel_song_position(const pel_song* song);
/* The frame of the song's last event (its length without any ring-out). */
uint64_t pel_song_length(const pel_song* song);
/* 1 once the song's last event has been played, else 0. */
int pel_song_ended(const pel_song* song);

/* ---- Program banks ------------------------------------------------------ */

/* Everything an instrument plays with: programs, global effect parameters, the
 * program each channel starts with, and the speech texts. Immutable once made. */
typedef struct pel_bank pel_bank;

/* Compiles a patch text (the song compiler's format). name is used in messages
 * ("NAME:LINE: what and why"); it may be null. A text that replaces factory
 * programs, defines none, or is laid out as banks/gm.txt is makes a bank for
 * MIDI files (see below); one with programs of its own plays the engine's own
 * messages, as a song made from it does. */
pel_result pel_bank_from_patch_text(const char* text, size_t length, const char* name,
                                    pel_bank** out);
/* Takes the programs, globals and speech texts of a song image. */
pel_result pel_bank_from_song(const void* image, size_t size, pel_bank** out);
/* The sounds of the song built into the library. */
pel_result pel_bank_builtin(pel_bank** out);
void pel_bank_free(pel_bank* bank);

/* ---- Banks for MIDI files ------------------------------------------------ */

/* A bank made for MIDI files (this one, and a patch text that replaces factory
 * programs, defines none, or is laid out as banks/gm.txt is) plays MIDI as a
 * General MIDI device does: program changes choose its programs (0..127, the
 * GM numbering), the pitch wheel bends by its range (registered parameter 0,
 * +-2 semitones unless set, at most 2), controller 1 brings in vibrato, 7 and
 * 11 set the level (volume x expression), 10 pans, 64 holds note-offs while
 * down, 91 and 93 send to the reverb and the chorus, 120 silences a channel,
 * 121 resets its controllers, 123 ends its notes (the pedal still holds them).
 * Channel 10 plays the drum kit: each GM percussion key (35..81) sounds as its
 * drum, and program changes there are ignored. Without speech texts channel
 * 16 plays as any other channel; with them it speaks. A song compiled from a MIDI
 * file sounds as the same file played into such a bank event by event at the
 * song's sample positions. Any other bank plays the engine's own messages. */

/* The factory General MIDI bank linked into the library: its 128 GM programs,
 * then the drum programs its kit plays. */
pel_result pel_bank_factory(pel_bank** out);

/* The number of programs of a bank, and the name of program index (null when
 * index is outside 0..count-1; "" when the bank names none, as a song image).
 * The name lives as long as the bank. 0 and null for a null bank. */
int pel_bank_program_count(const pel_bank* bank);
const char* pel_bank_program_name(const pel_bank* bank, int index);

/* ---- The instrument ----------------------------------------------------- */

typedef struct pel_synth pel_synth;

/* An engine at sample_rate (8,000 to 96,468 Hz: the rates whose engine frame
 * fits the frame buffers; 96,000 Hz fits) playing bank, which must
 * outlive the synth's use of it (until pel_synth_free or the next
 * pel_synth_use_bank). Sounds are made at 44,100 Hz; at another rate the
 * engine runs there itself, so a sound's brightness, envelopes and effects
 * come out close to, not the same as, at 44,100 Hz. To sound exactly as the
 * player does, create it at 44,100 Hz and convert the output (the plugin and
 * pelodrine-live do so with libsoxr). */
pel_result pel_synth_create(uint32_t sample_rate, const pel_bank* bank, pel_synth** out);
void pel_synth_free(pel_synth* synth);

/* Starts over with another bank: every voice stops, the effects are cleared,
 * the channels take the bank's programs and the bank's globals and texts apply.
 * The previous bank is no longer used when the call returns. Real-time safe. */
pel_result pel_synth_use_bank(pel_synth* synth, const pel_bank* bank);

/* Queues MIDI channel messages (running status allowed; 0xFF resets the
 * engine: voices stop, effects clear, the channels take the bank's programs,
 * the global parameters stay as they are; 0xFD is refused) to take effect
 * frame frames into the next render call. Messages are
 * applied in the order sent; a frame earlier than one already queued is taken
 * as that one. Frames beyond the next render's count apply at its end.
 * Real-time safe. */
pel_result pel_synth_midi(pel_synth* synth, uint32_t frame, const uint8_t* bytes, size_t length);

/* Sets global parameter index (0..21: reverb, stereo delay, master section;
 * pel_global_param_info describes each) to value (0..127), from the next frame
 * on. Real-time safe. */
pel_result pel_synth_set_global(pel_synth* synth, int index, uint8_t value);

/* Replaces the speech texts (count of them, at most 63, each ended by a zero
 * byte; they are copied). Not real-time safe. */
pel_result pel_synth_set_speech_texts(pel_synth* synth, const char* const* texts, int count);

/* Renders frames, applying the queued MIDI at its offsets. Real-time safe. */
pel_result pel_synth_render_float(pel_synth* synth, float* interleaved, size_t frames);
pel_result pel_synth_render_planar(pel_synth* synth, float* left, float* right, size_t frames);
pel_result pel_synth_render_s16(pel_synth* synth, int16_t* interleaved, size_t frames);

/* Voices sounding now (0..32). Real-time safe. */
int pel_synth_active_voices(const pel_synth* synth);

/* ---- Sound parameters --------------------------------------------------- */

/* A program (the sound a channel plays) is PEL_PROGRAM_PARAMS parameter bytes
 * and its routes; the global block, PEL_GLOBAL_PARAMS bytes, sets the reverb,
 * the stereo delay and the master section. Each parameter has the name patch
 * texts give it (docs/patch-reference.md lists them all) and a value within its
 * range, at most 0..127. */
#define PEL_PROGRAM_PARAMS 85
#define PEL_GLOBAL_PARAMS 22

typedef enum pel_param_group {
  PEL_PARAM_VOICE = 0,    /* per sounding note; every route source reaches it */
  PEL_PARAM_CHANNEL = 1,  /* the channel's effect strip; only controllers reach it */
  PEL_PARAM_NOTE_ON = 2,  /* read when a note starts (polyphony) */
  PEL_PARAM_GLOBAL = 3    /* reverb, stereo delay, master section */
} pel_param_group;

/* What a host shows for a parameter. The strings are the library's own and
 * last as long as it is loaded. */
typedef struct pel_param_info {
  const char* name;       /* as patch texts write it, e.g. "filter1_cutoff" */
  int index;              /* its byte in the program or the global block */
  pel_param_group group;
  uint8_t minimum;        /* the range, inclusive */
  uint8_t maximum;
  uint8_t default_value;  /* what a patch text that leaves it out gives */
  const char* unit;       /* one step when the scale is linear ("semitone",
                           * "1/128 semitone", "ms", "voices"), else "" */
  const char* meaning;    /* the scale and effect, a sentence or two */
  int value_names;        /* > 0: an enumeration of values 0..value_names-1,
                           * each named by pel_param_value_name */
} pel_param_info;

/* Describes program parameter index (0..84) or global parameter index (0..21). */
pel_result pel_program_param_info(int index, pel_param_info* out);
pel_result pel_global_param_info(int index, pel_param_info* out);

/* The index of the parameter of that name, or -1 when there is none. */
int pel_program_param_find(const char* name);
int pel_global_param_find(const char* name);

/* The name of value for an enumerated parameter ("lowpass" for filter1_type 1),
 * or null when the value has none. global selects the global block. */
const char* pel_param_value_name(int global, int index, int value);

/* Edits the program that channel (0..15, MIDI channel 1..16) plays: parameter
 * index (0..84) becomes value, heard from the next engine frame on, notes
 * already sounding included. The bank stays as it is: the synth edits its own
 * copy, one per channel, so another channel playing the same program keeps its
 * sound. The copy belongs to the program number the channel plays now (MIDI
 * queued for the next render has not arrived yet): a program change on the
 * channel plays the bank's program, and a change back brings the edits back;
 * editing a channel that has moved to another program starts a copy of that
 * one. pel_synth_use_bank drops every edit; a MIDI reset keeps them.
 * Fails when value is outside the parameter's range or the channel plays a
 * program number the bank lacks. Real-time safe. */
pel_result pel_synth_set_program_param(pel_synth* synth, int channel, int index, uint8_t value);

/* The value of parameter index in the program channel plays now, edited or
 * not. Real-time safe. */
pel_result pel_synth_get_program_param(const pel_synth* synth, int channel, int index, uint8_t* value);

/* The program number channel (0..15) plays now (MIDI queued for the next
 * render has not arrived yet), or -1 for a null synth or a channel outside
 * 0..15. A host keeps a channel's edits with this number. Real-time safe. */
int pel_synth_channel_program(const pel_synth* synth, int channel);

/* The value of global parameter index (0..21) now. Real-time safe. */
pel_result pel_synth_get_global(const pel_synth* synth, int index, uint8_t* value);

/* The synth's sounds as a patch text: its global parameters, every program of
 * its bank, each channel's program as it plays now (edits included), and its
 * speech texts. pel_bank_from_patch_text and pelodrine-songc compile it back
 * into the same sounds, sample for sample. A program that one channel plays
 * edited while another plays it as it was is written twice, the edited one
 * after the bank's programs.
 * Writes the text and its zero byte into buffer when size holds them; *needed
 * (when not null) is always set to the bytes needed, zero byte included.
 * buffer may be null with size 0 to ask for the size. Fails with
 * PEL_ERROR_ARGUMENT when size is too small, and with PEL_ERROR_PATCH when the
 * sounds cannot be written as a patch text (more than 128 distinct programs, or
 * a bank from a song image whose bytes lie outside the parameters' ranges).
 * Not real-time safe. */
pel_result pel_synth_patch_text(const pel_synth* synth, char* buffer, size_t size, size_t* needed);

#ifdef __cplusplus
}
#endif

#endif /* PELODRINE_H */
