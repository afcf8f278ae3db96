// Types of pelodrine.mjs: the Pelodrine synthesizer and song player of
// pelodrine.wasm, for a page, an audio worklet or node.
//
//   import { Pelodrine } from './pelodrine.mjs';
//   const pel = await Pelodrine.load('pelodrine.wasm');
//   const song = pel.builtinSong();
//   const block = song.render(128);   // 128 stereo frames, interleaved, at 44,100 Hz
//
// Every render returns a view into the module's memory, valid until the next
// call on the same object or until the memory grows (only calls that make
// songs, banks or synths or compile something can grow it); copy it to keep it. Songs, banks and synths hold
// memory in the module that the garbage collector does not see: free() them.

/** The sample rate songs play at. */
export declare const SONG_RATE: 44100;

/** The library's result codes, as {@link PelodrineError.code} gives them. */
export declare const ErrorCode: Readonly<{
  /** A count, index or value out of range. */
  ARGUMENT: 1;
  /** The bytes are not a song image. */
  SONG: 2;
  /** The patch text does not compile ("NAME:LINE: why"). */
  PATCH: 3;
  /** The module's memory is used up. */
  MEMORY: 4;
  /** More MIDI before the next render than the synth's queue holds. */
  QUEUE_FULL: 5;
  /** The bytes are not a MIDI file the compiler can make a song of (or its patch text is at fault). */
  MIDI: 6;
}>;

/** What the library refused, with its message in words. */
export declare class PelodrineError extends Error {
  name: 'PelodrineError';
  /** The C call that failed, e.g. "pel_song_open". */
  call?: string;
  /** One of {@link ErrorCode}. */
  code?: number;
  /** For a patch text at fault: its name as the message gives it. */
  file?: string;
  /** For a patch text at fault: the line (from 1) the message points at. */
  line?: number;
  /** For a MIDI file the compiler refused: the warnings it gave before. */
  warnings?: string[];
}

/** One sound parameter, as a host shows it. */
export interface ParamInfo {
  /** Its byte in the program (0..84) or in the global block (0..21). */
  readonly index: number;
  /** As patch texts write it, e.g. "filter1_cutoff". */
  readonly name: string;
  /** The range, inclusive (within 0..127). */
  readonly min: number;
  readonly max: number;
  /** What a patch text that leaves it out gives. */
  readonly default: number;
  /** 'voice': per sounding note; 'channel': the channel's effect strip;
   * 'noteOn': read when a note starts; 'global': reverb, delay, master. */
  readonly group: 'voice' | 'channel' | 'noteOn' | 'global';
  /** One step of a linear scale ("semitone", "ms", ...), or "". */
  readonly unit: string;
  /** The scale and effect, a sentence or two. */
  readonly meaning: string;
  /** For an enumeration: the name of each value from 0. */
  readonly valueNames?: readonly string[];
}

/** Render calls take at most maxFrames frames (default 128, an audio worklet's quantum). */
export interface RenderOptions {
  maxFrames?: number;
}

export interface MidiOptions extends RenderOptions {
  /** The file's name in messages and warnings (default "MIDI file"). */
  name?: string;
  /** The reverb send (controller 91, 0..127) every channel starts with until the file sets its own (default 40). */
  reverb?: number;
  /** The chorus send (controller 93, 0..127) likewise (default 0). */
  chorus?: number;
  /** Play on this bank instead of the factory General MIDI bank. */
  bank?: Bank | null;
  /** Play on this patch text (its own programs, or replacements of factory ones); not with bank. */
  patchText?: string;
  /** The patch text's name in messages (default "patch text"). */
  patchName?: string;
}

/** The loaded module. */
export declare class Pelodrine {
  /**
   * Loads pelodrine.wasm: from a URL (in a page; a path or file: URL under
   * node), from its bytes, or from a compiled WebAssembly.Module (what a page
   * hands its audio worklet, whose scope cannot fetch); without a source, the
   * pelodrine.wasm beside pelodrine.mjs. With options.wasi
   * (node's `new WASI({ version: 'preview1' })`) the module's clock comes from
   * it; otherwise the module supplies its one import itself.
   */
  static load(source?: string | URL | ArrayBuffer | ArrayBufferView | WebAssembly.Module,
              options?: { wasi?: { getImportObject(): WebAssembly.Imports; initialize(instance: WebAssembly.Instance): void } }): Promise<Pelodrine>;

