"""The plugin in Ardour 7, headless: ardour7-new_session makes a session,
ardour7-lua puts a MIDI track on it with a phrase player before the plugin,
turns a knob, automates another, loads a preset and saves, and ardour7-export
reopens each saved session and exports it. The exports show the knob (an
octave up), the automation (pan swept from left to right), the preset (another
sound), a keyboard's controls (the pitch wheel, the pedal, pan, a program
change, channel 10's drums) and a reopened session playing as it was saved."""

import array
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import keyboard  # noqa: E402
from pty_session import check, run_test  # noqa: E402

BUILD = os.environ.get("PELODRINE_BUILD_DIR", "build")
RATE = 48000
SECONDS = 3

# A Lua processor that plays six notes on channel 1 from the session's start,
# as a MIDI region would (these headless tools cannot make one).
PHRASE = """ardour { ["type"] = "dsp", name = "Pelodrine test phrase", category = "Utility",
  license = "MIT", author = "Pelodrine", description = "Six notes from the session start." }
function dsp_ioconfig () return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 }, } end
function dsp_run (_, _, n_samples)
  local cnt = 1
  local function tx (t, d) midiout[cnt] = { time = t, data = d }; cnt = cnt + 1 end
  if not Session:transport_rolling () then return end
  local pos = Session:transport_sample ()
  local sr = Session:nominal_sample_rate ()
  for i = 0, 5 do
    local on = math.floor ((0.1 + 0.45 * i) * sr)
    local off = on + math.floor (0.3 * sr)
    if on >= pos and on < pos + n_samples then tx (on - pos + 1, { 0x90, 60 + 2 * i, 100 }) end
    if off >= pos and off < pos + n_samples then tx (off - pos + 1, { 0x80, 60 + 2 * i, 0 }) end
  end
end
"""

# A Lua processor that plays a keyboard's messages (tests/e2e/keyboard.py)
# from the session's start.
KEYBOARD = """ardour { ["type"] = "dsp", name = "Pelodrine test keyboard", category = "Utility",
  license = "MIT", author = "Pelodrine", description = "A keyboard's controls from the session start." }
function dsp_ioconfig () return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 }, } end
local events = %s
function dsp_run (_, _, n_samples)
  local cnt = 1
  if not Session:transport_rolling () then return end
  local pos = Session:transport_sample ()
  for _, e in ipairs (events) do
    if e[1] >= pos and e[1] < pos + n_samples then
      midiout[cnt] = { time = e[1] - pos + 1, data = e[2] }; cnt = cnt + 1
    end
  end
end
""" % keyboard.lua_events()

# The Lua that opens a session and finds the plugin and its parameters.
OPEN = """local s = load_session ("%(dir)s", "song")
assert (s, "no session")
local function plugin ()
  local proc = s:route_by_name ("synth"):nth_plugin (1)
  return proc, proc:to_insert ():plugin (0)
end
local function param (pl, label)
  for i = 0, pl:parameter_count () - 1 do
    local ok = false
    if pl:parameter_label (pl:nth_parameter (i, ok)) == label then return i end
  end
  error ("no parameter " .. label)
end
"""

BUILD_TRACK = OPEN + """
local tl = s:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
  ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, ARDOUR.PluginInfo (), nil, nil, 1, "synth",
  ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
local t = tl:front ()
local phrase = ARDOUR.LuaAPI.new_luaproc (s, "%(player)s")
assert (not phrase:isnil (), "no phrase player")
assert (t:add_processor_by_index (phrase, 0, nil, true) == 0)
local synth = ARDOUR.LuaAPI.new_plugin (s, "urn:pelodrine:instrument", ARDOUR.PluginType.LV2, "")
assert (not synth:isnil (), "Ardour does not find the plugin")
assert (t:add_processor_by_index (synth, 1, nil, true) == 0)
s:save_state ("", false, false, false, false, false)
print ("built")
"""

