#!/usr/bin/python3
"""The program's memory with the speech model loaded, against the model files measured in the same run.

  bench/app/model_memory.py PROGRAM MODEL_DIR [--runs N] [--limit-mib MIB] [--timeout SECONDS]

PROGRAM is the `velnor` executable (the release build), MODEL_DIR a model directory (the Parakeet-sized
fixture for bench/run). Runs under the X server and sound server of the environment (DISPLAY and
PULSE_SERVER, as `scripts/services start` exports them); without DISPLAY it starts its own.

Each run starts the program in fresh XDG directories with VELNOR_MODEL_DIR=MODEL_DIR, waits for its log
line saying that the model is loaded, lets it settle, reads the program's own memory (the process that
holds the model: its anonymous resident memory, its resident memory and the peak of that since it
started, and the largest anonymous memory seen until the model loaded, sampled every 20 ms), then holds the dictation key while five seconds of a tone play into the virtual microphone,
waits until the clip of that dictation holds text, and reads the memory again.

Three kinds of start, in this order, each N times:
  - first start: MODEL_DIR as the store downloads it, nothing derived from it yet (what the program
    keeps beside the files is removed before the run);
  - later start: with what the first start kept;
  - under a memory limit: a first start inside a memory control group of its own, created under this
    script's own, holding the program and every process it starts, limited to MIB (1024 by default); it
    passes when the program loads the model and the dictation's clip holds text. Skipped, with the
    reason, where no such group can be made (no memory controller, or no right to make one).

Prints one line per figure with its median and range and the ratio to the model files (the two ONNX
files), and exits with 1 when a start could not be measured.
"""
import argparse
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup  # noqa: E402  (the start-up bench's process helpers)

LOADED = "[transcribe] Parakeet TDT model loaded from"
FAILED = ("[transcribe] failed to load model", "[transcribe] model missing")
DERIVED = "optimized"  # what the program keeps beside the model files


def status_kib(pid):
    """{"anon", "rss", "hwm"} in KiB from /proc/PID/status."""
    keys = {"RssAnon:": "anon", "VmRSS:": "rss", "VmHWM:": "hwm"}
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in keys:
                out[keys[parts[0]]] = int(parts[1])
    return out


def tone(path, seconds):
    """A 16 kHz mono 16-bit WAV of a 440 Hz tone at half scale."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        frames = bytearray()
        for i in range(int(seconds * 16000)):
            frames += struct.pack("<h", int(16000 * math.sin(2 * math.pi * 440 * i / 16000)))
        w.writeframes(bytes(frames))


class MemoryGroup:
    """A memory control group of this process's own (v1 or v2), limited to `limit` bytes."""

    def __init__(self, limit):
        self.path = None
        self.v2 = False
        base = self._own_memory_group()
        if base is None:
            raise OSError("no memory controller is mounted for this process")
        path = os.path.join(base, f"velnor-bench-{os.getpid()}")
        os.mkdir(path)
        self.path = path
        try:
            self._write("memory.max" if self.v2 else "memory.limit_in_bytes", str(limit))
            if not self.v2:
                # The whole limit for the program's own memory: no swap to spill into.
                try:
                    self._write("memory.memsw.limit_in_bytes", str(limit))
                except OSError:
                    pass
        except OSError:
            self.remove()
            raise

    @staticmethod
    def _mounts():
        with open("/proc/self/mountinfo") as f:
            for line in f:
                left, _, right = line.partition(" - ")
                fields, tail = left.split(), right.split()
                if len(fields) >= 5 and len(tail) >= 3:
                    yield fields[3], fields[4], tail[0], tail[2].split(",")

    def _own_memory_group(self):
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        for root, mount, fstype, options in self._mounts():
            for _, controllers, path in lines:
                v1 = fstype == "cgroup" and "memory" in options and "memory" in controllers.split(",")
                v2 = fstype == "cgroup2" and controllers == ""
                if not (v1 or v2):
                    continue
                if v2 and not os.path.exists(os.path.join(mount, "cgroup.controllers")):
                    continue
                self.v2 = v2
                inner = os.path.relpath(path, root) if path.startswith(root) else "."
                return os.path.normpath(os.path.join(mount, inner))
        return None

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def _read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return f.read()

    def enter(self):
        """Moves the calling process into the group (run in the child before it executes the program)."""
        self._write("cgroup.procs", str(os.getpid()))

    def peak_bytes(self):
        try:
            return int(self._read("memory.peak" if self.v2 else "memory.max_usage_in_bytes"))
        except (OSError, ValueError):
            return None

    def anon_bytes(self):
        """The group's anonymous memory now (what the kernel cannot give back without swap)."""
        key = "anon" if self.v2 else "total_rss"
        for line in self._read("memory.stat").splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == key:
                return int(parts[1])
        return None

    def oom_kills(self):
        text = self._read("memory.events" if self.v2 else "memory.oom_control")
        for line in text.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == "oom_kill":
                return int(parts[1])
        return 0

    def remove(self):
        if not self.path:
            return
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(self.path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.1)
        self.path = None


