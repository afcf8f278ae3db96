// The page: a song player, an instrument played from the screen, the computer's
// keys or a MIDI keyboard, a patch-text editor for the instrument's sounds and
// a WAV render, all on pelodrine.wasm.
//
// The module is compiled once. The page keeps an instance of its own on the
// main thread, for what needs no audio: the program names, checking a patch
// text or a file before the audio thread sees it, a song's length. What is
// heard comes from the audio worklet (pelodrine-worklet.mjs), which holds the
// song and the instrument; a WAV render runs the same worklet in an
// OfflineAudioContext.
import { Pelodrine, SONG_RATE } from './pelodrine.mjs';
import { Keyboard, computerKeys } from './keyboard.mjs';
import { PatchEditor } from './editor.mjs';
import { encodeWav } from './wav.mjs';

// A render goes on after the song's last event until its ring-out has fallen
// silent, for at most the minute the player allows.
const MAX_RING_OUT_FRAMES = 60 * SONG_RATE;
// The seed of a render's noise: the same song gives the same file every time.
const RENDER_SEED = 1;
const WORKLET = 'pelodrine-worklet.mjs';

const $ = (selector) => document.querySelector(selector);
const ui = {
  notice: $('#notice'), version: $('#version'),
  builtin: $('#builtin'), file: $('#file'), songName: $('#song-name'),
  play: $('#play'), stop: $('#stop'), position: $('#position'), elapsed: $('#elapsed'), length: $('#length'),
  meter: $('#meter'), meterFill: $('#meter .meter-fill'), songStatus: $('#song-status'),
  warnings: $('#warnings'), warningsTitle: $('#warnings-title'), warningsList: $('#warnings-list'),
  wavFormat: $('#wav-format'), render: $('#render'), renderProgress: $('#render-progress'),
  renderStatus: $('#render-status'), download: $('#download'),
  midiConnect: $('#midi-connect'), midiStatus: $('#midi-status'),
  program: $('#program'), channel: $('#channel'), velocity: $('#velocity'), velocityValue: $('#velocity-value'),
  octaveDown: $('#octave-down'), octaveUp: $('#octave-up'), octaveValue: $('#octave-value'),
  keyboard: $('#keyboard'),
  editProgram: $('#edit-program'), factory: $('#factory'),
  patch: $('#patch'), gutter: $('#gutter'), errorBand: $('#error-band'), patchStatus: $('#patch-status'),
};

function say(element, text, error = false) {
  element.textContent = text;
  element.classList.toggle('error', error);
}

const clock = (frames) => {
  const s = Math.floor(frames / SONG_RATE);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
};

// ---- The module, on the main thread --------------------------------------

let module = null;  // the compiled pelodrine.wasm, handed to every worklet
let pel = null;     // the page's own instance
let factoryNames = [];

async function compileModule() {
  const response = fetch('pelodrine.wasm');
  try {
    return await WebAssembly.compileStreaming(response);
  } catch {
    // A server that does not say application/wasm: compile from the bytes.
    const r = await fetch('pelodrine.wasm');
    if (!r.ok) throw new Error(`pelodrine.wasm: ${r.status} ${r.statusText}`);
    return WebAssembly.compile(await r.arrayBuffer());
  }
}

// ---- The audio worklet -----------------------------------------------------

// A worklet node and its port: requests that get an answer ('song', 'bank',
// 'check') wait for theirs, in order; the rest goes to onEvent.
class WorkletLink {
  constructor(node, onEvent) {
    this.node = node;
    this.onEvent = onEvent;
    this.pending = { song: [], bank: [], check: [] };
    this.ready = new Promise((resolve, reject) => { this.started = { resolve, reject }; });
    node.port.onmessage = (e) => this.receive(e.data);
  }

  receive(m) {
    const answers = { song: 'song', bank: 'bank', checked: 'check' };
    if (m.type === 'ready') return this.started.resolve(m);
    if (m.type === 'error' && this.pending[m.request]?.length) return this.pending[m.request].shift().reject(workletError(m));
    if (answers[m.type] && this.pending[answers[m.type]].length) return this.pending[answers[m.type]].shift().resolve(m);
    if (m.type === 'error' && !m.request) this.started.reject(workletError(m));
    this.onEvent(m);
  }

