#!/usr/bin/env python3
"""Lyrebend played by a real DAW: Ardour 7, headless, through ardour7-lua.

1. Scan the bundle with Ardour's VST3 scanner, in a private HOME/XDG environment.
2. create: a new session, a MIDI track with Lyrebend as its instrument, a phrase played live
   through the virtual keyboard and recorded, exported to WAV, saved.
3. The export must not be silent; the saved state must hold the instrument's record.
4. The saved record is replaced in the session file by one with a chosen program and setlist.
5. reload: the session is loaded again, exported again once the instrument sounds, saved again.
6. That export must not be silent, and the record saved now -- read back out of the instrument's
   parameters -- must hold the chosen program and setlist.
7. export-at-once: the session is loaded again and exported at once, while the instrument is still
   loading; the export must sound like the one of step 5.

Artefacts (session, WAVs, each saved session file, logs) stay in --artefacts.
Exit status: 0 passed, 1 failed, 77 Ardour is not installed (CTest's SKIP_RETURN_CODE).
"""

import argparse
import glob
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
from xml.etree import ElementTree

sys.dont_write_bytecode = True   # no __pycache__ in the source tree
import plugin_state  # noqa: E402

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
LUA_SCRIPT = os.path.join(HERE, "lyrebend_session.lua")
EXPORT_PRESET = os.path.join(HERE, "export", "lyrebend-test.preset")
ARDOUR_LIBRARIES = "/usr/lib/ardour7"
SCANNER = os.path.join(ARDOUR_LIBRARIES, "ardour-vst3-scanner")
SESSION_NAME = "lyrebend-daw"

# The record written into the saved session, and the bounds an export must clear to count as
# sound. The export format has no dither, so silence is exact zeros. The reference instrument
# plays program 42 as a saw (program mod 4 = 2) and its default, 0, as a sine: audibly apart.
RESTORED_PROGRAM = 42.0
RESTORED_SETLIST = 7.0
MIN_PEAK_DBFS = -60.0
MIN_RMS_DBFS = -80.0
ARDOUR_RUN_TIMEOUT_S = 240
ARDOUR_ATTEMPTS = 4

# The export made right after reopening the session must sound like the one made once the
# instrument had loaded: its RMS within this many dB. The instrument takes this long to load then.
AT_ONCE_MAX_RMS_DIFFERENCE_DB = 1.0
AT_ONCE_LOAD_MS = "1500"


class Failure(Exception):
    pass


def log(message):
    print(message, flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def dbfs(x):
    return 20.0 * math.log10(x) if x > 0 else float("-inf")


# --------------------------------------------------------------------------------------------
# Ardour processes

def run_logged(command, env, log_path, timeout_s):
    """Runs command in its own process group, output to log_path (and echoed); returns (rc, output)."""
    log("$ " + " ".join(command))
    started = time.monotonic()
    with open(log_path, "w") as log_file:
        process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True, text=True, errors="replace")
        try:
            output, _ = process.communicate(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            log_file.write(output)
            raise Failure("%s did not finish within %d s (log: %s)\n%s"
                          % (os.path.basename(command[0]), timeout_s, log_path, output[-4000:]))
        log_file.write(output)
    log(output.rstrip())
    log("(exit status %d after %.1f s)" % (process.returncode, time.monotonic() - started))
    return process.returncode, output


def private_environment(root, bundle):
    """Ardour with nothing of the user's: its own HOME, config, cache and data, and the bundle's
    folder as the only extra VST3 path. AUDIO_COMPONENT_PATH and the like pass through."""
    env = dict(os.environ)
    folders = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_CACHE_HOME": "cache", "XDG_DATA_HOME": "data"}
    for variable, name in folders.items():
        env[variable] = os.path.join(root, name)
        os.makedirs(env[variable])
    env["VST3_PATH"] = os.path.dirname(os.path.abspath(bundle))
    env.pop("DISPLAY", None)   # headless, whatever the caller's session has

    export_presets = os.path.join(env["XDG_CONFIG_HOME"], "ardour7", "export")
    os.makedirs(export_presets)
    shutil.copy(EXPORT_PRESET, export_presets)
    return env


def scan_bundle(bundle, env, artefacts):
    """Runs Ardour's VST3 scanner over the bundle; returns the plug-in's (uid, name) from the cache."""
    # The scanner is not wrapped like ardour7-lua: it needs Ardour's private libraries found.
    scan_env = dict(env)
    scan_env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [ARDOUR_LIBRARIES, env.get("LD_LIBRARY_PATH")]))
    rc, _ = run_logged([SCANNER, "-f", "-v", bundle], scan_env, os.path.join(artefacts, "scan.log"), 120)
    check(rc == 0, "ardour-vst3-scanner failed on %s (exit %d)" % (bundle, rc))
    caches = glob.glob(os.path.join(env["XDG_CACHE_HOME"], "ardour7", "vst", "*.v3i"))
    check(len(caches) == 1, "expected one VST3 cache file after the scan, found %d" % len(caches))
    infos = list(ElementTree.parse(caches[0]).getroot().iter("VST3Info"))
    check(len(infos) == 1, "the scan found %d plug-in classes in the bundle, expected 1" % len(infos))
    info = infos[0]
    check("Instrument" in (info.get("category") or ""),
          "Ardour does not see the plug-in as an instrument (category %r)" % info.get("category"))
    return info.get("uid"), info.get("name")


