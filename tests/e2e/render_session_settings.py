#!/usr/bin/env python3
"""A session's settings through the render tool and the built plug-in: a value set by name is what
the instrument plays and what the saved state holds, a saved state played again keeps its program
and values, a parameter is set by the name the instrument gives it as well as by the table's, bad
input is refused with one clear line, and progress shows as a bar on a terminal and as plain lines
elsewhere.

Usage: render_session_settings.py <case> <lyrebend_render> <Lyrebend.vst3> <work folder>
  case: set-and-restore | program-round-trip | instrument-names | bad-input | progress
"""
import math
import os
import plistlib
import pty
import re
import struct
import subprocess
import sys
import wave
import xml.etree.ElementTree as ET

from midi_bytes import PPQ, varlen

case, render, bundle, work = sys.argv[1:5]
os.makedirs(work, exist_ok=True)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


# --- MIDI files -------------------------------------------------------------------------------



def write_midi(name, program=None):
    """Two seconds of a held chord at 120 bpm (after a program change when one is given), no
    controller that moves the instrument's volume."""
    track = varlen(0) + bytes([0xFF, 0x51, 0x03]) + (500000).to_bytes(3, "big")
    if program is not None:
        track += varlen(0) + bytes([0xC0, program])
    track += varlen(PPQ // 4) + bytes([0x90, 60, 90])
    for note in (64, 67):
        track += varlen(0) + bytes([0x90, note, 90])
    track += varlen(4 * PPQ) + bytes([0x80, 60, 0])
    for note in (64, 67):
        track += varlen(0) + bytes([0x80, note, 0])
    track += varlen(0) + bytes([0xFF, 0x2F, 0x00])
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)
    return path


# --- the saved state --------------------------------------------------------------------------
# JUCE's VST3 hosting keeps a plug-in's state as binary XML (magic, size, text) whose IComponent
# element holds the component's state in JUCE's base64. Our component's state is JUCE's VST2
# compatible container ("VstW" header, an fxBank, the processor's bytes and JUCE's private data
# after them); the processor's bytes are the record, a keyed archive.

JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(text):
    size, _, chars = text.strip().partition(".")
    size = int(size)
    bits = 0
    for i, c in enumerate(chars):
        bits |= JUCE_BASE64.index(c) << (6 * i)
    return (bits & ((1 << (8 * size)) - 1)).to_bytes(size, "little")


def read_record(path):
    """The record in a state file: {"ID1": program, "ID2": setlist, "hostParameters": {id: value}}."""
    data = open(path, "rb").read()
    magic, size = struct.unpack("<II", data[:8])
    assert magic == 0x21324356, f"{path}: not JUCE's binary XML"
    head = ET.fromstring(data[8:8 + size].decode("utf-8"))
    assert head.tag == "VST3PluginState", head.tag
    component = juce_base64(head.find("IComponent").text)
    assert component[:4] == b"VstW", component[:4]
    bank = component[16:176]
    assert bank[:4] == b"CcnK" and bank[8:12] == b"FBCh", bank[:12]
    chunk = component[176:176 + struct.unpack(">I", bank[156:160])[0]]
    if chunk.endswith(b"JUCEPrivateData"):
        private = struct.unpack("<q", chunk[-23:-15])[0]
        chunk = chunk[:len(chunk) - 15 - 8 - private - 8]
    archive = plistlib.loads(chunk)
    objects = archive["$objects"]

    def resolve(value):
        value = objects[value.data] if isinstance(value, plistlib.UID) else value
        if isinstance(value, dict) and "NS.keys" in value:
            return {resolve(k): resolve(v) for k, v in zip(value["NS.keys"], value["NS.objects"])}
        return value

    return resolve(archive["$top"]["root"])


# --- renders ----------------------------------------------------------------------------------

def run(*arguments, stderr=subprocess.PIPE, env=None):
    return subprocess.run([render, "--plugin", bundle, *arguments], stdout=subprocess.PIPE, stderr=stderr, text=True,
                          env=env)