  post(message, transfer = []) { this.node.port.postMessage(message, transfer); }

  request(message, transfer = []) {
    return new Promise((resolve, reject) => {
      this.pending[message.type].push({ resolve, reject });
      this.post(message, transfer);
    });
  }
}

function workletError(m) {
  const e = new Error(m.message);
  Object.assign(e, { line: m.line, file: m.file, warnings: m.warnings });
  return e;
}

function makeNode(context) {
  return new AudioWorkletNode(context, 'pelodrine', {
    numberOfInputs: 0, outputChannelCount: [2], processorOptions: { module, sampleRate: context.sampleRate },
  });
}

let audio = null;  // the promise of { context, link, analyser } once started

// The audio context starts at the first thing the user does that needs sound
// (browsers keep a context silent until a gesture). Songs are made at 44.1 kHz:
// the context runs there and the browser converts for the device; a browser
// that will not runs at its own rate, where the instrument still plays.
function startAudio() {
  if (audio) {
    audio.then(({ context }) => { if (context.state === 'suspended') context.resume(); }, () => {});
    return audio;
  }
  audio = (async () => {
    let context;
    try {
      context = new AudioContext({ sampleRate: SONG_RATE, latencyHint: 'interactive' });
    } catch {
      context = new AudioContext({ latencyHint: 'interactive' });
    }
    // The worklet's scope runs on the audio thread, which a suspended context
    // does not run: the module would never answer.
    const resumed = context.resume();
    if (context.sampleRate !== SONG_RATE) {
      showNotice(`This browser runs audio at ${context.sampleRate.toLocaleString('en')} Hz and would not run it at 44,100 Hz. `
        + 'Songs play only at 44.1 kHz, so here a song can be rendered to a WAV file but not played; the instrument plays.');
    }
    await context.audioWorklet.addModule(WORKLET);
    const node = makeNode(context);
    const analyser = new AnalyserNode(context, { fftSize: 2048 });
    node.connect(analyser).connect(context.destination);
    const link = new WorkletLink(node, workletEvent);
    await resumed;
    await link.ready;
    return { context, link, analyser };
  })();
  audio.then(() => requestAnimationFrame(meter), (e) => showNotice(`The audio does not start: ${e.message}`));
  return audio;
}

function showNotice(text) {
  ui.notice.textContent = text;
  ui.notice.hidden = false;
}

// The level meter: the output's peak over the last frames the analyser holds.
const meterData = new Float32Array(2048);
async function meter() {
  const { analyser } = await audio;
  analyser.getFloatTimeDomainData(meterData);
  let peak = 0;
  for (const x of meterData) peak = Math.max(peak, Math.abs(x));
  const db = peak > 0 ? Math.max(-60, 20 * Math.log10(peak)) : -60;
  ui.meterFill.style.width = `${((db + 60) / 60) * 100}%`;
  ui.meter.setAttribute('aria-valuenow', db.toFixed(1));
  requestAnimationFrame(meter);
}

// ---- The song ----------------------------------------------------------------

// The song loaded: where it comes from, its bytes (kept for renders), and what
// the compiler said.
let song = null;
const transport = { frame: 0, playing: false, finished: false, seeking: false };

function workletEvent(m) {
  if (m.type === 'position') {
    Object.assign(transport, { frame: m.frame, playing: m.playing, finished: m.finished });
    showTransport();
  } else if (m.type === 'finished') {
    transport.playing = false;
    showTransport();
    say(ui.songStatus, 'Finished.');
  } else if (m.type === 'error') {
    say(m.request === 'midi' ? ui.midiStatus : ui.songStatus, m.message, true);
  }
}

function showTransport() {
  const length = song?.length ?? 0;
  const at = Math.min(transport.frame, length);
  if (!transport.seeking) {
    ui.position.value = String(at);
    ui.elapsed.textContent = clock(at);
    ui.position.setAttribute('aria-valuetext', `${clock(at)} of ${clock(length)}`);
  }
  ui.play.textContent = transport.playing ? 'Pause' : 'Play';
  ui.play.setAttribute('aria-pressed', String(transport.playing));
}