def run_session_phase(mode, env, artefacts, session_dir, export_name, uid):
    # Ardour 7.3 itself sometimes dies of a segmentation fault in its tempo map while a headless
    # session runs (Temporal::TempoMap::metric_at on its process thread, or the heap damage that
    # follows), with or without this plug-in doing anything at the time. A phase that dies of a
    # signal before finishing its work is run again, a few times; every other outcome counts.
    # A run that dies may leave the session half written (a MIDI source cut short), which the next
    # run cannot load: each attempt after the first starts from the session as it was before.
    snapshot = None
    if mode != "create" and os.path.isdir(session_dir):
        snapshot = session_dir + ".before-" + mode
        shutil.rmtree(snapshot, ignore_errors=True)
        shutil.copytree(session_dir, snapshot, symlinks=True)
    for attempt in range(1, ARDOUR_ATTEMPTS + 1):
        if mode == "create":
            shutil.rmtree(session_dir, ignore_errors=True)
        elif snapshot is not None and attempt > 1:
            shutil.rmtree(session_dir, ignore_errors=True)
            shutil.copytree(snapshot, session_dir, symlinks=True)
        rc, output = run_logged(
            ["ardour7-lua", LUA_SCRIPT, mode, session_dir, SESSION_NAME, artefacts, export_name, uid],
            env, os.path.join(artefacts, "%s.%d.log" % (mode, attempt)), ARDOUR_RUN_TIMEOUT_S)
        finished = ("DONE " + mode) in output.splitlines()
        if finished or rc >= 0 or attempt == ARDOUR_ATTEMPTS:
            break
        log("note: ardour7-lua died of signal %d before finishing (attempt %d of %d); running %s again"
            % (-rc, attempt, ARDOUR_ATTEMPTS, mode))
    failures = [line for line in output.splitlines() if "FAIL:" in line]
    check(not failures, "%s: %s" % (mode, "; ".join(failures)))
    check(("DONE " + mode) in output.splitlines(),
          "%s: ardour7-lua ended with status %d before finishing its work" % (mode, rc))
    if rc != 0:
        # The script exits without closing the session (Ardour's Lua teardown is not reliable);
        # what the process does after its work is done is not under test.
        log("note: ardour7-lua exited with status %d after finishing its work" % rc)
    notes = [int(line.split()[1]) for line in output.splitlines() if line.startswith("NOTES ")]
    check(notes and notes[0] > 0, "%s: the track's region holds no notes" % mode)
    return notes[0]


# --------------------------------------------------------------------------------------------
# Audio

