// pelodrine.wasm through pelodrine.mjs under node, against the native library:
// the module's imports, exports and compressed size; loading it every way a
// page, a worklet or node does; its refusals; the float (and for one song the
// 16-bit) render of each song pelodrine-wasm-fixtures wrote, in the 128-frame
// calls an audio worklet makes, bit for bit as the native render, with the
// ring-out falling silent at the same frame; the compiler's warnings; a seek;
// the instrument at three rates and with a sound edited; and the audio
// worklet's processor, run here under a stand-in of the browser's worklet
// scope, playing, seeking, pausing and taking MIDI without allocating.
//   node wasm_test.mjs pelodrine.wasm FIXTURES_DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Session } from 'node:inspector/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import v8 from 'node:v8';
import { WASI } from 'node:wasi';
import { MessageChannel } from 'node:worker_threads';

import { ErrorCode, Pelodrine, PelodrineError } from '../../web/pelodrine.mjs';

// V8's heap profiler names the function an allocation is made in only when it
// is not inlined into another, as the worklet's process() calls would be: the
// check that process() allocates nothing must see where each allocation is made.
// (Allocations only go away with inlining, so what passes here passes there.)
v8.setFlagsFromString('--no-turbo-inlining');

const [wasmPath, fixtures] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const bytes = readFileSync(wasmPath);
const QUANTUM = 128;
const SONG_RATE = 44100;
const MAX_BROTLI_BYTES = 256 * 1024;

let failures = 0;
async function check(name, fn) {
  try {
    const note = await fn();
    console.log(`ok   ${name}${note ? `: ${note}` : ''}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.stack}`);
  }
}

function fnv1a32(data, h = 0x811c9dc5) {
  for (let i = 0; i < data.length; i++) h = Math.imul(h ^ data[i], 0x01000193) >>> 0;
  return h;
}
const hex = (h) => h.toString(16).padStart(8, '0');
const bytesOf = (view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength);

// Hashes a stream of interleaved float frames one second (block frames) at a time.
class SecondHashes {
  constructor(block) {
    this.block = block;
    this.hashes = [];
    this.h = 0x811c9dc5;
    this.frames = 0;
  }

  add(interleaved) {
    for (let at = 0; at < interleaved.length;) {
      const n = Math.min(interleaved.length - at, 2 * (this.block - this.frames));
      this.h = fnv1a32(bytesOf(interleaved.subarray(at, at + n)), this.h);
      this.frames += n / 2;
      at += n;
      if (this.frames === this.block) this.end();
    }
  }

  end() {
    if (this.frames === 0) return this.hashes;
    this.hashes.push(hex(this.h));
    this.h = 0x811c9dc5;
    this.frames = 0;
    return this.hashes;
  }
}

const firstDifference = (actual, expected) => {
  const i = actual.findIndex((h, k) => h !== expected[k]);
  return i >= 0 ? i : actual.length === expected.length ? -1 : Math.min(actual.length, expected.length);
};

const module = new WebAssembly.Module(bytes);
const wasi = new WASI({ version: 'preview1', args: [], env: {}, returnOnExit: true });
const pel = await Pelodrine.load(bytes, { wasi });
const { cases } = JSON.parse(readFileSync(join(fixtures, 'cases.json'), 'utf8'));
const fixture = (name) => cases.find((c) => c.name === name);
const lanternfall = readFileSync(join(here, '../../songs/lanternfall/lanternfall.mid'));

// ---- The module

await check('the module imports nothing but the clock', () => {
  const imports = WebAssembly.Module.imports(module).map((i) => `${i.module}.${i.name}`);
  assert.deepEqual(imports.filter((i) => i !== 'wasi_snapshot_preview1.clock_time_get'), []);
});

