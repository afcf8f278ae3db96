"""What a musician's keyboard sends into the plugin, as one timed sequence of
MIDI messages that a host plays in one take, and the checks of that take:
the pitch wheel moves a held note by the bent amount, the pedal holds a note
past its note-off, CC10 pans, a program change changes the sound, and keys 36
and 42 on channel 10 are a kick and a closed hi-hat. Every check measures
levels, pitches and spectra, never exact samples, so that the noise of the
drums and where a host's cycles fall do not matter.

The take is played with the plugin's delay and reverb turned down, so that a
free note falls to a faint echo of the program's own sends after its
note-off, and pan is read from the two sides' energy."""

import math

RATE = 48000
SECONDS = 7.0

LEAD = 80   # GM square lead: a steady tone with a clear pitch
ORGAN = 19  # GM church organ: the same note as another sound
A4 = 69

# (seconds, message bytes), in time order. Channel 1 unless said.
EVENTS = [
    # The pitch wheel: a held A4 on the lead, bent full up halfway through.
    (0.00, [0xc0, LEAD]),
    (0.01, [0x90, A4, 100]),
    (0.40, [0xe0, 0x7f, 0x7f]),
    (0.80, [0x80, A4, 0]),
    (0.85, [0xe0, 0x00, 0x40]),
    # The pedal: the same note let go without it, then with it held.
    (1.00, [0x90, A4, 100]),
    (1.10, [0x80, A4, 0]),
    (1.60, [0xb0, 64, 127]),
    (1.70, [0x90, A4, 100]),
    (1.80, [0x80, A4, 0]),
    (2.40, [0xb0, 64, 0]),
    # CC10: hard left, then hard right, then centre again.
    (2.90, [0xb0, 10, 0]),
    (3.00, [0x90, A4, 100]),
    (3.30, [0x80, A4, 0]),
    (3.40, [0xb0, 10, 127]),
    (3.50, [0x90, A4, 100]),
    (3.80, [0x80, A4, 0]),
    (3.90, [0xb0, 10, 64]),
    # A program change: the organ on the same note, then the lead once more,
    # which shows how far two takes of one sound lie apart.
    (4.00, [0xc0, ORGAN]),
    (4.05, [0x90, A4, 100]),
    (4.45, [0x80, A4, 0]),
    (4.55, [0xc0, LEAD]),
    (4.60, [0x90, A4, 100]),
    (5.00, [0x80, A4, 0]),
    # Channel 10: the kick, then the closed hi-hat.
    (5.20, [0x99, 36, 110]),
    (5.30, [0x89, 36, 0]),
    (6.00, [0x99, 42, 110]),
    (6.10, [0x89, 42, 0]),
]

# Where each measurement is read: (start, end) in seconds, inside the notes
# above and clear of their onsets, so that a few milliseconds of a host's
# latency move nothing.
UNBENT = (0.15, 0.35)
BENT = (0.55, 0.75)
FREE_TAIL = (1.35, 1.55)   # a quarter second after the free note's note-off
HELD_TAIL = (2.05, 2.25)   # as long after the held note's note-off
LIFTED = (2.70, 2.90)      # after the pedal lifts
LEFT_NOTE = (3.02, 3.30)
RIGHT_NOTE = (3.52, 3.80)
ORGAN_NOTE = (4.15, 4.40)
LEAD_NOTE = (4.70, 4.95)
KICK = (5.20, 5.40)
KICK_TAIL = (5.70, 5.90)
HAT = (6.00, 6.10)
HAT_TAIL = (6.50, 6.70)


def frames(span):
    return int(span[0] * RATE), int(span[1] * RATE)


def energy(x, span):
    a, b = frames(span)
    return sum(v * v for v in x[a:b])


def rms(x, span):
    a, b = frames(span)
    return math.sqrt(energy(x, span) / max(1, b - a))


def pitch(x, span):
    """The fundamental over span, by the lag of the highest normalised
    autocorrelation between periods of 60 and 160 samples (300..800 Hz, around
    A4 and a whole tone above it), refined by a parabola through its
    neighbours."""
    a, b = frames(span)
    part = x[a:b + 162]
    n = b - a

    def r(lag):
        xy = sum(part[i] * part[i + lag] for i in range(n))
        xx = sum(v * v for v in part[:n])
        yy = sum(v * v for v in part[lag:lag + n])
        return xy / math.sqrt(xx * yy + 1e-30)

    c = {lag: r(lag) for lag in range(59, 162)}
    best = max(range(60, 161), key=lambda lag: c[lag])
    p, q, s = c[best - 1], c[best], c[best + 1]
    shift = (p - s) / (2 * (p - 2 * q + s))
    return RATE / (best + shift)


def cents(f_from, f_to):
    return 1200 * math.log2(f_to / f_from)


def harmonics(x, span, fundamental, count=12):
    """The amplitudes of the first count harmonics over span (Goertzel, one
    frequency at a time), normalised: the note's timbre as a vector."""
    a, b = frames(span)
    part = x[a:b]
    amps = []
    for k in range(1, count + 1):
        w = 2 * math.pi * k * fundamental / RATE
        coeff = 2 * math.cos(w)
        s1 = s2 = 0.0
        for v in part:
            s1, s2 = v + coeff * s1 - s2, s1
        amps.append(math.sqrt(max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)))
    norm = math.sqrt(sum(v * v for v in amps)) + 1e-30
    return [v / norm for v in amps]


