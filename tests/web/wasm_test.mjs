// pelodrine.wasm under node's WASI against the native library: the module's
// imports and exports, its compressed size, its failures (a refused input, the
// memory used up), and the float (and for one song the 16-bit) render of each
// song pelodrine-wasm-fixtures wrote (one of them a MIDI file the module
// compiles) and of the instrument at three rates, in the 128-frame calls an
// audio worklet makes, bit for bit as the native render, with the ring-out
// falling silent at the same frame.
//   node wasm_test.mjs pelodrine.wasm FIXTURES_DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WASI } from 'node:wasi';

import { instantiate, minimalWasi, Pelodrine } from '../../web/pelodrine.mjs';

const [wasmPath, fixtures] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const bytes = readFileSync(wasmPath);
const WORKLET_FRAMES = 128;
const MAX_BROTLI_BYTES = 256 * 1024;
const PEL_ERROR_MIDI = 6;

let failures = 0;
function check(name, fn) {
  try {
    const note = fn();
    console.log(`ok   ${name}${note ? `: ${note}` : ''}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

function fnv1a32(data, h = 0x811c9dc5) {
  for (let i = 0; i < data.length; i++) h = Math.imul(h ^ data[i], 0x01000193) >>> 0;
  return h;
}
const hex = (h) => h.toString(16).padStart(8, '0');

const module = new WebAssembly.Module(bytes);

check('the module imports nothing but the clock', () => {
  const imports = WebAssembly.Module.imports(module).map((i) => `${i.module}.${i.name}`);
  assert.deepEqual(imports.filter((i) => i !== 'wasi_snapshot_preview1.clock_time_get'), []);
});

check('every function of pelodrine.h is exported under its C name, with malloc and free', () => {
  const header = readFileSync(join(here, '../../include/pelodrine/pelodrine.h'), 'utf8')
    .replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const declared = [...new Set([...header.matchAll(/\b(pel_\w+)\s*\(/g)].map((m) => m[1]))];
  assert.ok(declared.length > 20, `only ${declared.length} functions found in the header`);
  const exported = new Set(WebAssembly.Module.exports(module).filter((e) => e.kind === 'function').map((e) => e.name));
  assert.deepEqual([...declared, 'malloc', 'free', '_initialize'].filter((f) => !exported.has(f)), []);
  return `${declared.length} functions`;
});

check(`brotli -q 11 makes it at most ${MAX_BROTLI_BYTES} bytes`, () => {
  const compressed = execFileSync('brotli', ['-q', '11', '-c', wasmPath], { maxBuffer: 1 << 26 }).length;
  assert.ok(compressed <= MAX_BROTLI_BYTES, `${compressed} bytes`);
  return `${bytes.length} bytes, ${compressed} compressed`;
});

const wasi = new WASI({ version: 'preview1', args: [], env: {}, returnOnExit: true });
const pel = await instantiate(bytes, {
  wasiImports: wasi.getImportObject(),
  initialize: (instance) => wasi.initialize(instance),
});

check('a refused song image or MIDI file reports its reason through pel_last_error', () => {
  const junk = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]);
  const truncatedMidi = new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 2, 0]);
  for (const [open, code] of [[() => pel.openSong(junk), 2], [() => pel.songFromMidi(truncatedMidi), PEL_ERROR_MIDI]]) {
    assert.throws(open, (e) => e.code === code && pel.lastError().length > 10 && e.message.includes(pel.lastError()));
  }
});

// With the memory used up (on fresh instances, grown to the 4 GB a 32-bit
// module can address): the player, allocated where the library reports a
// failure, gives PEL_ERROR_MEMORY; any other allocation stops the module with a
// trap instead of handing back a null pointer to write through.
check('out of memory: PEL_ERROR_MEMORY where the library checks, a trap anywhere else', () => {
  const exhaust = (x, smallest) => {
    for (let size = 64 << 20; size >= smallest; size >>= 1) while (x.malloc(size) !== 0);
  };
  for (const [leave, open, expected] of [
    [1 << 20, (m, image, size, slot) => m.x.pel_song_open(image, size, slot), 'error'],
    [1, (m, bytes, size, slot) => m.x.pel_song_from_midi(bytes, size, 0, slot), 'trap'],
  ]) {
    const m = new Pelodrine(new WebAssembly.Instance(module, minimalWasi(() => m.x.memory)));
    m.x._initialize();
    const bytes = expected === 'error' ? m.builtinSongImage() : readFileSync(join(here, '../../songs/lanternfall/lanternfall.mid'));
    const input = m.copyIn(bytes);
    const slot = m.alloc(4);
    exhaust(m.x, leave);
    if (expected === 'error') {
      assert.equal(open(m, input, bytes.length, slot), 4);
      assert.match(m.lastError(), /out of memory/);
    } else {
      assert.throws(() => open(m, input, bytes.length, slot), WebAssembly.RuntimeError);
    }
  }
});

const { cases } = JSON.parse(readFileSync(join(fixtures, 'cases.json'), 'utf8'));

check('the built-in song inside the module is the native one', () => {
  const native = readFileSync(join(fixtures, cases.find((c) => c.name === 'builtin').image));
  assert.ok(Buffer.from(pel.builtinSongImage()).equals(native));
});
const speeds = [];
for (const c of cases.filter((c) => c.instrument)) {
  check(`${c.name}: the instrument at ${c.rate} Hz, MIDI at odd frames, renders as the native one`, () => {
    const x = pel.x;
    const bankImage = readFileSync(join(fixtures, c.bank));
    const image = pel.copyIn(bankImage);
    const bank = pel.withHandle('pel_bank_from_song', (slot) => x.pel_bank_from_song(image, bankImage.length, slot));
    const synth = pel.withHandle('pel_synth_create', (slot) => x.pel_synth_create(c.rate, bank, slot));
    const out = x.malloc(WORKLET_FRAMES * 8);
    const midi = x.malloc(16);
    try {
      const hashes = [];
      let h = 0x811c9dc5;
      let next = 0;
      for (let done = 0; done < c.frames;) {
        const n = Math.min(WORKLET_FRAMES, c.frames - done, c.block - (done % c.block));
        for (; next < c.events.length && c.events[next][0] < done + n; next++) {
          const [frame, bytes] = c.events[next];
          new Uint8Array(pel.memory, midi, bytes.length).set(bytes);
          pel.check('pel_synth_midi', x.pel_synth_midi(synth, frame - done, midi, bytes.length));
        }
        pel.check('pel_synth_render_float', x.pel_synth_render_float(synth, out, n));
        h = fnv1a32(new Uint8Array(pel.memory, out, n * 8), h);
        done += n;
        if (done % c.block === 0 || done === c.frames) {
          hashes.push(hex(h));
          h = 0x811c9dc5;
        }
      }
      const first = hashes.findIndex((v, i) => v !== c.hashes[i]);
      assert.ok(first < 0, `differs from the native render in second ${first}`);
    } finally {
      x.free(midi);
      x.free(out);
      x.pel_synth_free(synth);
      x.pel_bank_free(bank);
      x.free(image);
    }
  });
}
for (const c of cases.filter((c) => !c.instrument)) {
  const what = c.midi ? 'compiled in the module from its MIDI file on the factory bank, ' : '';
  check(`${c.name}: ${what}${(c.frames / 44100).toFixed(1)} s renders as the native float render`, () => {
    const song = c.midi ? pel.songFromMidi(readFileSync(join(fixtures, c.midi)))
                        : pel.openSong(readFileSync(join(fixtures, c.image)));
    try {
      song.setNoiseSeed(c.seed);
      // Only the render calls are timed, not the hashing.
      let rendering = 0n;
      const hashes = [];
      let h = 0x811c9dc5;
      let inBlock = 0;
      for (let done = 0; done < c.frames;) {
        const n = Math.min(WORKLET_FRAMES, c.frames - done, c.block - inBlock);
        const start = process.hrtime.bigint();
        const samples = song.render(n);
        rendering += process.hrtime.bigint() - start;
        h = fnv1a32(new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength), h);
        done += n;
        inBlock += n;
        if (inBlock === c.block || done === c.frames) {
          hashes.push(hex(h));
          h = 0x811c9dc5;
          inBlock = 0;
        }
      }
      const seconds = Number(rendering) / 1e9;
      const first = hashes.findIndex((x, i) => x !== c.hashes[i]);
      assert.ok(first < 0 && hashes.length === c.hashes.length,
        `differs from the native render in second ${first} (of ${c.hashes.length})`);
      const factor = c.frames / 44100 / seconds;
      speeds.push({ name: c.name, factor, native: c.frames / 44100 / c.native_seconds });
      if (c.s16 !== undefined) {
        song.rewind();
        let s = 0x811c9dc5;
        for (let done = 0; done < c.frames; done += WORKLET_FRAMES) {
          const n = Math.min(WORKLET_FRAMES, c.frames - done);
          const pcm = song.renderS16(n);
          s = fnv1a32(new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength), s);
        }
        assert.equal(hex(s), c.s16, 'the 16-bit render differs from the native one');
      }
      // Where a worklet stops: the render call that reports the ring-out silent.
      song.rewind();
      while (!song.finished && song.position < c.frames + 120 * 44100) song.render(WORKLET_FRAMES);
      assert.equal(song.position, c.finished_at, 'the ring-out falls silent at another frame');
      return `${factor.toFixed(1)}x real time${c.s16 !== undefined ? ', 16-bit too' : ''}, silent at the same frame`;
    } finally {
      song.close();
    }
  });
}

for (const s of speeds) {
  console.log(`real-time factor ${s.name}: ${s.factor.toFixed(1)} under node, ${s.native.toFixed(1)} native`);
}
process.exit(failures === 0 ? 0 : 1);
