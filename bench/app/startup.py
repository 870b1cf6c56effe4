#!/usr/bin/python3
"""Start-up time and idle memory of the program, against references measured in the same run.

  bench/app/startup.py PROGRAM [--runs N] [--timeout SECONDS] [--settle SECONDS]

PROGRAM is the `velnor` executable (the release build with the product pages). Runs under the X server
and sound server of the environment (DISPLAY and PULSE_SERVER, as `scripts/services start` exports
them); without DISPLAY it starts its own with scripts/services and stops them at the end.

Each run starts the program in fresh XDG directories with a private session bus, its proxies pointed at
a closed port on loopback (so the model download it tries fails at once and nothing leaves the machine),
and measures:
  - the time from starting the process until its main window is mapped, and until that window first
    shows page content: the window's pixels, grabbed from the X server every few milliseconds, are no
    longer one flat colour;
  - the processor time the process tree has used by then;
  - once it has settled (SECONDS after the first content, 5 by default, by when the HUD's page, the
    other page loaded at start, has loaded too), the memory of the whole process tree (the program
    and its web processes): proportional (PSS: shared pages split among the processes that map
    them, so it drops while other programs on the machine use the same libraries), private (USS)
    and resident (RSS).
The references run the same way in the same conditions, alternating with the program's runs: a bare GTK
window holding a label, and a bare WebKitGTK web view showing one small page (C programs this script
builds with cc and pkg-config), the web view drawn without compositing where the machine has no GPU, as
the program then draws.

Prints the median of each figure (with its range) for the program and the references, the ratio of the
program to each reference, and the machine's load before and after. Exits with 1 when a reference or the
program could not be measured (a start that fails, or no content within --timeout, 30 s by default).
"""
import argparse
import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICES = os.path.join(HERE, "..", "..", "scripts", "services")

# The references, built by this script with the system's compiler for the libraries the program uses.
REFERENCE_SOURCE = r"""
#include <gtk/gtk.h>
#ifdef WEB_VIEW
#include <webkit2/webkit2.h>
#endif
int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "velnor-reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 940, 620);
#ifdef WEB_VIEW
    GtkWidget* view = webkit_web_view_new();
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
        "<!doctype html><body style='background:#16151a;color:#eee'><h1>A bare web view</h1></body>", NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
#else
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("A bare GTK window"));
#endif
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
"""


def build_references(directory):
    """{"GTK window": path, "web view": path}, compiled with cc and pkg-config."""
    source = os.path.join(directory, "reference.c")
    with open(source, "w") as f:
        f.write(REFERENCE_SOURCE)
    out = {}
    for kind, packages, define in (("GTK window", ["gtk+-3.0"], []),
                                   ("web view", ["gtk+-3.0", "webkit2gtk-4.1"], ["-DWEB_VIEW"])):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], check=True, capture_output=True,
                               text=True, timeout=60).stdout.split()
        binary = os.path.join(directory, kind.replace(" ", "-"))
        subprocess.run(["cc", "-O2", *define, source, "-o", binary, *flags], check=True, timeout=120)
        out[kind] = binary
    return out


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Screen:
    """The X server, looked at through libX11: toplevel windows by title, and their pixels."""

    IS_VIEWABLE = 2
    Z_PIXMAP = 2

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        # A window that goes away between two calls is no reason to end the bench.
        self.on_error = ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self.on_error)
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display " + os.environ.get("DISPLAY", "(unset)"))
        self.root = x.XDefaultRootWindow(self.display)

    def close(self):
        self.x.XCloseDisplay(self.display)

    def _attributes(self, window):
        attrs = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)):
            return None
        return attrs

    def viewable(self, title):
        """The first toplevel window with this title that is mapped and viewable, or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None
        try:
            for i in range(count.value):
                window = children[i]
                name = ctypes.c_char_p()
                if not self.x.XFetchName(self.display, window, ctypes.byref(name)) or not name.value:
                    continue
                matches = name.value.decode("utf-8", "replace") == title
                self.x.XFree(name)
                if not matches:
                    continue
                attrs = self._attributes(window)
                if attrs and attrs.map_state == self.IS_VIEWABLE:
                    return window
        finally:
            if children:
                self.x.XFree(children)
        return None

    def shows_content(self, window):
        """True when the window's pixels are not all one colour (something was drawn in it)."""
        attrs = self._attributes(window)
        if not attrs or attrs.map_state != self.IS_VIEWABLE:
            return False
        image = self.x.XGetImage(self.display, window, 0, 0, attrs.width, attrs.height, ~0 & 0xFFFFFFFF,
                                 self.Z_PIXMAP)
        if not image:
            return False
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise RuntimeError(f"unexpected {img.bits_per_pixel} bits per pixel")
            row_bytes = img.width * 4
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            first = data[:4]
            flat_row = first * img.width
            for y in range(img.height):
                start = y * img.bytes_per_line
                if data[start:start + row_bytes] != flat_row:
                    return True
            return False
        finally:
            self.x.XDestroyImage(image)