// What a file is, by its first bytes: a Standard MIDI File (or one inside a
// RIFF "RMID" file), otherwise a song image for the module to accept or refuse.
function recognise(bytes) {
  const tag = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (tag(0) === 'MThd') return { source: 'midi', bytes };
  if (tag(0) === 'RIFF' && tag(8) === 'RMID') {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (let at = 12; at + 8 <= bytes.length;) {
      const size = view.getUint32(at + 4, true);
      if (tag(at) === 'data') return { source: 'midi', bytes: bytes.slice(at + 8, at + 8 + size) };
      at += 8 + size + (size & 1);
    }
  }
  return { source: 'image', bytes };
}

// Opens a song on the page's own instance (to check it, and for its length and
// warnings); the caller frees it.
function openHere({ source, bytes, name }) {
  if (source === 'builtin') return pel.builtinSong();
  if (source === 'midi') return pel.songFromMidi(bytes, { name });
  return pel.openSong(bytes, { name });
}

async function load(source, bytes, name) {
  let opened;
  try {
    opened = openHere({ source, bytes, name });
  } catch (e) {
    say(ui.songStatus, `${name} cannot be played: ${e.message}`, true);
    if (e.warnings?.length) showWarnings(e.warnings);
    return;
  }
  song = { source, bytes, name, length: opened.length, warnings: [...opened.warnings] };
  opened.free();
  ui.songName.textContent = name;
  ui.length.textContent = clock(song.length);
  ui.position.max = String(song.length);
  ui.position.step = String(SONG_RATE);  // the arrow keys move by a second
  Object.assign(transport, { frame: 0, playing: false, finished: false });
  showTransport();
  showWarnings(song.warnings);
  ui.render.disabled = false;
  ui.download.hidden = true;
  say(ui.renderStatus, '');
  say(ui.songStatus, 'Starting…');
  try {
    const { link } = await startAudio();
    const message = { type: 'song', source, name, play: true };
    if (bytes) message.bytes = bytes.slice().buffer;  // the page keeps its own copy
    await link.request(message, message.bytes ? [message.bytes] : []);
    for (const b of [ui.play, ui.stop, ui.position]) b.disabled = false;
    say(ui.songStatus, '');
  } catch (e) {
    say(ui.songStatus, e.message, true);
  }
}

function showWarnings(warnings) {
  ui.warnings.hidden = warnings.length === 0;
  ui.warnings.open = warnings.length <= 2;  // more are counted, a click away
  ui.warningsTitle.textContent = warnings.length === 1 ? '1 warning from the compiler' : `${warnings.length} warnings from the compiler`;
  ui.warningsList.replaceChildren(...warnings.map((w) => {
    const li = document.createElement('li');
    li.textContent = w;
    return li;
  }));
}

async function openFile(file) {
  if (!file) return;
  try {
    const { source, bytes } = recognise(new Uint8Array(await file.arrayBuffer()));
    await load(source, bytes, file.name);
  } catch (e) {
    say(ui.songStatus, `${file.name} cannot be read: ${e.message}`, true);
  }
}

async function command(type, extra = {}) {
  const { link } = await startAudio();
  link.post({ type, ...extra });
}

function playPause() {
  if (!song || ui.play.disabled) return;
  command(transport.playing ? 'pause' : 'play');
  say(ui.songStatus, '');
}

ui.builtin.addEventListener('click', () => load('builtin', null, 'Built-in song'));
ui.file.addEventListener('change', () => {
  openFile(ui.file.files[0]);
  ui.file.value = '';  // choosing the same file again loads it again
});
ui.play.addEventListener('click', playPause);
ui.stop.addEventListener('click', () => command('stop'));
// While the bar is dragged the worklet's positions do not move it; the song
// moves when it is let go (or at once from the keyboard's arrow keys).
ui.position.addEventListener('input', () => {
  transport.seeking = true;
  ui.elapsed.textContent = clock(Number(ui.position.value));
});
ui.position.addEventListener('change', () => {
  transport.seeking = false;
  command('seek', { frame: Number(ui.position.value) });
});

