// The on-screen keyboard and the computer's keys as a keyboard.
//
// The computer keys go by their place on the keyboard (KeyboardEvent.code), not
// by the letter they print, so that the layout is the same on every language's
// keyboard: the lower letter row plays an octave and a third from the chosen
// octave's C (white keys Z X C V..., black keys S D G H J... between them), the
// upper row the octave above (Q W E R... with 2 3 5 6 7... as black keys).

const LOWER = ['KeyZ', 'KeyS', 'KeyX', 'KeyD', 'KeyC', 'KeyV', 'KeyG', 'KeyB', 'KeyH', 'KeyN', 'KeyJ', 'KeyM',
  'Comma', 'KeyL', 'Period', 'Semicolon', 'Slash'];
const UPPER = ['KeyQ', 'Digit2', 'KeyW', 'Digit3', 'KeyE', 'KeyR', 'Digit5', 'KeyT', 'Digit6', 'KeyY', 'Digit7', 'KeyU',
  'KeyI', 'Digit9', 'KeyO', 'Digit0', 'KeyP', 'BracketLeft', 'Equal', 'BracketRight'];
const CAPTION = { Comma: ',', Period: '.', Semicolon: ';', Slash: '/', BracketLeft: '[', BracketRight: ']', Equal: '=' };

const BLACK = new Set([1, 3, 6, 8, 10]);
const NAMES = ['C', 'C♯', 'D', 'D♯', 'E', 'F', 'F♯', 'G', 'G♯', 'A', 'A♯', 'B'];

// MIDI note 60 is C4.
export const noteName = (note) => `${NAMES[note % 12]}${Math.floor(note / 12) - 1}`;

// The note each computer key plays with the lower row starting at base (a C).
export function computerKeys(base) {
  const map = new Map();
  LOWER.forEach((code, i) => map.set(code, base + i));
  UPPER.forEach((code, i) => map.set(code, base + 12 + i));
  return map;
}

const caption = (code) => CAPTION[code] ?? code.replace(/^Key|^Digit/, '');

// Keys from low to high (both Cs); onNote(note, on) for every press and release.
// One pointer holds one note; sliding to another key moves it there.
export class Keyboard {
  constructor(element, { low, high, onNote }) {
    this.element = element;
    this.onNote = onNote;
    this.keys = new Map();
    this.pointers = new Map();  // pointer id -> the note it holds
    const whites = [];
    for (let note = low; note <= high; note++) {
      const key = document.createElement('div');
      key.className = `key ${BLACK.has(note % 12) ? 'black' : 'white'}`;
      key.dataset.note = String(note);
      key.setAttribute('aria-label', noteName(note));
      if (note % 12 === 0) {
        const c = document.createElement('span');
        c.className = 'c';
        c.textContent = noteName(note);
        key.append(c);
      }
      const label = document.createElement('span');
      label.className = 'label';
      key.append(label);
      if (!BLACK.has(note % 12)) whites.push(note);
      this.keys.set(note, key);
      element.append(key);
    }
    // A black key sits across the line between its two white neighbours.
    const width = 100 / whites.length;
    for (const [note, key] of this.keys) {
      if (!key.classList.contains('black')) continue;
      const left = whites.indexOf(note - 1) + 1;
      key.style.left = `${left * width - width * 0.3}%`;
      key.style.width = `${width * 0.6}%`;
    }

    element.addEventListener('pointerdown', (e) => {
      const note = this.noteAt(e);
      if (note === null || e.button !== 0) return;
      e.preventDefault();
      element.setPointerCapture(e.pointerId);
      this.pointers.set(e.pointerId, note);
      this.onNote(note, true);
    });
    element.addEventListener('pointermove', (e) => {
      if (!this.pointers.has(e.pointerId)) return;
      const note = this.noteAt(e);
      const held = this.pointers.get(e.pointerId);
      if (note === null || note === held) return;
      this.onNote(held, false);
      this.pointers.set(e.pointerId, note);
      this.onNote(note, true);
    });
    const release = (e) => {
      if (!this.pointers.has(e.pointerId)) return;
      this.onNote(this.pointers.get(e.pointerId), false);
      this.pointers.delete(e.pointerId);
    };
    element.addEventListener('pointerup', release);
    element.addEventListener('pointercancel', release);
    element.addEventListener('lostpointercapture', release);
  }

  noteAt(e) {
    const key = document.elementFromPoint(e.clientX, e.clientY)?.closest('.key');
    return key && this.element.contains(key) ? Number(key.dataset.note) : null;
  }

  show(note, down) { this.keys.get(note)?.classList.toggle('down', down); }

  // Each key's computer key caption (map: code -> note).
  label(map) {
    for (const key of this.keys.values()) key.querySelector('.label').textContent = '';
    for (const [code, note] of map) {
      const key = this.keys.get(note);
      // Where the rows overlap a key has two: the upper row's above.
      const label = key?.querySelector('.label');
      if (label) label.textContent = label.textContent ? `${caption(code)}\n${label.textContent}` : caption(code);
    }
  }
}