await check('every function of pelodrine.h is exported under its C name, with malloc, free and the script\'s own', () => {
  const header = readFileSync(join(here, '../../include/pelodrine/pelodrine.h'), 'utf8')
    .replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const declared = [...new Set([...header.matchAll(/\b(pel_\w+)\s*\(/g)].map((m) => m[1]))];
  assert.ok(declared.length > 20, `only ${declared.length} functions found in the header`);
  const exported = new Set(WebAssembly.Module.exports(module).filter((e) => e.kind === 'function').map((e) => e.name));
  const wanted = [...declared, 'malloc', 'free', '_initialize', 'pelweb_compile_midi', 'pelweb_warnings'];
  assert.deepEqual(wanted.filter((f) => !exported.has(f)), []);
  return `${declared.length} functions`;
});

await check(`brotli -q 11 makes it at most ${MAX_BROTLI_BYTES} bytes`, () => {
  const compressed = execFileSync('brotli', ['-q', '11', '-c', wasmPath], { maxBuffer: 1 << 26 }).length;
  assert.ok(compressed <= MAX_BROTLI_BYTES, `${compressed} bytes`);
  return `${bytes.length} bytes, ${compressed} compressed`;
});

await check('Pelodrine.load takes a path, a file URL, the bytes, an ArrayBuffer, a compiled module or nothing', async () => {
  const copy = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
  for (const source of [wasmPath, pathToFileURL(wasmPath), pathToFileURL(wasmPath).href, new Uint8Array(bytes), copy, module]) {
    const other = await Pelodrine.load(source);
    assert.equal(other.version, pel.version);
    const song = other.builtinSong();
    assert.equal(song.length, fixture('builtin').frames - 4 * SONG_RATE);
    song.free();
  }
  await assert.rejects(Pelodrine.load(42), TypeError);
  // Without a source: the pelodrine.wasm beside the page's copy of the script.
  const page = await import(pathToFileURL(join(dirname(wasmPath), 'page/pelodrine.mjs')).href);
  assert.equal((await page.Pelodrine.load()).version, pel.version);
  return `version ${pel.version}`;
});

// ---- Refusals

await check('what the library refuses throws PelodrineError with its message, a patch text\'s with its line', () => {
  const junk = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]);
  const truncatedMidi = new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 2, 0]);
  const longName = `${'a very long patch name '.repeat(12)}end.txt`;
  const badLine3 = '# a patch\n[program 0 lead]\nfilter1_cutof = 10\n';
  const song = pel.builtinSong();
  const synth = pel.createSynth(SONG_RATE, pel.factoryBank());
  const freed = pel.builtinSong();
  freed.free();
  const refusals = [
    ['a junk song image', () => pel.openSong(junk), { code: ErrorCode.SONG, call: 'pel_song_open' }],
    ['a truncated MIDI file', () => pel.songFromMidi(truncatedMidi, { name: 'cut.mid' }), { code: ErrorCode.MIDI, message: /^cut\.mid/ }],
    ['a patch text with an error on line 3', () => pel.bankFromPatchText(badLine3, 'lead.txt'),
      { code: ErrorCode.PATCH, file: 'lead.txt', line: 3, message: /^lead\.txt:3: .*filter1_cutof/ }],
    ['the same under a name the message shortens', () => pel.bankFromPatchText(badLine3, longName),
      { code: ErrorCode.PATCH, file: /\.\.\..*end\.txt$/, line: 3 }],
    ['a MIDI file on a broken patch text', () => pel.songFromMidi(lanternfall, { patchText: '[program 0 x]\n\nvolume = 300\n', patchName: 'mine' }),
      { code: ErrorCode.MIDI, file: 'mine', line: 3 }],
    ['a value outside the parameter\'s range', () => synth.setProgramParam(0, 0, 128), { code: ErrorCode.ARGUMENT }],
    ['a channel outside 0..15', () => synth.setProgramParam(16, 0, 1), { code: ErrorCode.ARGUMENT }],
    ['more frames than a call holds', () => song.render(QUANTUM + 1), RangeError],
    ['a seek before the start', () => song.seek(-1), RangeError],
    ['a value that is no byte', () => synth.setProgramParam(0, 0, 300), RangeError],
    ['a MIDI byte above 255', () => synth.midi(0, [0x90, 60, 256]), RangeError],
    ['a send above 127', () => pel.songFromMidi(lanternfall, { reverb: 128 }), RangeError],
    ['a freed song', () => freed.render(QUANTUM), /freed/],
  ];
  try {
    for (const [what, fn, expected] of refusals) {
      if (expected === RangeError || expected instanceof RegExp) {
        assert.throws(fn, expected, what);
        continue;
      }
      assert.throws(fn, (e) => {
        assert.ok(e instanceof PelodrineError, `${what}: ${e}`);
        assert.equal(e.message, pel.lastError(), what);
        assert.ok(e.message.length > 10, what);
        for (const [key, want] of Object.entries(expected)) {
          if (want instanceof RegExp) assert.match(String(e[key]), want, `${what}: .${key}`);
          else assert.equal(e[key], want, `${what}: .${key} (${e.message})`);
        }
        return true;
      }, what);
    }
  } finally {
    song.free();
    synth.free();
  }
  return `${refusals.length} cases`;
});