// A file dropped anywhere on the page.
let dragDepth = 0;
addEventListener('dragenter', (e) => {
  e.preventDefault();
  if (dragDepth++ === 0) document.body.classList.add('dragging');
});
addEventListener('dragleave', () => {
  if (--dragDepth === 0) document.body.classList.remove('dragging');
});
addEventListener('dragover', (e) => e.preventDefault());
addEventListener('drop', (e) => {
  e.preventDefault();
  dragDepth = 0;
  document.body.classList.remove('dragging');
  openFile(e.dataTransfer.files[0]);
});

// ---- The WAV render ------------------------------------------------------------

// The loaded song through the same worklet in an OfflineAudioContext at 44.1 kHz,
// from its first frame with a fixed noise seed, until its ring-out has fallen
// silent: the file ends where pelodrine-render --tail auto ends its file.
async function renderWav() {
  const s = song;
  const float = ui.wavFormat.value === 'float';
  ui.render.disabled = true;
  ui.download.hidden = true;
  ui.renderProgress.hidden = false;
  ui.renderProgress.value = 0;
  say(ui.renderStatus, 'Rendering…');
  try {
    const total = s.length + MAX_RING_OUT_FRAMES;
    const context = new OfflineAudioContext({ numberOfChannels: 2, length: total, sampleRate: SONG_RATE });
    await context.audioWorklet.addModule(WORKLET);
    const node = makeNode(context);
    node.connect(context.destination);
    let finishedAt = null;
    const link = new WorkletLink(node, (m) => {
      if (m.type === 'position' && m.finished && finishedAt === null) finishedAt = m.end ?? m.frame;
    });
    await link.ready;
    const message = { type: 'song', source: s.source, name: s.name, seed: RENDER_SEED, play: true };
    if (s.bytes) message.bytes = s.bytes.slice().buffer;
    await link.request(message, message.bytes ? [message.bytes] : []);
    // The render stops every few seconds of audio to show how far it is (where
    // the browser can suspend an offline context; elsewhere the bar just runs).
    const step = 5;
    if (typeof context.suspend !== 'function') ui.renderProgress.removeAttribute('value');
    for (let t = step; typeof context.suspend === 'function' && t < total / SONG_RATE; t += step) {
      context.suspend(t).then(() => {
        const done = t * SONG_RATE;
        ui.renderProgress.value = Math.min(1, done / s.length);
        if (done > s.length) say(ui.renderStatus, 'Rendering the ring-out…');
        context.resume();
      });
    }
    const buffer = await context.startRendering();
    const left = buffer.getChannelData(0), right = buffer.getChannelData(1);
    const frames = renderedFrames(left, right, s.length, finishedAt);
    const wav = new Blob([encodeWav(left, right, { float, frames })], { type: 'audio/wav' });
    if (ui.download.href) URL.revokeObjectURL(ui.download.href);
    ui.download.href = URL.createObjectURL(wav);
    ui.download.download = `${s.name.replace(/\.[^.]*$/, '') || 'song'}.wav`;
    ui.download.textContent = `Download ${ui.download.download} (${(wav.size / 1e6).toFixed(1)} MB)`;
    ui.download.hidden = false;
    say(ui.renderStatus, `${clock(frames)}, ${float ? '32-bit float' : '16-bit'} stereo at 44.1 kHz.`);
    ui.download.click();
  } catch (e) {
    say(ui.renderStatus, `The render failed: ${e.message}`, true);
  } finally {
    ui.renderProgress.hidden = true;
    ui.render.disabled = false;
  }
}

// Where the render ends: where the library found the ring-out's end, or after
// the last sample that is not silence (never before the song's end).
function renderedFrames(left, right, length, finishedAt) {
  if (finishedAt !== null) return Math.min(left.length, Math.max(length, finishedAt));
  let end = left.length;
  while (end > length && left[end - 1] === 0 && right[end - 1] === 0) end--;
  return end;
}

ui.render.addEventListener('click', renderWav);

// ---- The instrument --------------------------------------------------------------