  /** The library's version, "MAJOR.MINOR.PATCH". */
  readonly version: string;
  /** The 85 program parameters. */
  readonly programParams: readonly ParamInfo[];
  /** The 22 global parameters (reverb, stereo delay, master section). */
  readonly globalParams: readonly ParamInfo[];
  /** The module's exports: the C interface under its C names. */
  readonly exports: WebAssembly.Exports;

  /** Opens a song image (what pelodrine-songc writes); throws PelodrineError with the reason. */
  openSong(image: ArrayBuffer | ArrayBufferView, options?: RenderOptions & { name?: string }): Song;
  /** The song built into the module. */
  builtinSong(options?: RenderOptions): Song;
  /** Compiles a Standard MIDI File into a song, as pelodrine-songc does; throws
   * PelodrineError with the compiler's reason. The song's warnings are the compiler's. */
  songFromMidi(bytes: ArrayBuffer | ArrayBufferView, options?: MidiOptions): Song;

  /** The factory General MIDI bank: 128 programs, then the drum kit's. */
  factoryBank(): Bank;
  /** The sounds of the built-in song. */
  builtinBank(): Bank;
  /** Compiles a patch text; throws PelodrineError whose message is "NAME:LINE: why", with .file and .line. */
  bankFromPatchText(text: string, name?: string): Bank;
  /** The programs, globals and speech texts of a song image. */
  bankFromSong(image: ArrayBuffer | ArrayBufferView): Bank;
  /** An instrument at sampleRate (8,000 to 96,000 Hz) playing bank (the synth keeps its own reference).
   * At 44,100 Hz it sounds exactly as the song player; elsewhere close to it. */
  createSynth(sampleRate: number, bank: Bank, options?: RenderOptions): Synth;
}

/** A song playing at 44,100 Hz. */
export declare class Song {
  /** As given to openSong or songFromMidi; "built-in song" for the module's own. */
  readonly name: string;
  /** The compiler's warnings ("NAME: warning: ..."); none for a song image. */
  readonly warnings: readonly string[];
  readonly maxFrames: number;
  /** Makes the noise reproducible from seed (0..2^32-1) and goes back to frame 0.
   * Without it the noise is seeded from the clock. */
  setNoiseSeed(seed: number): void;
  /** The next frames (default maxFrames), interleaved left then right, full scale 1.0. */
  render(frames?: number): Float32Array;
  /** The same as the 16-bit samples pelodrine-render writes. */
  renderS16(frames?: number): Int16Array;
  /** Back to frame 0 on a fresh engine. */
  rewind(): void;
  /** Moves to frame as a MIDI player seeks: programs and controllers as the song
   * set them by then, notes held there sound from their start. */
  seek(frame: number): void;
  /** Frames rendered since frame 0. */
  readonly position: number;
  /** The frame of the last event (the ring-out comes after it). */
  readonly length: number;
  /** The last event has been played. */
  readonly ended: boolean;
  /** The ring-out after the last event has fallen silent (or a minute has passed): a player stops here. */
  readonly finished: boolean;
  /** Once finished, the frame after the last one a player needs (where
   * pelodrine-render --tail auto ends its file); null before. */
  readonly ringOutEnd: number | null;
  /** A copy of the song image, which openSong plays again. */
  readonly image: Uint8Array;
  free(): void;
}

/** Programs for an instrument. */
export declare class Bank {
  readonly programCount: number;
  /** The program's name; "" when the bank names none (a song's), null outside the bank. */
  programName(index: number): string | null;
  readonly programNames: readonly string[];
  /** Program index as a patch text of its own, to start an edit from; on a bank for
   * MIDI files it replaces that program ("[program 0 acoustic_grand_piano]"). */
  programText(index: number): string;
  /** Lets go of this reference; a synth playing the bank keeps its own. */
  free(): void;
}

