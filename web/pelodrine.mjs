// pelodrine.mjs: the synthesizer and song player of pelodrine.wasm for
// JavaScript, one file for a page, an audio worklet and node alike.
//
// The module is a WASI reactor: it is instantiated, its constructors run once
// (_initialize), and then its C interface is called with buffers in its own
// memory. Each object here (Song, Bank, Synth) wraps one of the library's
// handles and owns the buffers it renders into, made once: a render call
// allocates nothing, in the module or in JavaScript, and returns a view into
// the module's memory that stays valid until the next call on the object.
// Handles are not collected by the garbage collector: free() them.

export const SONG_RATE = 44100;
const DEFAULT_MAX_FRAMES = 128;

// The library's pel_result codes, as PelodrineError.code gives them.
export const ErrorCode = Object.freeze({
  ARGUMENT: 1, SONG: 2, PATCH: 3, MEMORY: 4, QUEUE_FULL: 5, MIDI: 6,
});

const GROUPS = ['voice', 'channel', 'noteOn', 'global'];

// ---- Text without TextEncoder and TextDecoder, which an audio worklet's
// scope lacks. Invalid UTF-8 decodes to U+FFFD as TextDecoder does.

function encodeUtf8(text) {
  if (globalThis.TextEncoder) return new TextEncoder().encode(text);
  const out = [];
  for (const ch of text) {
    let c = ch.codePointAt(0);
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;  // a lone surrogate
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return Uint8Array.from(out);
}

function decodeUtf8(bytes) {
  if (globalThis.TextDecoder) return new TextDecoder().decode(bytes);
  let text = '';
  const units = [];
  const flush = () => {
    text += String.fromCharCode.apply(null, units);
    units.length = 0;
  };
  for (let i = 0; i < bytes.length;) {
    const b = bytes[i];
    const need = b < 0x80 ? 0 : b >= 0xc2 && b < 0xe0 ? 1 : b >= 0xe0 && b < 0xf0 ? 2 : b >= 0xf0 && b < 0xf5 ? 3 : -1;
    let c = need === 0 ? b : need === 1 ? b & 31 : need === 2 ? b & 15 : b & 7;
    let n = 1;
    for (; need > 0 && n <= need && i + n < bytes.length && (bytes[i + n] & 0xc0) === 0x80; n++) {
      c = (c << 6) | (bytes[i + n] & 63);
    }
    const valid = need >= 0 && n === need + 1 && !(need === 2 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) &&
      !(need === 3 && (c < 0x10000 || c > 0x10ffff));
    if (!valid) c = 0xfffd;  // for the bytes read
    i += n;
    if (c >= 0x10000) units.push(0xd800 | ((c - 0x10000) >> 10), 0xdc00 | ((c - 0x10000) & 1023));
    else units.push(c);
    if (units.length > 8192) flush();
  }
  flush();
  return text;
}

// ---- Errors

export class PelodrineError extends Error {
  constructor(message, { call, code, file, line, warnings } = {}) {
    super(message);
    this.name = 'PelodrineError';
    this.call = call;  // the library's call that failed
    this.code = code;  // one of ErrorCode
    // For a patch text at fault: its name as the message gives it and the line.
    if (line !== undefined) {
      this.file = file;
      this.line = line;
    }
    // For a MIDI file the compiler refused: the warnings it gave first.
    if (warnings !== undefined) this.warnings = warnings;
  }
}

// "NAME:LINE: why" of a patch text, found with the name given when the message
// carries it whole, else (a long name is shortened in the middle) by its form.
function patchPlace(message, given) {
  const name = decodeUtf8(encodeUtf8(given));  // as the library got it: a lone surrogate is U+FFFD
  const whole = message.startsWith(`${name}:`) ? /^:(\d+): /.exec(message.slice(name.length)) : null;
  if (whole) return { file: name, line: Number(whole[1]) };
  const shortened = /^(.*?\.\.\..*?):(\d+): /.exec(message);
  return shortened ? { file: shortened[1], line: Number(shortened[2]) } : {};
}

function checkByte(what, value) {
  if (!Number.isInteger(value) || value < 0 || value > 255) throw new RangeError(`${what} ${value}: not a byte (0..255)`);
}

function checkMaxFrames(maxFrames) {
  if (!Number.isInteger(maxFrames) || maxFrames < 1 || maxFrames > 1 << 20) {
    throw new RangeError(`maxFrames ${maxFrames}: 1 to ${1 << 20}`);
  }
  return maxFrames;
}

function toBytes(what, bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError(`${what}: bytes (a Uint8Array or an ArrayBuffer) expected`);
}

// ---- Loading

// The import of a host without a WASI of its own (a page, a worklet): the
// clock, the module's one import (the engine seeds its noise from it when a
// song is not given a seed). A module asking for more fails to instantiate
// rather than meet a stand-in.
function clockImports(memory) {
  return {
    wasi_snapshot_preview1: {
      clock_time_get(_id, _precision, out) {
        new DataView(memory().buffer).setBigUint64(out, BigInt(Date.now()) * 1000000n, true);
        return 0;
      },
    },
  };
}

// Under node, what a path or a file: URL names (node's fetch reads no files);
// null elsewhere and for any other URL.
function nodeFile(source) {
  if (typeof globalThis.process?.versions?.node !== 'string') return null;
  if (source instanceof URL) return source.protocol === 'file:' ? source : null;
  if (source.startsWith('file:')) return new URL(source);
  return /^[a-z][a-z0-9+.-]*:/i.test(source) ? null : source;
}

async function compileModule(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return WebAssembly.compile(source);
  if (typeof source !== 'string' && !(source instanceof URL)) {
    throw new TypeError('Pelodrine.load: a URL, the bytes of pelodrine.wasm or a WebAssembly.Module expected');
  }
  const file = nodeFile(source);
  if (file !== null) {
    const { readFile } = await import('node:fs/promises');
    return WebAssembly.compile(await readFile(file));
  }
  if (typeof fetch !== 'function') throw new TypeError('Pelodrine.load: no fetch here; pass the module or its bytes');
  const response = await fetch(source);
  if (!response.ok) throw new Error(`Pelodrine.load: ${source}: ${response.status} ${response.statusText}`);
  // Streaming compilation wants the server to say application/wasm.
  if (WebAssembly.compileStreaming && response.headers.get('content-type')?.startsWith('application/wasm')) {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

export class Pelodrine {
  #x;
  #u8 = null;
  #dv = null;
  #scratch;  // out-values of the calls: a handle, a size, a byte, a pel_param_info
  #programParams = null;
  #globalParams = null;

  // Loads pelodrine.wasm from a URL (a path under node), its bytes or a
  // compiled WebAssembly.Module; without a source, the pelodrine.wasm beside
  // this file. options.wasi: node's WASI (new WASI({version: 'preview1'})) to
  // use instead of the module's own clock import.
  static async load(source = new URL('pelodrine.wasm', import.meta.url), { wasi } = {}) {
    const module = await compileModule(source);
    let exports = null;
    const imports = wasi ? wasi.getImportObject() : clockImports(() => exports.memory);
    const instance = await WebAssembly.instantiate(module, imports);
    exports = instance.exports;
    if (wasi) wasi.initialize(instance);
    else exports._initialize();
    return new Pelodrine(instance);
  }

  // Use Pelodrine.load; this wraps an instance already initialised.
  constructor(instance) {
    this.instance = instance;
    this.#x = instance.exports;
    this.#scratch = this.alloc(32);
  }

  // The module's exports, the C interface under its C names (for tests and tools).
  get exports() { return this.#x; }

  get version() { return this.cString(this.#x.pel_version_string()); }

  // ---- Memory (for this file's classes; a page needs none of it)

  // Views of the whole memory, made again only once it grew (which replaces
  // its buffer), so that a render call allocates none.
  get u8() {
    const buffer = this.#x.memory.buffer;
    if (this.#u8 === null || this.#u8.buffer !== buffer) this.#u8 = new Uint8Array(buffer);
    return this.#u8;
  }

  get dataView() {
    const buffer = this.#x.memory.buffer;
    if (this.#dv === null || this.#dv.buffer !== buffer) this.#dv = new DataView(buffer);
    return this.#dv;
  }

  alloc(size) {
    const ptr = this.#x.malloc(size);
    if (ptr === 0) throw new PelodrineError('out of memory', { call: 'malloc', code: ErrorCode.MEMORY });
    return ptr;
  }

  free(ptr) { this.#x.free(ptr); }

  copyIn(bytes) {
    const ptr = this.alloc(Math.max(1, bytes.length));
    this.u8.set(bytes, ptr);
    return ptr;
  }

  // A zero-ended copy of text; the caller frees it.
  copyString(text) {
    const bytes = encodeUtf8(String(text));
    const ptr = this.alloc(bytes.length + 1);
    this.u8.set(bytes, ptr);
    this.u8[ptr + bytes.length] = 0;
    return { ptr, length: bytes.length };
  }

  cString(ptr) {
    if (ptr === 0) return null;
    const u8 = this.u8;
    let end = ptr;
    while (u8[end] !== 0) end++;
    return decodeUtf8(u8.subarray(ptr, end));
  }

  lastError() { return this.cString(this.#x.pel_last_error()); }

  // Throws the library's message for a failed call. patchName: the name of a
  // patch text in it, whose line the error then carries.
  check(call, code, patchName) {
    if (code === 0) return;
    const message = this.lastError();
    const place = patchName !== undefined && (code === ErrorCode.PATCH || code === ErrorCode.MIDI)
      ? patchPlace(message, patchName) : {};
    throw new PelodrineError(message, { call, code, ...place });
  }

  // Calls fn(slot) and returns the handle the call wrote into the slot.
  handle(call, fn, patchName) {
    this.dataView.setUint32(this.#scratch, 0, true);
    this.check(call, fn(this.#scratch), patchName);
    return this.dataView.getUint32(this.#scratch, true);
  }

  get scratch() { return this.#scratch; }

  // A text the library writes by pel_synth_patch_text's convention.
  text(call, write) {
    const needed = this.#scratch;
    this.check(call, write(0, 0, needed));  // asks for the size
    const size = this.dataView.getUint32(needed, true);
    const buffer = this.alloc(size);
    try {
      this.check(call, write(buffer, size, needed));
      return this.cString(buffer);
    } finally {
      this.#x.free(buffer);
    }
  }

  // ---- Songs

  // A song image (the bytes pelodrine-songc writes). Throws PelodrineError
  // with the reason when the image is refused.
  openSong(image, { name = '', maxFrames = DEFAULT_MAX_FRAMES } = {}) {
    checkMaxFrames(maxFrames);
    const bytes = toBytes('openSong', image);
    const ptr = this.copyIn(bytes);
    try {
      const h = this.handle('pel_song_open', (slot) => this.#x.pel_song_open(ptr, bytes.length, slot));
      return new Song(this, h, { name, warnings: [], maxFrames });
    } finally {
      this.#x.free(ptr);  // the song keeps a copy
    }
  }

  // The song built into the module.
  builtinSong({ maxFrames = DEFAULT_MAX_FRAMES } = {}) {
    checkMaxFrames(maxFrames);
    const dv = this.dataView;
    const size = dv.getUint32(this.#x.kBuiltinSongSize.value, true);
    const h = this.handle('pel_song_open', (slot) => this.#x.pel_song_open(this.#x.kBuiltinSong.value, size, slot));
    return new Song(this, h, { name: 'built-in song', warnings: [], maxFrames });
  }

  // A Standard MIDI File compiled into a song, as pelodrine-songc does: on the
  // factory bank, or on options.bank, or on options.patchText (named
  // options.patchName in messages). options.reverb and options.chorus (0..127)
  // are the sends each channel starts with (General MIDI's 40 and 0 unless
  // given). options.name names the file in messages and warnings. Throws
  // PelodrineError with the compiler's reason (and .line when a patch text is
  // at fault); song.warnings holds the compiler's warnings.
  songFromMidi(midi, { name = 'MIDI file', reverb, chorus, bank = null, patchText, patchName = 'patch text',
    maxFrames = DEFAULT_MAX_FRAMES } = {}) {
    checkMaxFrames(maxFrames);
    const bytes = toBytes('songFromMidi', midi);
    const setSends = reverb !== undefined || chorus !== undefined;
    for (const [what, v] of [['reverb', reverb ?? 40], ['chorus', chorus ?? 0]]) {
      if (!Number.isInteger(v) || v < 0 || v > 127) throw new RangeError(`${what} ${v}: a send is 0..127`);
    }
    const x = this.#x;
    const owned = [];
    try {
      const ptr = this.copyIn(bytes);
      owned.push(ptr);
      const namePtr = this.copyString(name).ptr;
      owned.push(namePtr);
      let patch = { ptr: 0, length: 0 };
      let patchNamePtr = 0;
      if (patchText !== undefined && patchText !== null) {
        patch = this.copyString(patchText);
        owned.push(patch.ptr);
        patchNamePtr = this.copyString(patchName).ptr;
        owned.push(patchNamePtr);
      }
      let h = 0;
      let failure = null;
      try {
        h = this.handle('pel_song_compile', (slot) => x.pelweb_compile_midi(ptr, bytes.length, bank ? bank.handle : 0,
          namePtr, patch.ptr, patch.length, patchNamePtr, setSends ? 1 : 0, reverb ?? 40, chorus ?? 0, slot),
        patchText !== undefined && patchText !== null ? patchName : undefined);
      } catch (e) {
        failure = e;
      }
      const warnings = this.#warnings();
      if (failure) {
        failure.warnings = warnings;
        throw failure;
      }
      return new Song(this, h, { name, warnings, maxFrames });
    } finally {
      for (const p of owned) x.free(p);
    }
  }

  #warnings() {
    const size = this.#scratch;
    const ptr = this.#x.pelweb_warnings(size);
    const text = decodeUtf8(this.u8.slice(ptr, ptr + this.dataView.getUint32(size, true)));
    return text === '' ? [] : text.slice(0, -1).split('\0');
  }

  // ---- Banks and the instrument

  factoryBank() { return new Bank(this, this.handle('pel_bank_factory', (slot) => this.#x.pel_bank_factory(slot))); }
  builtinBank() { return new Bank(this, this.handle('pel_bank_builtin', (slot) => this.#x.pel_bank_builtin(slot))); }

  // A patch text compiled into a bank; name names it in messages. Throws
  // PelodrineError whose message is "NAME:LINE: why", with .file and .line.
  bankFromPatchText(text, name = 'patch') {
    const t = this.copyString(text);
    const n = this.copyString(name);
    try {
      return new Bank(this, this.handle('pel_bank_from_patch_text',
        (slot) => this.#x.pel_bank_from_patch_text(t.ptr, t.length, n.ptr, slot), String(name)));
    } finally {
      this.#x.free(t.ptr);
      this.#x.free(n.ptr);
    }
  }

  // The programs, globals and speech texts of a song image.
  bankFromSong(image) {
    const bytes = toBytes('bankFromSong', image);
    const ptr = this.copyIn(bytes);
    try {
      return new Bank(this, this.handle('pel_bank_from_song', (slot) => this.#x.pel_bank_from_song(ptr, bytes.length, slot)));
    } finally {
      this.#x.free(ptr);
    }
  }

  // An instrument at sampleRate (8,000 to 96,000 Hz; at 44,100 it sounds
  // exactly as the song player) playing bank, of which it takes its own
  // reference.
  createSynth(sampleRate, bank, { maxFrames = DEFAULT_MAX_FRAMES } = {}) {
    checkMaxFrames(maxFrames);
    if (!(bank instanceof Bank)) throw new TypeError('createSynth: a Bank expected');
    if (!Number.isInteger(sampleRate) || sampleRate <= 0 || sampleRate > 0xffffffff) {
      throw new RangeError(`createSynth: sample rate ${sampleRate}`);
    }
    const h = this.handle('pel_synth_create', (slot) => this.#x.pel_synth_create(sampleRate, bank.handle, slot));
    return new Synth(this, h, sampleRate, maxFrames);
  }

  // ---- The parameters' tables, as a host shows them:
  // {index, name, min, max, default, group ('voice', 'channel', 'noteOn',
  // 'global'), unit, meaning, valueNames?}

  get programParams() { return (this.#programParams ??= this.#params(false)); }
  get globalParams() { return (this.#globalParams ??= this.#params(true)); }

  #params(global) {
    const x = this.#x;
    const info = this.#scratch;
    const list = [];
    for (let i = 0; (global ? x.pel_global_param_info : x.pel_program_param_info)(i, info) === 0; i++) {
      const dv = this.dataView;
      const p = {
        index: dv.getInt32(info + 4, true),
        name: this.cString(dv.getUint32(info, true)),
        min: dv.getUint8(info + 12),
        max: dv.getUint8(info + 13),
        default: dv.getUint8(info + 14),
        group: GROUPS[dv.getInt32(info + 8, true)],
        unit: this.cString(dv.getUint32(info + 16, true)),
        meaning: this.cString(dv.getUint32(info + 20, true)),
      };
      const names = dv.getInt32(info + 24, true);
      if (names > 0) {
        p.valueNames = Object.freeze(Array.from({ length: names }, (_, v) => this.cString(x.pel_param_value_name(global ? 1 : 0, i, v))));
      }
      list.push(Object.freeze(p));
    }
    return Object.freeze(list);
  }
}

// A render buffer of maxFrames stereo frames inside the module, with its views.
class Output {
  constructor(pel, maxFrames) {
    this.pel = pel;
    this.maxFrames = maxFrames;
    this.ptr = pel.alloc(maxFrames * 8);
    this.f32 = null;
    this.i16 = null;
    this.part = null;  // the view of the last shorter render
  }

  check(frames) {
    if (!(frames >= 0 && frames <= this.maxFrames && frames === Math.floor(frames))) {
      throw new RangeError(`${frames} frames: 0 to ${this.maxFrames} a call`);
    }
  }

  // The first count values as Type, a view made again only when the memory
  // grew or the count changed.
  view(Type, count) {
    const buffer = this.pel.exports.memory.buffer;
    let whole = Type === Float32Array ? this.f32 : this.i16;
    if (whole === null || whole.buffer !== buffer) {
      whole = new Type(buffer, this.ptr, 2 * this.maxFrames);
      if (Type === Float32Array) this.f32 = whole;
      else this.i16 = whole;
    }
    if (count === whole.length) return whole;
    const p = this.part;
    if (p === null || p.buffer !== buffer || p.length !== count || p.constructor !== Type) this.part = whole.subarray(0, count);
    return this.part;
  }

  // The next frames from the library's render call (its export of that name,
  // called with the owner's handle, this buffer and frames) as Type,
  // interleaved left then right.
  render(call, owner, frames, Type) {
    this.check(frames);
    this.pel.check(call, this.pel.exports[call](owner.handle, this.ptr, frames));
    return this.view(Type, 2 * frames);
  }

  free() { this.pel.free(this.ptr); }
}

// A song: a compiled song image playing at 44,100 Hz.
export class Song {
  #pel;
  #x;
  #h;
  #out;

  constructor(pel, handle, { name, warnings, maxFrames }) {
    this.#pel = pel;
    this.#x = pel.exports;
    this.#h = handle;
    this.#out = new Output(pel, maxFrames);
    this.name = name;
    this.warnings = Object.freeze(warnings);
    this.maxFrames = maxFrames;
  }

  get handle() {
    if (this.#h === 0) throw new Error('the song has been freed');
    return this.#h;
  }

  // Reproducible noise from seed (0..2^32-1), and back to sample 0.
  setNoiseSeed(seed) {
    if (!Number.isInteger(seed) || seed < 0 || seed > 0xffffffff) throw new RangeError(`noise seed ${seed}: 0..2^32-1`);
    this.#pel.check('pel_song_set_noise_seed', this.#x.pel_song_set_noise_seed(this.handle, seed >>> 0));
  }

  // The next frames (at most maxFrames), interleaved left then right.
  render(frames = this.maxFrames) { return this.#out.render('pel_song_render_float', this, frames, Float32Array); }

  // The same as 16-bit samples, as pelodrine-render writes them.
  renderS16(frames = this.maxFrames) { return this.#out.render('pel_song_render_s16', this, frames, Int16Array); }

  rewind() { this.#pel.check('pel_song_rewind', this.#x.pel_song_rewind(this.handle)); }

  // To frame (from sample 0) as a MIDI player seeks: the notes held there
  // sound from their start, and what ended before is not heard.
  seek(frame) {
    if (!Number.isSafeInteger(frame) || frame < 0) throw new RangeError(`seek to ${frame}: a frame from 0 on`);
    this.#pel.check('pel_song_seek', this.#x.pel_song_seek(this.handle, BigInt(frame)));
  }

  get position() { return Number(this.#x.pel_song_position(this.handle)); }
  // The frame of the last event (without the ring-out).
  get length() { return Number(this.#x.pel_song_length(this.handle)); }
  get ended() { return this.#x.pel_song_ended(this.handle) !== 0; }
  // The ring-out after the last event has fallen silent: a player stops here.
  get finished() { return this.#x.pel_song_finished(this.handle) !== 0; }
  // Once finished, the frame after the last one a player needs (where
  // pelodrine-render --tail auto ends its file); null before.
  get ringOutEnd() {
    if (!this.finished) return null;
    const s = this.#pel.scratch;
    this.#pel.check('pel_song_ring_out_end', this.#x.pel_song_ring_out_end(this.handle, s, 0));
    return Number(this.#pel.dataView.getBigUint64(s, true));
  }

  // A copy of the song's image, which openSong plays again.
  get image() {
    const s = this.#pel.scratch;
    this.#pel.check('pel_song_image', this.#x.pel_song_image(this.handle, s, s + 4));
    const dv = this.#pel.dataView;
    const ptr = dv.getUint32(s, true);
    return this.#pel.u8.slice(ptr, ptr + dv.getUint32(s + 4, true));
  }

  free() {
    if (this.#h === 0) return;
    this.#x.pel_song_close(this.#h);
    this.#out.free();
    this.#h = 0;
  }
}

// A bank of programs an instrument plays. The library counts its references:
// free() lets go of this one, and a synth playing it keeps its own.
export class Bank {
  #pel;
  #h;
  #names = null;

  constructor(pel, handle) {
    this.#pel = pel;
    this.#h = handle;
  }

  get handle() {
    if (this.#h === 0) throw new Error('the bank has been freed');
    return this.#h;
  }

  get programCount() { return this.#pel.exports.pel_bank_program_count(this.handle); }

  // The name of program index, '' when the bank names none, null outside the bank.
  programName(index) {
    if (!Number.isInteger(index) || index < 0 || index >= this.programCount) return null;
    return this.#pel.cString(this.#pel.exports.pel_bank_program_name(this.handle, index));
  }

  get programNames() {
    return (this.#names ??= Object.freeze(Array.from({ length: this.programCount }, (_, i) => this.programName(i))));
  }

  // Program index as a patch text of its own, to start an edit from: on a bank
  // for MIDI files a replacement of that program ("[program 0 NAME]").
  programText(index) {
    const h = this.handle;
    return this.#pel.text('pel_bank_program_text',
      (buffer, size, needed) => this.#pel.exports.pel_bank_program_text(h, index, buffer, size, needed));
  }

  free() {
    if (this.#h === 0) return;
    this.#pel.exports.pel_bank_free(this.#h);
    this.#h = 0;
  }
}

// The instrument: 16 MIDI channels, 32 voices, speech on channel 16.
export class Synth {
  #pel;
  #x;
  #h;
  #out;
  #planar;  // left then right, maxFrames floats each
  #sides = null;
  #midi;
  #midiSize = 256;

  constructor(pel, handle, sampleRate, maxFrames) {
    this.#pel = pel;
    this.#x = pel.exports;
    this.#h = handle;
    this.sampleRate = sampleRate;
    this.maxFrames = maxFrames;
    this.#out = new Output(pel, maxFrames);
    this.#planar = new Output(pel, maxFrames);
    this.#midi = pel.alloc(this.#midiSize);
  }

  get handle() {
    if (this.#h === 0) throw new Error('the synth has been freed');
    return this.#h;
  }

  // Queues MIDI messages (running status allowed) to sound frame frames into
  // the next render call. Throws PelodrineError when the queue is full.
  midi(frame, bytes) {
    const h = this.handle;
    if (!Number.isInteger(frame) || frame < 0 || frame > 0xffffffff) throw new RangeError(`MIDI at frame ${frame}`);
    const n = bytes.length;
    if (n > this.#midiSize) {
      // Rarely: a longer run of messages than ever before.
      const larger = this.#pel.alloc(n);
      this.#pel.free(this.#midi);
      this.#midi = larger;
      this.#midiSize = n;
    }
    const u8 = this.#pel.u8;
    if (bytes instanceof Uint8Array) {
      u8.set(bytes, this.#midi);
    } else {
      for (let i = 0; i < n; i++) {
        const b = bytes[i];
        if (!(b >= 0 && b <= 255 && b === (b | 0))) throw new RangeError(`MIDI byte ${b}`);
        u8[this.#midi + i] = b;
      }
    }
    this.#pel.check('pel_synth_midi', this.#x.pel_synth_midi(h, frame, this.#midi, n));
  }

  // Plays bank from now: every voice stops, edits are dropped. The synth takes
  // its own reference; the previous bank goes once nothing holds it.
  useBank(bank) {
    this.#pel.check('pel_synth_use_bank', this.#x.pel_synth_use_bank(this.handle, bank.handle));
    this.#x.pel_synth_collect_banks(this.#h);
  }

  // Reproducible noise from seed (0..2^32-1); starts over as useBank does,
  // keeping the edits and the globals.
  setNoiseSeed(seed) {
    if (!Number.isInteger(seed) || seed < 0 || seed > 0xffffffff) throw new RangeError(`noise seed ${seed}: 0..2^32-1`);
    this.#pel.check('pel_synth_set_noise_seed', this.#x.pel_synth_set_noise_seed(this.handle, seed >>> 0));
  }

  // Edits the program channel (0..15) plays: parameter index becomes value.
  setProgramParam(channel, index, value) {
    checkByte('value', value);
    this.#pel.check('pel_synth_set_program_param', this.#x.pel_synth_set_program_param(this.handle, channel, index, value));
  }

  getProgramParam(channel, index) {
    const s = this.#pel.scratch;
    this.#pel.check('pel_synth_get_program_param', this.#x.pel_synth_get_program_param(this.handle, channel, index, s));
    return this.#pel.u8[s];
  }

  // The program number channel plays now, -1 for no such channel.
  channelProgram(channel) { return this.#x.pel_synth_channel_program(this.handle, channel); }

  setGlobal(index, value) {
    checkByte('value', value);
    this.#pel.check('pel_synth_set_global', this.#x.pel_synth_set_global(this.handle, index, value));
  }

  getGlobal(index) {
    const s = this.#pel.scratch;
    this.#pel.check('pel_synth_get_global', this.#x.pel_synth_get_global(this.handle, index, s));
    return this.#pel.u8[s];
  }

  // Replaces the speech texts channel 16 speaks (at most 63).
  setSpeechTexts(texts) {
    const strings = texts.map((t) => this.#pel.copyString(t).ptr);
    const table = this.#pel.alloc(4 * Math.max(1, strings.length));
    try {
      strings.forEach((p, i) => this.#pel.dataView.setUint32(table + 4 * i, p, true));
      this.#pel.check('pel_synth_set_speech_texts', this.#x.pel_synth_set_speech_texts(this.handle, table, strings.length));
    } finally {
      this.#pel.free(table);
      for (const p of strings) this.#pel.free(p);
    }
  }

  // The synth's sounds, edits included, as a patch text bankFromPatchText takes.
  patchText() {
    const h = this.handle;
    return this.#pel.text('pel_synth_patch_text', (buffer, size, needed) => this.#x.pel_synth_patch_text(h, buffer, size, needed));
  }

  // The next frames (at most maxFrames), interleaved left then right.
  render(frames = this.maxFrames) { return this.#out.render('pel_synth_render_float', this, frames, Float32Array); }

  // The same as [left, right]: the array and its views are made again only
  // when the memory grew or the count changed.
  renderPlanar(frames = this.maxFrames) {
    this.#planar.check(frames);
    const left = this.#planar.ptr;
    const right = left + 4 * this.maxFrames;
    this.#pel.check('pel_synth_render_planar', this.#x.pel_synth_render_planar(this.handle, left, right, frames));
    const buffer = this.#x.memory.buffer;
    const s = this.#sides;
    if (s === null || s[0].buffer !== buffer || s[0].length !== frames) {
      this.#sides = [new Float32Array(buffer, left, frames), new Float32Array(buffer, right, frames)];
    }
    return this.#sides;
  }

  renderS16(frames = this.maxFrames) { return this.#out.render('pel_synth_render_s16', this, frames, Int16Array); }

  get activeVoices() { return this.#x.pel_synth_active_voices(this.handle); }

  free() {
    if (this.#h === 0) return;
    this.#x.pel_synth_free(this.#h);
    this.#out.free();
    this.#planar.free();
    this.#pel.free(this.#midi);
    this.#h = 0;
  }
}