const instrument = { channel: 0, programs: new Array(16).fill(0), octave: 3, names: [] };
const DRUM_CHANNEL = 9;
const GM_FAMILIES = ['Piano', 'Chromatic percussion', 'Organ', 'Guitar', 'Bass', 'Strings', 'Ensemble', 'Brass',
  'Reed', 'Pipe', 'Synth lead', 'Synth pad', 'Synth effects', 'Ethnic', 'Percussive', 'Sound effects'];

async function midi(bytes) {
  const { link } = await startAudio();
  link.post({ type: 'midi', bytes });
}

// The notes sounding, by what holds them (a pointer's key, a computer key, a
// MIDI input's note), with the channel each was started on, so that a note
// ends where it began whatever has been changed since.
const sounding = new Map();
function noteOn(holder, note, velocity = Number(ui.velocity.value)) {
  if (note < 0 || note > 127 || sounding.has(holder)) return;
  const channel = instrument.channel;
  sounding.set(holder, { note, channel });
  midi([0x90 | channel, note, velocity]);
  keyboard.show(note, true);
}
function noteOff(holder) {
  const held = sounding.get(holder);
  if (!held) return;
  sounding.delete(holder);
  midi([0x80 | held.channel, held.note, 0]);
  if (![...sounding.values()].some((h) => h.note === held.note)) keyboard.show(held.note, false);
}
function allNotesOff() {
  for (const holder of [...sounding.keys()]) noteOff(holder);
}

const keyboard = new Keyboard(ui.keyboard, {
  low: 36, high: 96,
  onNote: (note, on) => (on ? noteOn(`screen${note}`, note) : noteOff(`screen${note}`)),
});

let keyMap = computerKeys(48);
function setOctave(octave) {
  instrument.octave = Math.max(0, Math.min(7, octave));
  keyMap = computerKeys(12 * (instrument.octave + 1));
  keyboard.label(keyMap);
  ui.octaveValue.textContent = String(instrument.octave);
}
setOctave(3);

function setVelocity(v) {
  ui.velocity.value = String(Math.max(1, Math.min(127, v)));
  ui.velocityValue.textContent = ui.velocity.value;
}

// The computer keys play unless a control that takes typing has the focus.
function typingInto(target) {
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return target instanceof HTMLInputElement && target.type !== 'range' && target.type !== 'button';
}
addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || typingInto(e.target)) return;
  const onRange = e.target instanceof HTMLInputElement && e.target.type === 'range';
  const note = keyMap.get(e.code);
  if (note !== undefined) {
    e.preventDefault();
    if (!e.repeat) noteOn(`key${e.code}`, note);
  } else if (!onRange && e.code === 'ArrowLeft') {
    e.preventDefault();
    setOctave(instrument.octave - 1);
  } else if (!onRange && e.code === 'ArrowRight') {
    e.preventDefault();
    setOctave(instrument.octave + 1);
  } else if (!onRange && e.code === 'ArrowUp') {
    e.preventDefault();
    setVelocity(Number(ui.velocity.value) + 8);
  } else if (!onRange && e.code === 'ArrowDown') {
    e.preventDefault();
    setVelocity(Number(ui.velocity.value) - 8);
  } else if (e.code === 'Space' && !(e.target instanceof HTMLButtonElement) && !onRange) {
    e.preventDefault();
    playPause();
  }
});
addEventListener('keyup', (e) => noteOff(`key${e.code}`));
// Keys let go of while the page had no focus would hold their notes for ever.
addEventListener('blur', allNotesOff);
document.addEventListener('visibilitychange', () => { if (document.hidden) allNotesOff(); });

ui.octaveDown.addEventListener('click', () => setOctave(instrument.octave - 1));
ui.octaveUp.addEventListener('click', () => setOctave(instrument.octave + 1));
ui.velocity.addEventListener('input', () => setVelocity(Number(ui.velocity.value)));

for (let ch = 0; ch < 16; ch++) {
  ui.channel.add(new Option(ch === DRUM_CHANNEL ? '10 (drums)' : String(ch + 1), String(ch)));
}