/** The instrument: 16 MIDI channels, 32 voices, speech on channel 16. */
export declare class Synth {
  readonly sampleRate: number;
  readonly maxFrames: number;
  /** Queues MIDI messages (running status allowed) to sound frame frames into
   * the next render. Throws PelodrineError when the queue is full. */
  midi(frame: number, bytes: Uint8Array | readonly number[]): void;
  /** Plays bank from now on: every voice stops and every edit is dropped. */
  useBank(bank: Bank): void;
  /** Reproducible noise from seed (0..2^32-1): starts over as useBank does, keeping the edits. */
  setNoiseSeed(seed: number): void;
  /** Edits the program channel (0..15) plays: parameter index (see Pelodrine.programParams)
   * becomes value, heard at once, sounding notes included. Throws outside the parameter's range. */
  setProgramParam(channel: number, index: number, value: number): void;
  getProgramParam(channel: number, index: number): number;
  /** The program number the channel plays now; -1 for no such channel. */
  channelProgram(channel: number): number;
  /** Sets global parameter index (see Pelodrine.globalParams). */
  setGlobal(index: number, value: number): void;
  getGlobal(index: number): number;
  /** Replaces the texts channel 16 speaks (at most 63). */
  setSpeechTexts(texts: readonly string[]): void;
  /** The synth's sounds, edits included, as a patch text bankFromPatchText compiles back. */
  patchText(): string;
  /** The next frames (default maxFrames), interleaved left then right. */
  render(frames?: number): Float32Array;
  /** The same as [left, right]. */
  renderPlanar(frames?: number): [Float32Array, Float32Array];
  renderS16(frames?: number): Int16Array;
  /** Voices sounding now (0..32). */
  readonly activeVoices: number;
  free(): void;
}

// ---- The audio worklet (pelodrine-worklet.mjs, processor 'pelodrine')

/** processorOptions of `new AudioWorkletNode(context, 'pelodrine', ...)`. */
export interface PelodrineProcessorOptions {
  /** The compiled pelodrine.wasm (a worklet's scope cannot fetch it). */
  module: WebAssembly.Module;
  /** The context's rate: songs play only at 44,100 Hz, the instrument at any. */
  sampleRate: number;
}

/** What a page posts to the worklet's port. */
export type ToWorklet =
  /** Replaces the song; answered with {type: 'song'}. check: hash its first seconds (a test hook). */
  | { type: 'song'; source: 'builtin' | 'midi' | 'image'; bytes?: ArrayBuffer; name?: string; seed?: number;
      play?: boolean; reverb?: number; chorus?: number; check?: number }
  | { type: 'play' } | { type: 'pause' }
  /** Pauses and goes back to frame 0. */
  | { type: 'stop' }
  | { type: 'seek'; frame: number }
  /** For the instrument, heard from the next quantum. */
  | { type: 'midi'; bytes: readonly number[] | Uint8Array | ArrayBuffer }
  /** The instrument's bank; answered with {type: 'bank'}. A patch text that does not compile leaves the last one. */
  | { type: 'bank'; source: 'factory' | 'builtin' | 'patch'; text?: string; name?: string }
  | { type: 'param'; channel: number; index: number; value: number }
  /** FNV-1a 32 of each second of the song's output from now (a test hook). */
  | { type: 'check'; seconds: number };

/** What the worklet posts back. */
export type FromWorklet =
  | { type: 'ready'; version: string }
  | { type: 'song'; name: string; length: number; warnings: string[] }
  | { type: 'bank'; programs: string[] }
  /** About every 0.1 s while a song is loaded, and after every change. */
  | { type: 'position'; frame: number; playing: boolean; ended: boolean; finished: boolean; end: number | null }
  /** The ring-out has fallen silent: the song pauses there. */
  | { type: 'finished' }
  | { type: 'checked'; hashes: string[] }
  /** request: the type of the message refused; line and file for a patch text, warnings for a MIDI file. */
  | { type: 'error'; message: string; request?: string; line?: number; file?: string; warnings?: string[] };
