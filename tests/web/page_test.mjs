// The page in headless Chromium, used as a listener uses it: served from the
// wasm build's page/ folder, driven with real mouse presses through the
// DevTools protocol.
//   node --experimental-websocket page_test.mjs PAGE_DIR FIXTURES_DIR
// (pelodrine-render is the native build's, above PAGE_DIR, or PELODRINE_RENDER)
// - its WAV render (the worklet in an OfflineAudioContext) of the built-in song
//   is the native float render, second by second (pelodrine-wasm-fixtures'
//   cases.json), and ends where the song's ring-out has fallen silent; its
//   16-bit render holds the samples of pelodrine-render's file;
// - the position bar seeks;
// - a MIDI file chosen in its file field plays, and the compiler's warning about
//   it is shown; one dropped on the page plays;
// - a key of the on-screen keyboard sounds while it is held and stops when let
//   go, and so does a computer key;
// - a patch text is heard on the keyboard, a broken one shows its line (and the
//   last good sound keeps playing), and the chosen program's text sounds again.
// Its files (the screenshot, the render, the MIDI fixture) are kept in
// page-test/ beside PAGE_DIR.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { launch, serve } from './chromium.mjs';

const [pageDir, fixtures] = process.argv.slice(2).map((p) => resolve(p));
const outDir = join(dirname(pageDir), 'page-test');
const downloads = join(outDir, 'downloads');
rmSync(outDir, { recursive: true, force: true });
mkdirSync(downloads, { recursive: true });

// The native renderer of the same build (the wasm build lies in its wasm/).
const renderTool = process.env.PELODRINE_RENDER ?? resolve(pageDir, '..', '..', 'pelodrine-render');
const RATE = 44100;
// The level meter reads -60 dB for silence; anything above this is sound.
const HEARD_DB = -45;

const { cases } = JSON.parse(readFileSync(join(fixtures, 'cases.json'), 'utf8'));
const fixture = (name) => cases.find((c) => c.name === name);

function fnv1a(bytes, h = 0x811c9dc5) {
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
  return h;
}

// The fmt fields and the sample bytes of a WAV file.
function readWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => bytes.subarray(at, at + 4).toString('latin1');
  assert.equal(tag(0), 'RIFF');
  assert.equal(tag(8), 'WAVE');
  assert.equal(view.getUint32(4, true), bytes.length - 8, 'the RIFF size');
  const wav = {};
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === 'fmt ') {
      Object.assign(wav, { format: view.getUint16(at + 8, true), channels: view.getUint16(at + 10, true),
        rate: view.getUint32(at + 12, true), bits: view.getUint16(at + 22, true) });
    }
    if (tag(at) === 'data') wav.data = bytes.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  return wav;
}

// A MIDI file of two notes, two seconds long, with a channel pressure event the
// song compiler drops with a warning.
function warningMidi() {
  const events = [[0, [0xc0, 0]], [0, [0x90, 60, 100]], [0, [0x90, 64, 100]], [24, [0xd0, 40]],
    [360, [0x80, 60, 0]], [0, [0x80, 64, 0]], [0, [0xff, 0x2f, 0]]];
  const vlq = (n) => {
    const out = [n & 0x7f];
    while ((n >>= 7) > 0) out.unshift((n & 0x7f) | 0x80);
    return out;
  };
  const track = events.flatMap(([delta, bytes]) => [...vlq(delta), ...bytes]);
  const u32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  return Buffer.from([...Buffer.from('MThd'), ...u32(6), 0, 0, 0, 1, 0, 96,
    ...Buffer.from('MTrk'), ...u32(track.length), ...track]);
}

