#!/usr/bin/python3
"""Start-up and idle memory of the program under X (Xvfb in CI), against a reference run of a bare
GTK window in the same script:

  bench/app/startup.py PROGRAM [--runs N]

For each run: fresh XDG directories and a private session bus; the time from process start until the
main page reports that it runs (the page has been laid out and painted once its script runs; the
window is mapped by then), and the resident memory of the program and its web processes after 5 s
at idle with the four windows. The reference is a bare GTK window (python3-gi) in the same
conditions: time to map, and its resident memory. Figures are printed as ratios to the reference."""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

REFERENCE = r"""
import gi, sys
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
w = Gtk.Window(title="reference")
w.set_default_size(940, 620)
w.connect("map-event", lambda *a: (print("mapped", flush=True), False)[1])
w.show_all()
Gtk.main()
"""


def tree_rss_kib(pid):
    """Resident memory of pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_run(cmd, ready_marker, env):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    ready = None
    for line in proc.stdout:
        if ready_marker in line:
            ready = time.monotonic() - start
            break
    time.sleep(5)
    rss = tree_rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return ready, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    results = {"program": [], "reference": []}
    for _ in range(args.runs):
        for kind in ("reference", "program"):
            root = tempfile.mkdtemp(prefix="velnor-bench-")
            env = dict(os.environ)
            for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                              ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
                os.makedirs(os.path.join(root, sub), mode=0o700)
                env[name] = os.path.join(root, sub)
            env["NO_AT_BRIDGE"] = "1"
            env["VELNOR_PAGE_CONSOLE"] = "1"
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            if kind == "program":
                cmd, marker = [args.program], '"page":"index","what":"loaded"'
            else:
                cmd, marker = ["/usr/bin/python3", "-c", REFERENCE], "mapped"
            results[kind].append(one_run(cmd, marker, env))
            bus.terminate()
            bus.wait()
            shutil.rmtree(root, ignore_errors=True)

    def median(kind, i):
        values = [r[i] for r in results[kind] if r[i] is not None]
        return statistics.median(values) if values else float("nan")

    ref_t, ref_m = median("reference", 0), median("reference", 1)
    prog_t, prog_m = median("program", 0), median("program", 1)
    print(f"first paint of main: {prog_t:.2f} s = {prog_t / ref_t:.1f} x a bare GTK window's map ({ref_t:.2f} s)")
    print(f"idle resident memory, four windows and web processes: {prog_m / 1024:.0f} MiB = "
          f"{prog_m / ref_m:.1f} x a bare GTK window ({ref_m / 1024:.0f} MiB)")


if __name__ == "__main__":
    main()
