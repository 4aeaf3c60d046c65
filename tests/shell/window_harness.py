"""What the shell tier's tests share: WebKitWebDriver driving the window.

A test file defines WindowCase subclasses and ends with run(); ctest starts
it as
  xvfb-run -a <test>.py <program> <WebKitWebDriver>
where <program> is a window built with automation allowed. Every window gets
folders of its own (APPDATA, LOCALAPPDATA, the XDG folders, HOME) in a
temporary folder; everything stays on the loopback and the private X server.
"""
import ctypes
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, base):
        self.base = base
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:400]!r}") from None

    def s(self, method, path="", body=None, timeout=30):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=30):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)},
                      timeout=timeout)

    def invoke(self, name, args, timeout=30):
        """The page's qvShell.invoke: {"ok": result} or {"err": sentence}."""
        return self.run_async("const done = arguments[arguments.length - 1];"
                              "qvShell.invoke(arguments[0], arguments[1])"
                              ".then(ok => done({ok}), err => done({err}));",
                              name, args, timeout=timeout)

    def click(self, css):
        """A click as the user's, so the page may do what needs a gesture."""
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        self.s("POST", f"/element/{next(iter(found.values()))}/click", {})

    def wait_for(self, script, want, seconds=10):
        end = time.time() + seconds
        got = None
        while time.time() < end:
            got = self.run(script)
            if got == want:
                return got
            time.sleep(0.1)
        return got


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)


def mapped_windows():
    """The ids of the X windows now visible."""
    out = xdotool("search", "--onlyvisible", "--class", "")
    return set(out.stdout.split())


def windows_opened_since(before, seconds=10):
    """The X windows visible now but not in `before` (mapped_windows()
    taken earlier), as soon as there is one, or none within `seconds`."""
    end = time.time() + seconds
    opened = set()
    while time.time() < end and not opened:
        time.sleep(0.2)
        opened = mapped_windows() - before
    return opened


def ask_window_to_close(window_id):
    """What a window manager sends when the user closes a window: a
    WM_DELETE_WINDOW client message (xdotool only knows how to destroy a
    window outright)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("no X display")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class Screen:
    """What the X server shows, the program's native pop-ups (a select's
    open list, a menu) included, which a WebDriver screenshot of the page
    does not hold. Pixels are (r, g, b)."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows

    def pixel(self, x, y):
        row = self.rows[y]
        return tuple(row[3 * x:3 * x + 3])

    def save_png(self, path):
        raw = b"".join(b"\0" + bytes(row) for row in self.rows)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def grab_screen():
    """The whole X screen (24-bit TrueColor, as xvfb-run's screen is)."""
    x11 = ctypes.CDLL("libX11.so.6")

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                    ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                    ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                    ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]

    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XRootWindow.restype = ctypes.c_ulong
    x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("no X display")
    try:
        screen = x11.XDefaultScreen(display)
        width, height = x11.XDisplayWidth(display, screen), x11.XDisplayHeight(display, screen)
        image = x11.XGetImage(display, x11.XRootWindow(display, screen), 0, 0, width, height,
                              0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            raise AssertionError("XGetImage failed")
        try:
            im = image.contents
            if im.bits_per_pixel != 32 or im.byte_order != 0:
                raise AssertionError(f"unexpected X image: {im.bits_per_pixel} bpp, "
                                     f"byte order {im.byte_order}")
            data = ctypes.string_at(im.data, im.bytes_per_line * height)
            rows = []
            for y in range(height):
                line = data[y * im.bytes_per_line:y * im.bytes_per_line + 4 * width]
                # B, G, R, pad in memory (LSBFirst)
                rgb = bytearray(3 * width)
                rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                rows.append(rgb)
            return Screen(width, height, rows)
        finally:
            x11.XDestroyImage(image)
    finally:
        x11.XCloseDisplay(display)


def luminance(rgb):
    """WCAG relative luminance of an sRGB colour."""
    def lin(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)))
    return (lb + 0.05) / (la + 0.05)


def region_colours(screen, x, y, width, height):
    """The most common colour of a screen region (its background) and the
    contrast to it of the region's most distant colour (its text)."""
    counts = {}
    for yy in range(max(0, y), min(screen.height, y + height)):
        for xx in range(max(0, x), min(screen.width, x + width)):
            p = screen.pixel(xx, yy)
            counts[p] = counts.get(p, 0) + 1
    if not counts:
        raise AssertionError(f"empty region {x},{y} {width}x{height}")
    background = max(counts, key=counts.get)
    return background, max(contrast(background, p) for p in counts)