def model_files_bytes(model_dir):
    return sum(os.path.getsize(os.path.join(model_dir, n)) for n in ("encoder-model.onnx", "decoder_joint-model.onnx"))


def clip_texts(data_dir):
    import json
    try:
        with open(os.path.join(data_dir, "com.velnor.app", "clips.json")) as f:
            return [c.get("text", "") for c in json.load(f) if not c.get("empty")]
    except (OSError, ValueError):
        return []


def dictate(env, sound, pid, data_dir, timeout):
    """Holds right Super while `sound` plays into the virtual microphone; True once its clip has text."""
    before = len(clip_texts(data_dir))
    # The HUD page may take a moment after the model; the dictation key works from the setup step on.
    subprocess.run(["xdotool", "keydown", "Super_R"], check=True, env=env, timeout=30)
    try:
        time.sleep(0.5)
        subprocess.run(["paplay", sound], check=True, env=env, timeout=60)
    finally:
        subprocess.run(["xdotool", "keyup", "Super_R"], check=False, env=env, timeout=30)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(clip_texts(data_dir)) > before:
            return True
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        time.sleep(0.1)
    return False


class Peak:
    """The largest value `read` gives, sampled every 20 ms on a thread of its own."""

    def __init__(self, read):
        self.read, self.peak, self.done = read, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.02):
            try:
                self.peak = max(self.peak, self.read() or 0)
            except (OSError, KeyError):
                pass

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def one_run(program, model_dir, sound, args, group=None):
    """{"load_s", "anon_peak_load", "anon", "rss", "hwm", "after_anon", "after_rss", "after_hwm", "peak",
    "anon_peak"} (KiB, or bytes for the group's two) or an error text."""
    sampler = Peak(group.anon_bytes) if group else None
    try:
        result = started_run(program, model_dir, sound, args, group)
    finally:
        anon_peak = sampler.stop() if sampler else None
    if isinstance(result, dict) and group:
        result["anon_peak"] = anon_peak
    return result


def started_run(program, model_dir, sound, args, group):
    root = tempfile.mkdtemp(prefix="velnor-bench-")
    env = startup.fresh_env(root)
    env["VELNOR_MODEL_DIR"] = model_dir
    bus = None
    proc = None
    try:
        bus = startup.SessionBus(env, args.timeout)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        start = time.monotonic()
        proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                start_new_session=True, preexec_fn=group.enter if group else None)
        deadline = start + args.timeout
        anon = Peak(lambda: status_kib(proc.pid)["anon"])
        while True:
            line = startup.read_line(proc.stderr, deadline)
            if line is None:
                anon.stop()
                return "ended or timed out before the model loaded" + oom_note(group)
            if line.startswith(LOADED):
                break
            if line.startswith(FAILED):
                anon.stop()
                return line
        result = {"load_s": time.monotonic() - start, "anon_peak_load": anon.stop()}
        # The log line may come with the stderr pipe still filling: drain it from now on.
        drain = subprocess.Popen(["cat"], stdin=proc.stderr, stdout=subprocess.DEVNULL)
        time.sleep(args.settle)
        for key, value in status_kib(proc.pid).items():
            result[key] = value
        if not dictate(env, sound, proc.pid, os.path.join(root, "data"), args.timeout):
            drain.kill()
            return "the dictation's clip got no text" + oom_note(group)
        time.sleep(args.settle)
        for key, value in status_kib(proc.pid).items():
            result["after_" + key] = value
        if group:
            result["peak"] = group.peak_bytes()
        drain.kill()
        return result
    finally:
        if proc is not None:
            startup.stop_group(proc)
        if bus is not None:
            bus.stop()
        shutil.rmtree(root, ignore_errors=True)