def process_tree(pid):
    """pid and all its descendants."""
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
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pid):
    """User and system time used so far by pid's process tree (its living processes)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


MEMORY_FIELDS = {"pss": ("Pss:",), "uss": ("Private_Clean:", "Private_Dirty:"), "rss": ("Rss:",)}


def memory_kib(pid):
    """{process name: {"pss", "uss", "rss"}} in KiB for pid's process tree."""
    out = {}
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            fields = {}
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[1].isdigit():
                        fields[parts[0]] = int(parts[1])
        except OSError:
            continue
        totals = out.setdefault(name, dict.fromkeys(MEMORY_FIELDS, 0))
        for key, names in MEMORY_FIELDS.items():
            totals[key] += sum(fields.get(n, 0) for n in names)
    return out


def read_line(stream, deadline):
    """One line of a child's output, or None once the deadline passed."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        line += chunk
    return line.decode().strip()


class SessionBus:
    def __init__(self, env, timeout):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.address = read_line(self.proc.stdout, time.monotonic() + timeout)
        if not self.address:
            self.stop()
            raise RuntimeError("the session bus did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def fresh_env(root):
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[name] = os.path.join(root, sub)
    env["NO_AT_BRIDGE"] = "1"
    # Whatever the program downloads goes to a closed port on loopback.
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env[name] = "http://127.0.0.1:9"
    for name in ("no_proxy", "NO_PROXY"):
        env.pop(name, None)
    return env


def stop_group(proc):
    """Ends the started process and everything it started (its own process group)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def one_run(screen, cmd, title, args, extra_env):
    """{"mapped": s, "content": s, "cpu": s, "pss": KiB, "web_pss": KiB, ...} or an error text."""
    root = tempfile.mkdtemp(prefix="velnor-bench-")
    env = fresh_env(root)
    env.update(extra_env)
    bus = None
    proc = None
    try:
        bus = SessionBus(env, args.timeout)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        start = time.monotonic()
        deadline = start + args.timeout
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                                start_new_session=True)
        mapped = content = None
        window = None
        while content is None:
            now = time.monotonic()
            if now > deadline:
                return f"no content within {args.timeout:.0f} s" + ("" if mapped else " (never mapped)")
            if proc.poll() is not None:
                return f"ended with code {proc.returncode} before showing content"
            if window is None:
                window = screen.viewable(title)
                if window is not None:
                    mapped = now - start
            if window is not None and screen.shows_content(window):
                content = time.monotonic() - start
                cpu = cpu_seconds(proc.pid)
                break
            time.sleep(0.004)
        time.sleep(args.settle)
        if proc.poll() is not None:
            return f"ended with code {proc.returncode} while idle"
        memory = memory_kib(proc.pid)
        result = {"mapped": mapped, "content": content, "cpu": cpu}
        for key in MEMORY_FIELDS:
            result[key] = sum(m[key] for m in memory.values())
            result["web_" + key] = sum(m[key] for n, m in memory.items() if n.startswith("WebKitWebProces"))
        return result
    finally:
        if proc is not None:
            stop_group(proc)
        if bus is not None:
            bus.stop()
        shutil.rmtree(root, ignore_errors=True)