def render_file(midi, name, *arguments):
    """Renders; the RMS level of the WAV in dB."""
    wav = os.path.join(work, name + ".wav")
    result = run("--midi", midi, "--out", wav, *arguments)
    print(" ".join(arguments) or "(defaults)")
    print(result.stdout, result.stderr)
    if result.returncode != 0:
        sys.exit(f"the render {name} failed ({result.returncode})")
    with wave.open(wav) as w:
        width, frames = w.getsampwidth(), w.getnframes()
        raw = w.readframes(frames)
    assert width == 3, width
    squares = 0.0
    count = len(raw) // 3
    for i in range(0, len(raw), 3):
        s = int.from_bytes(raw[i:i + 3], "little", signed=True) / float(1 << 23)
        squares += s * s
    return 10.0 * math.log10(squares / count) if squares > 0 else -math.inf


def state(name):
    return os.path.join(work, name + ".state")


def volume_of(record):
    return record.get("hostParameters", {}).get("finalVolume")


def user_param(record, number):
    return record.get("hostParameters", {}).get(f"userParam{number}")


def close(a, b, tolerance):
    return a is not None and b is not None and abs(a - b) <= tolerance


# --- cases ------------------------------------------------------------------------------------

def set_and_restore():
    chord = write_midi("chord.mid")
    plain = render_file(chord, "default", "--state-out", state("default"))
    check(close(volume_of(read_record(state("default"))), 1.0, 1e-6), "the default state's volume is not 1")

    # The instrument's volume is linear gain: half is 6.02 dB down.
    half = render_file(chord, "half", "--set", "Preset Final Volume=0.5", "--state-out", state("half"))
    check(close(half - plain, -6.02, 0.2), f"--set volume 0.5 renders {half - plain:+.2f} dB, not -6.02 dB")
    saved = read_record(state("half"))
    check(close(volume_of(saved), 0.5, 1e-6), f"the saved state holds volume {volume_of(saved)}, not 0.5")

    restored = render_file(chord, "restored", "--state-in", state("half"), "--state-out", state("restored"))
    check(close(restored, half, 0.1), f"the restored state renders {restored - half:+.2f} dB from the render it was saved by")
    check(close(volume_of(read_record(state("restored"))), 0.5, 1e-6), "the volume did not survive a second save")

    # --set comes after --state-in: the user's value over the restored one.
    quarter = render_file(chord, "quarter", "--state-in", state("half"), "--set", "Preset Final Volume=0.25",
                          "--state-out", state("quarter"))
    check(close(quarter - plain, -12.04, 0.2), f"--set over --state-in renders {quarter - plain:+.2f} dB, not -12.04 dB")
    check(close(volume_of(read_record(state("quarter"))), 0.25, 1e-6), "--set over --state-in was not saved")


def program_round_trip():
    # Program 2's preset sets the volume to 0.75; a played program change is saved as the program.
    programmed = render_file(write_midi("program2.mid", program=2), "program2", "--state-out", state("program2"))
    first = read_record(state("program2"))
    check(first.get("ID1") == 2, f"the program change to 2 saved program {first.get('ID1')}")

    chord = write_midi("chord.mid")
    set_over = render_file(chord, "program2-half", "--state-in", state("program2"),
                           "--set", "Preset Final Volume=0.5", "--state-out", state("program2-half"))
    second = read_record(state("program2-half"))
    check(second.get("ID1") == 2, f"after --state-in the program is {second.get('ID1')}, not 2")
    check(close(volume_of(second), 0.5, 1e-6), f"after --state-in and --set the volume is {volume_of(second)}, not 0.5")
    check(close(set_over - programmed, 20 * math.log10(0.5 / 0.75), 0.2),
          f"volume 0.5 on program 2 renders {set_over - programmed:+.2f} dB from its preset's 0.75")

    again = render_file(chord, "program2-again", "--state-in", state("program2-half"), "--state-out", state("program2-again"))
    third = read_record(state("program2-again"))
    check(third.get("ID1") == 2, f"a second round trip left program {third.get('ID1')}")
    check(close(volume_of(third), 0.5, 1e-6), f"a second round trip left volume {volume_of(third)}")
    check(close(again, set_over, 0.1), f"the state played again renders {again - set_over:+.2f} dB from the first")