def oom_note(group):
    if group is None:
        return ""
    kills = group.oom_kills()
    return f" (out-of-memory kills in its group: {kills})" if kills else ""


def main():
    parser = argparse.ArgumentParser(description="The program's memory with the speech model loaded.")
    parser.add_argument("program")
    parser.add_argument("model_dir")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--limit-mib", type=int, default=1024)
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--kinds", default="first,later,limit",
                        help="which starts to measure: first, later and limit, comma-separated")
    args = parser.parse_args()
    model_dir = os.path.abspath(args.model_dir)
    files = model_files_bytes(model_dir)
    stop_services = startup.start_services()
    scratch = tempfile.mkdtemp(prefix="velnor-bench-tone-")
    sound = os.path.join(scratch, "tone.wav")
    tone(sound, 5)
    print(startup.load() + " before", flush=True)
    results = {"first start": [], "later start": [], "under a memory limit": []}
    failures = []
    skipped = None
    try:
        wanted = {"first": "first start", "later": "later start", "limit": "under a memory limit"}
        for kind in [wanted[k] for k in args.kinds.split(",")]:
            for i in range(args.runs):
                if kind != "later start":
                    shutil.rmtree(os.path.join(model_dir, DERIVED), ignore_errors=True)
                group = None
                if kind == "under a memory limit":
                    try:
                        group = MemoryGroup(args.limit_mib * 1024 * 1024)
                    except OSError as e:
                        skipped = f"no memory control group could be made: {e}"
                        break
                try:
                    result = one_run(os.path.abspath(args.program), model_dir, sound, args, group)
                finally:
                    if group:
                        group.remove()
                if isinstance(result, str):
                    failures.append(f"{kind}, run {i + 1}: {result}")
                    print(f"model_memory: {kind}, run {i + 1}: {result}", file=sys.stderr, flush=True)
                else:
                    results[kind].append(result)
    finally:
        stop_services()
        shutil.rmtree(scratch, ignore_errors=True)
    print(startup.load() + " after")
    print(f"model files: {files / 2**20:.0f} MiB")

    def line(kind, label, key, scale=1024):
        values = [r[key] for r in results[kind] if r.get(key) is not None]
        if not values:
            return
        m = statistics.median(values) * scale
        print(f"{kind}, {label}: {m / 2**20:.0f} MiB (runs {min(values) * scale / 2**20:.0f}.."
              f"{max(values) * scale / 2**20:.0f}); {m / files:.2f} x the model files")

    for kind in ("first start", "later start"):
        line(kind, "loaded and idle, anonymous", "anon")
        line(kind, "loaded and idle, resident", "rss")
        line(kind, "peak resident until loaded", "hwm")
        line(kind, "peak anonymous until loaded (sampled)", "anon_peak_load")
        line(kind, "after a dictation, anonymous", "after_anon")
        line(kind, "after a dictation, resident", "after_rss")
        line(kind, "peak resident until after the dictation", "after_hwm")
    for kind in results:
        loads = [r["load_s"] for r in results[kind]]
        if loads:
            print(f"{kind}, start to the model loaded: {statistics.median(loads):.1f} s "
                  f"(runs {min(loads):.1f}..{max(loads):.1f})")
    if skipped:
        print(f"under a memory limit of {args.limit_mib} MiB: skipped, {skipped}")
    elif "limit" in args.kinds.split(","):
        limited = results["under a memory limit"]
        print(f"under a memory limit of {args.limit_mib} MiB: {len(limited)} of {args.runs} starts loaded the "
              f"model and transcribed the dictation")
        line("under a memory limit", "peak of the group (page cache included)", "peak", 1)
        line("under a memory limit", "peak anonymous memory of the group (sampled)", "anon_peak", 1)
    if failures:
        print("failed: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