# An octave up on the knob, and pan automated from left to right.
EDIT = OPEN + """
local proc, pl = plugin ()
local transpose = param (pl, "Transpose")
local up = ARDOUR.LuaAPI.get_processor_param (proc, transpose) + 12
assert (ARDOUR.LuaAPI.set_processor_param (proc, transpose, up))
local pan = param (pl, "Pan")
local ok = false
local ac = proc:to_automatable ():automation_control (
  Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, pl:nth_parameter (pan, ok)), false)
local al, cl, pd = ARDOUR.LuaAPI.plugin_automation (proc, pan)
for i = 0, 10 do
  cl:add (Temporal.timepos_t (math.floor (%(rate)d * %(seconds)d * i / 10)), 127 * i / 10, false, true)
end
ac:set_automation_state (ARDOUR.AutoState.Play)
s:save_state ("", false, false, false, false, false)
print ("edited")
"""

# The delay and reverb turned down, for the keyboard's take.
DRY = OPEN + """
local proc, pl = plugin ()
assert (ARDOUR.LuaAPI.set_processor_param (proc, param (pl, "Delay mix"), 0))
assert (ARDOUR.LuaAPI.set_processor_param (proc, param (pl, "Reverb gain"), 0))
s:save_state ("", false, false, false, false, false)
print ("dry")
"""

PRESET = OPEN + """
local proc, pl = plugin ()
local preset = pl:preset_by_label ("041 Violin")
assert (preset, "Ardour lists no violin preset")
assert (pl:load_preset (preset), "the preset did not load")
s:save_state ("", false, false, false, false, false)
print ("preset")
"""


def sanitized():
    """Whether the plugin was built with the sanitizers. Their runtime must be
    loaded before anything else, and Ardour's tools do not start with it
    preloaded (ardour7-new_session waits forever): that build's plugin is
    tried in jalv and lilv instead."""
    so = os.path.join(BUILD, "lv2", "pelodrine.lv2", "pelodrine.so")
    linked = subprocess.run(["ldd", so], capture_output=True, text=True, timeout=30).stdout
    return re.search(r"lib(?:asan|ubsan)\.so", linked) is not None


def host_env(work, config):
    """Ardour's environment: its own home and configuration, the build's
    bundle first."""
    return dict(os.environ, LV2_PATH=os.path.join(BUILD, "lv2") + ":/usr/lib/lv2", HOME=work,
                XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(work, "cache"))


