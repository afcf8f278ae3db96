/* Pelodrine: a tiny real-time software synthesizer and song player.
 *
 * Two faces over one engine:
 *   - the song player (pel_song): plays a compiled song image, or a Standard
 *     MIDI File compiled in the library, as the console player does;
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
  PEL_ERROR_QUEUE_FULL = 5, /* more MIDI before the next render than the queue holds */
  PEL_ERROR_MIDI = 6        /* the bytes are not a MIDI file the compiler can make a song of */
} pel_result;

/* Receives one message (a warning) as a text ended by a zero byte, valid during
 * the call; context is the caller's, as given with the handler. */
typedef void (*pel_message_handler)(void* context, const char* message);

/* The library's version as "MAJOR.MINOR.PATCH", and as MAJOR << 16 | MINOR << 8 | PATCH. */
const char* pel_version_string(void);
uint32_t pel_version(void);

/* The message of the last call on this thread that failed, or "" when none has.
 * Valid until the next failing call on the same thread. A real-time safe call
 * that fails stays real-time safe: its message is a fixed text, recorded without
 * allocating, on every thread and also when the library was loaded with dlopen.
 * A name in a message (a patch text's) is shortened in its middle ("...") when
 * it is long, so the reason after it is always there. */
const char* pel_last_error(void);

/* The handles. */
typedef struct pel_song pel_song;
typedef struct pel_bank pel_bank;
typedef struct pel_synth pel_synth;

/* ---- The song player ---------------------------------------------------- */

/* Checks a song image of size bytes (as the player does; a refused image gives
 * PEL_ERROR_SONG with the reason) and keeps a copy of it, so the caller's bytes
 * may go at once. The song stands at its sample 0 with clock-seeded noise. */
pel_result pel_song_open(const void* image, size_t size, pel_song** out);
void pel_song_close(pel_song* song);

/* Compiles a Standard MIDI File of size bytes into a song, as pelodrine-songc
 * does, and opens it as pel_song_open would. With a null bank the song plays on
 * the factory General MIDI bank; otherwise on the bank's programs, globals and
 * texts, its channel programs serving the channels without a program change.
 * A file the compiler refuses gives PEL_ERROR_MIDI with its reason; the
 * compiler's warnings are dropped. */
pel_result pel_song_from_midi(const void* bytes, size_t size, const pel_bank* bank, pel_song** out);
/* The same, with name (null: "MIDI file") naming the file in the messages and
 * each warning ("NAME: warning: ...") handed to on_warning, when not null, with
 * context, on the calling thread before the call returns. */
pel_result pel_song_compile_midi(const void* bytes, size_t size, const pel_bank* bank, const char* name,
                                 pel_message_handler on_warning, void* context, pel_song** out);

/* Makes the noise generators reproducible from seed and rewinds: two songs with
 * the same image and seed render the same samples. */
pel_result pel_song_set_noise_seed(pel_song* song, uint32_t seed);

/* Renders the next frames at 44,100 Hz. After the song's last event the engine
 * rings out and then plays silence. Real-time safe. */
pel_result pel_song_render_float(pel_song* song, float* interleaved, size_t frames);
pel_result pel_song_render_s16(pel_song* song, int16_t* interleaved, size_t frames);

/* Back to the song's sample 0 on a freshly initialised engine. Real-time safe. */
pel_result pel_song_rewind(pel_song* song);

/* Moves to frame frames from the song's sample 0, as MIDI players seek: the song
 * starts over on a freshly initialised engine and every event before frame (and
 * at it) is handed to the engine in order without rendering. So from frame on,
 * the programs, controllers, tempo and global parameters are those the song has
 * set by then; every note held at frame sounds from its start there (its
 * attack, as if struck at frame); notes that ended before frame, and the
 * effects' tails of what played before, are not heard. Events after frame play
 * at the same frames as without the seek. A frame past the song's last event
 * leaves it ended, ringing out only the notes that never end. The noise seed, if
 * set, starts over as with a rewind. Allocates nothing; takes time in
 * proportion to the events before frame. */
pel_result pel_song_seek(pel_song* song, uint64_t frame);