def read_wav(path):
    """(rate, channels as lists of floats, full scale = 1) of a PCM or IEEE-float WAV file.
    Python's wave module reads integer PCM only; Ardour exports 32-bit float here."""
    check(os.path.isfile(path), "no exported file at %s" % path)
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", "%s is not a WAV file" % path)
    fmt = samples = None
    pos = 12
    while pos + 8 <= len(data):
        chunk_id, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk_id == b"fmt ":
            fmt = body
        elif chunk_id == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    check(fmt is not None and samples is not None, "%s: no fmt or data chunk" % path)
    tag, channels, rate = struct.unpack_from("<HHI", fmt, 0)
    bits = struct.unpack_from("<H", fmt, 14)[0]
    if tag == 0xFFFE:   # WAVE_FORMAT_EXTENSIBLE: the real tag starts the subformat GUID
        tag = struct.unpack_from("<H", fmt, 24)[0]
    width = bits // 8
    count = len(samples) // width
    if tag == 3 and bits == 32:
        values = struct.unpack("<%df" % count, samples[:count * 4])
    elif tag == 1 and bits in (16, 24, 32):
        scale = float(1 << (bits - 1))
        values = [int.from_bytes(samples[i:i + width], "little", signed=True) / scale
                  for i in range(0, count * width, width)]
    else:
        raise Failure("%s: unsupported WAV encoding (format %d, %d bits)" % (path, tag, bits))
    check(channels > 0 and count >= channels, "%s holds no audio" % path)
    return rate, [list(values[c::channels]) for c in range(channels)]


def measure_wav(path):
    """Peak and RMS over every sample of every channel."""
    rate, channels = read_wav(path)
    values = [v for channel in channels for v in channel]
    return {"peak": max(abs(v) for v in values), "rms": math.sqrt(sum(v * v for v in values) / len(values)),
            "seconds": len(channels[0]) / rate, "channels": len(channels)}


def brightness(path):
    """RMS of the first difference over RMS of the signal, first channel: about 2*pi*f/rate for
    a sine, several times more for waveforms rich in harmonics."""
    samples = read_wav(path)[1][0]
    energy = sum(v * v for v in samples)
    difference = sum((b - a) ** 2 for a, b in zip(samples, samples[1:]))
    return math.sqrt(difference / energy) if energy > 0 else 0.0


def check_not_silent(path):
    level = measure_wav(path)
    log("%s: %.2f s, %d channels, peak %.4f (%.1f dBFS), RMS %.5f (%.1f dBFS)"
        % (os.path.basename(path), level["seconds"], level["channels"], level["peak"], dbfs(level["peak"]),
           level["rms"], dbfs(level["rms"])))
    check(dbfs(level["peak"]) > MIN_PEAK_DBFS and dbfs(level["rms"]) > MIN_RMS_DBFS,
          "%s is silent: peak %.1f dBFS, RMS %.1f dBFS (needs > %.0f / > %.0f): Ardour played "
          "Lyrebend but no sound came back from the instrument"
          % (path, dbfs(level["peak"]), dbfs(level["rms"]), MIN_PEAK_DBFS, MIN_RMS_DBFS))
    return level


# --------------------------------------------------------------------------------------------
# The test