def instrument_names():
    # The reference instrument calls User Param 1 "Filter Cutoff", User Param 3 "Attack", User
    # Param 20 "Macro 20" and the volume "Volume" (in dB). Its names and the table's mix in one
    # session, set in the order given: "Attack" comes after "User Param 3" and wins.
    chord = write_midi("chord.mid")
    named = state("named")
    arguments = ["--set", "Preset Final Volume=0.5", "--set", "Filter Cutoff=50", "--set", "User Param 3=40",
                 "--set", "Attack=25", "--set", "Macro 20=70", "--state-out", named]
    result = run("--midi", chord, "--out", os.path.join(work, "named.wav"), *arguments)
    print(result.stdout, result.stderr)
    if not check(result.returncode == 0, f"the render with the instrument's names failed ({result.returncode})"):
        return
    check("  set          Filter Cutoff = 50 %" in result.stdout, "the summary does not show Filter Cutoff set to 50 %")
    record = read_record(named)
    for number, expected in ((1, 50.0), (2, 0.0), (3, 25.0), (20, 70.0)):
        check(close(user_param(record, number), expected, 1e-4),
              f"User Param {number} was saved as {user_param(record, number)}, not {expected}")
    check(close(volume_of(record), 0.5, 1e-6), f"the table's name set with the instrument's saved volume {volume_of(record)}")

    # A value by the instrument's name is in the parameter's own range, not in the units of the
    # instrument's texts: "volume" (any case) at 0.25 is a quarter of the gain, 12 dB down.
    plain = render_file(chord, "plain")
    quarter = render_file(chord, "volume-quarter", "--set", "volume=0.25", "--state-out", state("volume-quarter"))
    check(close(quarter - plain, -12.04, 0.2), f"--set volume=0.25 renders {quarter - plain:+.2f} dB, not -12.04 dB")
    check(close(volume_of(read_record(state("volume-quarter"))), 0.25, 1e-6), "--set volume=0.25 was not saved")

    # No instrument to give its names: the name is refused, saying why it is not known.
    empty = os.path.join(work, "no-instruments")
    os.makedirs(empty, exist_ok=True)
    wav = os.path.join(work, "no-instrument.wav")
    if os.path.exists(wav):
        os.remove(wav)
    result = run("--midi", chord, "--out", wav, "--set", "Filter Cutoff=50",
                 env=dict(os.environ, AUDIO_COMPONENT_PATH=empty))
    lines = result.stderr.splitlines()
    print(result.returncode, lines)
    check(result.returncode == 2 and len(lines) == 1
          and re.search(r"^error: --set \"Filter Cutoff=50\": .*no parameter named \"Filter Cutoff\".*the instrument has not loaded",
                        lines[0]) is not None,
          f"without an instrument, --set Filter Cutoff: exit {result.returncode}, {lines}")
    check(not os.path.exists(wav), "without an instrument, --set Filter Cutoff rendered anyway")