// With the memory used up (on fresh instances, grown to the 4 GB a 32-bit
// module can address): the player, allocated where the library reports a
// failure, gives PEL_ERROR_MEMORY; any other allocation stops the module with a
// trap instead of handing back a null pointer to write through.
await check('out of memory: PEL_ERROR_MEMORY where the library checks, a trap anywhere else', async () => {
  const exhaust = (x, smallest) => {
    for (let size = 64 << 20; size >= smallest; size >>= 1) while (x.malloc(size) !== 0);
  };
  for (const [leave, open, expected] of [
    [1 << 20, (x, image, size, slot) => x.pel_song_open(image, size, slot), 'error'],
    [1, (x, midi, size, slot) => x.pel_song_from_midi(midi, size, 0, slot), 'trap'],
  ]) {
    const m = await Pelodrine.load(module);
    const x = m.exports;
    const input = m.copyIn(expected === 'error' ? m.builtinSong().image : lanternfall);
    const size = expected === 'error' ? m.builtinSong().image.length : lanternfall.length;
    const slot = m.alloc(4);
    exhaust(x, leave);
    if (expected === 'error') {
      assert.equal(open(x, input, size, slot), ErrorCode.MEMORY);
      assert.match(m.lastError(), /out of memory/);
    } else {
      assert.throws(() => open(x, input, size, slot), WebAssembly.RuntimeError);
    }
  }
});

// ---- Songs against their native renders

await check('the built-in song inside the module is the native one', () => {
  const song = pel.builtinSong();
  assert.ok(Buffer.from(song.image).equals(readFileSync(join(fixtures, fixture('builtin').image))));
  song.free();
});

// Renders frames of song in 128-frame calls, hashed per block.
function renderHashes(song, frames, block, render = (n) => song.render(n)) {
  const hashes = new SecondHashes(block);
  for (let done = 0; done < frames;) {
    const n = Math.min(QUANTUM, frames - done, block - hashes.frames);
    const samples = render(n);
    hashes.add(samples instanceof Float32Array ? samples : new Float32Array(samples.buffer, samples.byteOffset, samples.length / 2));
    done += n;
  }
  return hashes.end();
}

const speeds = [];
for (const c of cases.filter((c) => !c.instrument)) {
  const what = c.midi ? 'compiled in the module from its MIDI file on the factory bank, '
    : c.seek ? `seeked to frame ${c.seek}, ` : '';
  await check(`${c.name}: ${what}${(c.frames / SONG_RATE).toFixed(1)} s renders as the native float render`, () => {
    const song = c.midi ? pel.songFromMidi(readFileSync(join(fixtures, c.midi)), { name: c.midi })
      : pel.openSong(readFileSync(join(fixtures, c.image)));
    try {
      song.setNoiseSeed(c.seed);
      if (c.seek) {
        song.seek(c.seek);
        assert.equal(song.position, c.seek);
      }
      const start = process.hrtime.bigint();
      const hashes = renderHashes(song, c.frames, c.block);
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      const first = firstDifference(hashes, c.hashes);
      assert.ok(first < 0, `differs from the native render in second ${first} (of ${c.hashes.length})`);
      if (c.warnings) assert.deepEqual(song.warnings, c.warnings, 'the compiler\'s warnings');
      if (c.s16 !== undefined) {
        song.rewind();
        const pcm = renderHashes(song, c.frames, c.frames, (n) => song.renderS16(n));
        assert.equal(pcm[0], c.s16, 'the 16-bit render differs from the native one');
      }
      if (c.finished_at !== undefined) {
        // Where a worklet stops: the render call that reports the ring-out silent.
        song.rewind();
        assert.ok(!song.finished && !song.ended);
        while (!song.finished && song.position < c.frames + 120 * SONG_RATE) song.render(QUANTUM);
        assert.equal(song.position, c.finished_at, 'the ring-out falls silent at another frame');
        assert.equal(song.ringOutEnd, c.ring_out_end, 'the ring-out ends at another frame');
        assert.ok(song.ended && song.position > song.length);
      }
      if (!c.seek) speeds.push({ name: c.name, factor: c.frames / SONG_RATE / seconds, native: c.frames / SONG_RATE / c.native_seconds });
      return [c.s16 !== undefined && '16-bit too', c.finished_at !== undefined && 'silent at the same frame',
        c.warnings && `${c.warnings.length} warnings as the native compiler's`].filter(Boolean).join(', ');
    } finally {
      song.free();
    }
  });
}