def tool(env, args, timeout=120):
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    check(r.returncode == 0, "%s failed (%d):\n%s%s" % (args[0], r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
    return r.stdout


def lua(env, work, name, text, expect):
    path = os.path.join(work, name + ".lua")
    with open(path, "w") as f:
        f.write(text)
    out = tool(env, ["ardour7-lua", path])
    check(expect in out, "%s.lua did not finish:\n%s" % (name, out[-2000:]))


def set_session_range(session_dir, seconds=SECONDS):
    """Export takes the session range; the Lua bindings here have no setter
    for it, so it is written into the session file: 0 to SECONDS, in Ardour's
    superclock units (282,240,000 a second)."""
    path = os.path.join(session_dir, "song.ardour")
    with open(path) as f:
        text = f.read()
    end = int(282240000 * seconds)
    location = ('<Locations><Location id="990001" name="session" start="a0" end="a%d" '
                'flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>' % end)
    check("<Locations/>" in text, "the new session already has locations")
    with open(path, "w") as f:
        f.write(text.replace("<Locations/>", location, 1))


def export(env, session_dir, out):
    tool(env, ["ardour7-export", "-b", "float", "-s", str(RATE), "-o", out, session_dir, "song"])
    with open(out, "rb") as f:
        data = f.read()
    at = data.find(b"data")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    samples = array.array("f")
    samples.frombytes(data[at + 8:at + 8 + size])
    return samples[0::2], samples[1::2]


def energy(x, start=0, end=None):
    return sum(v * v for v in x[start:end])


def crossings(x):
    return sum(1 for i in range(1, len(x)) if x[i - 1] < 0.0 <= x[i])


def correlation(a, b):
    n = min(len(a), len(b))
    xy = sum(a[i] * b[i] for i in range(n))
    return xy / math.sqrt(energy(a[:n]) * energy(b[:n]) + 1e-30)


def scripted_env(work, folder, script, text):
    """The environment of Ardour's tools with a configuration folder of its own
    that holds one Lua script."""
    config = os.path.join(work, folder)
    os.makedirs(os.path.join(config, "ardour7", "scripts"))
    with open(os.path.join(config, "ardour7", "scripts", script), "w") as f:
        f.write(text)
    return host_env(work, config)


def main():
    if sanitized():
        print("test_ardour: not run on a plugin built with the sanitizers (see sanitized())")
        return 0
    work = tempfile.mkdtemp(prefix="pel-ardour-")
    try:
        env = scripted_env(work, "config", "pel_test_phrase.lua", PHRASE)

        plain_dir = os.path.join(work, "plain")
        tool(env, ["ardour7-new_session", "-s", str(RATE), plain_dir, "song"])
        lua(env, work, "build", BUILD_TRACK % {"dir": plain_dir, "player": "Pelodrine test phrase"}, "built")
        set_session_range(plain_dir)
        edited_dir, preset_dir = os.path.join(work, "edited"), os.path.join(work, "preset")
        shutil.copytree(plain_dir, edited_dir)
        shutil.copytree(plain_dir, preset_dir)
        lua(env, work, "edit", EDIT % {"dir": edited_dir, "rate": RATE, "seconds": SECONDS}, "edited")
        lua(env, work, "preset", PRESET % {"dir": preset_dir}, "preset")

        left, right = export(env, plain_dir, os.path.join(work, "plain.wav"))
        n = len(left)
        check(n == RATE * SECONDS, "the export holds %d frames" % n)
        check(math.sqrt(energy(left) / n) > 1e-3, "the plugin played nothing in Ardour")

        # Each saved session is reopened by the export.
        e_left, e_right = export(env, edited_dir, os.path.join(work, "edited.wav"))
        ratio = crossings(e_left) / max(1, crossings(left))
        check(1.8 < ratio < 2.3, "the knob an octave up: %.2f times the zero crossings" % ratio)
        last = 2 * n // 3
        plain_share = energy(left, last) / (energy(right, last) + 1e-30)
        swept_share = energy(e_left, last) / (energy(e_right, last) + 1e-30)
        check(swept_share < 0.5 * plain_share,
              "the pan automation: left/right %.3f at the end, %.3f without it" % (swept_share, plain_share))

        p_left, _ = export(env, preset_dir, os.path.join(work, "preset.wav"))
        c = correlation(left, p_left)
        check(math.sqrt(energy(p_left) / n) > 1e-3 and c < 0.9,
              "the violin preset: correlation %.4f with the piano" % c)
        with open(os.path.join(preset_dir, "song.ardour")) as f:
            check('<Port symbol="program" value="40"/>' in f.read(), "the preset did not set the program control")

        # A keyboard's controls, in a session of their own on the factory bank.
        # Its player lives in a configuration of its own, so that the other
        # sessions' tools start as they did before it.
        keys_env = scripted_env(work, "keys-config", "pel_test_keyboard.lua", KEYBOARD)
        keys_dir = os.path.join(work, "keys")
        tool(keys_env, ["ardour7-new_session", "-s", str(RATE), keys_dir, "song"])
        lua(keys_env, work, "keys", BUILD_TRACK % {"dir": keys_dir, "player": "Pelodrine test keyboard"}, "built")
        lua(keys_env, work, "dry", DRY % {"dir": keys_dir}, "dry")
        set_session_range(keys_dir, keyboard.SECONDS)
        k_left, k_right = export(keys_env, keys_dir, os.path.join(work, "keys.wav"))
        keyboard.check_take(k_left, k_right, check)

        # Reopened once more, the edited session plays as it did.
        again, _ = export(env, edited_dir, os.path.join(work, "again.wav"))
        c = correlation(e_left, again)
        check(c > 0.999, "the reopened session: correlation %.5f with its first export" % c)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    run_test(main)