def bad_input():
    chord = write_midi("chord.mid")
    good = state("good")
    render_file(chord, "good", "--state-out", good)
    not_a_state = os.path.join(work, "chord.mid")
    volume = "\"Preset Final Volume\" takes 0 to 1000"

    refused = [os.path.join(work, name) for name in ("refused.wav", "refused-too.wav", "refused.state", "refused-too.state")]
    wav, other_wav, state_out, other_state = refused
    user3 = "\"User Param 3\" takes 0 to 100"

    cases = [
        (["--state-in", os.path.join(work, "missing.state")], "cannot read the saved state .*missing.state"),
        (["--state-in", work], "cannot read the saved state"),
        (["--state-in", not_a_state], "chord.mid is not a saved state"),
        # Names like the one asked for, the table's and the instrument's (once it has loaded).
        (["--set", "Final Volum=0.5"], "no parameter named \"Final Volum\"; did you mean \"Preset Final Volume\", \"Volume\"\\?$"),
        (["--set", "Cutof=50"], "no parameter named \"Cutof\"; did you mean \"Filter Cutoff\"\\?$"),
        (["--set", "Nothing Like It=1"], "no parameter named \"Nothing Like It\"; its parameters are \"Lyrebend Version\", .*\"User Param 1\" \\.\\.\\. \"User Param 128\".*; the instrument's names for them are .*\"Filter Cutoff\""),
        (["--set", "Reserved=1"], "9 parameters are named \"Reserved\""),
        (["--set", "Preset Final Volume=1000.5"], "1000.5 is out of range; " + volume),
        (["--set", "Preset Final Volume=-1"], "-1 is out of range; " + volume),
        (["--set", "Preset Final Volume=loud"], "\"loud\" is not a number; " + volume),
        (["--set", "Preset Final Volume=inf"], "\"inf\" is not a number; " + volume),
        (["--set", "Preset Final Volume="], "no value for \"Preset Final Volume\""),
        (["--set", "Play Mode=Fast"], "\"Fast\" is not a value of \"Play Mode\", which takes \"Mono\", \"String\", \"Poly\", \"Off\""),
        (["--set", "Preset Final Volume 0.5"], "--set takes \"NAME=VALUE\""),
        (["--set", "=0.5"], "--set takes \"NAME=VALUE\""),
        # A good setting before a bad one does not let the bad one through.
        (["--state-in", good, "--set", "Preset Final Volume=0.5", "--set", "User Param 129=1"], "no parameter named \"User Param 129\""),
        (["--set", "Filter Cutoff=50", "--set", "Preset Final Volume=loud"], "Preset Final Volume=loud\": \"loud\" is not a number"),
        # Values by the instrument's names: read in the parameter's range, whole.
        (["--set", "Filter Cutoff=101"], "--set \"Filter Cutoff=101\": 101 is out of range; \"Filter Cutoff\" takes 0 to 100$"),
        (["--set", "Volume=-6 dB"], "\"-6 dB\" is not a number; \"Volume\" takes 0 to 1000$"),
        # Numbers are read whole, units and all.
        (["--set", "User Param 3=40x"], "--set \"User Param 3=40x\": \"40x\" is not a number; " + user3),
        (["--set", "User Param 3=0x20"], "\"0x20\" is not a number; " + user3),
        (["--block", "48k"], "^error: --block 48k is not a whole number \\(16 to 8192 frames\\)$"),
        (["--block", "512abc"], "^error: --block 512abc is not a whole number \\(16 to 8192 frames\\)$"),
        (["--block", "512.5"], "^error: --block 512.5 is not a whole number \\(16 to 8192 frames\\)$"),
        (["--block", ""], "^error: --block \"\" is not a whole number \\(16 to 8192 frames\\)$"),
        (["--sample-rate", "44.1k"], "^error: --sample-rate 44.1k is not a number \\(8000 to 384000 Hz\\)$"),
        (["--sample-rate", "nan"], "^error: --sample-rate nan is not a number \\(8000 to 384000 Hz\\)$"),
        (["--tail", "2s"], "^error: --tail 2s is not a number \\(0 to 60 seconds\\)$"),
        # Within what a host would use.
        (["--sample-rate", "7999"], "^error: --sample-rate 7999 is out of range \\(8000 to 384000 Hz\\)$"),
        (["--sample-rate", "384001"], "^error: --sample-rate 384001 is out of range \\(8000 to 384000 Hz\\)$"),
        (["--block", "15"], "^error: --block 15 is out of range \\(16 to 8192 frames\\)$"),
        (["--block", "8193"], "^error: --block 8193 is out of range \\(16 to 8192 frames\\)$"),
        (["--tail", "-5"], "^error: --tail -5 is out of range \\(0 to 60 seconds\\)$"),
        (["--tail", "60.5"], "^error: --tail 60.5 is out of range \\(0 to 60 seconds\\)$"),
        # An option that takes one value, given twice (the same value too).
        (["--plugin", bundle], "^error: --plugin is given twice \\(.*Lyrebend.vst3, then .*Lyrebend.vst3\\); it takes one value$"),
        (["--midi", chord], "^error: --midi is given twice \\(.*chord.mid, then .*chord.mid\\); it takes one value$"),
        (["--out", other_wav], "^error: --out is given twice \\(.*refused.wav, then .*refused-too.wav\\); it takes one value$"),
        (["--sample-rate", "48000", "--sample-rate", "44100"], "^error: --sample-rate is given twice \\(48000, then 44100\\); it takes one value$"),
        (["--block", "512", "--block", "512"], "^error: --block is given twice \\(512, then 512\\); it takes one value$"),
        (["--tail", "1", "--tail", "2"], "^error: --tail is given twice \\(1, then 2\\); it takes one value$"),
        (["--state-in", good, "--state-in", good], "^error: --state-in is given twice \\(.*good.state, then .*good.state\\); it takes one value$"),
        (["--state-out", state_out, "--state-out", other_state], "^error: --state-out is given twice \\(.*refused.state, then .*refused-too.state\\); it takes one value$"),
    ]

    for arguments, expected in cases:
        for path in refused:
            if os.path.exists(path):
                os.remove(path)
        result = run("--midi", chord, "--out", wav, *arguments)
        lines = result.stderr.splitlines()
        print(arguments, "->", result.returncode, lines)
        check(result.returncode == 2, f"{arguments}: exit status {result.returncode}, not 2")
        check(len(lines) == 1 and lines[0].startswith("error: ") and re.search(expected, lines[0]) is not None,
              f"{arguments}: expected one line on standard error matching {expected!r}, got {lines}")
        check("usage" not in result.stderr, f"{arguments}: the usage instead of the reason")
        made = [path for path in refused if os.path.exists(path)]
        check(not made, f"{arguments}: rendered anyway ({made})")

    # The usage names the new options.
    usage = subprocess.run([render], capture_output=True, text=True)
    check(usage.returncode != 0, "no arguments: exit status 0")
    for option in ("--state-in", "--set", "--state-out"):
        check(option in usage.stderr, f"the usage does not mention {option}")

    # Values that are good: a choice by its text or index, a user parameter at its top.
    for setting, shown in (("play mode=poly", "Play Mode = Poly"), ("Play Mode=1", "Play Mode = String"),
                           ("User Param 128=100", "User Param 128 = 100")):
        result = run("--midi", chord, "--out", os.path.join(work, "good-setting.wav"), "--set", setting)
        check(result.returncode == 0 and ("  set          " + shown) in result.stdout,
              f"--set {setting!r}: exit {result.returncode}, output {result.stdout!r} {result.stderr!r}")


