#!/usr/bin/python3
"""Runs the benchmarks of a Release build and prints one table (called by bench/run, which builds them
and starts the X server and PulseAudio they need).

Every figure comes with its reference measured in the same run and the ratio of the two; a benchmark
whose reference fails, or that fails itself, is a failed row, never a zero. The exit status is 1 when any
row failed or missed its target."""
import argparse
import json
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, unit, reference, ratio, target, ok):
        self.rows.append((figure, value, unit, reference, ratio, target, ok))

    def fail(self, figure, why):
        self.rows.append((figure, None, "", why, None, "", False))

    def print(self):
        head = ("figure", "measured", "reference (same run)", "ratio", "target", "")
        lines = []
        for figure, value, unit, reference, ratio, target, ok in self.rows:
            measured = "-" if value is None else f"{value:.4g} {unit}".strip()
            shown_ratio = "-" if ratio is None else f"{ratio:.3g} x"
            verdict = "pass" if ok is True else ("info" if ok is None else "FAIL")
            lines.append((figure, measured, reference, shown_ratio, target, verdict))
        widths = [max(len(str(r[i])) for r in [head] + lines) for i in range(len(head))]
        for r in [head] + lines:
            print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
        return all(r[6] is not False for r in self.rows)


def google_benchmark(binary, filter_=None, timeout=900, extra=()):
    """The benchmarks of one binary as {name: entry}; an entry with "error_occurred" failed."""
    cmd = [binary, "--benchmark_format=json"] + list(extra)
    if filter_:
        cmd.append(f"--benchmark_filter={filter_}")
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0 and not done.stdout.strip():
        raise RuntimeError(f"{os.path.basename(binary)} exited with {done.returncode}: {done.stderr.strip()[-300:]}")
    return {b["name"]: b for b in json.loads(done.stdout)["benchmarks"]}


def entry(results, pattern):
    for name, b in results.items():
        if re.search(pattern, name):
            if b.get("error_occurred"):
                raise RuntimeError(f"{name}: {b.get('error_message', 'failed')}")
            return b
    raise RuntimeError(f"no benchmark matching {pattern}")