// The chooser lists the bank's first 128 programs (a program change reaches no
// further), the General MIDI ones under their families.
function listPrograms(names) {
  instrument.names = names.slice(0, 128);
  const gm = instrument.names.length === 128;
  const label = (i) => `${i + 1}  ${(instrument.names[i] || `program ${i}`).replace(/_/g, ' ')}`;
  const groups = [];
  for (let i = 0; i < instrument.names.length; i += 8) {
    const options = [];
    for (let k = i; k < Math.min(i + 8, instrument.names.length); k++) options.push(new Option(label(k), String(k)));
    if (!gm) {
      groups.push(...options);
      continue;
    }
    const group = document.createElement('optgroup');
    group.label = GM_FAMILIES[i / 8];
    group.append(...options);
    groups.push(group);
  }
  ui.program.replaceChildren(...groups);
  showChannel();
}

function showChannel() {
  const drums = instrument.channel === DRUM_CHANNEL;
  ui.program.disabled = drums || instrument.names.length === 0;
  ui.editProgram.disabled = drums || !pel;
  if (drums) {
    ui.program.replaceChildren(new Option('Drum kit (channel 10)', ''));
    instrument.drumsShown = true;
    return;
  }
  if (instrument.drumsShown) {
    instrument.drumsShown = false;
    listPrograms(instrument.names);
    return;
  }
  ui.program.value = String(instrument.programs[instrument.channel]);
}

function chooseProgram(program) {
  instrument.programs[instrument.channel] = program;
  ui.program.value = String(program);
  midi([0xc0 | instrument.channel, program]);
}

ui.program.addEventListener('change', () => chooseProgram(Number(ui.program.value)));
ui.channel.addEventListener('change', () => {
  allNotesOff();
  instrument.channel = Number(ui.channel.value);
  showChannel();
});

// ---- MIDI input ------------------------------------------------------------------

// Asked for only when the button is pressed, so that a refusal is not asked
// again behind the user's back. Every input plays the instrument's channel.
let midiAccess = null;
async function connectMidi() {
  if (midiAccess) return;
  ui.midiConnect.disabled = true;
  say(ui.midiStatus, 'Asking for MIDI access…');
  try {
    midiAccess = await navigator.requestMIDIAccess({ sysex: false });
  } catch (e) {
    say(ui.midiStatus, `MIDI access was not given (${e.message || e.name}).`, true);
    ui.midiConnect.disabled = false;
    return;
  }
  const listen = () => {
    const names = [];
    for (const input of midiAccess.inputs.values()) {
      input.onmidimessage = fromMidiInput;
      if (input.state === 'connected') names.push(input.name || 'MIDI input');
    }
    say(ui.midiStatus, names.length ? `Playing from ${names.join(', ')}.` : 'No MIDI input is connected; plug one in.');
  };
  midiAccess.onstatechange = listen;
  listen();
  ui.midiConnect.hidden = true;
  startAudio();
}

// Channel messages only (clock, active sensing and system exclusive are not
// the instrument's), moved to the instrument's channel.
function fromMidiInput(e) {
  const [status, a = 0, b = 0] = e.data;
  if (status < 0x80 || status >= 0xf0) return;
  const kind = status & 0xf0;
  const ch = instrument.channel;
  const holder = `midi${e.target.id}:${status & 0x0f}:${a}`;
  if (kind === 0x90 && b > 0) {
    noteOff(holder);  // struck again before its note off
    noteOn(holder, a, b);
  } else if (kind === 0x80 || kind === 0x90) {
    noteOff(holder);
  } else if (kind === 0xc0) {
    if (ch !== DRUM_CHANNEL) chooseProgram(a);
  } else {
    midi(kind === 0xd0 ? [kind | ch, a] : [kind | ch, a, b]);
  }
}

if (navigator.requestMIDIAccess) ui.midiConnect.addEventListener('click', connectMidi);
else {
  ui.midiConnect.disabled = true;
  say(ui.midiStatus, 'This browser has no Web MIDI.');
}

// ---- The patch editor ------------------------------------------------------------

const PATCH_NAME = 'patch';