def read_record(session_file, uid, what):
    with open(session_file, encoding="utf-8") as f:
        text = f.read()
    try:
        record, raw = plugin_state.read_session_record(text, uid)
    except plugin_state.StateError as error:
        raise Failure("%s: Lyrebend's saved state does not decode: %s" % (what, error))
    log("%s: record %r (%d bytes)" % (what, record, len(raw)))
    return text, record


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bundle", required=True, help="Lyrebend.vst3")
    parser.add_argument("--artefacts", required=True, help="folder for the session, exports and logs (emptied first)")
    args = parser.parse_args()

    if shutil.which("ardour7-lua") is None or not os.access(SCANNER, os.X_OK):
        log("SKIP: Ardour 7 is not installed (no ardour7-lua or %s); apt-get install ardour" % SCANNER)
        return SKIP

    bundle = os.path.abspath(args.bundle)
    check(os.path.isdir(bundle), "no plug-in bundle at %s (build Lyrebend_VST3)" % bundle)
    components = os.environ.get("AUDIO_COMPONENT_PATH", "")
    check(components and glob.glob(os.path.join(components, "*.so")),
          "no instrument module in AUDIO_COMPONENT_PATH=%r (build the reference instrument)" % components)

    artefacts = os.path.abspath(args.artefacts)
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    env = private_environment(os.path.join(artefacts, "env"), bundle)
    session_dir = os.path.join(artefacts, "session")
    session_file = os.path.join(session_dir, SESSION_NAME + ".ardour")

    log("== scan")
    uid, name = scan_bundle(bundle, env, artefacts)
    log("plug-in %s, uid %s" % (name, uid))

    log("== create, play, record, export, save")
    recorded_notes = run_session_phase("create", env, artefacts, session_dir, "first", uid)
    check_not_silent(os.path.join(artefacts, "first.wav"))
    text, first = read_record(session_file, uid, "first save")
    shutil.copy(session_file, os.path.join(artefacts, SESSION_NAME + ".first-save.ardour"))
    check(set(first) == {"ID1", "ID2", "hostParameters"},
          "the first save's record has keys %s, expected ID1, ID2 and hostParameters" % sorted(first))
    # Otherwise a restore that changed nothing would pass.
    check((first["ID1"], first["ID2"]) != (RESTORED_PROGRAM, RESTORED_SETLIST),
          "the instrument already had program %g and setlist %g" % (RESTORED_PROGRAM, RESTORED_SETLIST))

    log("== rewrite the saved record: program %g, setlist %g" % (RESTORED_PROGRAM, RESTORED_SETLIST))
    written = plugin_state.encode_record(RESTORED_PROGRAM, RESTORED_SETLIST)
    text = plugin_state.rewrite_session_record(text, uid, written)
    with open(session_file, "w", encoding="utf-8") as f:
        f.write(text)
    shutil.copy(session_file, os.path.join(artefacts, SESSION_NAME + ".rewritten.ardour"))
    _, rewritten = read_record(session_file, uid, "rewritten")
    check(rewritten == {"ID1": RESTORED_PROGRAM, "ID2": RESTORED_SETLIST}, "the rewritten record reads back wrong")

    log("== reload, export, save again")
    reloaded_notes = run_session_phase("reload", env, artefacts, session_dir, "restored", uid)
    check(reloaded_notes == recorded_notes,
          "the reloaded session's region holds %d notes, %d were recorded" % (reloaded_notes, recorded_notes))
    check_not_silent(os.path.join(artefacts, "restored.wav"))
    _, restored = read_record(session_file, uid, "second save")
    shutil.copy(session_file, os.path.join(artefacts, SESSION_NAME + ".second-save.ardour"))
    check(restored.get("ID1") == RESTORED_PROGRAM and restored.get("ID2") == RESTORED_SETLIST,
          "after reload the instrument saved program %r and setlist %r, expected %g and %g"
          % (restored.get("ID1"), restored.get("ID2"), RESTORED_PROGRAM, RESTORED_SETLIST))

    # An export started the moment the session is open, while the instrument still loads: the
    # plug-in renders offline, so it waits for the instrument instead of exporting silence.
    log("== reload and export at once (the instrument takes %s ms to load)" % AT_ONCE_LOAD_MS)
    at_once_env = dict(env, LYREBEND_REFERENCE_LOAD_MS=AT_ONCE_LOAD_MS)
    run_session_phase("export-at-once", at_once_env, artefacts, session_dir, "at-once", uid)
    settled, at_once = measure_wav(os.path.join(artefacts, "restored.wav")), check_not_silent(os.path.join(artefacts, "at-once.wav"))
    difference = abs(dbfs(at_once["rms"]) - dbfs(settled["rms"]))
    log("export at once: RMS %.1f dBFS against %.1f dBFS once loaded (%.2f dB apart)"
        % (dbfs(at_once["rms"]), dbfs(settled["rms"]), difference))
    check(difference <= AT_ONCE_MAX_RMS_DIFFERENCE_DB,
          "the export made right after opening the session is %.1f dB from the one made once the instrument "
          "had loaded (at most %.1f): it rendered while the instrument was still loading"
          % (difference, AT_ONCE_MAX_RMS_DIFFERENCE_DB))

    # The reference instrument picks its waveform from the program: the same notes must sound
    # different once the restored program is in the instrument (never by the saved bytes alone).
    before, after = brightness(os.path.join(artefacts, "first.wav")), brightness(os.path.join(artefacts, "restored.wav"))
    log("brightness: first %.4f (program %g), restored %.4f (program %g)" % (before, first["ID1"], after, RESTORED_PROGRAM))
    check(max(before, after) > 1.5 * min(before, after),
          "the restored program did not change the sound: brightness %.4f before, %.4f after "
          "(the reference instrument plays programs %g and %g with different waveforms)"
          % (before, after, first["ID1"], RESTORED_PROGRAM))

    log("PASS: Ardour played Lyrebend, and program %g / setlist %g came back from the instrument after reload"
        % (RESTORED_PROGRAM, RESTORED_SETLIST))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        log("FAIL: %s" % failure)
        sys.exit(1)
