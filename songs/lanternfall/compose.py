#!/usr/bin/env python3
"""Writes lanternfall.mid, the notes of "Lanternfall".

The piece is written out here as data and small pattern helpers; run the script
again after editing it (python3 compose.py) and rebuild. It needs only Python 3.

Form (4/4, 100 bpm, D minor, the last part a tone higher in E minor):
  bars  1-8   intro: pad fades in and opens, bells, riser, first hi-hats
  bars  9-24  theme A: drums, bass, arpeggio, lead melody
  bars 25-40  theme B: the voice sings two verses, strings and ring stabs answer
  bars 41-48  breakdown: crushed lead recalls theme A, toms and a riser build
  bars 49-64  theme A in E minor: lead and drive lead, then the voice again
  bars 65-72  ending: the groove thins out, the tempo slows, a long last chord
"""

import os
import struct

TPQ = 192          # ticks per quarter note
BAR = 4 * TPQ
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lanternfall.mid")

# MIDI channels (0-based here; the patch text counts from 1).
KICK, SNARE, HATS, BASS, PAD, ARP, LEAD, BELLS = range(8)
STAB, STRINGS, DRIVE, RISER, TOMS, CLAP, CRUSH, VOICE = range(8, 16)

events = []  # (tick, order, track, bytes); order puts note ends before starts


def tick_of(bar, beat=0.0):
    """Bars count from 1, beats from 0 within the bar."""
    return int(round((bar - 1) * BAR + beat * TPQ))


def note(ch, bar, beat, length, pitch, vel):
    start = tick_of(bar, beat)
    end = start + max(1, int(round(length * TPQ)))
    events.append((start, 2, ch, bytes([0x90 | ch, pitch, vel])))
    events.append((end, 0, ch, bytes([0x80 | ch, pitch, 0])))


def cc(ch, bar, beat, number, value):
    events.append((tick_of(bar, beat), 1, ch, bytes([0xB0 | ch, number, max(0, min(127, int(value)))])))