def progress():
    midi = write_midi("chord.mid")
    wav = os.path.join(work, "progress.wav")
    arguments = [render, "--plugin", bundle, "--midi", midi, "--out", wav, "--block", "64"]

    # On a terminal: standard error is a pseudo-terminal, standard output a pipe.
    leader, follower = pty.openpty()
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:   # the terminal's far side closed
            break
        if not chunk:
            break
        shown += chunk
    summary = process.stdout.read().decode()
    process.wait()
    os.close(leader)
    terminal = shown.decode()
    print(terminal.replace("\r", "\\r\n"))
    check(process.returncode == 0, f"the render on a terminal failed ({process.returncode})")

    frames = [f for f in terminal.replace("\r\n", "\n").split("\r") if f.strip()]
    bars = [re.match(r"\s*rendering\s+\[([#-]{30})\]\s+(\d+) %", f) for f in frames]
    check(len(frames) > 10 and all(bars), f"not every redrawn line is a bar: {frames[:3]}")
    if all(bars):
        percents = [int(b.group(2)) for b in bars]
        check(percents == sorted(percents) and percents[-1] == 100 and len(set(percents)) > 50,
              f"the bar's percentages are not a climb to 100: {percents}")
        check(all(b.group(1).count("#") == int(b.group(2)) * 30 // 100 for b in bars), "the bar does not match its percentage")
    check(any(re.search(r"\d+(\.\d)? s left", f) for f in frames), "the bar never shows the time left")
    check(terminal.endswith("\n") and "done in" in frames[-1], f"the bar does not end its line: {frames[-1:]!r}")
    check("\n" not in terminal.rstrip("\r\n"), "the bar is not redrawn in place on one line")
    check("peak" in summary and "rendering" not in summary, "the summary is not on standard output alone")

    # Not on a terminal: a line at every tenth, no carriage return.
    result = subprocess.run(arguments, capture_output=True, text=True)
    print(result.stderr)
    check(result.returncode == 0, f"the render into a pipe failed ({result.returncode})")
    lines = [line for line in result.stderr.splitlines() if "rendering" in line]
    check("\r" not in result.stderr, "carriage returns in a log")
    check([int(re.search(r"(\d+) %", line).group(1)) for line in lines] == list(range(10, 101, 10)),
          f"not a line at every tenth: {lines}")
    check("peak" in result.stdout, "no summary")


{"set-and-restore": set_and_restore, "program-round-trip": program_round_trip,
 "instrument-names": instrument_names, "bad-input": bad_input, "progress": progress}[case]()

if failures:
    sys.exit("\n".join(failures))
print("all checks passed")
