#!/usr/bin/env python3
"""Writes the factory General MIDI bank, banks/gm.txt, and its listing, docs/gm-bank.md.

The recipes below are the source of the bank: edit them here and run
    python3 banks/make_gm.py
Levels: each program's channel level is its `controller7 -> volume` amount,
kept in banks/gm_levels.txt (one `name amount` a line). After a change of sound,
    PEL_GM_LEVELS=levels.txt build/tests/test_tools --gtest_filter='GmBank.*'
    python3 banks/make_gm.py --tune levels.txt
moves every program's amount towards the bank's target loudness.
"""

import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LEVELS = os.path.join(HERE, "gm_levels.txt")
# Shape settings fitted against the General MIDI reference by
# `banks/bench.py --fit` (one `name parameter value` a line): they override the
# recipes' attack, sustain and tone where the measured sound fell short.
FIT = os.path.join(HERE, "gm_fit.txt")

# Loudness (LUFS, integrated over the level test's render) a note of velocity
# 100 aims at; the level test allows +-3 LU around the bank's median.
TARGET_LUFS = -33.0
DEFAULT_LEVEL = 100

FAMILIES = [
    "Piano", "Chromatic percussion", "Organ", "Guitar", "Bass", "Strings", "Ensemble",
    "Brass", "Reed", "Pipe", "Synth lead", "Synth pad", "Synth effects", "Ethnic",
    "Percussive", "Sound effects",
]


class Program:
    def __init__(self, name, comment):
        self.name = name
        self.comment = comment
        self.params = {}
        self.routes = []

    def set(self, **kw):
        self.params.update(kw)
        return self

    def route(self, src, dst, amount):
        self.routes.append((src, dst, amount))
        return self


programs = []   # the 128 melodic programs, in GM order
drums = []      # drum group programs, then the kit
levels = {}


def load_levels():
    if os.path.exists(LEVELS):
        for line in open(LEVELS):
            line = line.split("#")[0].split()
            if len(line) == 2:
                levels[line[0]] = int(line[1])


# ---------------------------------------------------------------- common parts

# The chorus stands still (no depth): a fixed pair of delays that widens the
# image the same way on every note. A moving one, its LFO running free on the
# channel, met each note at another point of its sweep, and identical notes
# came out up to 6 dB apart.
CHORUS = dict(chorus_delay_left=40, chorus_delay_right=52, chorus_rate=50, chorus_depth=0,
              chorus_phase=96)


def melodic(name, comment, params, routes=(), reverb=0, chorus=64, poly=16, vib=80):
    """A pitched GM program with the controller conventions of the compiler:
    velocity sets the level, controller 2 bends +-2 semitones, controller 1
    brings in vibrato on LFO 2, 3 pans, 4 sends to the reverb, 5 to the chorus,
    7 sets the channel level."""
    p = Program(name, comment)
    p.set(pan=0, transpose=74, env1_gain=0, volume=0, reverb_send=room_send(reverb),
          chorus_mix=chorus, lfo2_wave="sine", lfo2_rate=77, lfo2_amount=0, polyphony=poly)
    # Identical notes sound identical: the oscillators and both LFOs start each
    # note at the same phase, so detuned oscillators beat the same way every
    # time instead of meeting at a chance phase (up to 8 dB apart).
    p.set(osc_key_sync="on", lfo1_key_sync="on", lfo2_key_sync="on")
    p.set(**CHORUS)
    p.set(**params)
    p.route("velocity", "env1_gain", 127)
    for r in routes:
        p.route(*r)
    # 74 + controller2 / 32: 0 bends down 2 semitones, 64 is concert pitch, 127 is +1.97.
    p.route("controller2", "transpose", 66)
    p.route("lfo2", "transpose", 66)
    p.route("controller1", "lfo2_amount", vib)
    add_channel_routes(p)
    programs.append(p)
    return p


def room_send(reverb):
    """The program's own reverb send on top of the file's controller 91 (40 when
    the file sets none, as General MIDI players start): only the part of a
    recipe's room that lies above the usual send, halved, so that a file's
    dry channels stay dry and most of the room comes from the file."""
    return max(0, reverb - 40) // 2


def gain_stage(p, db):
    """The channel compressor as a clean gain stage (a threshold it never
    reaches, a release of 0 so that its gain stands from the start), for the
    sounds that need more level than the channel volume gives."""
    p.set(comp_mode="peak", comp_threshold=127, comp_ratio=0, comp_gain=64 + 16 * db // 6,
          comp_release=0)
    return p


def add_channel_routes(p, chorus_amount=96, place=None):
    if place is None:
        # Pan follows controller 3 exactly: 63/64 + 1/64 of it on a base of 0.
        p.route("controller3", "pan", 127)
        p.route("controller3", "pan", 65)
    else:
        # A drum placed in the kit: 3/4 of controller 3 on a base of 16 + the
        # offset, so that the file's centre (64) puts it `place` steps from
        # the middle, and a panned kit still pans.
        p.set(pan=16 + place)
        p.route("controller3", "pan", 112)
    p.route("controller4", "reverb_send", 127)
    p.route("controller5", "chorus_mix", chorus_amount)
    p.route("controller7", "volume", levels.get(p.name, DEFAULT_LEVEL))


# ---------------------------------------------------------------- recipes

def piano(name, comment, bright=60, wave2=None, detune=66, shape=24, decay=92, slope=60,
          **extra):
    params = dict(osc1_wave="triangle", osc1_shape=shape, osc1_volume=56,
                  osc2_wave=wave2 or "triangle", osc2_detune=detune, osc2_shape=64,
                  osc2_volume=44,
                  filter1_type="lowpass", filter1_cutoff=bright, filter1_resonance=10,
                  env1_decay=decay, env1_sustain=64, env1_sustain_slope=slope, env1_release=62,
                  env2_decay=86, env2_sustain=0, env2_release=60)
    params.update(extra)
    return melodic(name, comment, params,
                   [("env2", "filter1_cutoff", 96), ("velocity", "filter1_cutoff", 84),
                    ("key", "filter1_cutoff", 80)], reverb=20)


def fm_bell(name, comment, ratio=64, index=60, decay=84, sustain=0, slope=64, release=70,
            bright_decay=64, reverb=30, poly=12, extra=None, routes=()):
    """A sine (oscillator 1, at `ratio` semitones) phase-modulates oscillator 2's
    sine; envelope 2 lets the modulation die away before the tone."""
    params = dict(osc1_wave="sine", osc1_transpose=ratio, osc1_volume=index,
                  osc2_wave="fm", osc2_volume=100,
                  env1_decay=decay, env1_sustain=sustain, env1_sustain_slope=slope,
                  env1_release=release, env2_decay=bright_decay, env2_sustain=0,
                  env2_release=50)
    params.update(extra or {})
    return melodic(name, comment, params,
                   [("env2", "osc1_volume", 90), ("velocity", "osc1_volume", 76)] + list(routes),
                   reverb=reverb, poly=poly)


def mallet(name, comment, partial=88, decay=74, bright=90, reverb=24):
    params = dict(osc1_wave="sine", osc1_volume=96, osc2_wave="sine", osc2_transpose=partial,
                  osc2_volume=30, osc_key_sync="on",
                  env1_decay=decay, env1_sustain=0, env1_release=decay - 6,
                  env2_decay=decay - 18, env2_sustain=0, env2_release=40)
    return melodic(name, comment, params, [("env2", "osc2_volume", bright)], reverb=reverb,
                   poly=12)


def organ(name, comment, wave1="pulse", shape1=64, feet2=76, feet3=83, vol3=30, dist=None,
          chorus=80, reverb=24, cutoff=100, **extra):
    params = dict(osc1_wave=wave1, osc1_shape=shape1, osc1_volume=50,
                  osc2_wave="sine", osc2_transpose=feet2, osc2_volume=44,
                  osc3_wave="sine", osc3_transpose=feet3, osc3_volume=vol3,
                  filter1_type="lowpass", filter1_cutoff=cutoff,
                  env1_attack=8, env1_release=30, chorus_mix=chorus)
    if dist:
        params.update(ch_dist_mode="overdrive", ch_dist_drive=dist, ch_dist_a=80)
    params.update(extra)
    return melodic(name, comment, params, [("velocity", "filter1_cutoff", 70)], reverb=reverb,
                   chorus=chorus)


