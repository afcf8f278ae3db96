// pelodrine.mjs: pelodrine.wasm's C interface for JavaScript, shared by the
// page's audio worklet and the node test. The module is a WASI reactor: the
// host instantiates it, calls _initialize once and then the pel_* functions,
// passing buffers it allocates in the module's memory with malloc.

export const SONG_RATE = 44100;
const PEL_OK = 0;

// The imports for a host without a WASI of its own (a browser, an audio
// worklet): the clock, the module's one import (the engine seeds its noise
// from it when a song is not given a seed). A module that asked for more would
// fail to instantiate rather than meet a stand-in.
export function minimalWasi(memory) {
  return {
    wasi_snapshot_preview1: {
      clock_time_get(_id, _precision, out) {
        const ns = BigInt(Date.now()) * 1000000n;
        new DataView(memory().buffer).setBigUint64(out, ns, true);
        return 0;
      },
    },
  };
}

// Instantiates the module. wasiImports is an import object for
// wasi_snapshot_preview1 and initialize the call that runs the reactor's
// constructors (node's WASI has its own); without them the minimal clock above
// is used.
// bytes may also be a compiled WebAssembly.Module (as a page hands its worklet).
export async function instantiate(bytes, { wasiImports, initialize } = {}) {
  let instance = null;
  const imports = wasiImports ?? minimalWasi(() => instance.exports.memory);
  const made = await WebAssembly.instantiate(bytes, imports);
  instance = made instanceof WebAssembly.Instance ? made : made.instance;
  if (initialize) initialize(instance);
  else instance.exports._initialize();
  return new Pelodrine(instance);
}

// An audio worklet's scope has no TextDecoder.
function utf8(bytes) {
  if (globalThis.TextDecoder) return new TextDecoder().decode(bytes);
  let escaped = '';
  for (const b of bytes) escaped += `%${b.toString(16).padStart(2, '0')}`;
  try {
    return decodeURIComponent(escaped);
  } catch {
    return String.fromCharCode(...bytes);  // not UTF-8: byte by byte
  }
}

export class PelodrineError extends Error {
  constructor(call, code, message) {
    super(`${call}: ${message} (${code})`);
    this.code = code;
  }
}

export class Pelodrine {
  constructor(instance) {
    this.instance = instance;
    this.x = instance.exports;
  }

  get memory() { return this.x.memory.buffer; }

  version() { return this.cString(this.x.pel_version_string()); }
  lastError() { return this.cString(this.x.pel_last_error()); }

  cString(ptr) {
    const bytes = new Uint8Array(this.memory, ptr);
    return utf8(bytes.subarray(0, bytes.indexOf(0)));
  }

  check(call, code) {
    if (code !== PEL_OK) throw new PelodrineError(call, code, this.lastError());
  }

  // size bytes of the module's memory; the caller frees them.
  alloc(size) {
    const ptr = this.x.malloc(size);
    if (ptr === 0) throw new PelodrineError('malloc', 4, 'out of memory');
    return ptr;
  }

  // Copies bytes into the module's memory; the caller frees the pointer.
  copyIn(bytes) {
    const ptr = this.alloc(bytes.length);
    new Uint8Array(this.memory, ptr, bytes.length).set(bytes);
    return ptr;
  }

  // Calls fn(pointer to a handle's slot) and returns the handle it wrote.
  withHandle(call, fn) {
    const slot = this.alloc(4);
    try {
      this.check(call, fn(slot));
      return new DataView(this.memory).getUint32(slot, true);
    } finally {
      this.x.free(slot);
    }
  }

  // The image of the song built into the module (a copy).
  builtinSongImage() {
    const size = new DataView(this.memory).getUint32(this.x.kBuiltinSongSize.value, true);
    return new Uint8Array(this.memory, this.x.kBuiltinSong.value, size).slice();
  }

  // A song image (the bytes pelodrine-songc writes) as a Song.
  openSong(image) {
    const ptr = this.copyIn(image);
    try {
      return new Song(this, this.withHandle('pel_song_open', (slot) => this.x.pel_song_open(ptr, image.length, slot)));
    } finally {
      this.x.free(ptr);  // the song keeps its own copy
    }
  }

  // A Standard MIDI File compiled in the module on the factory bank; a file the
  // compiler refuses throws with its reason.
  songFromMidi(midi) {
    if (!this.x.pel_song_from_midi) throw new Error('this pelodrine.wasm cannot compile MIDI files');
    const ptr = this.copyIn(midi);
    try {
      return new Song(this, this.withHandle('pel_song_from_midi',
        (slot) => this.x.pel_song_from_midi(ptr, midi.length, 0, slot)));
    } finally {
      this.x.free(ptr);
    }
  }
}

// A song and one render buffer of up to maxFrames frames inside the module.
export class Song {
  constructor(pel, handle, maxFrames = 128) {
    this.pel = pel;
    this.handle = handle;
    this.maxFrames = maxFrames;
    this.out = pel.alloc(maxFrames * 8);
    this.view = null;
  }

  setNoiseSeed(seed) { this.pel.check('pel_song_set_noise_seed', this.pel.x.pel_song_set_noise_seed(this.handle, seed >>> 0)); }
  rewind() { this.pel.check('pel_song_rewind', this.pel.x.pel_song_rewind(this.handle)); }
  get position() { return Number(this.pel.x.pel_song_position(this.handle)); }
  get length() { return Number(this.pel.x.pel_song_length(this.handle)); }
  get ended() { return this.pel.x.pel_song_ended(this.handle) !== 0; }
  // The ring-out after the last event has fallen silent: a player stops here.
  get finished() { return this.pel.x.pel_song_finished(this.handle) !== 0; }

  // Renders frames (at most maxFrames) and returns them interleaved, left then
  // right, as a view into the module's memory, valid until the next call.
  render(frames) {
    this.fits(frames);
    this.pel.check('pel_song_render_float', this.pel.x.pel_song_render_float(this.handle, this.out, frames));
    return this.samples(Float32Array, this.out, 2 * frames);
  }

  renderS16(frames) {
    this.fits(frames);
    this.pel.check('pel_song_render_s16', this.pel.x.pel_song_render_s16(this.handle, this.out, frames));
    return this.samples(Int16Array, this.out, 2 * frames);
  }

  fits(frames) {
    if (!(frames >= 0 && frames <= this.maxFrames)) throw new RangeError(`${frames} frames: at most ${this.maxFrames} a call`);
  }

  // A view is made again only when the memory has grown (which detaches the
  // old buffer), so that a worklet's render allocates nothing.
  samples(Type, ptr, count) {
    if (this.view === null || this.view.buffer !== this.pel.memory || this.view.constructor !== Type) {
      this.view = new Type(this.pel.memory, ptr, this.maxFrames * 2);
    }
    return count === this.view.length ? this.view : this.view.subarray(0, count);
  }

  close() {
    this.pel.x.pel_song_close(this.handle);
    this.pel.x.free(this.out);
    this.handle = 0;
  }
}
