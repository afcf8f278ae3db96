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
 * (44,100 frames) since the last event (or since the frame given to
 * pel_song_set_ring_out_start), or a minute has passed since it (a note that
 * never ends); else 0. pel_song_ring_out_end tells the frame. pelodrine-render
 * --tail auto ends its file there.
 * Set by the render call that reaches that frame; a rewind or seek clears it. */
int pel_song_finished(const pel_song* song);
/* The minute after the last event at which a ring-out still sounding is cut. */
#define PEL_MAX_RING_OUT_FRAMES (60u * PELODRINE_SONG_RATE)

/* ---- For programs that compile, check and render songs ------------------ */

/* How pel_song_compile compiles a Standard MIDI File. Zero-initialise it and set
 * what differs: every zero field is the default. */
typedef struct pel_compile_options {
  const char* name;        /* the MIDI file in messages, as given; null: "MIDI file" */
  const char* patch_text;  /* patch_length bytes of patch text the song plays on, which
                            * either defines its own programs or replaces programs of
                            * the factory bank; null: the bank passed to the call */
  size_t patch_length;
  const char* patch_name;  /* the patch text in messages ("NAME:LINE: ..."), as given;
                            * null: "patch text" */
  int quiet;               /* nonzero: the compiler looks for no warnings (the song
                            * is the same) */
  int set_sends;           /* nonzero: each channel of a MIDI file played on the
                            * factory bank starts with the reverb and chorus sends
                            * below (controllers 91 and 93, 0..127) until the file
                            * sets its own; zero: General MIDI's 40 and 0 */
  uint8_t reverb;
  uint8_t chorus;
  pel_message_handler on_warning;  /* each warning ("NAME: warning: ..."), when not
                                    * null, on the calling thread before the call
                                    * returns, also when the file is refused */
  void* context;           /* handed to on_warning */
} pel_compile_options;

/* Compiles a Standard MIDI File as pel_song_compile_midi does, with options
 * (null: all defaults). A patch text and a bank together are refused
 * (PEL_ERROR_ARGUMENT). A MIDI file or patch text the compiler refuses gives
 * PEL_ERROR_MIDI; the message names the file at fault, a patch text by its line. */
pel_result pel_song_compile(const void* bytes, size_t size, const pel_bank* bank, const pel_compile_options* options,
                            pel_song** out);

/* The song image the song plays, for a program to keep (a MIDI file compiled
 * once plays later through pel_song_open). *bytes lives as long as the song.
 * Real-time safe. */
pel_result pel_song_image(const pel_song* song, const void** bytes, size_t* size);

/* No such frame (pel_song_first_invalid). */
#define PEL_NO_FRAME UINT64_MAX

/* The first frame since the song's sample 0 at which a render gave a value that
 * is not a number or is infinite (a sound whose parameters overflow), or
 * PEL_NO_FRAME when none has since the last rewind or seek. A 16-bit render
 * writes NaN as silence; the frame is found all the same. Real-time safe. */
uint64_t pel_song_first_invalid(const pel_song* song);

/* The quiet second that ends the ring-out (pel_song_finished) is counted from
 * frame on, or from the last event when that is later; 0, the default, counts
 * from the last event. A program that decides per block of N frames counts from
 * the first block that begins after the song ended: pelodrine-render passes the
 * first multiple of its 920-frame block after the last event (920 at the
 * least). Kept across rewinds and seeks. Meant to be set before the render
 * passes the last event: set later, the count starts over with the next render
 * call and pel_song_finished is cleared. Real-time safe. */
pel_result pel_song_set_ring_out_start(pel_song* song, uint64_t frame);

/* Where the ring-out ended, once pel_song_finished is 1: *frame is the frame
 * after the last one a player needs (where the quiet second is complete, or a
 * minute after the last event), and *silent (when not null) 1 when it fell
 * silent, 0 when it was still sounding a minute after the last event. Fails
 * with PEL_ERROR_ARGUMENT while the song has not finished. Real-time safe. */
pel_result pel_song_ring_out_end(const pel_song* song, uint64_t* frame, int* silent);

/* The texts below are written as pel_synth_patch_text writes its own: into
 * buffer with its zero byte when size holds them, *needed (when not null)
 * always set to the bytes needed, zero byte included; buffer may be null with
 * size 0 to ask for the size; PEL_ERROR_ARGUMENT when size is too small. None is
 * real-time safe. */

/* The readable form of a song image (pelodrine-songc --dump): its header, tempo
 * map and channels as comments, then its sounds as a patch text. A refused
 * image gives PEL_ERROR_SONG with the reason. */
pel_result pel_song_dump(const void* image, size_t image_size, char* buffer, size_t size, size_t* needed);

/* One line naming the first parameter byte above 128 that the song can use
 * (the image format allows it, but some of the engine's formulas then give NaN)
 * and how many more there are; "" when there is none. */
pel_result pel_song_param_warning(const pel_song* song, char* buffer, size_t size, size_t* needed);

/* The factory bank's programs and drum groups as a listing
 * (pelodrine-songc --bank). */
pel_result pel_factory_bank_listing(char* buffer, size_t size, size_t* needed);

/* The reference of the patch text format, every parameter with its range and
 * meaning, in Markdown (pelodrine-songc --reference). */
pel_result pel_patch_reference(char* buffer, size_t size, size_t* needed);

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
/* Takes another reference to bank, to be let go of with pel_bank_free.
 * Real-time safe. */
pel_result pel_bank_retain(const pel_bank* bank);
/* Lets go of one reference; frees the bank when it was the last. Null is ignored. */
void pel_bank_free(const pel_bank* bank);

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

/* Program index of bank as a patch text of its own: the program's section,
 * every parameter and route written out, for a user to start an edit from. On
 * a bank for MIDI files it replaces that program of the factory bank
 * ("[program 0 acoustic_grand_piano]", a drum program by its name), so that
 * pel_bank_from_patch_text of it gives the factory bank with the program as it
 * is; on any other bank it is a program of a text's own ("[program NAME]").
 * Written as pel_synth_patch_text writes (buffer, size, *needed). Fails with
 * PEL_ERROR_ARGUMENT for a null bank or an index outside
 * 0..pel_bank_program_count - 1, and with PEL_ERROR_PATCH when the program
 * holds bytes no patch text can write (a bank from a song image may). Not
 * real-time safe. */
pel_result pel_bank_program_text(const pel_bank* bank, int index, char* buffer, size_t size, size_t* needed);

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

/* Makes the synth's noise generators reproducible from seed and starts over as
 * pel_synth_use_bank does with the bank it plays, keeping its edited sounds and
 * global parameters: two synths on the same bank, seeded alike and then sent
 * the same MIDI at the same frames, render the same samples. Without it each
 * synth's noise is seeded from the clock. Real-time safe. */
pel_result pel_synth_set_noise_seed(pel_synth* synth, uint32_t seed);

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
 * after the bank's programs. On a bank for MIDI files (the factory bank, a
 * patch text for MIDI files) the text instead replaces each edited program of
 * the factory bank ("[program 0 NAME_edited]"), so that every channel playing
 * that program plays the edit and a MIDI file compiled with the text plays the
 * edited sounds; one program edited two ways on two channels is refused with
 * PEL_ERROR_PATCH, naming the channels.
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