await check('the compiler\'s warning for a channel without notes reaches song.warnings', () => {
  const song = pel.songFromMidi(readFileSync(join(fixtures, fixture('warnings').midi)), { name: 'tiny.mid' });
  assert.equal(song.warnings.length, 1);
  assert.match(song.warnings[0], /^tiny\.mid: warning: channel 2 has no notes/);
  song.free();
  const clean = pel.openSong(readFileSync(join(fixtures, 'demo.bin')));
  assert.deepEqual(clean.warnings, []);
  clean.free();
});

// ---- The instrument

function playInstrument(c, { edits = c.edits } = {}) {
  const bank = c.bank === 'factory' ? pel.factoryBank() : pel.bankFromSong(readFileSync(join(fixtures, c.bank)));
  const synth = pel.createSynth(c.rate, bank);
  bank.free();  // the synth holds its own
  try {
    for (const [channel, index, value] of edits) {
      synth.setProgramParam(channel, index, value);
      assert.equal(synth.getProgramParam(channel, index), value);
    }
    let next = 0;
    const hashes = new SecondHashes(c.block);
    for (let done = 0; done < c.frames;) {
      const n = Math.min(QUANTUM, c.frames - done, c.block - hashes.frames);
      for (; next < c.events.length && c.events[next][0] < done + n; next++) {
        const [frame, midi] = c.events[next];
        synth.midi(frame - done, next % 2 ? Uint8Array.from(midi) : midi);
      }
      hashes.add(synth.render(n));
      done += n;
    }
    return hashes.end();
  } finally {
    synth.free();
  }
}

for (const c of cases.filter((c) => c.instrument)) {
  const edited = c.edits.length > 0;
  await check(`${c.name}: the instrument at ${c.rate} Hz, MIDI at odd frames${edited ? ', a sound edited' : ''}, renders as the native one`, () => {
    const hashes = playInstrument(c);
    const first = firstDifference(hashes, c.hashes);
    assert.ok(first < 0, `differs from the native render in second ${first}`);
    if (edited) {
      const plain = playInstrument(c, { edits: [] });
      assert.ok(plain.every((h, i) => h !== c.hashes[i]), 'the edit is not heard');
    }
  });
}

await check('the parameter tables describe every program and global parameter', () => {
  for (const [table, find, count] of [[pel.programParams, 'pel_program_param_find', 85], [pel.globalParams, 'pel_global_param_find', 22]]) {
    assert.equal(table.length, count);
    table.forEach((p, i) => {
      assert.equal(p.index, i);
      const name = pel.copyString(p.name);
      assert.equal(pel.exports[find](name.ptr), i, p.name);
      pel.free(name.ptr);
      assert.ok(p.min <= p.default && p.default <= p.max && p.max <= 127, p.name);
      assert.ok(['voice', 'channel', 'noteOn', 'global'].includes(p.group), p.name);
      assert.ok(p.meaning.length > 10, p.name);
    });
  }
  const byName = (name) => pel.programParams.find((p) => p.name === name);
  assert.equal(byName('filter1_type').valueNames[1], 'lowpass');
  assert.equal(byName('polyphony').group, 'noteOn');
  assert.equal(byName('polyphony').min, 1);
  assert.ok(pel.globalParams.every((p) => p.group === 'global'));
});

await check('banks name their programs; a synth takes a long MIDI run, writes its edits as a patch text and takes another bank', () => {
  const factory = pel.factoryBank();
  assert.equal(factory.programName(0), 'acoustic_grand_piano');
  assert.equal(factory.programNames.length, factory.programCount);
  assert.equal(factory.programName(factory.programCount), null);
  const synth = pel.createSynth(SONG_RATE, factory);
  factory.free();
  synth.midi(0, [0xc3, 40]);
  synth.render(1);
  assert.equal(synth.channelProgram(3), 40);
  // A run longer than any before (601 bytes) plays as its messages one by one.
  const notes = Array.from({ length: 200 }, (_, i) => [0x94 + (i % 3), 30 + (i % 60), 90]);
  const [whole, each] = [pel.createSynth(SONG_RATE, pel.factoryBank()), pel.createSynth(SONG_RATE, pel.factoryBank())];
  whole.midi(0, Uint8Array.from(notes.flat()));
  for (const note of notes) each.midi(0, note);
  const first = Float32Array.from(whole.render(QUANTUM));
  assert.deepEqual(each.render(QUANTUM), first);
  assert.ok(first.some((v) => v !== 0) && whole.activeVoices === 32, `${whole.activeVoices} voices`);
  whole.free();
  each.free();
  const transpose = pel.programParams.find((p) => p.name === 'osc1_transpose').index;
  synth.setProgramParam(3, transpose, 70);
  assert.match(synth.patchText(), /\[program 40 [^\]]*_edited\][^[]*osc1_transpose = 70/);
  const own = pel.bankFromPatchText('[program 0 one]\nvolume = 90\n[program 1 two]\n', 'own');
  synth.useBank(own);
  own.free();
  assert.equal(synth.channelProgram(3), 0);
  assert.equal(synth.getProgramParam(0, pel.programParams.find((p) => p.name === 'volume').index), 90);
  synth.free();
});