def pluck(name, comment, wave="triangle", shape=30, cutoff=56, env_amt=100, decay=84,
          slope=58, release=50, reso=20, reverb=16, poly=12, extra=None, routes=()):
    params = dict(osc1_wave=wave, osc1_shape=shape, osc1_volume=70,
                  osc2_wave="triangle", osc2_shape=40, osc2_detune=67, osc2_volume=30,
                  osc_key_sync="on",
                  filter1_type="lowpass", filter1_cutoff=cutoff, filter1_resonance=reso,
                  env1_decay=decay, env1_sustain=50, env1_sustain_slope=slope,
                  env1_release=release,
                  env2_decay=decay - 14, env2_sustain=0, env2_release=40)
    params.update(extra or {})
    return melodic(name, comment, params,
                   [("env2", "filter1_cutoff", env_amt), ("velocity", "filter1_cutoff", 84),
                    ("key", "filter1_cutoff", 76)] + list(routes), reverb=reverb, poly=poly)


def bass(name, comment, wave1="triangle", shape1=0, wave2="pulse", shape2=48, cutoff=36,
         reso=40, env_amt=100, env_decay=62, decay=70, sustain=80, slope=62, boost=30,
         extra=None):
    params = dict(osc1_wave=wave1, osc1_shape=shape1, osc1_volume=70,
                  osc2_wave=wave2, osc2_shape=shape2, osc2_detune=66, osc2_volume=44,
                  osc_key_sync="on",
                  filter1_type="lowpass", filter1_cutoff=cutoff, filter1_resonance=reso,
                  env1_decay=decay, env1_sustain=sustain, env1_sustain_slope=slope,
                  env1_release=34,
                  env2_decay=env_decay, env2_sustain=0, env2_release=40, boost=boost)
    params.update(extra or {})
    return melodic(name, comment, params,
                   [("env2", "filter1_cutoff", env_amt), ("velocity", "filter1_cutoff", 84)],
                   reverb=0, poly=4)


def bowed(name, comment, attack=70, cutoff=70, release=72, sub=0, vib=True, detune=70,
          reverb=30, chorus=82, poly=12, extra=None):
    """Saws with a slow attack; a delayed vibrato (LFO 1) when `vib`."""
    params = dict(osc1_wave="triangle", osc1_shape=8, osc1_volume=50,
                  osc2_wave="triangle", osc2_shape=8, osc2_detune=detune, osc2_volume=50,
                  osc3_wave="pulse" if sub else "off", osc3_shape=56,
                  osc3_transpose=52, osc3_volume=sub,
                  filter1_type="lowpass", filter1_cutoff=cutoff, filter1_resonance=20,
                  env1_attack=attack, env1_release=release,
                  env2_attack=attack + 10, env2_release=release,
                  lfo1_wave="sine", lfo1_rate=76, lfo1_amount=0)
    params.update(extra or {})
    routes = [("velocity", "filter1_cutoff", 80), ("key", "filter1_cutoff", 72)]
    if vib:
        # The vibrato grows with envelope 2, as a player's does.
        routes += [("env2", "lfo1_amount", 72), ("lfo1", "transpose", 66)]
    return melodic(name, comment, params, routes, reverb=reverb, chorus=chorus, poly=poly)


def brass(name, comment, cutoff=44, env_amt=104, attack=24, reso=24, detune=66, sub=0,
          mute=False, reverb=20, extra=None):
    params = dict(osc1_wave="triangle", osc1_shape=4, osc1_volume=64,
                  osc2_wave="triangle", osc2_shape=4, osc2_detune=detune, osc2_volume=44,
                  osc3_wave="pulse" if sub else "off", osc3_transpose=52, osc3_volume=sub,
                  filter1_type="lowpass", filter1_cutoff=cutoff, filter1_resonance=reso,
                  env1_attack=attack, env1_decay=60, env1_sustain=110, env1_release=50,
                  env2_attack=attack + 14, env2_decay=70, env2_sustain=70, env2_release=50)
    if mute:
        params.update(filter2_type="bandpass", filter2_cutoff=84, filter2_resonance=50,
                      filter_routing="serial")
    params.update(extra or {})
    return melodic(name, comment, params,
                   [("env2", "filter1_cutoff", env_amt), ("velocity", "filter1_cutoff", 90),
                    ("key", "filter1_cutoff", 76)], reverb=reverb, poly=10)


def reed(name, comment, width=40, band=80, reso=40, breath=12, cutoff=80, odd=False,
         reverb=20, extra=None):
    """A pulse (a square when `odd`: only odd harmonics, the clarinet's) through a
    band-pass formant and a low-pass, with a breath of noise.

    The breath is the noise oscillator's own resonant band around 1.5 kHz
    (shape 104 leaves a tenth of the white noise beside it): at shape 0 it was
    all white noise, a hiss 20 to 45 dB above a real reed's top octave."""
    params = dict(osc1_wave="pulse", osc1_shape=64 if odd else width, osc1_volume=70,
                  osc2_wave="triangle", osc2_shape=20, osc2_detune=65,
                  osc2_volume=0 if odd else 30,
                  osc3_wave="noise", osc3_shape=104, osc3_transpose=100,
                  osc3_volume=breath // 2,
                  filter1_type="peak", filter1_cutoff=band, filter1_resonance=reso,
                  filter2_type="lowpass", filter2_cutoff=cutoff, filter2_resonance=10,
                  filter_routing="serial",
                  env1_attack=30, env1_decay=50, env1_sustain=112, env1_release=46,
                  env2_attack=40, env2_decay=60, env2_sustain=80,
                  lfo1_wave="sine", lfo1_rate=77, lfo1_amount=0)
    params.update(extra or {})
    return melodic(name, comment, params,
                   [("env2", "filter2_cutoff", 84), ("velocity", "filter2_cutoff", 84),
                    ("env2", "lfo1_amount", 70), ("lfo1", "transpose", 66)],
                   reverb=reverb, poly=8)


def pipe(name, comment, tri=30, breath=24, breath_band=96, attack=36, chiff=0, reverb=34,
         extra=None):
    """A sine and a touch of triangle, with breath: a narrow band of noise near
    1.2 kHz, as the reeds' (see reed)."""
    params = dict(osc1_wave="sine", osc1_volume=80, osc2_wave="triangle", osc2_shape=64,
                  osc2_transpose=76, osc2_volume=tri,
                  osc3_wave="noise", osc3_shape=104, osc3_transpose=breath_band,
                  osc3_volume=breath // 2,
                  env1_attack=attack, env1_decay=50, env1_sustain=110, env1_release=50,
                  env2_decay=44, env2_sustain=0,
                  lfo1_wave="sine", lfo1_rate=78, lfo1_amount=6)
    params.update(extra or {})
    routes = [("lfo1", "transpose", 66)]
    if chiff:
        routes.append(("env2", "osc3_volume", chiff))
    return melodic(name, comment, params, routes, reverb=reverb, poly=8)


def lead(name, comment, params, routes=(), reverb=16):
    base = dict(filter1_type="lowpass", filter1_cutoff=76, filter1_resonance=40,
                env1_attack=6, env1_decay=40, env1_sustain=112, env1_release=46,
                env2_decay=60, env2_sustain=50, delay_send=30)
    base.update(params)
    return melodic(name, comment, base,
                   [("env2", "filter1_cutoff", 84), ("velocity", "filter1_cutoff", 80)]
                   + list(routes), reverb=reverb, poly=8)


def pad(name, comment, params, routes=(), reverb=60, chorus=86):
    base = dict(osc1_wave="triangle", osc1_shape=10, osc1_volume=44,
                osc2_wave="triangle", osc2_shape=10, osc2_detune=72, osc2_volume=44,
                filter1_type="lowpass", filter1_cutoff=64, filter1_resonance=24,
                env1_attack=86, env1_release=86, env2_attack=96, env2_release=86,
                lfo1_wave="triangle", lfo1_rate=30, lfo1_amount=30)
    base.update(params)
    return melodic(name, comment, base, [("velocity", "filter1_cutoff", 76)] + list(routes),
                   reverb=reverb, chorus=chorus, poly=8)


def drum_tone(name, comment, params, routes=(), reverb=20, poly=6):
    """Pitched percussion played like a melodic program (it bends and pans too)."""
    base = dict(osc_key_sync="on", env1_sustain=0, env2_sustain=0)
    base.update(params)
    return melodic(name, comment, base, routes, reverb=reverb, poly=poly)