/* Frames rendered since the song's sample 0. */
uint64_t pel_song_position(const pel_song* song);
/* The frame of the song's last event (its length without any ring-out). */
uint64_t pel_song_length(const pel_song* song);
/* 1 once the song's last event has been played, else 0. */
int pel_song_ended(const pel_song* song);
/* 1 once the ring-out after the last event has fallen silent, where a player
 * stops: the output has stayed below -96 dBFS on both sides for one second
 * (44,100 frames) since the last event, or a minute has passed since it (a note
 * that never ends); else 0. pelodrine-render --tail auto ends its file there.
 * Set by the render call that reaches that frame; a rewind or seek clears it. */
int pel_song_finished(const pel_song* song);

/* ---- Program banks ------------------------------------------------------ */

/* Everything an instrument plays with: programs, global effect parameters, the
 * program each channel starts with, and the speech texts. Immutable once made.
 *
 * A bank is reference-counted. Whoever makes one holds a reference; each synth
 * playing it holds another. pel_bank_free lets go of the caller's reference, and
 * the bank is freed when its last holder lets go, so a bank may be freed by its
 * maker as soon as the synths that need it have it. Any thread may retain or
 * free a bank while synths on other threads play it. (pel_bank is declared
 * with the other handles at the top.) */

/* Compiles a patch text (the song compiler's format). name is used in messages
 * ("NAME:LINE: what and why"); it may be null. */
pel_result pel_bank_from_patch_text(const char* text, size_t length, const char* name,
                                    pel_bank** out);
/* Takes the programs, globals and speech texts of a song image. */
pel_result pel_bank_from_song(const void* image, size_t size, pel_bank** out);
/* The sounds of the song built into the library. */
pel_result pel_bank_builtin(pel_bank** out);
/* Takes another reference to bank, to be let go of with pel_bank_free.
 * Real-time safe. */
pel_result pel_bank_retain(const pel_bank* bank);
/* Lets go of one reference; frees the bank when it was the last. Null is ignored. */
void pel_bank_free(const pel_bank* bank);

/* ---- The instrument ----------------------------------------------------- */

/* An engine at sample_rate (8,000 to 96,468 Hz: the rates whose engine frame
 * fits the frame buffers; 96,000 Hz fits) playing bank, of which the synth
 * takes a reference: the caller may free its own at once. Sounds are made at 44,100 Hz; at another rate the
 * engine runs there itself, so a sound's brightness, envelopes and effects
 * come out close to, not the same as, at 44,100 Hz. To sound exactly as the
 * player does, create it at 44,100 Hz and convert the output (the plugin and
 * pelodrine-live do so with libsoxr). */
pel_result pel_synth_create(uint32_t sample_rate, const pel_bank* bank, pel_synth** out);
/* Frees the synth and lets go of its banks (see pel_synth_collect_banks). */
void pel_synth_free(pel_synth* synth);

/* Starts over with another bank: every voice stops, the effects are cleared,
 * the channels take the bank's programs and the bank's globals and texts apply.
 * Takes a reference to bank and lets go of the previous bank's. Real-time safe,
 * so it never frees: when the synth was the previous bank's last holder, that
 * bank is kept until pel_synth_collect_banks or pel_synth_free frees it. */
pel_result pel_synth_use_bank(pel_synth* synth, const pel_bank* bank);

/* Frees the banks pel_synth_use_bank let go of when the synth was their last
 * holder. Not real-time safe; may be called from any thread, also while another
 * thread uses the synth (a player swapping banks on its audio thread calls it
 * now and then from another). */
void pel_synth_collect_banks(pel_synth* synth);

/* Queues MIDI channel messages (running status allowed) to take effect frame
 * frames into the next render call. 0xFD is refused.
 *
 * 0xFF is MIDI System Reset wherever it stands: alone, between messages or
 * inside one, in running status or not. Every voice stops, the effects are
 * cleared, the channels take the bank's programs again and the global
 * parameters stay as they are (with any pel_synth_set_global). A message the
 * 0xFF interrupts is dropped, and the reset clears running status: data bytes
 * after it sound only behind a status byte of their own. So [0x93 0xFF 0x01]
 * is a reset and nothing else.
 *
 * Messages are
 * applied in the order sent; a frame earlier than one already queued is taken
 * as that one. Frames beyond the next render's count apply at its end.
 * Real-time safe. */
pel_result pel_synth_midi(pel_synth* synth, uint32_t frame, const uint8_t* bytes, size_t length);

/* Sets global parameter index (0..21: reverb, stereo delay, master section) to
 * value (0..127), from the next frame on. Real-time safe. */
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

#ifdef __cplusplus
}
#endif

#endif /* PELODRINE_H */