def ramp(ch, number, bar0, beat0, bar1, beat1, v0, v1, step_beats=0.25):
    """A controller sweep from v0 to v1, one value every step_beats."""
    t0, t1 = tick_of(bar0, beat0), tick_of(bar1, beat1)
    steps = max(1, int(round((t1 - t0) / (step_beats * TPQ))))
    last = None
    for i in range(steps + 1):
        value = int(round(v0 + (v1 - v0) * i / steps))
        if value != last:
            events.append((t0 + (t1 - t0) * i // steps, 1, ch, bytes([0xB0 | ch, number, value])))
            last = value


tempo_events = []  # (tick, bpm)


def tempo(bar, beat, bpm):
    tempo_events.append((tick_of(bar, beat), bpm))


# --- Harmony ------------------------------------------------------------------
# Chords as (root pitch for the bass, chord tones for pads in the octave above middle C).
D_MINOR = {
    "Dm": (38, [62, 65, 69]),
    "Bb": (34, [62, 65, 70]),
    "F": (41, [60, 65, 69]),
    "C": (36, [60, 64, 67]),
    "Gm": (43, [62, 67, 70]),
    "A": (45, [61, 64, 69]),
    "Eb": (39, [63, 67, 70]),
}


def chord(name, shift=0):
    root, tones = D_MINOR[name]
    return root + shift, [t + shift for t in tones]


A_CHORDS = ["Dm", "Bb", "F", "C"]
B_CHORDS = ["Bb", "F", "Gm", "Dm", "Bb", "F", "A", "A"]


# --- Parts ------------------------------------------------------------------------

def pad_bar(bar, name, shift=0, vel=70, length=4.0):
    _, tones = chord(name, shift)
    for t in tones:
        note(PAD, bar, 0, length - 0.05, t - 12, vel)
    note(PAD, bar, 0, length - 0.05, tones[0] - 24, vel - 10)


def strings_bar(bar, name, shift=0, vel=72):
    _, tones = chord(name, shift)
    for t in tones[1:]:
        note(STRINGS, bar, 0, 3.9, t, vel)


def bass_bar(bar, name, shift=0, style="drive"):
    root, _ = chord(name, shift)
    if style == "drive":
        pattern = [(0, 0), (0.5, 0), (1, 12), (1.5, 0), (2, 0), (2.5, 7), (3, 12), (3.5, 0)]
        for beat, interval in pattern:
            note(BASS, bar, beat, 0.42, root + interval, 100 if beat in (0, 2) else 84)
    elif style == "half":
        note(BASS, bar, 0, 1.9, root, 96)
        note(BASS, bar, 2, 1.4, root, 84)
        note(BASS, bar, 3.5, 0.45, root + 7, 80)
    elif style == "long":
        note(BASS, bar, 0, 3.9, root, 92)


def arp_bar(bar, name, shift=0, vel=76):
    _, tones = chord(name, shift)
    seq = [tones[0], tones[1], tones[2], tones[0] + 12, tones[2], tones[1], tones[0] + 12, tones[1] + 12]
    for i in range(16):
        note(ARP, bar, i * 0.25, 0.2, seq[i % 8], vel + (10 if i % 4 == 0 else 0))


def bells_bar(bar, name, shift=0, vel=70, pattern=(0, 1.5, 2.5, 3)):
    _, tones = chord(name, shift)
    picks = [tones[2] + 12, tones[0] + 12, tones[1] + 12, tones[2] + 12]
    for i, beat in enumerate(pattern):
        note(BELLS, bar, beat, 1.2, picks[i % 4], vel)


def drums_bar(bar, fill=False, busy=True, kick=True, snare=True):
    if kick:
        for beat in ((0, 1.5, 2, 2.75) if busy else (0, 2)):
            note(KICK, bar, beat, 0.4, 33, 112 if beat in (0, 2) else 96)
    if snare:
        for beat in (1, 3):
            note(SNARE, bar, beat, 0.3, 50, 104)
        if busy:
            note(SNARE, bar, 3.75, 0.2, 50, 58)
    for i in range(8):
        beat = i * 0.5
        if i == 7 and busy:
            note(HATS, bar, beat, 0.45, 60, 84)          # open hat
        else:
            note(HATS, bar, beat, 0.2, 42, 92 if i % 2 == 0 else 70)
    if fill:
        for i, (beat, pitch) in enumerate([(2, 57), (2.5, 55), (3, 52), (3.5, 48)]):
            note(TOMS, bar, beat, 0.45, pitch, 100 - 4 * i)


def hats_only_bar(bar, vel=80):
    for i in range(8):
        note(HATS, bar, i * 0.5, 0.2, 42, vel if i % 2 == 0 else vel - 22)


def clap_bar(bar):
    for beat in (1, 3):
        note(CLAP, bar, beat, 0.25, 60, 96)


def melody(ch, bar, notes, shift=0, vel=96):
    """notes: (beat offset from the start of bar, length in beats, pitch); beats may run past a bar."""
    for beat, length, pitch in notes:
        b = bar + int(beat // 4)
        note(ch, b, beat % 4, length * 0.95, pitch + shift, vel)


# Theme A: eight bars over Dm Bb F C Dm Bb F C.
THEME_A1 = [
    (0, 1, 69), (1, 0.5, 74), (1.5, 0.5, 72), (2, 1, 69), (3, 1, 65),
    (4, 1.5, 67), (5.5, 0.5, 65), (6, 2, 62),
    (8, 1, 65), (9, 0.5, 69), (9.5, 0.5, 72), (10, 1, 77), (11, 0.5, 76), (11.5, 0.5, 74),
    (12, 3, 72), (15, 1, 67),
    (16, 1, 69), (17, 0.5, 74), (17.5, 0.5, 72), (18, 1, 69), (19, 1, 77),
    (20, 1.5, 77), (21.5, 0.5, 74), (22, 1, 70), (23, 1, 69),
    (24, 1, 72), (25, 1, 69), (26, 1, 67), (27, 0.5, 65), (27.5, 0.5, 64),
    (28, 1.5, 64), (29.5, 0.5, 65), (30, 2, 67),
]
# The answer: the same opening, then a climb that comes home to D.
THEME_A2 = THEME_A1[:16] + [
    (16, 0.5, 77), (16.5, 0.5, 76), (17, 1, 74), (18, 1, 72), (19, 1, 74),
    (20, 1.5, 77), (21.5, 0.5, 79), (22, 2, 81),
    (24, 1, 79), (25, 1, 77), (26, 1, 76), (27, 1, 72),
    (28, 4, 74),
]

# Theme B: the sung verse, one note per syllable.
VERSE = [
    (0, 1.5, 65), (1.5, 0.5, 62), (2, 1, 65), (3, 1, 67),       # Lan-terns fall-ing
    (4, 1.5, 69), (5.5, 0.5, 67), (6, 3, 65),                   # gold and slow
    (16, 1, 69), (17, 0.5, 69), (17.5, 0.5, 67), (18, 1, 65), (19, 1, 67),  # Down to the wa-ter
    (20, 2, 69), (22, 1, 67), (24, 6, 64),                      # home we go
]
VERSE_SYLLABLES = len(VERSE)
# The lead's answer between the two sung lines, and the strings' line under the verse.
ANSWER = [(9, 0.5, 74), (9.5, 0.5, 72), (10, 1, 70), (11, 1, 69), (12, 2, 67), (14, 1, 69), (15, 1, 72)]


# The speech reader's phoneme names in the order it tries them (the first match
# wins) with the steps each phoneme lasts: the sum of its elements' durations,
# an element of duration 0 counting as one step.
PHONEME_STEPS = [
    ("sil", 6), ("ng", 8), ("th", 15), ("sh", 12), ("dh", 9), ("zh", 9), ("ch", 12),
    ("ih", 6), ("eh", 4), ("ae", 5), ("ah", 6), ("oh", 6), ("uh", 4), ("ax", 4),
    ("iy", 7), ("er", 16), ("aa", 15), ("ao", 10), ("uw", 9), ("ey", 12), ("ay", 12),
    ("oy", 12), ("aw", 12), ("ow", 12), ("ia", 12), ("ea", 12), ("ua", 12), ("ll", 8),
    ("wh", 8), ("ix", 4), ("el", 8), ("rx", 10), ("h", 5), ("p", 11), ("t", 9),
    ("k", 13), ("b", 14), ("d", 10), ("g", 15), ("m", 8), ("n", 8), ("f", 12),
    ("s", 12), ("v", 9), ("z", 9), ("l", 8), ("r", 11), ("w", 8), ("q", 1), ("y", 7),
    ("j", 11),
]
SPEECH_RATE_CC = 65          # controller 4 value: two engine frames per speech step
FRAME_SECONDS = 128 / 44100
STEP_SECONDS = (SPEECH_RATE_CC - 63) * FRAME_SECONDS
SAFETY_SECONDS = 0.03        # slack for frame boundaries


def phoneme_seconds(text):
    """How long the reader takes to speak text (no waits in it)."""
    steps, pos = 0, 0
    while pos < len(text):
        for name, n in PHONEME_STEPS:
            if text[pos:pos + len(name)].lower() == name:
                steps, pos = steps + n, pos + len(name)
                break
        else:
            raise ValueError(f"{text!r}: no phoneme at {text[pos:]!r}")
    return steps * STEP_SECONDS


def speech_text(syllables):
    """The phoneme text for the voice: '!' waits for a note to start, '_' for it to end."""
    return "".join("!" + s for s in syllables)


def sing(bar, notes, syllables, shift=0, bpm=100, vel=100):
    """One note per syllable "onset+vowel_coda". The onset and vowel must be spoken
    before the note ends, and the coda before the next note starts, or the reader
    would miss the note it waits for: the note is shortened to leave the coda room."""
    beat_seconds = 60 / bpm
    for i, ((beat, length, pitch), syllable) in enumerate(zip(notes, syllables)):
        head, coda = syllable.split("_")
        gap = max(phoneme_seconds(coda) + SAFETY_SECONDS, 0.05) / beat_seconds
        if i + 1 < len(notes):
            gap = max(gap, gap - (notes[i + 1][0] - beat - length))
        sung = length - gap
        need = (phoneme_seconds(head) + SAFETY_SECONDS) / beat_seconds
        assert sung > need, f"bar {bar} syllable {syllable!r}: {sung:.2f} beats to sing, {need:.2f} needed"
        b = bar + int(beat // 4)
        note(VOICE, b, beat % 4, sung, pitch + shift, vel)


def select_text(bar, beat, text):
    """Controller 4 on channel 16 restarts the voice at a text; it must come before the
    verse's first note so that the reader already waits for it."""
    cc(VOICE, bar, beat, 4, SPEECH_RATE_CC)
    cc(VOICE, bar, beat + 0.25, 4, text)


VERSE_TEXTS = [
    ["lAE_n", "tER_n", "fAO_l", "IH_ng", "gOW_ld", "AE_nd", "slOW_",
     "dAW_n", "tUW_", "DHAX_", "wAO_", "tER_", "hOW_m", "wIY_", "gOH_"],
    ["lAY_t", "DHAX_", "hAA_r", "bER_", "sIH_ng", "IH_t", "lOW_",
     "dAW_n", "tUW_", "DHAX_", "wAO_", "tER_", "hOW_m", "wIY_", "gOH_"],
]


# --- The arrangement ---------------------------------------------------------------

def build():
    tempo(1, 0, 100)

    # Intro, bars 1-8.
    cc(PAD, 1, 0, 7, 0)
    ramp(PAD, 7, 1, 0, 5, 0, 0, 104)
    cc(PAD, 1, 0, 1, 10)
    ramp(PAD, 1, 1, 0, 9, 0, 10, 96, step_beats=0.5)
    for i in range(8):
        name = A_CHORDS[i % 4]
        pad_bar(1 + i, name)
        if i >= 2:
            bells_bar(1 + i, name, vel=62 + 2 * i)
        if i >= 4:
            hats_only_bar(1 + i, 64 + 4 * i)
    note(RISER, 7, 0, 8, 60, 100)
    drums_bar(8, fill=True, busy=False, kick=False, snare=False)
    note(KICK, 8, 3, 0.4, 33, 100)

    # Theme A, bars 9-24.
    cc(LEAD, 9, 0, 2, 0)
    ramp(LEAD, 2, 17, 0, 24, 0, 0, 100, step_beats=1)
    for i in range(16):
        bar, name = 9 + i, A_CHORDS[i % 4]
        pad_bar(bar, name, vel=60)
        bass_bar(bar, name)
        arp_bar(bar, name)
        drums_bar(bar, fill=(i % 8 == 7))
    melody(LEAD, 9, THEME_A1)
    melody(LEAD, 17, THEME_A2)

    # Theme B, bars 25-40: two verses.
    for i in range(16):
        bar, name = 25 + i, B_CHORDS[i % 8]
        pad_bar(bar, name, vel=56)
        strings_bar(bar, name)
        bass_bar(bar, name, style="half")
        drums_bar(bar, fill=(i % 8 == 7), busy=False)
        if i % 2 == 1:
            _, tones = chord(name)
            for beat in (0.5, 1.5, 2.5):
                for t in tones[:2]:
                    note(STAB, bar, beat, 0.2, t + 12, 80)
        if i % 8 in (0, 2, 4, 6):
            bells_bar(bar, name, vel=52, pattern=(2, 3))
    cc(VOICE, 24, 2, 5, 64)
    select_text(24, 3, 0)         # verse 1
    sing(25, VERSE, VERSE_TEXTS[0])
    melody(LEAD, 25, ANSWER, vel=84)
    select_text(32, 3, 1)         # verse 2
    sing(33, VERSE, VERSE_TEXTS[1])
    melody(LEAD, 33, ANSWER, vel=84)

    # Breakdown, bars 41-48.
    cc(PAD, 41, 0, 1, 40)
    ramp(PAD, 1, 41, 0, 49, 0, 40, 110, step_beats=0.5)
    for i in range(8):
        bar, name = 41 + i, A_CHORDS[i % 4]
        pad_bar(bar, name, vel=66)
        bells_bar(bar, name, vel=58, pattern=(0, 1, 2, 3))
        if i < 6:
            hats_only_bar(bar, 60 + 3 * i)
        if i % 2 == 1:
            note(STAB, bar, 3.5, 0.3, chord(name)[1][0] + 12, 86)
    melody(CRUSH, 41, THEME_A1[:16], vel=100)
    note(RISER, 47, 0, 8, 60, 110)
    for i in range(16):
        note(SNARE, 48, i * 0.25, 0.15, 50, 40 + 4 * i)
    for beat, pitch in [(2, 57), (2.5, 55), (3, 52), (3.5, 48)]:
        note(TOMS, 48, beat, 0.45, pitch, 104)

    # Theme A a tone higher, bars 49-64.
    cc(LEAD, 49, 0, 2, 60)
    cc(BASS, 49, 0, 3, 0)
    ramp(BASS, 3, 49, 0, 57, 0, 0, 90, step_beats=0.5)   # the bass opens up
    ramp(BASS, 3, 61, 0, 65, 0, 90, 0, step_beats=0.5)
    for i in range(16):
        bar, name = 49 + i, A_CHORDS[i % 4]
        pad_bar(bar, name, shift=2, vel=58)
        bass_bar(bar, name, shift=2)
        arp_bar(bar, name, shift=2, vel=72)
        drums_bar(bar, fill=(i % 8 == 7))
        clap_bar(bar)
        if i >= 8:
            strings_bar(bar, name, shift=2, vel=66)
    melody(LEAD, 49, THEME_A2, shift=2)
    melody(DRIVE, 49, THEME_A2, shift=2 - 12, vel=90)
    cc(VOICE, 56, 2, 5, 72)       # a brighter voice for the return
    select_text(56, 3, 0)
    sing(57, VERSE, VERSE_TEXTS[0], shift=2)
    melody(DRIVE, 57, ANSWER, shift=2 - 12, vel=86)

    # Ending, bars 65-72: the groove thins out and slows down.
    for i in range(6):
        bar, name = 65 + i, A_CHORDS[i % 4]
        pad_bar(bar, name, shift=2, vel=60)
        bells_bar(bar, name, shift=2, vel=60)
        if i < 4:
            bass_bar(bar, name, shift=2, style="half")
            drums_bar(bar, busy=False, kick=(i < 3), snare=(i < 2))
        else:
            bass_bar(bar, name, shift=2, style="long")
    melody(LEAD, 65, THEME_A1[:8], shift=2, vel=80)
    tempo(69, 0, 94)
    tempo(70, 0, 86)
    tempo(70, 2, 80)
    tempo(71, 0, 72)
    # Last chord: E minor, two bars, faded out by the channels' volume controllers.
    _, tones = chord("Dm", 2)
    for t in tones:
        note(PAD, 71, 0, 7.5, t - 12, 70)
        note(STRINGS, 71, 0, 7.5, t, 62)
    note(PAD, 71, 0, 7.5, tones[0] - 24, 64)
    note(BASS, 71, 0, 7.5, 40, 90)
    note(BELLS, 71, 0, 2, tones[2] + 12, 66)
    note(LEAD, 71, 0, 6, 76, 76)
    for ch in (PAD, STRINGS, BASS, LEAD):
        ramp(ch, 7, 71, 2, 73, 0, 104, 0, step_beats=0.5)




# --- The file ------------------------------------------------------------------------

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track_chunk(items):
    """items: (tick, order, bytes), written in time order with running status."""
    data = bytearray()
    now = 0
    status = None
    for tick, _, msg in sorted(items, key=lambda e: (e[0], e[1])):
        data += vlq(tick - now)
        now = tick
        if msg[0] < 0xF0 and msg[0] == status:
            data += msg[1:]
        else:
            data += msg
            status = msg[0] if msg[0] < 0xF0 else None
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--solo", type=int, action="append", metavar="CHANNEL",
                        help="keep only this MIDI channel (1..16), to listen to one part")
    parser.add_argument("-o", "--output", default=OUT)
    args = parser.parse_args()
    build()
    for syllables in VERSE_TEXTS:
        assert len(syllables) == VERSE_SYLLABLES, "each verse needs one syllable per sung note"
    conductor = [(0, 0, b"\xff\x58\x04\x04\x02\x18\x08")]
    for tick, bpm in tempo_events:
        us = int(round(60_000_000 / bpm))
        conductor.append((tick, 1, b"\xff\x51\x03" + us.to_bytes(3, "big")))
    tracks = [track_chunk(conductor)]
    for ch in range(16):
        if args.solo and ch + 1 not in args.solo:
            continue
        items = [(t, o, m) for (t, o, c, m) in events if c == ch]
        if items:
            tracks.append(track_chunk(items))
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), TPQ)
    with open(args.output, "wb") as f:
        f.write(header + b"".join(tracks))
    if args.output == OUT:
        for i, syllables in enumerate(VERSE_TEXTS):
            print(f'text = "{speech_text(syllables)}"  # verse {i + 1}')


if __name__ == "__main__":
    main()