await check('a program\'s text plays as the program; synths seeded alike play the same noise', () => {
  const factory = pel.factoryBank();
  const seashore = 122;  // noise, so the seed is heard
  const text = factory.programText(seashore);
  assert.match(text, /^\[program 122 seashore\]\n/);
  const fromText = pel.bankFromPatchText(text, 'seashore.txt');
  const play = (bank, seed) => {
    const synth = pel.createSynth(SONG_RATE, bank);
    synth.setNoiseSeed(seed);
    synth.midi(0, [0xc0, seashore, 0x90, 60, 100]);
    const out = new Float32Array(20 * 2 * QUANTUM);
    for (let q = 0; q < 20; q++) out.set(synth.render(QUANTUM), q * 2 * QUANTUM);
    synth.free();
    return out;
  };
  const reference = play(factory, 3);
  assert.ok(reference.some((v) => v !== 0));
  assert.deepEqual(play(fromText, 3), reference, 'the text against the factory program');
  assert.notDeepEqual(play(factory, 4), reference, 'another seed');
  factory.free();
  fromText.free();
});

// An audio worklet's scope has neither TextEncoder nor TextDecoder: the
// module's own UTF-8 must give the same texts both ways.
await check('without TextEncoder and TextDecoder, names and messages come and go as with them', () => {
  const names = ['lead.txt', 'Größe – naïve.txt', 'ノート♪.txt', 'clef 𝄞.txt', 'lone \ud800 surrogate'];
  const refuse = () => names.map((name) => {
    try {
      pel.bankFromPatchText(`[program 0 ${name.replace(/\W/g, '_')}]\nvolume = 1\nnaïve_𝄞 = 3\n`, name);
    } catch (e) {
      return [e.message, e.file, e.line];
    }
    return null;
  });
  const withThem = refuse();
  const { TextEncoder: encoder, TextDecoder: decoder } = globalThis;
  delete globalThis.TextEncoder;
  delete globalThis.TextDecoder;
  let without;
  try {
    without = refuse();
  } finally {
    Object.assign(globalThis, { TextEncoder: encoder, TextDecoder: decoder });
  }
  assert.deepEqual(without, withThem);
  assert.deepEqual(withThem.map((r) => r[2]), [3, 3, 3, 3, 3]);
  assert.equal(withThem[2][1], 'ノート♪.txt');
  assert.match(withThem[3][0], /naïve_𝄞/);
});

