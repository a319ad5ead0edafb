#!/usr/bin/env python3
"""A session's settings through the render tool and the built plug-in: a value set by name is what
the instrument plays and what the saved state holds, a saved state played again keeps its program
and values, bad input is refused with one clear line, and progress shows as a bar on a terminal and
as plain lines elsewhere.

Usage: render_session_settings.py <case> <lyrebend_render> <Lyrebend.vst3> <work folder>
  case: set-and-restore | program-round-trip | bad-input | progress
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

def run(*arguments, stderr=subprocess.PIPE):
    return subprocess.run([render, "--plugin", bundle, *arguments], stdout=subprocess.PIPE, stderr=stderr, text=True)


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


def bad_input():
    chord = write_midi("chord.mid")
    good = state("good")
    render_file(chord, "good", "--state-out", good)
    not_a_state = os.path.join(work, "chord.mid")
    volume = "\"Preset Final Volume\" takes 0 to 1000"

    cases = [
        (["--state-in", os.path.join(work, "missing.state")], "cannot read the saved state .*missing.state"),
        (["--state-in", work], "cannot read the saved state"),
        (["--state-in", not_a_state], "chord.mid is not a saved state"),
        (["--set", "Volume=0.5"], "no parameter named \"Volume\"; did you mean \"Preset Final Volume\"\\?"),
        (["--set", "Nothing Like It=1"], "no parameter named \"Nothing Like It\"; its parameters are \"Lyrebend Version\", .*\"User Param 1\" \\.\\.\\. \"User Param 128\""),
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
    ]

    for arguments, expected in cases:
        wav = os.path.join(work, "refused.wav")
        if os.path.exists(wav):
            os.remove(wav)
        result = run("--midi", chord, "--out", wav, *arguments)
        errors = [line for line in result.stderr.splitlines() if line.startswith("error:")]
        print(arguments, "->", result.returncode, errors)
        check(result.returncode != 0, f"{arguments}: exit status 0")
        check(len(errors) == 1 and re.search(expected, errors[0]) is not None,
              f"{arguments}: expected one error line matching {expected!r}, got {errors}")
        check(not os.path.exists(wav), f"{arguments}: rendered anyway")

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
 "bad-input": bad_input, "progress": progress}[case]()

if failures:
    sys.exit("\n".join(failures))
print("all checks passed")
