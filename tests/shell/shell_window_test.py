#!/usr/bin/env python3
"""The real window under Xvfb, driven through WebKitWebDriver.

Run by ctest (label shell) as
  xvfb-run -a shell_window_test.py <vellmoran_automation> <WebKitWebDriver>
The program under test is the window built with automation allowed and the
tests' own page (tests/shell/page) embedded instead of the product's.
Everything stays on the loopback and the private X server.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

PROGRAM = DRIVER = None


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

    def run_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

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


class ShellWindow(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory(prefix="qv-shell-")
        env = dict(os.environ)
        for var, sub in (("APPDATA", "roaming"), ("LOCALAPPDATA", "local"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("HOME", "home")):
            env[var] = os.path.join(self.home.name, sub)
        port = free_port()
        self.driver_log = open(os.path.join(self.home.name, "driver.log"), "w+")
        self.driver = subprocess.Popen([DRIVER, f"--port={port}", "--host=127.0.0.1"],
                                       env=env, stdout=self.driver_log,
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
            "binary": PROGRAM, "args": ["--automation"]}}}}
        self.wd.session = self.wd.call("POST", "/session", caps, timeout=60)["sessionId"]
        self.wd.s("POST", "/url", {"url": "vellmoran://app/"})
        self.assertEqual(self.wd.wait_for(
            "return document.getElementById('state').textContent", "script ran"), "script ran")

    def tearDown(self):
        if self.wd.session:
            try:
                self.wd.s("DELETE", timeout=10)
            except Exception:
                pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        self.driver_log.close()
        self.home.cleanup()

    def test_the_page_runs_its_script_but_no_inline_script(self):
        self.assertEqual(self.wd.run("return document.getElementById('inline').textContent"),
                         "inline script not run")
        # Nor can the page's script make new inline script run.
        self.wd.run("const s = document.createElement('script');"
                    "s.textContent = 'window.injected = true';"
                    "document.body.appendChild(s);")
        self.assertIsNone(self.wd.run("return window.injected === undefined ? null : true"))

    def test_navigation_to_another_origin_is_refused(self):
        for target in ("http://127.0.0.1:9/", "file:///etc/hostname", "data:text/html,x"):
            self.wd.run("location.href = arguments[0]", target)
            time.sleep(0.5)
            self.assertTrue(self.wd.run("return location.href").startswith("vellmoran://app/"),
                            target)
        self.assertEqual(self.wd.run("return document.getElementById('state').textContent"),
                         "script ran")

    def test_invoke_answers_with_the_result_or_the_bare_sentence(self):
        call = ("const done = arguments[arguments.length - 1];"
                "qvShell.invoke(arguments[0], arguments[1])"
                ".then(ok => done({ok}), err => done({err}));")
        svg = self.wd.run_async(call, "qr_svg", {"data": "abc"})
        self.assertTrue(svg["ok"].startswith('<svg xmlns="http://www.w3.org/2000/svg" '
                                             'viewBox="0 0 29 29"'), svg)
        self.assertEqual(self.wd.run_async(call, "qr_svg", {"data": " "}), {"err": "boş içerik"})
        self.assertEqual(self.wd.run_async(call, "no_such_command", {}),
                         {"err": "Command no_such_command not found"})

    def test_the_shell_clears_a_copied_link_only_while_the_clipboard_holds_it(self):
        # The page hands the clearing of a copied invite link to the shell
        # when the engine refuses clipboard access from its timer. The X
        # clipboard is set and read with xclip, as another program would.
        call = ("const done = arguments[arguments.length - 1];"
                "qvShell.invoke('pano_temizle', {text: arguments[0]})"
                ".then(ok => done({ok}), err => done({err}));")
        link = "vellmoran://i/" + "a" * 60

        def held():
            out = subprocess.run(["xclip", "-selection", "clipboard", "-o"],
                                 capture_output=True, text=True, timeout=10)
            return out.stdout

        def settle(want):
            end = time.time() + 5
            while held() != want and time.time() < end:
                time.sleep(0.1)
            return held()

        def put(text):
            # xclip stays in the background as the clipboard's owner until
            # another program takes it; its parent may return before it has.
            subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text, text=True,
                           check=True, timeout=10)
            self.assertEqual(settle(text), text)

        cases = (
            ("the link itself is cleared", link, link, ""),
            ("something copied since is left alone", "başka bir metin", link, "başka bir metin"),
            ("a longer text holding the link is left alone", link + " ", link, link + " "),
        )
        for name, on_clipboard, asked, left in cases:
            with self.subTest(name):
                put(on_clipboard)
                # The answer says nothing of what the clipboard held.
                self.assertEqual(self.wd.run_async(call, asked), {"ok": None})
                self.assertEqual(settle(left), left)
                # Nothing clears it later either.
                time.sleep(0.3)
                self.assertEqual(held(), left)
        # An empty link clears nothing.
        put("kalır")
        self.assertEqual(self.wd.run_async(call, ""), {"ok": None})
        time.sleep(0.3)
        self.assertEqual(held(), "kalır")

    def test_a_picture_offers_no_context_menu(self):
        # A right click on text opens the engine's menu (a new mapped X
        # window); one on a picture opens none, so "save image" and the
        # like are never offered. The test page does not suppress the menu
        # itself: what is seen here is the shell's doing.
        found = xdotool("search", "--name", "^vellmoran$")
        self.assertEqual(found.returncode, 0, found.stderr)
        ours = found.stdout.split()[0]
        self.assertEqual(xdotool("windowfocus", "--sync", ours).returncode, 0)

        def mapped():
            out = xdotool("search", "--onlyvisible", "--class", "")
            return set(out.stdout.split())

        def right_click(element_id):
            rect = self.wd.run("const r = document.getElementById(arguments[0])"
                               ".getBoundingClientRect();"
                               "return [r.left + r.width / 2, r.top + r.height / 2];", element_id)
            before = mapped()
            self.assertEqual(xdotool("mousemove", "--window", ours, str(int(rect[0])),
                                     str(int(rect[1]))).returncode, 0)
            self.assertEqual(xdotool("click", "3").returncode, 0)
            time.sleep(1.0)
            opened = mapped() - before
            xdotool("key", "Escape")
            time.sleep(0.3)
            return opened

        self.assertTrue(right_click("plain"), "no menu on text: the check sees nothing")
        self.assertEqual(right_click("photo"), set())

    def test_focus_out_and_in_reach_the_page_as_veil_and_unveil(self):
        found = xdotool("search", "--name", "^vellmoran$")
        self.assertEqual(found.returncode, 0, found.stderr)
        ours = found.stdout.split()[0]
        other = subprocess.Popen(["xmessage", "-name", "qv-other", "-title", "qv-other", "x"])
        try:
            end = time.time() + 10
            theirs = ""
            while not theirs and time.time() < end:
                theirs = xdotool("search", "--name", "^qv-other$").stdout.split()
                time.sleep(0.1)
            self.assertTrue(theirs)
            self.assertEqual(xdotool("windowfocus", "--sync", ours).returncode, 0)
            self.wd.run("window.qvTest.events.length = 0")
            self.assertEqual(xdotool("windowfocus", "--sync", theirs[0]).returncode, 0)
            self.assertEqual(self.wd.wait_for(
                "return window.qvTest.events.map(e => e[0]).join()", "qv-veil"), "qv-veil")
            self.assertEqual(xdotool("windowfocus", "--sync", ours).returncode, 0)
            self.assertEqual(self.wd.wait_for(
                "return window.qvTest.events.map(e => e[0]).join()", "qv-veil,qv-unveil"),
                "qv-veil,qv-unveil")
        finally:
            other.kill()
            other.wait()

    def test_closing_the_window_ends_the_program(self):
        found = xdotool("search", "--name", "^vellmoran$")
        self.assertEqual(found.returncode, 0, found.stderr)
        pid = int(xdotool("getwindowpid", found.stdout.split()[0]).stdout)
        os.kill(pid, 0)
        # The close goes through the window's close handler, which locks
        # the session before the program ends.
        self.wd.s("DELETE", "/window")
        end = time.time() + 15
        while time.time() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            if os.path.exists(f"/proc/{pid}/stat"):
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split()[2] == "Z":
                        break
            time.sleep(0.1)
        else:
            self.fail("the program still runs after its window closed")
        self.wd.session = None


if __name__ == "__main__":
    PROGRAM, DRIVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