const editor = new PatchEditor({
  textarea: ui.patch, gutter: ui.gutter, band: ui.errorBand,
  onChange: usePatch,
});

// A patch text is compiled here first: a text that does not compile never
// reaches the audio thread, which keeps the last good sound.
async function usePatch(text) {
  let names;
  try {
    const bank = pel.bankFromPatchText(text, PATCH_NAME);
    names = bank.programNames.slice();
    bank.free();
  } catch (e) {
    showPatchError(e);
    return;
  }
  editor.mark(0);
  try {
    const { link } = await startAudio();
    const answer = await link.request({ type: 'bank', source: 'patch', text, name: PATCH_NAME });
    bankChanged(answer.programs);
    const changed = names.slice(0, 128).map((n, i) => (n !== factoryNames[i] ? i : -1)).filter((i) => i >= 0);
    // The program the text replaces is the one the keys play.
    if (changed.length && !changed.includes(instrument.programs[instrument.channel]) && instrument.channel !== DRUM_CHANNEL) {
      chooseProgram(changed[0]);
    }
    say(ui.patchStatus, changed.length && names.length >= 128
      ? `Playing the text: it replaces ${changed.map((i) => `${i + 1} ${names[i].replace(/_/g, ' ')}`).join(', ')}.`
      : 'Playing the text.');
  } catch (e) {
    showPatchError(e);
  }
}

function showPatchError(e) {
  const line = Number.isInteger(e.line) && e.line > 0 ? e.line : 0;
  editor.mark(line);
  if (!line) {
    say(ui.patchStatus, `${e.message} The last sound that compiled keeps playing.`, true);
    return;
  }
  // "NAME:LINE: why" is shown as the line and why, the line a link to it.
  const why = e.message.replace(new RegExp(`^.*?:${line}:\\s*`), '');
  const go = document.createElement('button');
  go.type = 'button';
  go.textContent = `Line ${line}`;
  go.addEventListener('click', () => editor.goTo(line));
  ui.patchStatus.replaceChildren(go, `: ${why} (the last sound that compiled keeps playing)`);
  ui.patchStatus.classList.add('error');
  ui.patchStatus.dataset.line = String(line);
}

// A new bank on the instrument: its channels start on the bank's programs, so
// each channel gets the program chosen for it again.
function bankChanged(programs) {
  listPrograms(programs);
  delete ui.patchStatus.dataset.line;
  instrument.programs.forEach((p, ch) => {
    if (ch !== DRUM_CHANNEL && p !== 0) midi([0xc0 | ch, p]);
  });
}

// A factory program as a patch text that replaces it, with a word on how to use it.
function programText(program) {
  const bank = pel.factoryBank();
  try {
    const name = factoryNames[program].replace(/_/g, ' ');
    return `# ${name}: program ${program + 1} of the General MIDI bank (${program} in a patch text).\n`
      + '# Change a value and play: the instrument plays the text as you type it.\n'
      + '# The parameters and their ranges: docs/patch-reference.md\n'
      + bank.programText(program);
  } finally {
    bank.free();
  }
}

ui.editProgram.addEventListener('click', () => {
  // An edit of the text like any other: Ctrl+Z brings the text before back.
  editor.replace(programText(instrument.programs[instrument.channel]));
});
ui.factory.addEventListener('click', async () => {
  const { link } = await startAudio();
  const answer = await link.request({ type: 'bank', source: 'factory' });
  bankChanged(answer.programs);
  editor.mark(0);
  say(ui.patchStatus, 'Playing the factory sounds; an edit of the text plays it again.');
});

// ---- Start -----------------------------------------------------------------------

try {
  module = await compileModule();
  pel = await Pelodrine.load(module);
  ui.version.textContent = `pelodrine ${pel.version}`;
  const bank = pel.factoryBank();
  factoryNames = bank.programNames.slice();
  bank.free();
  listPrograms(factoryNames);
  editor.text = programText(0);
  for (const b of [ui.builtin, ui.editProgram, ui.factory]) b.disabled = false;
  document.body.dataset.ready = 'true';
} catch (e) {
  showNotice(`pelodrine.wasm does not load: ${e.message}`);
}