def ms_of(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def guarded(table, figure, body):
    try:
        body()
    except Exception as e:  # a failed benchmark is a failed row
        table.fail(figure, f"failed: {e}"[:160])


def features(table, build):
    b = entry(google_benchmark(f"{build}/bench/tdt/tdt_bench", "Features"), "Features60s")
    table.add("log-mel features, 60 s, one core", b["x_realtime"], "x real time",
              f"{b['ms']:.1f} ms per minute", None, ">= 2000 x real time", b["x_realtime"] >= 2000)
    table.add("  against NumPy float32 (same log-mel)", b["ms"], "ms",
              f"NumPy float32 {b['numpy_f32_ms']:.1f} ms", b["x_numpy_f32"], ">= 3 x faster", b["x_numpy_f32"] >= 3)
    table.add("  largest difference from the float64 values", b["max_diff_f64"], "",
              f"NumPy float32: {b['max_diff_numpy_f32']:.2g}", None, "< 1e-3 (the tests' bound)",
              b["max_diff_f64"] < 1e-3)


def decoder(table, build):
    b = entry(google_benchmark(f"{build}/bench/tdt/tdt_bench", "DecoderLoop"), "DecoderLoopPerStep")
    table.add("decoder loop per step beyond the runtime's run (8,193 scores)", b["us_beyond_run"], "us",
              f"run alone {b['run_us']:.1f} us", b["x_run"], "<= 20 us", b["us_beyond_run"] <= 20)
    own = b["own_allocs_per_step"]
    table.add("  heap allocations per step of our own", max(own, 0.0), "",
              f"runtime's own {b['runtime_allocs_per_run']:.0f} per run", None, "0", own <= 0.01)


def dictation(table, build, quick):
    results = google_benchmark(f"{build}/bench/dictation/dictation_overhead_bench",
                               "DictationOverhead/10000" if quick else "DictationOverhead")
    for clips in (("10000",) if quick else ("100", "10000")):
        b = entry(results, f"/{clips}/")
        table.add(f"dictation, key release to first typed character, {int(clips):,} clips", b["overhead_ms"],
                  "ms", f"one character typed alone {b['one_char_ms']:.1f} ms", b["x_one_char"],
                  "<= 10 ms at 10,000 clips" if clips == "10000" else "-",
                  b["overhead_ms"] <= 10 if clips == "10000" else None)
        table.add(f"  of that: capture stop (journal flush and sync), {int(clips):,} clips",
                  b["capture_stop_ms"], "ms", "-", None, "-", None)


def imports(table, build):
    done = subprocess.run([f"{build}/bench/import/import_bench", "--minutes", "10"], capture_output=True,
                          text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"import_bench: {(done.stdout + done.stderr).strip()[-200:]}")
    number = r"([\d.]+) (s|MB)\s+\S.*?\s([\d.]+) (?:s|MB)\s+ratio\s+([\d.]+)x"
    for ext in ("mp3", "m4a"):
        convert = re.search(rf"^{ext} 10 min decode\+convert\s+" + number, done.stdout, re.M)
        peak = re.search(rf"^{ext} 10 min import peak\+\s+" + number, done.stdout, re.M)
        if not convert or not peak:
            raise RuntimeError(f"import_bench printed no 10-minute {ext} figures")
        ratio = float(convert[4])
        table.add(f"import of a 10-minute {ext.upper()}, decode and conversion", float(convert[1]), "s",
                  f"ffmpeg -i f -ac 1 -ar 16000 -f f32le - {convert[3]} s", ratio, "<= 1 x ffmpeg", ratio <= 1)
        table.add(f"  peak memory of the whole import above idle", float(peak[1]), "MB",
                  f"its 16 kHz samples {peak[3]} MB", float(peak[4]), "-", None)


def update_check(table, build, quick):
    mib = "128" if quick else "512"
    done = subprocess.run([f"{build}/bench/platform/updater_verify_bench", mib], capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"updater_verify_bench: {(done.stdout + done.stderr).strip()[-200:]}")
    line = r"^{} verify: ([\d.]+) s, peak\+ ([\d.]+) MB, package ([\d.]+) MB$"
    legacy = re.search(line.format("legacy"), done.stdout, re.M)
    prehashed = re.search(line.format("prehashed"), done.stdout, re.M)
    if not legacy or not prehashed:
        raise RuntimeError("updater_verify_bench printed no figures")
    package = float(legacy[3])
    for name, m in (("legacy", legacy), ("prehashed", prehashed)):
        peak = float(m[2])
        table.add(f"update signature check, {mib} MiB package, {name} form: peak memory above idle", peak, "MB",
                  f"the package {package:.0f} MB", peak / package, "<= 0.01 x the package", peak / package <= 0.01)
    table.add("  its time, legacy form", float(legacy[1]), "s", f"prehashed form {float(prehashed[1]):.2f} s",
              float(legacy[1]) / float(prehashed[1]), "-", None)


def long_imports(table, build):
    done = subprocess.run([f"{build}/bench/import/import_bench", "--minutes", "240", "--repeat", "1"],
                          capture_output=True, text=True, timeout=3000)
    if done.returncode != 0:
        raise RuntimeError(f"import_bench: {(done.stdout + done.stderr).strip()[-200:]}")
    for ext in ("mp3", "m4a"):
        peak = re.search(rf"^{ext} 240 min import peak\+\s+([\d.]+) MB\s+16 kHz samples\s+([\d.]+) MB\s+ratio\s+([\d.]+)x",
                         done.stdout, re.M)
        if not peak:
            raise RuntimeError(f"import_bench printed no 4-hour {ext} figures")
        table.add(f"import of a 4-hour {ext.upper()}, peak memory above idle", float(peak[1]), "MB",
                  f"its 16 kHz samples {peak[2]} MB", float(peak[3]), "<= 200 MB", float(peak[1]) <= 200)


def recovery(table, build):
    done = subprocess.run([f"{build}/bench/store/store_recovery_bench", "--minutes", "120"], capture_output=True,
                          text=True, timeout=3000)
    row = re.search(r"^recovery 120 min peak\+ ([\d.]+) MB\s+without the journal ([\d.]+) MB\s+difference "
                    r"(-?[\d.]+) MB\s+journal ([\d.]+) MB", done.stdout, re.M)
    if done.returncode != 0 or not row:
        raise RuntimeError(f"store_recovery_bench: {(done.stdout + done.stderr).strip()[-200:]}")
    difference, journal = float(row[3]), float(row[4])
    table.add("recovery of a 2-hour journal at start, peak above the same start without it", difference, "MB",
              f"the start without it +{row[2]} MB; the journal {row[4]} MB", difference / journal, "<= 256 MB",
              difference <= 256)


def release_to_text(table, build):
    env = dict(os.environ, VELNOR_BENCH_MODEL=f"{build}/fixtures/parakeet_sized")
    done = subprocess.run([f"{build}/bench/dictation/dictation_overhead_bench", "--benchmark_format=json",
                           "--benchmark_filter=ReleaseToText"], capture_output=True, text=True, timeout=2400, env=env)
    if done.returncode != 0 and not done.stdout.strip():
        raise RuntimeError(f"dictation_overhead_bench exited with {done.returncode}: {done.stderr.strip()[-300:]}")
    results = {b["name"]: b for b in json.loads(done.stdout)["benchmarks"]}
    b = entry(results, "ReleaseToText")
    table.add("dictation of 5 minutes, key release to first typed character, Parakeet-sized model",
              b["five_minutes_ms"], "ms", f"a 1-minute dictation {b['one_minute_ms']:.0f} ms", b["x_one_minute"],
              "<= 1.5 x (median of 3 paired rounds)", b["x_one_minute"] <= 1.5)


def startup(table, build, quick):
    runs = "3" if quick else "7"
    try:
        done = subprocess.run(["/usr/bin/python3", f"{TOP}/bench/app/startup.py", f"{build}/src/main/velnor",
                               "--runs", runs], capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        raise RuntimeError("bench/app/startup.py did not finish within 600 s")
    web = r".*?; ([\d.]+) x the bare web view \(([\d.]+) (?:s|MiB)\)"
    content = re.search(r"^first page content of the main window: ([\d.]+) s" + web, done.stdout, re.M)
    cpu = re.search(r"^processor time until then: ([\d.]+) s" + web, done.stdout, re.M)
    pss = re.search(r"^idle PSS of the process tree: ([\d.]+) MiB" + web, done.stdout, re.M)
    if done.returncode != 0 or not content or not cpu or not pss:
        raise RuntimeError(f"bench/app/startup.py: {(done.stdout + done.stderr).strip()[-200:]}")
    table.add("start to the main window's first page content", float(content[1]), "s (median)",
              f"bare web view {content[3]} s", float(content[2]), "<= 1.1 x the bare web view",
              float(content[2]) <= 1.1)
    table.add("  processor time of the process tree until then", float(cpu[1]), "s (median)",
              f"bare web view {cpu[3]} s", float(cpu[2]), "<= 1.1 x the bare web view", float(cpu[2]) <= 1.1)
    table.add("idle PSS, four windows, no model", float(pss[1]), "MiB",
              f"bare web view {pss[3]} MiB", float(pss[2]), "<= 200 MiB", float(pss[1]) <= 200)


def save_clips(table, build):
    results = google_benchmark(f"{build}/bench/store/store_bench")
    ours = entry(results, "SaveClips/10000")
    ref = entry(results, "WriteAtomicOnly/10000")
    table.add("save_clips, 10,000 clips", ms_of(ours), "ms",
              f"the same bytes written atomically {ms_of(ref):.1f} ms", ms_of(ours) / ms_of(ref), "<= 30 ms",
              ms_of(ours) <= 30)
    table.add("  clip file size, 10,000 clips", ours["file_bytes"] / 1e6, "MB", "-", None, "-", None)


def typing(table, build):
    results = google_benchmark(f"{build}/bench/inject/inject_typing_bench")
    layout = entry(results, "TypeLayoutText")
    xdotool = entry(results, "XdotoolLayoutText")
    spare = entry(results, "TypeSpareKeyText")
    table.add("typing into a GTK entry, layout characters", layout["chars_per_s"], "chars/s",
              f"xdotool --delay 0 {xdotool['chars_per_s']:.0f} chars/s",
              layout["chars_per_s"] / xdotool["chars_per_s"], ">= 500 chars/s", layout["chars_per_s"] >= 500)
    table.add("typing, characters on spare key codes (é, 日)", spare["chars_per_s"], "chars/s",
              f"our layout typing {layout['chars_per_s']:.0f} chars/s",
              spare["chars_per_s"] / layout["chars_per_s"], ">= 500 chars/s", spare["chars_per_s"] >= 500)


def tokenizer(table, build):
    results = google_benchmark(f"{build}/bench/cleanup/cleanup_bench", "EncodeCorpus")
    for name in ("unigram_t5", "bpe_llama", "bytelevel_bpe"):
        b = entry(results, f"EncodeCorpus/{name}")
        table.add(f"tokenizer encode, corpus, {name}", b["ns_per_pass"] / 1e6, "ms per pass",
                  f"@huggingface/tokenizers {b['ref_ns_per_pass'] / 1e6:.2f} ms", b["ref_ratio"],
                  "- (ratio: reference time / ours)", None)


def recogniser(table, build):
    model = f"{build}/fixtures/parakeet_sized"
    binary = f"{build}/bench/tdt/tdt_recogniser_bench"

    def run(mode, repeat):
        done = subprocess.run([binary, model, mode, "5", str(repeat)], capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            raise RuntimeError(f"{mode}: {done.stderr.strip()[-200:]}")
        return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", done.stdout)}

    # The time: both in one process, run after run, the median of each round's ratio; the memory: each in
    # a process of its own.
    both = run("both", 21)
    ours, alone = run("ours", 1), run("runtime", 1)
    t, rt, ratio = both["seconds"], both["runtime_seconds"], both["paired_ratio"]
    m, rm = ours["peak_rss_kib"], alone["peak_rss_kib"]
    table.add("recogniser, 5 s, Parakeet-sized model (random weights)", t * 1e3, "ms (median)",
              f"the runtime's runs alone {rt * 1e3:.0f} ms (least: {both['min_seconds'] * 1e3:.0f} and "
              f"{both['runtime_min_seconds'] * 1e3:.0f})", ratio, "<= 1.05 x (median of 21 paired rounds)",
              ratio <= 1.05)
    table.add("  peak resident memory", m / 1024, "MiB", f"the runtime's runs alone {rm / 1024:.0f} MiB", m / rm,
              "<= 1.10 x", m / rm <= 1.10)
    first, runtime_first = ours["first_seconds"], alone["first_seconds"]
    table.add("  first recognition after the load", first * 1e3, "ms", f"the runtime's first run {runtime_first * 1e3:.0f} ms",
              first / runtime_first, "-", None)


def model_memory(table, build):
    runs = "3"
    try:
        done = subprocess.run(["/usr/bin/python3", f"{TOP}/bench/app/model_memory.py", f"{build}/src/main/velnor",
                               f"{build}/fixtures/parakeet_sized", "--runs", runs], capture_output=True, text=True,
                              timeout=5400)
    except subprocess.TimeoutExpired:
        raise RuntimeError("bench/app/model_memory.py did not finish within 90 minutes")
    out = done.stdout
    files = re.search(r"^model files: ([\d.]+) MiB$", out, re.M)
    if done.returncode != 0 or not files:
        raise RuntimeError(f"bench/app/model_memory.py: {(out + done.stderr).strip()[-200:]}")
    reference = f"the model files {files[1]} MiB"

    def figure(kind, label):
        m = re.search(rf"^{kind}, {label}: ([\d.]+) MiB .*; ([\d.]+) x the model files$", out, re.M)
        if not m:
            raise RuntimeError(f"bench/app/model_memory.py printed no '{kind}, {label}'")
        return float(m[1]), float(m[2])

    anon, ratio = figure("later start", "loaded and idle, anonymous")
    table.add("program with the model loaded and idle: anonymous resident memory", anon, "MiB", reference, ratio,
              "<= 1.1 x", ratio <= 1.1)
    anon, ratio = figure("later start", "after a dictation, anonymous")
    table.add("  the same after a 5 s dictation", anon, "MiB", reference, ratio, "-", None)
    peak, ratio = figure("later start", "peak resident until loaded")
    table.add("  peak resident memory until the model is loaded (file-backed weights included)", peak, "MiB",
              reference, ratio, "<= 1.3 x", ratio <= 1.3)
    peak, ratio = figure("first start", "peak resident until loaded")
    table.add("  the same at the first start, its optimized copies made", peak, "MiB", reference, ratio,
              "<= 1.3 x", ratio <= 1.3)
    for kind in ("later start", "first start"):
        peak, ratio = figure(kind, "peak anonymous until loaded \\(sampled\\)")
        table.add(f"  peak anonymous memory until the model is loaded, {kind}", peak, "MiB", reference, ratio, "-",
                  None)
    loads = {k: re.search(rf"^{k}, start to the model loaded: ([\d.]+) s", out, re.M) for k in ("first start", "later start")}
    if loads["first start"] and loads["later start"]:
        later, first = float(loads["later start"][1]), float(loads["first start"][1])
        table.add("  start to the model loaded", later, "s", f"the first start {first:.1f} s", later / first, "-", None)
    limited = re.search(r"^under a memory limit of (\d+) MiB: (\d+) of (\d+) starts loaded", out, re.M)
    skipped = re.search(r"^under a memory limit of (\d+) MiB: skipped, (.*)$", out, re.M)
    if skipped:
        table.add(f"under a {skipped[1]} MiB memory limit: first start and a dictation", None, "",
                  f"skipped: {skipped[2]}"[:120], None, "all starts", None)
    elif limited:
        anon_peak = re.search(r"^under a memory limit, peak anonymous memory of the group \(sampled\): ([\d.]+) MiB", out,
                              re.M)
        ok, total = int(limited[2]), int(limited[3])
        table.add(f"under a {limited[1]} MiB memory limit: first starts that loaded the model and typed a dictation",
                  ok, f"of {total}", f"peak anonymous memory of the group {anon_peak[1] if anon_peak else '?'} MiB",
                  None, "all", ok == total)


def threads_on_two_cores(table, build):
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        raise RuntimeError("the machine gives this process fewer than two CPUs")
    env = dict(os.environ, VELNOR_BENCH_MODEL=f"{build}/fixtures/parakeet_sized")
    done = subprocess.run([f"{build}/bench/dictation/dictation_overhead_bench", "--benchmark_format=json",
                           "--benchmark_filter=ReleaseToTextThreads"], capture_output=True, text=True, timeout=2400,
                          env=env, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if done.returncode != 0 and not done.stdout.strip():
        raise RuntimeError(f"dictation_overhead_bench exited with {done.returncode}: {done.stderr.strip()[-300:]}")
    b = entry({x["name"]: x for x in json.loads(done.stdout)["benchmarks"]}, "ReleaseToTextThreads")
    by_hand = ", ".join(f"{n}: {b[f'threads_{n}_ms']:.0f}" for n in range(1, 5))
    table.add(f"dictation of 5 s on two CPUs, key release to first typed character, {b['chosen_threads']:.0f} threads "
              "chosen", b["chosen_ms"], "ms", f"best set by hand {b['best_ms']:.0f} ms ({by_hand})", b["x_best"],
              "<= 1.05 x (median of 9 rounds' ratios)", b["x_best"] <= 1.05)
    done = subprocess.run([f"{build}/bench/tdt/tdt_recogniser_bench", f"{build}/fixtures/parakeet_sized", "threads",
                           "5", "11"], capture_output=True, text=True, timeout=1800,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if done.returncode != 0:
        raise RuntimeError(f"tdt_recogniser_bench threads: {done.stderr.strip()[-200:]}")
    r = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", done.stdout)}
    by_hand = ", ".join(f"{n}: {r[f'threads_{n}_seconds'] * 1e3:.0f}" for n in range(1, 5))
    best = r[f"threads_{r['best_threads']:.0f}_seconds"] * 1e3
    table.add(f"  the recogniser alone on two CPUs, 5 s, {r['chosen_threads']:.0f} threads chosen",
              r["chosen_seconds"] * 1e3, "ms", f"best set by hand {best:.0f} ms ({by_hand})", r["x_best"],
              "<= 1.05 x (median of 11 rounds' ratios)", r["x_best"] <= 1.05)


def machine():
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return f"{os.cpu_count()} cores, load average {' '.join(load)} (1, 5, 15 min)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    print(f"machine at the start: {machine()}", flush=True)
    table = Table()
    steps = [("features", lambda: features(table, args.build)),
             ("decoder loop", lambda: decoder(table, args.build)),
             ("dictation overhead", lambda: dictation(table, args.build, args.quick)),
             ("typing", lambda: typing(table, args.build)),
             ("save_clips", lambda: save_clips(table, args.build)),
             ("tokenizer", lambda: tokenizer(table, args.build)),
             ("import", lambda: imports(table, args.build)),
             ("update signature check", lambda: update_check(table, args.build, args.quick)),
             ("recovery", lambda: recovery(table, args.build)),
             ("start-up", lambda: startup(table, args.build, args.quick))]
    if not args.quick:
        steps.append(("4-hour imports", lambda: long_imports(table, args.build)))
        steps.append(("recogniser vs runtime", lambda: recogniser(table, args.build)))
        steps.append(("release to text", lambda: release_to_text(table, args.build)))
        steps.append(("model memory", lambda: model_memory(table, args.build)))
        steps.append(("threads on two CPUs", lambda: threads_on_two_cores(table, args.build)))
    for figure, step in steps:
        print(f"running: {figure}", file=sys.stderr, flush=True)
        guarded(table, figure, step)
    print(f"machine at the end: {machine()}")
    ok = table.print()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
