// The patch-text editor: a plain textarea with line numbers beside it and a
// band behind the line an error points at. onChange(text) runs once the typing
// has paused for delayMs.

export class PatchEditor {
  constructor({ textarea, gutter, band, onChange, delayMs = 350 }) {
    Object.assign(this, { textarea, gutter, band, onChange, delayMs });
    this.errorLine = 0;
    this.timer = 0;
    this.lines = 0;
    textarea.addEventListener('input', () => {
      this.numberLines();
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.onChange(this.textarea.value), this.delayMs);
    });
    textarea.addEventListener('scroll', () => this.follow());
    // Tab indents, as in a code editor; Escape then Tab leaves the editor.
    textarea.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') this.escaped = true;
      if (e.key !== 'Tab' || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey || this.escaped) {
        if (e.key !== 'Escape') this.escaped = false;
        return;
      }
      e.preventDefault();
      document.execCommand('insertText', false, '    ');
    });
  }

  get text() { return this.textarea.value; }

  // Replaces the text (not an edit: no onChange).
  set text(value) {
    clearTimeout(this.timer);
    this.textarea.value = value;
    this.textarea.scrollTop = 0;
    this.mark(0);
  }

  // Replaces the text as an edit, which Ctrl+Z takes back (and onChange hears).
  replace(value) {
    this.textarea.focus();
    this.textarea.select();
    if (!document.execCommand('insertText', false, value)) {
      this.textarea.value = value;
      this.textarea.dispatchEvent(new Event('input'));
    }
    this.textarea.setSelectionRange(0, 0);
    this.textarea.scrollTop = 0;
  }

  numberLines() {
    const count = this.textarea.value.split('\n').length;
    if (count === this.lines) return;
    this.lines = count;
    this.gutter.replaceChildren(...Array.from({ length: count }, (_, i) => {
      const n = document.createElement('div');
      n.textContent = String(i + 1);
      return n;
    }));
    this.mark(this.errorLine);
  }

  lineHeight() { return parseFloat(getComputedStyle(this.textarea).lineHeight); }

  // Marks line (from 1) as the one at fault; 0 clears the mark.
  mark(line) {
    this.numberLines();
    this.gutter.querySelector('.error-line')?.classList.remove('error-line');
    this.errorLine = line;
    this.band.hidden = !(line > 0);
    if (line > 0) this.gutter.children[line - 1]?.classList.add('error-line');
    this.follow();
  }

  // The gutter and the band scroll with the text.
  follow() {
    this.gutter.scrollTop = this.textarea.scrollTop;
    if (this.errorLine > 0) {
      const top = parseFloat(getComputedStyle(this.textarea).paddingTop);
      this.band.style.top = `${top + (this.errorLine - 1) * this.lineHeight() - this.textarea.scrollTop}px`;
    }
  }

  // Puts the cursor at the start of line (from 1), selects it and scrolls it into view.
  goTo(line) {
    const lines = this.textarea.value.split('\n');
    let start = 0;
    for (let i = 0; i < line - 1 && i < lines.length; i++) start += lines[i].length + 1;
    const end = start + (lines[line - 1]?.length ?? 0);
    this.textarea.focus();
    this.textarea.setSelectionRange(start, end);
    const h = this.lineHeight();
    const want = (line - 1) * h;
    const view = this.textarea.clientHeight;
    if (want < this.textarea.scrollTop || want + 2 * h > this.textarea.scrollTop + view) {
      this.textarea.scrollTop = Math.max(0, want - view / 3);
    }
    this.follow();
  }
}