# ---------------------------------------------------------------- the 128 programs

def build_melodic():
    # Piano
    piano("acoustic_grand_piano", "Saw and triangle; the low-pass closes as the note fades.")
    piano("bright_acoustic_piano", "Brighter and a little harder.", bright=74, shape=16)
    piano("electric_grand_piano", "A pulse for the body: the amplified grand.", bright=70,
          wave2="pulse", osc2_shape=40, chorus_mix=76)
    piano("honky_tonk_piano", "Two detuned strings per note.", bright=70, detune=76,
          osc3_wave="triangle", osc3_shape=24, osc3_detune=54, osc3_volume=36)
    fm_bell("electric_piano_1", "A tine: FM at unison whose index falls fast, then a soft sine.",
            ratio=64, index=50, decay=96, sustain=40, slope=61, release=60, bright_decay=70,
            extra=dict(chorus_mix=80))
    # 14 times the pitch is 45.69 semitones: 46 less 40/128.
    fm_bell("electric_piano_2", "FM at fourteen times the pitch: the glassy tine.", ratio=110,
            index=30, decay=96, sustain=40, slope=61, release=60, bright_decay=60,
            extra=dict(chorus_mix=84, osc1_detune=24, osc3_wave="sine", osc3_volume=50))
    pluck("harpsichord", "A narrow pulse, bright and plucked, no damper.", wave="pulse",
          shape=20, cutoff=86, env_amt=80, decay=80, slope=60, release=36, reso=10)
    pluck("clavinet", "A resonant low-pass snaps open on a narrow pulse.", wave="pulse",
          shape=28, cutoff=60, env_amt=100, decay=76, slope=60, release=20, reso=70)
    # Chromatic percussion
    fm_bell("celesta", "A soft FM bell.", ratio=76, index=36, decay=82)
    # Written two octaves below where it sounds, as General MIDI players play it.
    mallet("glockenspiel", "Bright steel bars: a sine and a partial 2.7 times higher.",
           partial=81, decay=82, bright=100).set(transpose=100)
    fm_bell("music_box", "Small tines, FM at three times the pitch.", ratio=83, index=40,
            decay=80)
    fm_bell("vibraphone", "A sine with a little FM, tremolo from LFO 1.", ratio=64, index=24,
            decay=100, sustain=0, release=80,
            extra=dict(lfo1_wave="sine", lfo1_rate=74, lfo1_amount=60, lfo1_polarity="negative"),
            routes=[("lfo1", "osc2_volume", 80)])
    mallet("marimba", "A wooden bar: a sine and its fourth partial, short.", partial=88,
           decay=70, bright=80)
    mallet("xylophone", "Shorter and brighter than the marimba.", partial=83, decay=62,
           bright=110)
    fm_bell("tubular_bells", "FM at an inharmonic ratio, a long ring.", ratio=69, index=56,
            decay=100, bright_decay=80, reverb=40)
    pluck("dulcimer", "Two detuned strings, struck.", wave="triangle", shape=10, cutoff=80,
          decay=86, extra=dict(osc2_detune=72, osc2_volume=50))
    # Organ
    organ("drawbar_organ", "Square 8', sines at 4' and 2 2/3'.")
    organ("percussive_organ", "A quickly fading third harmonic on every note.", vol3=0,
          env2_decay=70, env2_sustain=0).route("env2", "osc3_volume", 90)
    organ("rock_organ", "Saw and sines, overdriven on the channel.", wave1="triangle",
          shape1=2, dist=56)
    # A principal chorus, bright as a pipe organ's mixtures are: a 16' made it dull.
    organ("church_organ", "Full ranks: square 8', sines at 4' and 2', long hall.", feet2=76,
          feet3=88, vol3=40, reverb=80, chorus=64, env1_release=64)
    organ("reed_organ", "A narrow pulse through a nasal peak.", shape1=30, vol3=0, cutoff=80,
          filter1_type="peak", filter1_resonance=40, chorus=64)
    organ("accordion", "Two reeds a little apart: the musette beat.", shape1=40, feet2=64,
          osc2_wave="pulse", osc2_shape=40, osc2_detune=74, vol3=0, chorus=70)
    reed("harmonica", "A narrow pulse through a peak, a fast vibrato.", width=24, band=90,
         reso=60, breath=10)
    organ("tango_accordion", "Brighter reeds, beating wider.", shape1=36, feet2=64,
          osc2_wave="pulse", osc2_shape=30, osc2_detune=78, vol3=20, chorus=72, cutoff=110)
    # Guitar
    pluck("acoustic_guitar_nylon", "A soft triangle plucked through a low-pass.", shape=50,
          cutoff=52, env_amt=90)
    pluck("acoustic_guitar_steel", "Brighter saw strings, a longer ring.", shape=0,
          cutoff=62, env_amt=96, decay=88)
    pluck("electric_guitar_jazz", "Warm and round, little top.", wave="pulse", shape=30,
          cutoff=46,
          env_amt=70, decay=86, reso=10)
    pluck("electric_guitar_clean", "Pulse and saw, chorused.", wave="pulse", shape=20,
          cutoff=64, decay=88, extra=dict(chorus_mix=84))
    pluck("electric_guitar_muted", "Palm-muted: a short thump.", shape=20, cutoff=48,
          decay=60, slope=50, release=20, env_amt=90)
    pluck("overdriven_guitar", "Narrow pulses through the voice's overdrive.", wave="pulse",
          shape=16, cutoff=80,
          decay=96, slope=62,
          extra=dict(dist_mode="overdrive", dist_drive=70, dist_a=70, env1_sustain=90,
                     ch_dist_mode="lowpass", ch_dist_a=122, ch_dist_b=10))
    pluck("distortion_guitar", "Hard-clipped pulses, then a low-pass on the channel.",
          wave="pulse", shape=16,
          cutoff=84, decay=96, slope=63,
          extra=dict(dist_mode="clip", dist_drive=84, dist_a=50, env1_sustain=100,
                     osc2_detune=72, ch_dist_mode="lowpass", ch_dist_a=122, ch_dist_b=20))
    mallet("guitar_harmonics", "Pure octave and twelfth, a bell-like ring.", partial=83,
           decay=88, bright=60).set(transpose=86)
    # Bass
    bass("acoustic_bass", "A round triangle, plucked.", wave1="triangle", shape1=50,
         wave2="sine", cutoff=40, env_amt=70, decay=74, sustain=40, slope=58)
    bass("electric_bass_finger", "Saw and pulse, a gentle filter snap.", cutoff=34,
         env_amt=90)
    bass("electric_bass_pick", "A brighter, harder attack.", cutoff=44, env_amt=110,
         env_decay=56, reso=30)
    bass("fretless_bass", "Sine and soft saw, no snap, long.", wave1="sine", wave2="triangle",
         shape2=20, cutoff=46, env_amt=64, sustain=100, slope=63)
    bass("slap_bass_1", "A resonant snap on a bright saw.", cutoff=40, reso=80, env_amt=120,
         env_decay=50, sustain=60, slope=60)
    bass("slap_bass_2", "Snap and pop, more resonance.", wave1="pulse", shape1=30,
         cutoff=44, reso=90, env_amt=124, env_decay=46, sustain=60, slope=60)
    bass("synth_bass_1", "Saw through a resonant low-pass sweep.", wave1="triangle",
         shape1=0, wave2="triangle", shape2=0, cutoff=30, reso=64, env_amt=114,
         env_decay=60, sustain=100, slope=64)
    bass("synth_bass_2", "Square and saw, a rubbery sweep.", wave1="pulse", shape1=64,
         wave2="triangle", shape2=0, cutoff=34, reso=70, env_amt=104, env_decay=66,
         sustain=100, slope=64)
    # Strings
    bowed("violin", "Two saws, slow bow, vibrato that grows.", attack=60, cutoff=76,
          chorus=64, poly=6)
    bowed("viola", "Darker than the violin.", attack=62, cutoff=70, chorus=64, poly=6)
    bowed("cello", "Darker still, a sub-octave pulse.", attack=64, cutoff=62, sub=20,
          chorus=64, poly=6)
    # Sounding an octave below the written note, as the instrument does and as
    # General MIDI players play it (its own low octave, not a sub-octave mixed in).
    bowed("contrabass", "The lowest, slow and dark.", attack=64, cutoff=54, chorus=64,
          poly=6).set(transpose=62)
    bowed("tremolo_strings", "Bowed fast: a square LFO on the level.", attack=56,
          vib=False, extra=dict(lfo1_wave="triangle", lfo1_rate=84, lfo1_amount=80,
                                lfo1_polarity="negative", osc1_volume=60, osc2_volume=60))
    programs[-1].routes.insert(1, ("lfo1", "env1_gain", 90))
    pluck("pizzicato_strings", "Plucked strings: short saws.", shape=14, cutoff=60,
          decay=74, slope=56, env_amt=80, reverb=34)
    pluck("orchestral_harp", "A clear triangle, long ring.", shape=60, cutoff=70,
          decay=94, slope=62, release=70, env_amt=60, reverb=40)
    drum_tone("timpani", "A sine falling a little in pitch, its first overtone a fifth "
              "above (the drum's 1.5), boosted, with noise.",
              dict(osc1_wave="sine", osc1_volume=110, osc2_wave="noise", osc2_shape=30,
                   osc2_volume=14, osc3_wave="sine", osc3_transpose=71, osc3_volume=56,
                   filter1_type="lowpass", filter1_cutoff=84,
                   env1_decay=98, env1_release=80, env2_decay=48, boost=40),
              [("env2", "osc1_transpose", 70)], reverb=40)
    # Ensemble
    bowed("string_ensemble_1", "Three saws and a sub pulse, chorused.", attack=76,
          vib=False, sub=20, detune=72, reverb=60, chorus=86,
          extra=dict(osc3_wave="triangle", osc3_shape=8, osc3_detune=56, osc3_transpose=64))
    bowed("string_ensemble_2", "Slower, darker and wider.", attack=84, cutoff=62, vib=False,
          detune=76, reverb=64, chorus=90)
    bowed("synth_strings_1", "Resonant saws, chorused.", attack=68, cutoff=72, vib=False,
          detune=74, reverb=50, chorus=90, extra=dict(filter1_resonance=50))
    bowed("synth_strings_2", "Pulse strings with a filter swell.", attack=74, cutoff=60,
          vib=False, reverb=50, chorus=90,
          extra=dict(osc1_wave="pulse", osc1_shape=40, osc2_wave="pulse", osc2_shape=30))
    programs[-1].routes.insert(1, ("env2", "filter1_cutoff", 80))
    formant("choir_aahs", "Saws through two vowel formants (ah).", 73, 81, attack=70)
    formant("voice_oohs", "Softer, lower formants (ooh).", 58, 74, attack=64, cutoff=60)
    formant("synth_voice", "A pulse through an open vowel, chorused.", 70, 82, attack=40,
            wave="pulse")
    p = brass("orchestra_hit", "Saws in octaves and a fifth, a short hard hit.", cutoff=80,
              attack=0, sub=40, detune=72,
              extra=dict(osc3_wave="triangle", osc3_shape=0, osc3_transpose=83,
                         env1_decay=70, env1_sustain=0, env1_release=70, env2_attack=0))
    p.set(reverb_send=room_send(50))
    # Brass
    brass("trumpet", "A saw whose low-pass swells open.", cutoff=48, env_amt=104)
    brass("trombone", "Darker and slower.", cutoff=40, attack=30)
    brass("tuba", "Dark and round.", cutoff=32, attack=34)
    brass("muted_trumpet", "A band-pass mute on the trumpet.", cutoff=56, mute=True)
    brass("french_horn", "Soft and distant.", cutoff=34, env_amt=90, attack=40, reverb=50)
    brass("brass_section", "Detuned saws together.", cutoff=50, detune=74, sub=16)
    brass("synth_brass_1", "A resonant saw sweep.", cutoff=40, reso=60, env_amt=112,
          detune=72)
    brass("synth_brass_2", "Softer pulse brass.", cutoff=44, reso=40, attack=40,
          extra=dict(osc1_wave="pulse", osc1_shape=40))
    # Reed
    reed("soprano_sax", "A narrow pulse, bright.", width=36, band=92, cutoff=88)
    reed("alto_sax", "The sax: pulse and saw through a peak, a breath of noise.", width=40,
         band=86)
    reed("tenor_sax", "Lower and breathier.", width=44, band=80, breath=16, cutoff=76)
    reed("baritone_sax", "Low and growling.", width=46, band=74, breath=18, cutoff=70)
    reed("oboe", "A very narrow pulse, nasal.", width=18, band=96, reso=70, breath=6,
         cutoff=90)
    reed("english_horn", "Darker than the oboe.", width=22, band=88, reso=60, breath=6,
         cutoff=80)
    reed("bassoon", "Low and reedy.", width=24, band=76, reso=60, breath=6, cutoff=70)
    reed("clarinet", "A square: odd harmonics, hollow.", odd=True, band=84, reso=20,
         breath=8, cutoff=76)
    # Pipe
    pipe("piccolo", "A bright sine and a breath.", tri=20, breath=16)
    pipe("flute", "Sine and a touch of triangle, breathy, vibrato.", tri=30, breath=24)
    pipe("recorder", "A hollow triangle, little breath.", tri=50, breath=12, attack=24,
         extra=dict(osc1_volume=60))
    pipe("pan_flute", "Mostly breath at the start: a chiff.", tri=10, breath=20, chiff=110)
    pipe("blown_bottle", "A sine and a band of noise at its pitch.", tri=0, breath=40,
         breath_band=90, attack=50)
    pipe("shakuhachi", "Breathy, a strong chiff, bent in.", tri=20, breath=40, chiff=120)
    pipe("whistle", "A pure sine.", tri=0, breath=6, attack=20)
    pipe("ocarina", "Sine and triangle, round.", tri=40, breath=8, attack=28)
    # Synth lead
    lead("lead_1_square", "A square through a resonant low-pass.",
         dict(osc1_wave="pulse", osc1_shape=64, osc1_volume=60, osc2_wave="pulse",
              osc2_shape=64, osc2_detune=67, osc2_volume=30))
    lead("lead_2_sawtooth", "Two detuned saws.",
         dict(osc1_wave="triangle", osc1_shape=0, osc1_volume=56, osc2_wave="triangle",
              osc2_shape=0, osc2_detune=70, osc2_volume=44))
    lead("lead_3_calliope", "A triangle with breath.",
         dict(osc1_wave="triangle", osc1_shape=64, osc1_volume=80, osc2_wave="noise",
              osc2_shape=30, osc2_transpose=96, osc2_volume=16, filter1_cutoff=96))
    lead("lead_4_chiff", "A pulse with a noisy chiff at the start.",
         dict(osc1_wave="pulse", osc1_shape=40, osc1_volume=60, osc2_wave="noise",
              osc2_shape=0, osc2_volume=0, env2_decay=50, env2_sustain=0),
         [("env2", "osc2_volume", 100)])
    lead("lead_5_charang", "Overdriven saws.",
         dict(osc1_wave="triangle", osc1_shape=0, osc1_volume=60, osc2_wave="pulse",
              osc2_shape=40, osc2_detune=70, osc2_volume=40, dist_mode="overdrive",
              dist_drive=64, dist_a=70))
    lead("lead_6_voice", "A pulse through a vowel formant.",
         dict(osc1_wave="pulse", osc1_shape=40, osc1_volume=70, filter1_type="peak",
              filter1_cutoff=88, filter1_resonance=64, env1_attack=30))
    lead("lead_7_fifths", "Saws a fifth apart.",
         dict(osc1_wave="triangle", osc1_shape=0, osc1_volume=50, osc2_wave="triangle",
              osc2_shape=0, osc2_transpose=71, osc2_volume=40))
    lead("lead_8_bass_lead", "A saw with its lower octave, snappy.",
         dict(osc1_wave="triangle", osc1_shape=0, osc1_volume=56, osc2_wave="pulse",
              osc2_shape=50, osc2_transpose=52, osc2_volume=40, env2_decay=56,
              env2_sustain=30))
    # Synth pad
    pad("pad_1_new_age", "An FM bell over a soft pad.",
        dict(osc3_wave="fm", osc3_volume=40, env1_attack=50, env2_attack=0, env2_decay=80,
             env2_sustain=0), [("env2", "osc3_volume", 100)])
    pad("pad_2_warm", "Detuned saws, low-passed, slow.", dict(filter1_cutoff=56))
    pad("pad_3_polysynth", "A brassy saw pad with a filter envelope.",
        dict(env1_attack=30, env2_attack=0, env2_decay=80, env2_sustain=40,
             filter1_cutoff=52), [("env2", "filter1_cutoff", 90)])
    formant("pad_4_choir", "A slow choir of vowel formants.", 64, 76, attack=84, reverb=70)
    pad("pad_5_bowed", "Swelling bowed glass: the filter follows envelope 2.",
        dict(env1_attack=90, env2_attack=100, filter1_cutoff=40, filter1_resonance=50),
        [("env2", "filter1_cutoff", 90)])
    pad("pad_6_metallic", "A saw ring-modulated by a sine a ninth above.",
        dict(osc3_wave="sine", osc3_ring="ring", osc3_transpose=78, osc3_volume=127,
             filter1_cutoff=80, osc1_volume=60, osc2_volume=60))
    formant("pad_7_halo", "A bright vowel pad with a shimmer.", 64, 76, attack=80,
            reverb=80, wave="pulse")
    pad("pad_8_sweep", "A slow LFO sweeps the resonant low-pass.",
        dict(filter1_cutoff=40, filter1_resonance=70, lfo1_rate=20, lfo1_amount=60,
             lfo1_polarity="positive"), [("lfo1", "filter1_cutoff", 120)])
    # Synth effects
    fm_bell("fx_1_rain", "Plinking FM drops over noise.", ratio=88, index=40, decay=70,
            reverb=70, extra=dict(osc3_wave="noise", osc3_shape=60, osc3_transpose=100,
                                  osc3_volume=0, chorus_mix=80, delay_send=60))
    pad("fx_2_soundtrack", "A dark pad with a slow filter rise.",
        dict(filter1_cutoff=36, env2_attack=110, filter1_resonance=40),
        [("env2", "filter1_cutoff", 100)])
    fm_bell("fx_3_crystal", "A high, bright FM bell with echoes.", ratio=95, index=60,
            decay=92, reverb=70, extra=dict(transpose=86, delay_send=70))
    pad("fx_4_atmosphere", "A plucked attack dissolving into a pad.",
        dict(env1_attack=0, env1_decay=84, env1_sustain=70, env2_attack=0, env2_decay=80,
             env2_sustain=20, filter1_cutoff=50), [("env2", "filter1_cutoff", 90)])
    pad("fx_5_brightness", "A bright, open saw pad.",
        dict(filter1_cutoff=96, env1_attack=60, osc3_wave="triangle", osc3_shape=0,
             osc3_transpose=76, osc3_volume=24))
    pad("fx_6_goblins", "A slow, wide pitch wobble.",
        dict(lfo1_wave="sine", lfo1_rate=36, lfo1_amount=16, filter1_resonance=60,
             filter1_cutoff=60), [("lfo1", "transpose", 80), ("lfo1", "filter1_cutoff", 100)])
    pad("fx_7_echoes", "A plucked pad into the delay.",
        dict(env1_attack=10, env1_decay=80, env1_sustain=60, delay_send=100,
             filter1_cutoff=70))
    pad("fx_8_sci_fi", "Ring modulation and a fast filter wobble.",
        dict(osc3_wave="sine", osc3_ring="ring", osc3_transpose=83, osc3_volume=127,
             lfo1_wave="sine", lfo1_rate=70, lfo1_amount=50, filter1_cutoff=60,
             filter1_resonance=60, osc1_volume=60, osc2_volume=60),
        [("lfo1", "filter1_cutoff", 110)])
    # Ethnic
    pluck("sitar", "A buzzing saw through a resonant band-pass, with a drone shimmer.",
          shape=0, cutoff=70, reso=80, decay=92, slope=62, env_amt=70, reverb=30,
          extra=dict(filter1_type="peak", chorus_mix=90, chorus_feedback=90,
                     chorus_delay_left=4, chorus_delay_right=5))
    pluck("banjo", "A bright narrow pulse, quickly damped.", wave="pulse", shape=22,
          cutoff=84, decay=74, slope=56, env_amt=70)
    pluck("shamisen", "A thin, hard pluck.", wave="pulse", shape=14, cutoff=76, decay=70,
          slope=56, env_amt=90, reso=40)
    pluck("koto", "A plucked triangle through a band-pass.", shape=40, cutoff=76, decay=86,
          slope=60, env_amt=60, reso=30, reverb=30)
    mallet("kalimba", "A tine: sine and a high partial, short.", partial=92, decay=72,
           bright=100)
    reed("bag_pipe", "A narrow, steady chanter over a drone-like beat.", width=20, band=96,
         reso=60, breath=4, cutoff=100, extra=dict(env1_attack=10, chorus_mix=84))
    bowed("fiddle", "A brighter, quicker violin.", attack=40, cutoff=84, chorus=64, poly=6)
    reed("shanai", "A narrow, nasal, bright reed.", width=14, band=100, reso=70, breath=4,
         cutoff=100)
    # Percussive
    # At the note's own pitch: an octave up it had nothing where the note is.
    fm_bell("tinkle_bell", "A tiny, high FM bell.", ratio=93, index=50, decay=74)
    drum_tone("agogo", "Two metal bells: FM at an inharmonic ratio, short.",
              dict(osc1_wave="sine", osc1_transpose=81, osc1_volume=40, osc2_wave="fm",
                   osc2_volume=100, env1_decay=72, env2_decay=60, transpose=86),
              [("env2", "osc1_volume", 80)])
    # A pan rings for about a second: 40 dB down by the note's end.
    fm_bell("steel_drums", "FM a little above unison, a hollow pan.", ratio=66, index=56,
            decay=72, bright_decay=70)
    drum_tone("woodblock", "A very short high sine and click.",
              dict(osc1_wave="sine", osc1_volume=110, osc2_wave="noise", osc2_shape=40,
                   osc2_transpose=110, osc2_volume=30, env1_decay=50, env1_release=40,
                   transpose=88))
    drum_tone("taiko_drum", "A big low sine falling in pitch, noise on top, boosted.",
              dict(osc1_wave="sine", osc1_volume=110, osc2_wave="noise", osc2_shape=20,
                   osc2_transpose=80, osc2_volume=30, env1_decay=84, env1_release=76,
                   env2_decay=56, boost=60, transpose=64),
              [("env2", "osc1_transpose", 76)], reverb=40)
    drum_tone("melodic_tom", "A tom that follows the keys: a falling sine.",
              dict(osc1_wave="sine", osc1_volume=110, osc2_wave="noise", osc2_shape=20,
                   osc2_volume=16, env1_decay=76, env1_release=70, env2_decay=54, boost=30),
              [("env2", "osc1_transpose", 76)], reverb=30)
    drum_tone("synth_drum", "A resonant triangle sweep down, the electronic tom.",
              dict(osc1_wave="triangle", osc1_volume=100, filter1_type="lowpass",
                   filter1_cutoff=50, filter1_resonance=70, env1_decay=76, env1_release=70,
                   env2_decay=58),
              [("env2", "osc1_transpose", 80), ("env2", "filter1_cutoff", 100)], reverb=30)
    melodic("reverse_cymbal", "High-passed noise swelling up, cut at the end.",
            dict(osc1_wave="noise", osc1_shape=0, osc1_volume=100, filter1_type="highpass",
                 filter1_cutoff=100, env1_attack=104, env1_release=20, env2_attack=104),
            [("env2", "filter1_cutoff", 76)], reverb=50, poly=4)
    # Sound effects
    melodic("guitar_fret_noise", "A squeak: resonant noise swept up fast.",
            dict(osc1_wave="noise", osc1_shape=30, osc1_transpose=80, osc1_volume=127,
                 osc_key_sync="on", env1_decay=66, env1_sustain=0, env1_release=40,
                 lfo1_wave="saw", lfo1_key_sync="on", lfo1_one_shot="on", lfo1_rate=60,
                 lfo1_polarity="positive", lfo1_amount=20),
            [("lfo1", "osc1_transpose", 127), ("key", "osc1_transpose", 80)], poly=4)
    melodic("breath_noise", "Soft band-passed noise, breathing in and out.",
            dict(osc1_wave="noise", osc1_shape=40, osc1_transpose=90, osc1_volume=100,
                 env1_attack=70, env1_release=70, filter1_type="lowpass",
                 filter1_cutoff=90), [("key", "osc1_transpose", 80)], reverb=40, poly=4)
    melodic("seashore", "Low-passed noise rising and falling like waves.",
            dict(osc1_wave="noise", osc1_shape=0, osc1_volume=110, filter1_type="lowpass",
                 filter1_cutoff=64, env1_attack=96, env1_release=96, lfo1_wave="sine",
                 lfo1_rate=14, lfo1_amount=50, lfo1_polarity="positive"),
            [("lfo1", "filter1_cutoff", 127), ("lfo1", "osc1_volume", 20)], reverb=70, poly=4)
    melodic("bird_tweet", "A sine chirping up and down fast.",
            dict(osc1_wave="sine", osc1_volume=90, transpose=100, env1_attack=20,
                 env1_release=40, lfo1_wave="saw", lfo1_rate=92, lfo1_amount=14,
                 lfo1_polarity="positive", lfo2_amount=0),
            [("lfo1", "transpose", 127)], reverb=50, poly=4)
    melodic("telephone_ring", "Two pulses trilling, chopped by a square LFO.",
            dict(osc1_wave="pulse", osc1_shape=40, osc1_volume=60, osc2_wave="pulse",
                 osc2_transpose=68, osc2_volume=40, transpose=88, filter1_type="bandpass",
                 filter1_cutoff=96, filter1_resonance=20, lfo1_wave="square", lfo1_rate=86,
                 lfo1_amount=127, lfo1_polarity="negative", env1_release=30),
            [("lfo1", "osc1_volume", 90), ("lfo1", "osc2_volume", 90)], poly=4)
    melodic("helicopter", "Low noise chopped by a fast LFO.",
            dict(osc1_wave="noise", osc1_shape=20, osc1_transpose=70, osc1_volume=120,
                 filter1_type="lowpass", filter1_cutoff=70, filter1_resonance=30,
                 env1_attack=60, env1_release=70, lfo1_wave="saw", lfo1_rate=78,
                 lfo1_amount=127, lfo1_polarity="negative", boost=40),
            [("lfo1", "osc1_volume", 96), ("key", "lfo1_rate", 70)], reverb=30, poly=4)
    melodic("applause", "Crackling noise: a random LFO flickers the level.",
            dict(osc1_wave="noise", osc1_shape=10, osc1_transpose=100, osc1_volume=110,
                 filter1_type="bandpass", filter1_cutoff=96, env1_attack=80,
                 env1_release=80, lfo1_wave="hold", lfo1_rate=100, lfo1_amount=80,
                 lfo1_polarity="negative"),
            [("lfo1", "osc1_volume", 100)], reverb=80, poly=4)
    melodic("gunshot", "A burst of noise and a low thump, long reverb tail.",
            dict(osc1_wave="noise", osc1_shape=0, osc1_volume=120, osc2_wave="sine",
                 osc2_volume=80, transpose=52, osc_key_sync="on", filter1_type="lowpass",
                 filter1_cutoff=100, env1_decay=70, env1_sustain=0, env1_release=60,
                 env2_decay=60, env2_sustain=0, boost=50),
            [("env2", "filter1_cutoff", 40)], reverb=70, poly=4)