def start_services():
    """The environment's X and sound servers, or private ones (stopped by the returned function)."""
    if os.environ.get("DISPLAY"):
        return lambda: None
    out = subprocess.run([SERVICES, "start"], check=True, capture_output=True, text=True, timeout=60).stdout
    for line in out.splitlines():
        if line.startswith("export ") and "=" in line:
            name, value = line[len("export "):].split("=", 1)
            os.environ[name] = value
    return lambda: subprocess.run([SERVICES, "stop"], check=False, timeout=60, env=dict(os.environ))


def has_render_node():
    try:
        names = os.listdir("/dev/dri")
    except OSError:
        return False
    return any(n.startswith("renderD") and os.access(os.path.join("/dev/dri", n), os.R_OK | os.W_OK)
               for n in names)


def load():
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg()) + f" on {os.cpu_count()} cores"


def main():
    parser = argparse.ArgumentParser(description="Start-up time and idle memory of the program.")
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        print(f"startup: {args.program} is not an executable program", file=sys.stderr)
        return 1

    web_view_env = {} if has_render_node() or "WEBKIT_DISABLE_COMPOSITING_MODE" in os.environ else {
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}
    build_dir = tempfile.mkdtemp(prefix="velnor-bench-references-")
    try:
        references = build_references(build_dir)
    except (OSError, subprocess.SubprocessError) as e:
        print(f"startup: the references could not be built: {e}", file=sys.stderr)
        shutil.rmtree(build_dir, ignore_errors=True)
        return 1
    kinds = {
        "program": ([os.path.abspath(args.program)], "velnor", {}),
        "GTK window": ([references["GTK window"]], "velnor-reference", {}),
        "web view": ([references["web view"]], "velnor-reference", web_view_env),
    }
    stop_services = start_services()
    print(load() + " before", flush=True)
    results = {kind: [] for kind in kinds}
    failures = []
    try:
        screen = Screen()
        order = list(kinds)
        for i in range(args.runs):
            # Alternating order, so a change of the machine's load touches every kind alike.
            for kind in (order if i % 2 == 0 else order[::-1]):
                cmd, title, extra_env = kinds[kind]
                result = one_run(screen, cmd, title, args, extra_env)
                if isinstance(result, str):
                    failures.append(f"{kind}, run {i + 1}: {result}")
                    print(f"startup: {kind}, run {i + 1}: {result}", file=sys.stderr, flush=True)
                else:
                    results[kind].append(result)
        screen.close()
    finally:
        stop_services()
        shutil.rmtree(build_dir, ignore_errors=True)
    print(load() + " after")

    def figures(kind, key):
        return [r[key] for r in results[kind] if r[key] is not None]

    def median(kind, key):
        values = figures(kind, key)
        return statistics.median(values) if values else None

    def line(label, key, unit, scale, references):
        value = median("program", key)
        if value is None:
            print(f"{label}: not measured")
            return
        values = figures("program", key)
        text = f"{label}: {value * scale:.{2 if unit == 's' else 0}f} {unit}"
        text += f" (runs {min(values) * scale:.2f}..{max(values) * scale:.2f})" if unit == "s" else ""
        for ref in references:
            ref_value = median(ref, key)
            if ref_value:
                text += f"; {value / ref_value:.2f} x the bare {ref} ({ref_value * scale:.{2 if unit == 's' else 0}f} {unit})"
        print(text)

    mib = 1 / 1024
    refs = ["GTK window", "web view"]
    line("window mapped", "mapped", "s", 1, refs)
    line("first page content of the main window", "content", "s", 1, refs)
    line("processor time until then", "cpu", "s", 1, refs)
    for key, what in (("pss", "PSS"), ("uss", "USS"), ("rss", "RSS sum")):
        line(f"idle {what} of the process tree", key, "MiB", mib, refs)
        line(f"idle {what} of the web process", "web_" + key, "MiB", mib, ["web view"])
    print(f"runs: {len(results['program'])} of the program, {len(results['GTK window'])} and "
          f"{len(results['web view'])} of the references")
    if failures:
        print("failed: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