const server = await serve(pageDir);
const browser = await launch({ width: 1280, height: 900 });
let exitCode = 1;
try {
  await browser.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  const tab = await browser.open(`${server.url}/index.html`);
  const { evaluate, until, press, click } = tab;
  await until('document.body.dataset.ready', 'the page loads its module');
  const level = async () => Number(await evaluate("document.querySelector('#meter').getAttribute('aria-valuenow')"));
  const text = (selector) => evaluate(`document.querySelector(${JSON.stringify(selector)}).textContent`);
  // The loudest the meter shows over ms.
  const loudest = async (ms) => {
    let max = -Infinity;
    for (const end = Date.now() + ms; Date.now() < end;) {
      max = Math.max(max, await level());
      await new Promise((r) => setTimeout(r, 50));
    }
    return max;
  };
  const untilSilent = (what) => until(`Number(document.querySelector('#meter').getAttribute('aria-valuenow')) <= -60`, what, 10000);
  const holdKey = async (note, ms) => {
    const release = await press(`.key[data-note="${note}"]`);
    const max = await loudest(ms);
    await release();
    return max;
  };

  // The built-in song, one click away, rendered to WAV files.
  await click('#builtin');
  await until("document.querySelector('#song-name').textContent === 'Built-in song' && !document.querySelector('#play').disabled",
    'the built-in song plays');
  // Renders the song loaded in format ('float' or 's16') and reads the file it
  // downloads.
  const render = async (format) => {
    await evaluate(`document.querySelector('#wav-format').value = '${format}'`);
    const wavPath = join(downloads, 'Built-in song.wav');
    rmSync(wavPath, { force: true });
    await click('#render');
    const done = format === 'float' ? '32-bit float' : '16-bit';
    await until(`document.querySelector('#render-status').textContent.includes('${done}')
      || document.querySelector('#render-status').classList.contains('error')`, 'the render', 120000);
    assert.ok(!(await evaluate("document.querySelector('#render-status').classList.contains('error')")),
      `the render: ${await text('#render-status')}`);
    const downloaded = () => existsSync(wavPath) && readdirSync(downloads).every((f) => !f.endsWith('.crdownload'));
    for (let i = 0; i < 200 && !downloaded(); i++) await new Promise((r) => setTimeout(r, 100));
    return readWav(readFileSync(wavPath));
  };
  const wav = await render('float');
  assert.deepEqual([wav.format, wav.channels, wav.rate, wav.bits], [3, 2, RATE, 32], 'a stereo float WAV at 44.1 kHz');
  const builtin = fixture('builtin');
  assert.equal(builtin.seed, 1, 'the page renders with seed 1');
  const frames = wav.data.length / 8;
  assert.equal(frames, builtin.ring_out_end, 'the render ends where the ring-out has fallen silent');
  const seconds = Math.floor(Math.min(frames, builtin.frames) / RATE);
  assert.ok(seconds >= 3);
  const hashes = [];
  for (let s = 0; s < seconds; s++) {
    hashes.push(fnv1a(wav.data.subarray(s * RATE * 8, (s + 1) * RATE * 8)).toString(16).padStart(8, '0'));
  }
  assert.deepEqual(hashes, builtin.hashes.slice(0, seconds), 'the render against the native float render');
  console.log(`ok   the page's float WAV of the built-in song is the native float render (${seconds} s) and ends at its ring-out's end`);

  // The 16-bit file against pelodrine-render's with the same seed: the same
  // samples, ending at the same frame.
  const native = join(outDir, 'native.wav');
  execFileSync(renderTool, ['--seed', '1', '-q', '-o', native]);
  const ours = await render('s16');
  const theirs = readWav(readFileSync(native));
  assert.deepEqual([ours.format, ours.channels, ours.rate, ours.bits], [1, 2, RATE, 16], 'a stereo 16-bit WAV at 44.1 kHz');
  assert.equal(ours.data.length / 4, theirs.data.length / 4, 'frames in the 16-bit render and in pelodrine-render\'s');
  assert.ok(Buffer.compare(ours.data, theirs.data) === 0, 'the 16-bit render against pelodrine-render --seed 1');
  console.log('ok   the page\'s 16-bit WAV is pelodrine-render\'s, sample for sample, to the same end');

  // The position bar moves the song, and the song goes on from there.
  await evaluate(`(() => { const p = document.querySelector('#position'); p.value = '${100 * RATE}';
    p.dispatchEvent(new Event('input')); p.dispatchEvent(new Event('change')); })()`);
  await until("['1:41', '1:42'].includes(document.querySelector('#elapsed').textContent)", 'the song plays on from 1:40', 10000);
  console.log('ok   the position bar seeks');

  // A MIDI file chosen in the file field: it plays, and its warning is shown.
  await click('#stop');
  const midiPath = join(outDir, 'pressure.mid');
  writeFileSync(midiPath, warningMidi());
  await tab.setFiles('#file', [midiPath]);
  await until("document.querySelector('#song-name').textContent === 'pressure.mid'", 'the MIDI file loads');
  assert.ok(await loudest(1500) > HEARD_DB, 'the MIDI file is heard');
  assert.equal(await evaluate("document.querySelector('#warnings').hidden"), false, 'the warnings are shown');
  assert.match(await text('#warnings-list'), /pressure\.mid: warning: 1 channel pressure event dropped/);
  console.log('ok   a MIDI file chosen in the page plays, with the compiler\'s warning shown');

  // The same file dropped on the page, anywhere (here on the keyboard).
  const dropPath = join(outDir, 'dropped.mid');
  writeFileSync(dropPath, warningMidi());
  const at = await evaluate("(() => { const r = document.querySelector('#keyboard').getBoundingClientRect(); return { x: r.x + 20, y: r.y + 20 }; })()");
  const data = { items: [], files: [dropPath], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await tab.page('Input.dispatchDragEvent', { type, ...at, data });
  await until("document.querySelector('#song-name').textContent === 'dropped.mid'", 'the dropped file loads');
  assert.ok(await loudest(1500) > HEARD_DB, 'the dropped file is heard');
  console.log('ok   a MIDI file dropped on the page plays');

  // A key of the on-screen keyboard, pressed with the mouse, on a sustained sound.
  await click('#stop');
  await untilSilent('the song stops');
  await evaluate("const p = document.querySelector('#program'); p.value = '16'; p.dispatchEvent(new Event('change'))");
  assert.ok(await holdKey(60, 800) > HEARD_DB, 'a held key sounds');
  await untilSilent('the key let go falls silent');
  console.log('ok   a key of the on-screen keyboard sounds while held and falls silent when let go');

  // The computer's keys by their places: Q is the C above the lower row's Z.
  const key = (type, code, text) => tab.page('Input.dispatchKeyEvent', { type, code, key: text, text: type === 'keyDown' ? text : undefined });
  await evaluate('document.activeElement.blur()');
  await key('keyDown', 'KeyQ', 'q');
  assert.ok(await loudest(600) > HEARD_DB, 'a held computer key sounds');
  assert.equal(await evaluate(`document.querySelector('.key[data-note="60"]').classList.contains('down')`), true, 'Q plays C4');
  await key('keyUp', 'KeyQ', 'q');
  await untilSilent('the computer key let go falls silent');
  console.log('ok   a computer key plays its note while held');

  // A patch text that replaces program 1 with a sound without oscillators: the
  // keys play it (silence), then a text broken on line 3.
  const setPatch = (t) => evaluate(`(() => { const a = document.querySelector('#patch'); a.value = ${JSON.stringify(t)};
    a.dispatchEvent(new Event('input')); })()`);
  await setPatch('[program 0 nothing]\nosc1_wave = off\n');
  await until("document.querySelector('#patch-status').textContent.startsWith('Playing the text')", 'the patch text is played');
  assert.equal(await evaluate("document.querySelector('#program').value"), '0', 'the keys play the program the text replaces');
  assert.ok(await holdKey(60, 600) <= -60, 'the replaced program is heard: silence');
  await setPatch('[program 0 nothing]\nosc1_wave = off\nfilter1_cutoff = 300\n');
  await until("document.querySelector('#patch-status').dataset.line", 'the error is shown');
  assert.equal(await evaluate("document.querySelector('#patch-status').dataset.line"), '3');
  assert.match(await text('#patch-status'), /^Line 3: .*filter1_cutoff/);
  assert.equal(await text('#gutter .error-line'), '3', 'the line number is marked');
  assert.equal(await evaluate("document.querySelector('#error-band').hidden"), false, 'the line is marked');
  await click('#patch-status button');
  assert.deepEqual(await evaluate("(() => { const a = document.querySelector('#patch'); return [a.selectionStart, a.selectionEnd, document.activeElement === a]; })()"),
    [36, 56, true], 'the error\'s link selects its line');
  assert.ok(await holdKey(60, 600) <= -60, 'while the text is broken the last good sound plays');
  await click('#edit-program');
  await until("document.querySelector('#patch').value.includes('[program 0 acoustic_grand_piano]') && document.querySelector('#patch-status').textContent.startsWith('Playing')",
    'the chosen program\'s text');
  assert.ok(await holdKey(60, 600) > HEARD_DB, 'the program\'s own text sounds');
  console.log('ok   a patch text is heard at once, a broken one shows its line and keeps the last good sound');

  await setPatch('[program 0 broken]\nosc1_wave = sawtooth\n');
  await until("document.querySelector('#patch-status').dataset.line === '2'", 'the error is shown');
  await evaluate('scrollTo(0, 0)');
  const shot = join(outDir, 'page.png');
  writeFileSync(shot, await tab.screenshot());
  console.log(`ok   the page's screenshot: ${shot}`);
  exitCode = 0;
} catch (e) {
  console.log(`FAIL the page in Chromium: ${e.stack}`);
} finally {
  browser.close();
  await browser.stop();
  server.close();
}
process.exit(exitCode);