def formant(name, comment, f1, f2, attack=70, cutoff=90, wave="triangle", reverb=50):
    """Saws through two band-passes in parallel: the first two formants of a vowel."""
    params = dict(osc1_wave=wave, osc1_shape=8 if wave == "triangle" else 40, osc1_volume=60,
                  osc2_wave=wave, osc2_shape=8 if wave == "triangle" else 40, osc2_detune=70,
                  osc2_volume=60,
                  filter1_type="bandpass", filter1_cutoff=f1, filter1_resonance=70,
                  filter2_type="bandpass", filter2_cutoff=f2, filter2_resonance=76,
                  filter_routing="parallel", filter_balance=70,
                  env1_attack=attack, env1_release=76, lfo1_wave="sine", lfo1_rate=74,
                  lfo1_amount=4)
    return melodic(name, comment, params, [("lfo1", "transpose", 66)], reverb=reverb,
                   chorus=86, poly=10)


# ---------------------------------------------------------------- drums

def drum(name, comment, params, routes=(), reverb=20, poly=4, gain=0, place=None):
    """A drum group program: velocity sets the level, controllers 3, 4 and 7 pan,
    send and level it as on a melodic channel; no bend, no vibrato."""
    p = Program(name, comment)
    p.set(pan=0, transpose=76, env1_gain=0, volume=0, reverb_send=room_send(reverb), osc_key_sync="on",
          lfo1_key_sync="on",
          env1_sustain=0, env2_sustain=0, polyphony=poly)
    p.set(**CHORUS)
    # The melodic programs aim at TARGET_LUFS; each group's gain puts its
    # instruments where a General MIDI player puts them against the programs
    # (banks/bench.py: the hats had been 11 dB and the kick 8 dB louder, and
    # every song was a wash of cymbals).
    gain -= 3
    if gain != 0:
        # The channel compressor as a clean gain stage (a threshold it never
        # reaches, and a release of 0 so that its gain stands at 1 from the start): drums need more level than the channel volume alone gives.
        p.set(comp_mode="peak", comp_threshold=127, comp_ratio=0, comp_gain=64 + 16 * gain // 6, comp_release=0)
    p.set(**params)
    p.route("velocity", "env1_gain", 127)
    for r in routes:
        p.route(*r)
    add_channel_routes(p, place=place)
    drums.append(p)
    return p


def build_drums():
    # Each group has its place in the kit as General MIDI players lay it out
    # (seen from the audience): the hats to the right, the toms from the floor
    # tom on the left to the high tom on the right, the ride left and the
    # crashes a little right, the hand percussion and shakers spread left.
    # Every group's release follows its decay (and the decay's key routes), so a
    # song's short drum notes do not cut the sound.
    drum("gm_kick", "A sine falling three octaves in a few milliseconds, a click on top.",
         dict(osc1_wave="sine", osc1_volume=127, osc2_wave="noise", osc2_shape=0,
              osc2_volume=0, env1_decay=50, env1_release=50, env2_decay=40,
              env2_release=20, boost=48),
         [("env2", "osc1_transpose", 82), ("env2", "osc2_volume", 72)], poly=2, gain=-6)
    # A clap and a snare ring about as long as each other (a quarter second):
    # a clap's length is its reverb, not a longer decay.
    drum("gm_snare", "Noise over a falling triangle body. The key sets the body's level and "
         "the noise's brightness: the lowest notes are a clap (noise only), the middle ones "
         "snares, the highest a side stick (mostly body, bright).",
         dict(osc1_wave="noise", osc1_shape=0, osc1_volume=96, osc2_wave="triangle",
              osc2_volume=40, filter1_type="lowpass", filter1_cutoff=92,
              env1_decay=52, env1_release=52, env2_decay=44, ch_dist_mode="clip",
              ch_dist_drive=40, ch_dist_a=110),
         [("env2", "osc2_transpose", 72), ("key", "filter1_cutoff", 80),
          # The clap comes at a soft velocity: the low notes get twice the key
          # in noise level back (and ring a little longer), the side stick
          # keeps only its body.
          ("key", "osc1_volume", 0), ("key", "osc1_volume", 0), ("key", "osc2_volume", 127),
          ("key", "env1_decay", 54), ("key", "env1_release", 54)], poly=3, gain=5)
    drum("gm_hats", "High-passed noise; the key sets the decay: closed, pedal, open. One "
         "voice, so a closed hat chokes an open one.",
         dict(osc1_wave="noise", osc1_shape=0, osc1_volume=100, filter1_type="highpass",
              filter1_cutoff=110, filter1_resonance=30, env1_decay=50, env1_release=50,
              filter2_type="lowpass", filter2_cutoff=124, filter_routing="serial"),
         # The open hat, a soft long note, is lifted against the closed one, and
         # its top closes a little: an open hat's wash is darker than a chick.
         [("key", "env1_decay", 127), ("key", "env1_release", 127),
          ("key", "env1_gain", 110), ("key", "filter2_cutoff", 48)], poly=1, gain=-1, place=12)
    drum("gm_cymbals", "Ring-modulated pulses over band-passed noise, a long wash; the key "
         "sets brightness and length: splash, ride, china, crash and the ride's bell.",
         dict(osc1_wave="noise", osc1_shape=0, osc1_volume=90, osc2_wave="pulse",
              osc2_transpose=100, osc2_volume=30, osc3_wave="pulse", osc3_ring="ring",
              osc3_transpose=107, osc3_volume=127, filter1_type="highpass",
              filter1_cutoff=96, filter1_resonance=20, env1_decay=81, env1_release=81,
              ch_dist_mode="lowpass", ch_dist_a=117, ch_dist_b=0),
         [("key", "env1_decay", 104), ("key", "env1_release", 104),
          ("key", "filter1_cutoff", 60), ("key", "pan", 88)], reverb=40, poly=4, gain=-7,
         place=-6)
    drum("gm_toms", "Sines falling two octaves with a breath of noise; pitch follows the key.",
         dict(transpose=70, osc1_wave="sine", osc1_volume=120, osc2_wave="noise",
              osc2_shape=100, osc2_transpose=96, osc2_volume=3, env1_decay=74,
              env1_release=74, env2_decay=46, boost=20, ch_dist_mode="lowpass",
              ch_dist_a=104, ch_dist_b=0),
         [("env2", "osc1_transpose", 76), ("key", "pan", 96)], reverb=30, poly=4, gain=-7,
         place=0)
    drum("gm_perc", "Hand and Latin percussion: an FM tone over a little noise. Low notes "
         "are skins (congas, bongos, timbales), high notes metal and wood (cowbell, "
         "agogo, blocks, claves, triangle): the key raises the FM index and shortens them.",
         dict(osc1_wave="sine", osc1_transpose=83, osc1_volume=0, osc2_wave="fm",
              osc2_volume=100, osc3_wave="noise", osc3_shape=100, osc3_transpose=104,
              osc3_volume=18, env1_decay=62, env1_release=62, env2_decay=48,
              filter1_type="highpass", filter1_cutoff=40),
         [("key", "osc1_volume", 84), ("env2", "osc2_transpose", 68),
          ("key", "env1_decay", 56), ("key", "env1_release", 56), ("key", "pan", 76)],
         reverb=30, poly=4, gain=-1, place=-10)
    drum("gm_shaker", "Shaken and scraped: bright noise whose length rises with the key; "
         "above note 48 a square LFO ratchets it (guiro, vibraslap).",
         dict(osc1_wave="noise", osc1_shape=20, osc1_transpose=104, osc1_volume=110,
              filter1_type="highpass", filter1_cutoff=92, env1_decay=60, env1_release=60,
              lfo1_wave="square", lfo1_rate=100, lfo1_polarity="negative", lfo1_amount=0,
              filter2_type="lowpass", filter2_cutoff=114, filter_routing="serial"),
         # Up the keys the top closes: bright maracas and cabasa, a darker tambourine,
         # guiros and vibraslap around 3 to 4 kHz.
         [("key", "env1_decay", 88), ("key", "env1_release", 88), ("key", "filter2_cutoff", 32),
          ("key", "lfo1_amount", 127), ("key", "lfo1_amount", 127),
          ("lfo1", "osc1_volume", 127), ("lfo1", "osc1_volume", 127)], reverb=24, poly=3, gain=-2,
         place=-8)
    drum("gm_kit", "The whole kit on one channel, shaped by the key: low keys are a falling "
         "sine (kicks, toms); up the keys the sine fades, the noise grows, brightens and "
         "shortens (snares, hats, cymbals, then the small percussion).",
         dict(transpose=64, osc1_wave="sine", osc1_volume=110, osc2_wave="noise",
              osc2_shape=0, osc2_transpose=70, osc2_volume=20, env1_decay=70,
              env1_release=70, env2_decay=46, filter1_type="highpass", filter1_cutoff=20,
              boost=20),
         [("env2", "osc1_transpose", 80), ("key", "osc2_volume", 100),
          ("key", "osc2_transpose", 90), ("key", "osc1_volume", 40),
          ("key", "filter1_cutoff", 100), ("key", "env1_decay", 48),
          ("key", "env1_release", 48)], reverb=30, poly=8, gain=-4)


# ---------------------------------------------------------------- output

def fmt_program(p):
    out = ["[program %s]" % p.name, "# " + p.comment]
    for k, v in p.params.items():
        out.append("%s = %s" % (k, v))
    for s, d, a in p.routes:
        out.append("%s -> %s %d" % (s, d, a))
    return "\n".join(out) + "\n"


GLOBALS = """[globals]
# A small, dark room for every GM song, whose tail sits near what General MIDI
# players give: a kick's tail 0.8 s after the hit is some 69 dB down (the
# reference's 66). Short (0.8 s) and fed hard, so that its early part gives
# dry programs air and width without a long wash behind every drum. Most of
# the send comes from the file's controller 91.
reverb_time = 22
reverb_damping = 80
reverb_low_cut = 40
reverb_gain = 80
# A quarter-note-ish echo for the few programs that send to it.
delay_mix = 84
delay_feedback = 84
delay_left = 64
delay_right = 80
delay_rate = 30
delay_depth = 2
delay_phase = 96
# Master: a low cut at 7 Hz that takes DC away quickly, then a look-ahead peak
# limiter at -4.6 dBFS: no song reaches the clamp however many channels play at
# once. Its release is short (about 90 ms): it catches the peaks and lets go,
# instead of riding a song's level down for a second after each loud bar,
# which flattened every song (a loudness range of 2 LU where General MIDI
# players keep 5). The bank's programs sit low enough (TARGET_LUFS) that it
# works on peaks only.
master_low_cut = 3
master_high_cut = 127
master_comp_mode = peak
master_comp_stereo = split
master_comp_lookahead = 2
master_comp_threshold = 80
master_comp_ratio = 127
master_comp_attack = 0
master_comp_release = 96
# 3 dB after the limiter, so that its ceiling is -1.6 dBFS and a sparse song
# still reaches -23 LUFS.
master_comp_gain = 72
"""


def velocity_squared(p):
    """Velocity sets the oscillators' levels as well as the envelope's gain, so
    the amplitude follows its square: 32 dB from velocity 20 to 127, the span
    General MIDI players give, where the envelope's gain alone gives 16. At
    velocity 100 each oscillator keeps the level its recipe gives it."""
    for n in (1, 2, 3):
        wave, vol = p.params.get("osc%d_wave" % n, "off"), p.params.get("osc%d_volume" % n, 64)
        if wave in ("off", 0) or vol == 0:
            continue
        scaled = min(vol, 98)
        p.params["osc%d_volume" % n] = vol - scaled
        p.routes.insert(0, ("velocity", "osc%d_volume" % n, 64 + int(round(scaled * 64 / 100))))


# The chorus every program but the basses has at least: its two delays stand
# still and differ, so the two sides differ the same way on every note, which
# gives the image the width a sound font's stereo samples give. Three quarters
# wet keeps the comb on each side shallow (6 dB peak to dip; at half wet the
# dips would be complete); summed to mono it dips up to 12 dB. The basses stay
# in the middle.
WIDTH_CHORUS = 112


def widen(p):
    p.params["chorus_mix"] = max(p.params.get("chorus_mix", 64), WIDTH_CHORUS)


KEY_TRACK = 98  # (note - 48) x 2 x 34/64: 1.07 steps a semitone, 12.8 an octave


def apply_fit():
    if not os.path.exists(FIT):
        return
    by_name = {p.name: p for p in programs + drums}
    for line in open(FIT):
        f = line.split("#")[0].split()
        if len(f) == 3 and f[0] in by_name:
            p, v = by_name[f[0]], f[2]
            p.params[f[1]] = int(v) if v.lstrip("-").isdigit() else v
            if f[1] in ("filter1_type", "filter2_type"):
                # A filter the fit adds follows the pitch, so that notes above the
                # C4 it was fitted at are not muffled (the cutoff is fitted with
                # this route in place: +25.6 at C4).
                p.routes.append(("key", f[1][:7] + "_cutoff", KEY_TRACK))


def write_bank():
    out = ["# The factory General MIDI bank: programs 0..127 are the General MIDI programs",
           "# in their order, then the drum groups and the kit that channel 10 plays on.",
           "# Generated by banks/make_gm.py from its recipes and banks/gm_levels.txt;",
           "# edit those and run it again.",
           "#",
           "# Every program follows the compiler's controller convention: velocity sets",
           "# the level, controller 1 (modulation wheel) brings in vibrato, controller 2",
           "# bends by +-2 semitones around 64, controller 3 pans, controller 4 sends to",
           "# the reverb, controller 5 to the chorus, controller 7 sets the channel level.",
           "", GLOBALS]
    for i, p in enumerate(programs):
        if i % 8 == 0:
            out.append("# ---- %s (%d-%d)\n" % (FAMILIES[i // 8], i, i + 7))
        out.append(fmt_program(p))
    out.append("# ---- Drum groups and the kit\n")
    for p in drums:
        out.append(fmt_program(p))
    open(os.path.join(HERE, "gm.txt"), "w").write("\n".join(out))


DOC_NOTES = """
## How the programs follow General MIDI

Every program takes its level from the note's velocity and from controller 7,
bends by 2 semitones either way with controller 2 (64 is no bend), pans with
controller 3, sends to the reverb with controller 4 and to the chorus with
controller 5, and brings in vibrato with controller 1, the modulation wheel.
The compiler turns a General MIDI file's pitch bend, pan, reverb, chorus,
modulation, volume and expression into those controllers.

Identical notes sound alike: every program restarts its oscillators and LFOs
with each note, and the chorus delays stand still, so four identical notes lie
within about 1 dB of each other. Velocity sets both the envelope's gain and the
oscillators' levels, so the level follows its square: about 32 dB from
velocity 20 to 127. The reverb send comes from the file (controller 91, 40
when the file sets none); the programs add only a little of their own.

The stereo image comes from that still chorus: every program but the basses
plays three quarters of its sound through two fixed delays, 7 ms on the left
and 9 ms on the right, and a quarter straight, which gives a song about the
width a sound font's stereo samples give. The price is a comb, the same on
every note: some 6 dB from peak to dip on each side, up to 12 dB when the two
sides are summed to mono, so a scale is less even on a mono speaker than in
stereo. The drums have their
places in the kit: the hats to the right, the toms from the floor tom on the
left to the high tom on the right, the ride left, the hand percussion left of
the middle; a file's pan moves the whole kit.

The room is short and fairly loud (`reverb_time` 22, about 0.8 s): a kick's
tail 0.8 s after the hit lies near -69 dB, as in General MIDI players, while
the early reverb gives the dry programs some air. Breath in the reeds and
pipes is the noise oscillator's own narrow band near 1.5 kHz, not white
noise; where a program's top octaves still hissed, the channel's distortion
stage works as a fixed low-pass (`ch_dist_mode = lowpass`) that leaves the
note's body and attack alone.

Levels are balanced by measurement: one note of every program at velocity 100
lies within 3 LU of the bank's median (the level test in
`tests/tools/gm_bank_test.cpp`), and an 8-note chord at full velocity stays
well below full scale. `banks/make_gm.py --tune` moves the levels after a
change of sound.

## Measuring the bank

`python3 banks/bench.py` (FluidSynth, the FluidR3 GM sound font, ffmpeg and
numpy, all installed by `scripts/setup.sh`; build first) plays every program
and percussion key, and the openttd-openmsx songs, through both
`build/pelodrine-render` and the reference, and writes the table below. It runs
four processes at most and caches the reference's renders in
`build/bank-bench`. `--only 0,9,16-23,k36` measures a few sounds and prints
them, `--no-songs` leaves the songs out, and `--fit` moves the shape settings
in `banks/gm_fit.txt` (attack, sustain, the tone's low-pass, and the channel
low-pass of a program more than 6 dB over the reference above 8 kHz) towards
the reference's for the programs that miss it: run `make_gm.py`, build, and
measure again; then `--tune` the levels. A line of `gm_fit.txt` marked
`# by hand` is one the fit leaves alone.

## Drums

Channel 10 plays the kit, in a song as live: each percussion key sounds on
the program of its drum group, as the note and velocity that
`src/songc/gm_drums.cpp` gives it, so a kick, a snare and a hi-hat sound at
once on one channel while the other fifteen stay free for melodic programs.
The groups are programs of their own: `gm_kick`, `gm_snare` (also the hand
clap and the side stick), `gm_hats`, `gm_cymbals` (also the open triangle,
whose ring the cymbals' longer notes give), `gm_toms`, `gm_perc` (congas,
bongos, timbales, cowbell, agogo, blocks, claves, cuica, whistles, the mute
triangle) and `gm_shaker` (tambourine, cabasa, maracas, guiro, vibraslap).
Within a group, the key routes of the program turn those notes into the
different instruments (the hats' note sets closed, pedal or open); each group
counts its own voices, so a closed hat chokes an open one but never the kick.
The kit's channel strip (level, pan, sends and effects of channel 10) is
`gm_kit`'s, a program whose key routes also shape every percussion key
passably on their own.

## What the engine cannot make

A few sounds stay short of the reference because the engine's fixed voice
cannot make them, and a song image must keep rendering as it does:
- Stereo without a comb, as a sound font's stereo samples give: the chorus
  belongs to the channel and is shared by overlapping notes, so its delays
  stand still (a moving one would make repeated notes differ). It would take a
  per-channel decorrelation stage (an all-pass pair) behind a new parameter
  whose default is off.
- A sample's steep cut at 6 to 8 kHz: a voice has two filters and its channel
  one more, so the electric and distorted guitars, clarinet, sitar, whistles,
  cuicas, claves and blocks keep more energy above 8 kHz than the reference.
- Per-key envelopes inside one program: a cuica's glide, a vibraslap's
  rattle and a ride bell's ring need envelopes that follow the key other than
  in a straight line, which key routes cannot give.
- The electric pianos' attack peaks late (about 68 ms against 12 to 15 ms):
  the tine's brightness fading behind the low-pass carries the level peak
  with it.
"""


def write_doc():
    out = ["# The factory General MIDI bank", "",
           "Generated by `banks/make_gm.py` from `banks/gm.txt`; a test checks that this",
           "listing matches the bank.", "",
           "| Number | Name | Family |", "|---|---|---|"]
    for i, p in enumerate(programs):
        out.append("| %d | `%s` | %s |" % (i, p.name, FAMILIES[i // 8]))
    for j, p in enumerate(drums):
        fam = "Drum kit" if p is drums[-1] else "Drum group"
        out.append("| %d | `%s` | %s |" % (128 + j, p.name, fam))
    out += ["", DOC_NOTES.strip()]
    path = os.path.join(ROOT, "docs", "gm-bank.md")
    # banks/bench.py writes its measurements at the end: keep them.
    measured = ""
    if os.path.exists(path):
        old = open(path).read()
        at = old.find("\n## Measured against the reference")
        measured = old[at:] if at >= 0 else ""
    os.makedirs(os.path.join(ROOT, "docs"), exist_ok=True)
    open(path, "w").write("\n".join(out) + "\n" + measured)


def tune(measured_path):
    """Moves each program's level amount so that its loudness meets the target."""
    measured = {}
    for line in open(measured_path):
        f = line.split()
        if len(f) == 2:
            measured[f[0]] = float(f[1])
    for name, lufs in measured.items():
        amt = levels.get(name, DEFAULT_LEVEL)
        gain = 10 ** ((TARGET_LUFS - lufs) / 20)
        new = 64 + (amt - 64) * gain
        levels[name] = max(65, min(127, int(round(new))))
        if new > 127.5:
            print("%s needs %.1f dB more than the channel level gives" %
                  (name, 20 * math.log10(new - 64) - 20 * math.log10(63)))
    with open(LEVELS, "w") as f:
        f.write("# controller7 -> volume amount of each program (written by make_gm.py --tune)\n")
        for name in sorted(levels):
            f.write("%s %d\n" % (name, levels[name]))


def main():
    load_levels()
    if len(sys.argv) == 3 and sys.argv[1] == "--tune":
        tune(sys.argv[2])
    build_melodic()
    build_drums()
    for i, p in enumerate(programs):
        if not 32 <= i < 40:
            widen(p)
    apply_fit()
    # The fitted low-passes leave these high bells too quiet for the channel
    # level alone (make_gm.py --tune says by how much).
    for p in programs:
        if p.name in ("fx_3_crystal", "tinkle_bell"):
            gain_stage(p, 12)
        elif p.name in ("reverse_cymbal", "taiko_drum"):
            gain_stage(p, 6)
        elif p.name in ("celesta", "lead_3_calliope", "fx_1_rain", "helicopter"):
            gain_stage(p, 3)
    for p in programs + drums:
        velocity_squared(p)
    assert len(programs) == 128, len(programs)
    write_bank()
    write_doc()


if __name__ == "__main__":
    main()
