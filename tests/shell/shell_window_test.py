#!/usr/bin/env python3
"""The real window under Xvfb, driven through WebKitWebDriver.

Run by ctest (label shell) as
  xvfb-run -a shell_window_test.py <vellmoran_automation> <WebKitWebDriver>
The program under test is the window built with automation allowed and the
tests' own page (tests/shell/page) embedded instead of the product's.
"""
import subprocess
import time

from window_harness import WindowCase, ask_window_to_close, run, xdotool


class ShellWindow(WindowCase):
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
        # Either way of closing goes through the window's close handler,
        # which locks the session before the program ends. The test window
        # writes whether a session was left open once its window has gone
        # and before the exit handler, which locks as well, so only the
        # close handler can have locked it.
        ways = (("the view's close (WebDriver)", lambda wid: self.wd.s("DELETE", "/window")),
                ("the window manager's delete request", ask_window_to_close))
        for n, (way, close) in enumerate(ways):
            with self.subTest(way):
                if n:
                    self.open_window()
                window_id, pid = self.window()
                # The account is created in the first window and opened
                # again in the second; either way the session is open.
                if n == 0:
                    opened = self.wd.invoke("create_account", {
                        "unlockPw": "kapanış-parolası-1", "decoyPw": "kapanış-parolası-2",
                        "wipePw": "kapanış-parolası-3"}, timeout=120)
                else:
                    opened = self.wd.invoke("unlock_account", {"password": "kapanış-parolası-1"},
                                            timeout=120)
                self.assertIn("ok", opened)
                self.assertEqual(self.wd.invoke("set_focus_lock", {"secs": 900}), {"ok": None})
                close(window_id)
                self.wait_until_gone(pid)
                self.wd.session = None
                self.end_window()
                out = self.program_output()
                self.assertIn("qv-automation: window closed, session locked\n", out)
                self.assertNotIn("session open", out)


if __name__ == "__main__":
    run()