def window_geometry(window_id):
    """(x, y, width, height) of an X window on the screen."""
    out = xdotool("getwindowgeometry", str(window_id)).stdout
    pos = out.split("Position:")[1].split()[0].split(",")
    size = out.split("Geometry:")[1].split()[0].split("x")
    return int(pos[0]), int(pos[1]), int(size[0]), int(size[1])


class OwnScreen:
    """An X server of the test's own with one screen of `width`×`height`,
    made the display of this process (DISPLAY) while the block runs:

        with OwnScreen(640, 480):
            ...
    """

    def __init__(self, width, height):
        self.size = f"{width}x{height}x24"

    def __enter__(self):
        # -noreset: what a client sets on the root window stays after it
        # disconnects (a window manager's properties stay while it runs).
        read, write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", self.size,
                                        "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.server.kill()
            self.server.wait()
            raise AssertionError("Xvfb did not start")
        self.before = os.environ.get("DISPLAY")
        self.display = ":" + number
        os.environ["DISPLAY"] = self.display
        return self

    def __exit__(self, *_):
        if self.before is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.before
        self.server.terminate()
        self.server.wait(10)


def claim_work_area(x, y, width, height):
    """What a window manager with panels says on the root window: the work
    area it leaves to windows (_NET_WORKAREA, for desktop 0), and that it
    is there to say so (_NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED). The
    display is this process's."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                    ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                    ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("no X display")
    try:
        root = x11.XDefaultRootWindow(display)

        def atom(name):
            return x11.XInternAtom(display, name, 0)

        def put(name, kind, values):
            data = (ctypes.c_long * len(values))(*values)
            x11.XChangeProperty(display, root, atom(name), atom(kind), 32, 0,  # PropModeReplace
                                data, len(values))

        # The root window stands as the manager's own check window.
        put(b"_NET_SUPPORTING_WM_CHECK", b"WINDOW", [root])
        put(b"_NET_SUPPORTED", b"ATOM", [atom(b"_NET_WORKAREA")])
        put(b"_NET_CURRENT_DESKTOP", b"CARDINAL", [0])
        put(b"_NET_WORKAREA", b"CARDINAL", [x, y, width, height])
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)


def shot_dir():
    """Where screenshots go for a person to look at (QV_SHELL_SHOTS), or
    None."""
    path = os.environ.get("QV_SHELL_SHOTS")
    if path:
        os.makedirs(path, exist_ok=True)
    return path


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Reaped between the two looks (reading the file of a process that
        # has just gone fails with ESRCH).
        return True


class WindowCase(unittest.TestCase):
    """One window per test, started by WebKitWebDriver with --automation and
    shown the app's start address. READY is a script and the value it
    returns once the page has started."""
    PROGRAM = DRIVER = None
    READY = ("return document.getElementById('state').textContent", "script ran")
    READY_SECONDS = 10

    def setUp(self):
        # The window's last writes (its shader cache) may race the removal.
        self.home = tempfile.TemporaryDirectory(prefix="qv-shell-", ignore_cleanup_errors=True)
        self.addCleanup(self.home.cleanup)
        self.env = dict(os.environ)
        for var, sub in (("APPDATA", "roaming"), ("LOCALAPPDATA", "local"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("HOME", "home")):
            self.env[var] = os.path.join(self.home.name, sub)
        self.driver = None
        self.open_window()

    def open_window(self):
        """Starts a driver and a window (the test's first in setUp; a test
        may end its window and open another with the same folders)."""
        self.end_window()
        port = free_port()
        self.driver_log_path = os.path.join(self.home.name, f"driver-{port}.log")
        self.driver_log = open(self.driver_log_path, "w+")
        self.driver = subprocess.Popen([self.DRIVER, f"--port={port}", "--host=127.0.0.1"],
                                       env=self.env, stdout=self.driver_log,
                                       stderr=subprocess.STDOUT)
        self.wd = WebDriver(f"http://127.0.0.1:{port}")
        end = time.time() + 10
        while True:
            try:
                self.wd.call("GET", "/status")
                break
            except (OSError, AssertionError):
                if time.time() > end:
                    raise
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.PROGRAM, "args": ["--automation"]}}}}
        self.wd.session = self.wd.call("POST", "/session", caps, timeout=60)["sessionId"]
        # Account creation runs Argon2id over 256 MiB: a busy machine needs
        # more than WebDriver's 30 seconds for a script.
        self.wd.s("POST", "/timeouts", {"script": 120000})
        # The window loads its start address by itself, once: it lets no
        # later navigation through, not even WebDriver's.
        script, want = self.READY
        self.assertEqual(self.wd.wait_for(script, want, self.READY_SECONDS), want)

    def end_window(self):
        if self.driver is None:
            return
        if self.wd.session:
            try:
                self.wd.s("DELETE", timeout=10)
            except Exception:
                pass
            self.wd.session = None
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        self.driver_log.close()
        self.driver = None

    def tearDown(self):
        self.end_window()

    def program_output(self):
        """What the program wrote to its standard output and error (the
        driver passes them on into its log)."""
        with open(self.driver_log_path) as f:
            return f.read()

    def our_window(self):
        """The X window id of the program's window, as xdotool takes it."""
        found = xdotool("search", "--name", "^vellmoran$")
        self.assertEqual(found.returncode, 0, found.stderr)
        return found.stdout.split()[0]

    def focus_ours(self):
        """The program's window (as our_window), given the keyboard."""
        ours = self.our_window()
        self.assertEqual(xdotool("windowfocus", "--sync", ours).returncode, 0)
        return ours

    def window(self):
        """The X window id and process id of the program's window."""
        window_id = self.our_window()
        return int(window_id), int(xdotool("getwindowpid", window_id).stdout)

    def dialogs_reported(self):
        """The window's own dialogs shown so far, as the test window writes
        them: title, text, buttons (label, focus, default, screen
        rectangle) and a prompt's field."""
        return [json.loads(line.split("qv-automation: dialog: ", 1)[1])
                for line in self.program_output().splitlines()
                if "qv-automation: dialog: " in line]

    def ask_in_page(self, script, *args):
        """Runs `script` (which finds its arguments in `args`) in the page
        on a turn of its own, so that WebDriver's call has returned before
        a dialog it opens is shown; answers as dialog_after."""
        return self.dialog_after(lambda: self.wd.run(
            "const args = arguments; setTimeout(() => {" + script + "}, 0);", *args))

    def real_click(self, element_id):
        """A click through the X server on the middle of a page element."""
        wx, wy, _, _ = window_geometry(self.our_window())
        r = self.wd.run("const r = document.getElementById(arguments[0])"
                        ".getBoundingClientRect();"
                        "return [r.left + r.width / 2, r.top + r.height / 2];", element_id)
        xdotool("mousemove", str(int(wx + r[0])), str(int(wy + r[1])))
        xdotool("click", "1")

    def dialog_after(self, ask):
        """Calls `ask()`, which makes the page ask a question, and answers
        the X window of the dialog that shows it and the test window's
        report of it. No WebDriver call may come while the dialog is open:
        WebDriver would answer it itself."""
        before, seen = mapped_windows(), len(self.dialogs_reported())
        ask()
        opened = windows_opened_since(before)
        self.assertTrue(opened, "no dialog window opened")
        # The toolkit maps a window or two of its own beside the dialog's:
        # the dialog is the one with a title.
        end = time.time() + 10
        titled = []
        while not titled and time.time() < end:
            titled = [w for w in mapped_windows() - before
                      if xdotool("getwindowname", w).stdout.strip()]
            time.sleep(0.1)
        self.assertEqual(len(titled), 1, "no titled window opened")
        while len(self.dialogs_reported()) == seen and time.time() < end:
            time.sleep(0.1)
        reports = self.dialogs_reported()
        self.assertGreater(len(reports), seen, "the window reported no dialog")
        return titled[0], reports[-1]

    def answer_dialog(self, window_id, report, how):
        """Answers a dialog as the user would: "Return" or "Escape" on the
        keyboard, ("type", text) into the field then Return, or
        ("click", label) on a button; then waits for it to go."""
        self.assertEqual(xdotool("windowfocus", "--sync", window_id).returncode, 0)
        if isinstance(how, str):
            xdotool("key", how)
        elif how[0] == "type":
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "20", how[1])
            xdotool("key", "Return")
        else:
            button = next(b for b in report["buttons"] if b["label"] == how[1])
            xdotool("mousemove", str(button["x"] + button["width"] // 2),
                    str(button["y"] + button["height"] // 2))
            xdotool("click", "1")
        end = time.time() + 10
        while window_id in mapped_windows():
            if time.time() > end:
                self.fail("the dialog stayed open")
            time.sleep(0.1)

    def wait_until_gone(self, pid, seconds=15):
        end = time.time() + seconds
        while not process_gone(pid):
            if time.time() > end:
                self.fail("the program still runs after its window closed")
            time.sleep(0.1)


def run():
    WindowCase.PROGRAM, WindowCase.DRIVER = sys.argv[1], sys.argv[2]
    unittest.main(module="__main__", argv=[sys.argv[0]], verbosity=2)