await check('pelodrine.d.ts declares what the module has', () => {
  const types = readFileSync(join(here, '../../web/pelodrine.d.ts'), 'utf8');
  const song = pel.builtinSong();
  const bank = pel.factoryBank();
  const synth = pel.createSynth(SONG_RATE, bank);
  const objects = { Pelodrine: pel, Song: song, Bank: bank, Synth: synth };
  const missing = [];
  let members = 0;
  for (const [, name, body] of types.matchAll(/declare class (\w+)[^{]*\{([\s\S]*?)\n\}/g)) {
    const object = name === 'PelodrineError' ? new PelodrineError('x', { call: 'c', code: 1, file: 'f', line: 1, warnings: [] }) : objects[name];
    assert.ok(object, `no ${name} to look at`);
    for (const [, isStatic, member] of body.matchAll(/^ {2}(static )?(?:readonly )?(\w+)\??[(:]/gm)) {
      members++;
      if (!((isStatic ? object.constructor : object)[member] !== undefined || member in object)) missing.push(`${name}.${member}`);
    }
  }
  song.free();
  bank.free();
  synth.free();
  assert.deepEqual(missing, []);
  assert.ok(members > 40, `${members} members found`);
  return `${members} members`;
});

// ---- The audio worklet's processor under a stand-in of the browser's worklet
// scope: its base class with the port, registerProcessor and sampleRate.

let nextPort = null;
globalThis.AudioWorkletProcessor = class {
  constructor() { this.port = nextPort; }
};
const processors = new Map();
globalThis.registerProcessor = (name, type) => processors.set(name, type);
globalThis.sampleRate = SONG_RATE;
await import('../../web/pelodrine-worklet.mjs');
const Processor = processors.get('pelodrine');

// A processor at rate and the page's end of its port.
class Worklet {
  static async start(rate) {
    const w = new Worklet();
    const channel = new MessageChannel();
    nextPort = channel.port2;
    w.port = channel.port1;
    w.inbox = [];  // what next() has not taken yet
    w.log = [];  // everything
    w.port.onmessage = (e) => {
      w.inbox.push(e.data);
      w.log.push(e.data);
    };
    w.processor = new Processor({ numberOfInputs: 0, outputChannelCount: [2], processorOptions: { module, sampleRate: rate } });
    w.outputs = [[new Float32Array(QUANTUM), new Float32Array(QUANTUM)]];
    w.frames = new Float32Array(2 * QUANTUM);
    assert.equal((await w.next('ready')).version, pel.version);
    return w;
  }

  // The next message of type (after those already taken), within a few seconds.
  async next(type) {
    for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
      const i = this.inbox.findIndex((m) => m.type === type);
      if (i >= 0) return this.inbox.splice(0, i + 1)[i];
      await new Promise((r) => setTimeout(r, 2));
    }
    throw new Error(`no '${type}' message from the worklet; its last: ${JSON.stringify(this.inbox.slice(-3))}`);
  }

  // Sends message and waits until the worklet has taken it, and until what it
  // posted before has arrived: an unknown message is answered with an error,
  // after every message sent before it.
  async send(message, transfer = []) {
    if (message) this.port.postMessage(message, transfer);
    this.port.postMessage({ type: 'sync' });
    for (;;) {
      const m = await this.next('error');
      if (m.request === 'sync') return;
      throw new Error(`the worklet refused ${message.type}: ${m.message}`);
    }
  }

  // The last position message that has arrived.
  async position() {
    await this.send(null);
    return this.log.findLast((m) => m.type === 'position');
  }

  // Runs quanta calls of process(); each() sees the interleaved frames.
  run(quanta, each = () => {}) {
    const [left, right] = this.outputs[0];
    for (let q = 0; q < quanta; q++) {
      left.fill(NaN);
      right.fill(NaN);  // what process() leaves unwritten shows
      assert.equal(this.processor.process([], this.outputs, {}), true);
      for (let i = 0; i < QUANTUM; i++) {
        this.frames[2 * i] = left[i];
        this.frames[2 * i + 1] = right[i];
      }
      each(this.frames);
    }
  }

  // The hashes of the next seconds of output.
  hashSeconds(seconds) {
    const hashes = new SecondHashes(SONG_RATE);
    const frames = seconds * SONG_RATE;
    let done = 0;
    this.run(Math.ceil(frames / QUANTUM), (f) => {
      const n = Math.min(QUANTUM, frames - done);
      hashes.add(f.subarray(0, 2 * n));
      done += n;
    });
    return hashes.end();
  }

  close() { this.port.close(); }
}

const silent = (frames) => frames.every((v) => v === 0);
const worklet = await Worklet.start(SONG_RATE);

await check('worklet: 3 s of the built-in song through process() are the native render, and its check says so', async () => {
  worklet.port.postMessage({ type: 'song', source: 'builtin', seed: 1, check: 3 });
  const answer = await worklet.next('song');
  assert.deepEqual(answer, { type: 'song', name: 'built-in song', length: fixture('builtin').frames - 4 * SONG_RATE, warnings: [] });
  const hashes = worklet.hashSeconds(3);
  assert.deepEqual(hashes, fixture('builtin').hashes.slice(0, 3));
  assert.deepEqual((await worklet.next('checked')).hashes, hashes);
  const position = await worklet.position();
  assert.ok(position.playing && position.frame > 2.9 * SONG_RATE, JSON.stringify(position));
});

await check('worklet: a MIDI file\'s song answers with its warnings and plays as the native render', async () => {
  const c = fixture('warnings');
  const midi = readFileSync(join(fixtures, c.midi));
  const transfer = midi.buffer.slice(midi.byteOffset, midi.byteOffset + midi.length);
  worklet.port.postMessage({ type: 'song', source: 'midi', bytes: transfer, name: c.midi, seed: 1 }, [transfer]);
  const answer = await worklet.next('song');
  assert.equal(answer.name, c.midi);
  assert.deepEqual(answer.warnings, c.warnings);
  // (It pauses once the ring-out has fallen silent, a little before the end.)
  const seconds = Math.floor(c.finished_at / SONG_RATE);
  assert.deepEqual(worklet.hashSeconds(seconds), c.hashes.slice(0, seconds));
});

await check('worklet: a seek plays on as the native library seeked there; pause, play and stop', async () => {
  const c = fixture('builtin_seek');
  await worklet.send({ type: 'song', source: 'builtin', seed: 1 });
  await worklet.send({ type: 'seek', frame: c.seek });
  assert.deepEqual(worklet.hashSeconds(3), c.hashes);

  // Paused, it is silent and stays where it was; played, it goes on from there.
  const reference = pel.builtinSong();
  reference.setNoiseSeed(1);
  const expect = (frames) => assert.deepEqual(frames, reference.render(QUANTUM));
  await worklet.send({ type: 'stop' });
  assert.equal((await worklet.position()).frame, 0);
  worklet.run(1, silent);
  await worklet.send({ type: 'play' });
  worklet.run(50, expect);
  await worklet.send({ type: 'pause' });
  let paused = 0;
  worklet.run(40, (f) => { paused += silent(f) ? 1 : 0; });
  assert.equal(paused, 40, 'sound while paused');
  assert.equal(reference.position, 50 * QUANTUM);
  await worklet.send({ type: 'play' });
  worklet.run(50, expect);
  // Stopped, it starts over.
  await worklet.send({ type: 'stop' });
  await worklet.send({ type: 'play' });
  reference.rewind();
  worklet.run(50, expect);
  reference.free();
});

await check('worklet: the ring-out falls silent, the song pauses there and play starts it over', async () => {
  const song = pel.builtinSong();
  const length = song.length;
  song.free();
  await worklet.send({ type: 'seek', frame: length - SONG_RATE });
  let quanta = 0;
  while (!worklet.inbox.some((m) => m.type === 'finished') && quanta < 120 * SONG_RATE / QUANTUM) {
    worklet.run(100);
    quanta += 100;
    await new Promise((r) => setImmediate(r));
  }
  await worklet.next('finished');
  const at = await worklet.next('position');
  assert.ok(at.finished && at.ended && !at.playing && at.frame > length, JSON.stringify(at));
  worklet.run(20, (f) => assert.ok(silent(f)));
  assert.equal((await worklet.position()).frame, at.frame, 'it played on after finishing');
  await worklet.send({ type: 'play' });
  const restarted = await worklet.position();
  assert.ok(restarted.frame === 0 && restarted.playing && !restarted.finished, JSON.stringify(restarted));
  await worklet.send({ type: 'stop' });
});

await check('worklet: MIDI plays the instrument as the module\'s synth does, with a bank and an edit sent to it', async () => {
  worklet.run(5, (f) => assert.ok(silent(f), 'sound before any MIDI'));
  const reference = pel.createSynth(SONG_RATE, pel.factoryBank());
  const expect = (frames) => assert.deepEqual(frames, reference.render(QUANTUM));
  const play = async (bytes) => {
    await worklet.send({ type: 'midi', bytes });
    reference.midi(0, bytes);
  };
  await play([0xc0, 19, 0x90, 60, 100]);
  let loud = 0;
  worklet.run(100, (f) => {
    expect(f);
    loud = Math.max(loud, ...f.map(Math.abs));
  });
  assert.ok(loud > 0.01, `peak ${loud}`);
  const volume = pel.programParams.find((p) => p.name === 'volume').index;
  await worklet.send({ type: 'param', channel: 0, index: volume, value: 30 });
  reference.setProgramParam(0, volume, 30);
  worklet.run(50, expect);
  // A bank of its own: the synth starts over on it.
  const text = '[program 0 beep]\nosc1_wave = 1\n';
  worklet.port.postMessage({ type: 'bank', source: 'patch', text, name: 'beep.txt' });
  // It replaces the factory bank's first program.
  const programs = (await worklet.next('bank')).programs;
  assert.deepEqual([programs[0], programs[1], programs.length], ['beep', 'bright_acoustic_piano', pel.factoryBank().programCount]);
  const own = pel.bankFromPatchText(text, 'beep.txt');
  reference.useBank(own);
  own.free();
  await play(new Uint8Array([0x90, 67, 90]));
  worklet.run(50, expect);
  reference.free();
});

await check('worklet: what it refuses is answered with an error, a patch text\'s with its line', async () => {
  const other = await Worklet.start(48000);
  const cases = [
    [worklet, { type: 'bank', source: 'patch', text: '[program 0 a]\nvolume = 1\nnonsense\n', name: 'bad.txt' },
      { line: 3, file: 'bad.txt', message: /^bad\.txt:3: / }],
    [worklet, { type: 'song', source: 'image', bytes: new Uint8Array(16).buffer }, { message: /./ }],
    [worklet, { type: 'song', source: 'midi', bytes: new Uint8Array([1, 2, 3]).buffer }, { message: /MIDI file/ }],
    [worklet, { type: 'param', channel: 0, index: 0, value: 200 }, { message: /./ }],
    [other, { type: 'song', source: 'builtin' }, { message: /^songs play at 44,100 Hz; this context runs at 48000 Hz$/ }],
    [other, { type: 'seek', frame: 0 }, { message: /no song/ }],
  ];
  for (const [w, message, expected] of cases) {
    w.port.postMessage(message);
    const answer = await w.next('error');
    for (const [key, want] of Object.entries(expected)) {
      if (want instanceof RegExp) assert.match(String(answer[key]), want, `${message.type}: ${answer.message}`);
      else assert.equal(answer[key], want, `${message.type}: ${answer.message}`);
    }
  }
  // Without a module it says so, then and to every message.
  const channel = new MessageChannel();
  nextPort = channel.port2;
  const said = [];
  channel.port1.onmessage = (e) => said.push(e.data);
  new Processor({ processorOptions: { sampleRate: SONG_RATE } });
  channel.port1.postMessage({ type: 'play' });
  for (let i = 0; i < 500 && said.length < 2; i++) await new Promise((r) => setTimeout(r, 2));
  assert.deepEqual(said.map((m) => [m.type, m.request]), [['error', undefined], ['error', 'play']]);
  assert.match(said[1].message, /^the module does not start: processorOptions\.module/);
  channel.port1.close();
  // At another rate the instrument plays all the same.
  other.run(2, (f) => assert.ok(silent(f)));
  await other.send({ type: 'midi', bytes: [0x90, 60, 100] });
  let sounding = 0;
  other.run(20, (f) => { sounding += silent(f) ? 0 : 1; });
  assert.equal(sounding, 20);
  other.close();
});

// The sampling heap profiler records (nearly) every allocation with its stack,
// also of objects collected since: none may come from process() but the
// position messages it posts a few times a second.
await check('worklet: process() allocates nothing, song and instrument playing, over 10,000 quanta', async () => {
  await worklet.send({ type: 'song', source: 'builtin', seed: 1 });
  await worklet.send({ type: 'midi', bytes: [0x91, 64, 100, 0x92, 67, 100] });
  const quanta = 10000;
  // The same stretch of the song each time: the module compiles a function
  // of its own the first time it runs (which the profiler sees as allocations
  // of the call into it), so the stretch measured has been played before.
  const run = async () => {
    await worklet.send({ type: 'stop' });
    await worklet.send({ type: 'play' });
    for (let q = 0; q < quanta; q++) worklet.processor.process([], worklet.outputs, {});
  };
  await run();  // compiled and warm
  await run();
  const session = new Session();
  session.connect();
  await session.post('HeapProfiler.enable');
  await session.post('HeapProfiler.startSampling',
    { samplingInterval: 16, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
  await run();
  const { profile } = await session.post('HeapProfiler.stopSampling');
  session.disconnect();
  const worklet_url = pathToFileURL(join(here, '../../web/pelodrine-worklet.mjs')).href;
  const bytesIn = (node, inProcess = false, allowed = false, found = { process: 0, posting: 0, where: [] }) => {
    const f = node.callFrame;
    const entering = inProcess || (f.functionName === 'process' && f.url === worklet_url);
    const posting = allowed || (entering && f.functionName === 'postPosition');
    if (entering && node.selfSize > 0) {
      if (posting) found.posting += node.selfSize;
      else {
        found.process += node.selfSize;
        found.where.push(`${f.functionName} ${f.url}:${f.lineNumber + 1}`);
      }
    }
    for (const child of node.children) bytesIn(child, entering, posting, found);
    return found;
  };
  const found = bytesIn(profile.head);
  assert.ok(found.posting > 0, 'the profiler saw none of the position messages: it sees nothing');
  assert.equal(found.process, 0, `allocated in ${[...new Set(found.where)].join(', ')}`);
  await worklet.send({ type: 'stop' });
  return `${found.posting} bytes sampled in the position messages only`;
});
worklet.close();

for (const s of speeds) {
  console.log(`real-time factor ${s.name}: ${s.factor.toFixed(1)} under node, ${s.native.toFixed(1)} native`);
}
process.exit(failures === 0 ? 0 : 1);