def similarity(u, v):
    return sum(p * q for p, q in zip(u, v))


def band_share(x, span, kind, freq):
    """The share of span's energy below (kind "low") or above ("high") freq:
    the power of the DFT's bins below freq (one at a time, Goertzel) against
    all of it (Parseval), over a Hann window."""
    a, b = frames(span)
    n = b - a
    part = [v * (0.5 - 0.5 * math.cos(2 * math.pi * i / n)) for i, v in enumerate(x[a:b])]
    total = n * sum(v * v for v in part) + 1e-30
    below = 0.0
    for k in range(0, int(freq * n / RATE) + 1):
        coeff = 2 * math.cos(2 * math.pi * k / n)
        s1 = s2 = 0.0
        for v in part:
            s1, s2 = v + coeff * s1 - s2, s1
        power = max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)
        below += power if k == 0 else 2 * power  # a bin and its mirror above half the rate
    share = below / total
    return share if kind == "low" else 1 - share


def check_take(left, right, check):
    """The checks of one take of EVENTS, left and right as sequences of
    floats from the take's first frame; check(condition, message) reports."""
    both = [p + q for p, q in zip(left, right)]
    check(len(both) >= int(SECONDS * RATE) - RATE // 10, "the take holds only %d frames" % len(both))
    check(rms(both, UNBENT) > 1e-3, "the lead played nothing: rms %.6f" % rms(both, UNBENT))

    plain, bent = pitch(both, UNBENT), pitch(both, BENT)
    check(abs(cents(440.0, plain)) < 15, "the unbent A4 sounds at %.2f Hz" % plain)
    moved = cents(plain, bent)
    check(abs(moved - 200 * 8191 / 8192) < 15,
          "a full bend moved the note by %.1f cents (%.2f to %.2f Hz), not 2 semitones" % (moved, plain, bent))

    free, held, lifted = rms(both, FREE_TAIL), rms(both, HELD_TAIL), rms(both, LIFTED)
    check(held > 0.3 * rms(both, UNBENT),
          "the pedal did not hold the note: %.6f after its note-off, %.6f while it sounded" % (held, rms(both, UNBENT)))
    # What is left of a let-go note is the echo of the program's sends.
    check(free < held / 3, "the note let go without the pedal: %.6f, held %.6f" % (free, held))
    check(lifted < held / 3, "lifting the pedal did not end the note: %.6f, held %.6f" % (lifted, held))

    left_of_left, right_of_left = energy(left, LEFT_NOTE), energy(right, LEFT_NOTE)
    left_of_right, right_of_right = energy(left, RIGHT_NOTE), energy(right, RIGHT_NOTE)
    check(left_of_left > 10 * right_of_left,
          "CC10 0: left/right energy %.3g / %.3g" % (left_of_left, right_of_left))
    check(right_of_right > 10 * left_of_right,
          "CC10 127: right/left energy %.3g / %.3g" % (right_of_right, left_of_right))

    lead, again, organ = (harmonics(both, s, plain) for s in (UNBENT, LEAD_NOTE, ORGAN_NOTE))
    same, other = similarity(lead, again), similarity(lead, organ)
    check(rms(both, ORGAN_NOTE) > 1e-3, "the organ played nothing")
    check(same > 0.98, "the lead played twice differs: harmonic similarity %.4f" % same)
    check(other < 0.95, "the program change changed too little: harmonic similarity %.4f with the lead" % other)

    kick_low = band_share(both, KICK, "low", 150)
    check(rms(both, KICK) > 1e-3, "key 36 on channel 10 played nothing")
    check(kick_low > 0.5, "key 36 on channel 10: %.2f of its energy below 150 Hz" % kick_low)
    check(rms(both, KICK_TAIL) < rms(both, KICK) / 10,
          "key 36 on channel 10 is not short: %.6f half a second on" % rms(both, KICK_TAIL))
    hat_high = band_share(both, HAT, "high", 5000)
    check(rms(both, HAT) > 1e-4, "key 42 on channel 10 played nothing")
    check(hat_high > 0.5, "key 42 on channel 10: %.2f of its energy above 5 kHz" % hat_high)
    check(rms(both, HAT_TAIL) < rms(both, HAT) / 10,
          "key 42 on channel 10 is not short: %.6f half a second on" % rms(both, HAT_TAIL))


def lua_events():
    """EVENTS as a Lua table of { frame, { bytes } } at RATE."""
    return "{ " + ", ".join("{ %d, { %s } }" % (int(round(t * RATE)), ", ".join(str(b) for b in m))
                            for t, m in EVENTS) + " }"


def probe_events(path):
    """EVENTS as the JACK probe's event file: a frame and the bytes a line."""
    with open(path, "w") as f:
        for t, m in EVENTS:
            f.write("%d %s\n" % (int(round(t * RATE)), " ".join(str(b) for b in m)))
