#!/usr/bin/env python3
"""The real window under Xvfb, driven through WebKitWebDriver.

Run by ctest (label shell) as
  xvfb-run -a shell_window_test.py <vellmoran_automation> <WebKitWebDriver>
The program under test is the window built with automation allowed and the
tests' own page (tests/shell/page) embedded instead of the product's.
"""
import subprocess
import tempfile
import time

import os
import unittest

from window_harness import (OwnScreen, WindowCase, ask_window_to_close, claim_work_area,
                            grab_screen, mapped_windows, run, shot_dir, window_geometry,
                            windows_opened_since, xdotool)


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

    def click_on(self, ours, element_id, button, wait=10):
        """A real click (through the X server) on the middle of an element;
        answers the X windows that became visible because of it within
        `wait` seconds (as soon as one is)."""
        rect = self.wd.run("const r = document.getElementById(arguments[0])"
                           ".getBoundingClientRect();"
                           "return [r.left + r.width / 2, r.top + r.height / 2];", element_id)
        before = mapped_windows()
        self.assertEqual(xdotool("mousemove", "--window", ours, str(int(rect[0])),
                                 str(int(rect[1]))).returncode, 0)
        self.assertEqual(xdotool("click", str(button)).returncode, 0)
        return windows_opened_since(before, wait)

    def menus_reported(self):
        return [line.split("context menu:", 1)[1].split()
                for line in self.program_output().splitlines() if "context menu:" in line]

    def test_the_context_menu_is_an_editing_menu_in_text_fields_only(self):
        # The engine's own menu offers Back, Forward, Stop and Reload on the
        # page and "save image" on a picture. Only a text field has a menu,
        # and it holds editing items alone. The test page does not suppress
        # the menu itself: what is seen here is the shell's doing. The test
        # window writes each menu's stock actions to its output.
        ours = self.focus_ours()
        for target in ("plain", "photo"):
            with self.subTest(target):
                opened = self.click_on(ours, target, 3, wait=3)
                xdotool("key", "Escape")
                time.sleep(0.3)
                self.assertEqual(opened, set())
                self.assertEqual(self.menus_reported()[-1], ["none"])
        opened = self.click_on(ours, "field", 3)
        xdotool("key", "Escape")
        time.sleep(0.3)
        self.assertTrue(opened, "no menu in a text field")
        items = self.menus_reported()[-1]
        editing = {"cut", "copy", "paste", "delete", "select-all"}
        self.assertTrue(items, items)
        self.assertTrue({item.strip("[]").split(",")[0] for item in items} <= editing, items)
        self.assertIn("[paste]", items + [i.replace(",off", "") for i in items])

    def test_the_page_is_never_reloaded_nor_moved_through_its_history(self):
        # Neither the keys a browser uses, nor the page's own script, nor a
        # WebDriver session may reload the page, move through its history
        # or load another page of the app's own origin: the marker set in
        # the running page stays.
        self.wd.run("window.qvMarker = 'yerinde'; history.pushState(null, '', '#iz')")
        self.assertEqual(self.wd.run("return location.href"), "vellmoran://app/#iz")
        ours = self.focus_ours()
        xdotool("mousemove", "--window", ours, "5", "5")
        ways = (
            ("F5", lambda: xdotool("key", "--window", ours, "F5")),
            ("Ctrl+R", lambda: xdotool("key", "--window", ours, "ctrl+r")),
            ("Ctrl+Shift+R", lambda: xdotool("key", "--window", ours, "ctrl+shift+r")),
            ("Alt+Left", lambda: xdotool("key", "--window", ours, "alt+Left")),
            ("Alt+Right", lambda: xdotool("key", "--window", ours, "alt+Right")),
            ("BackSpace", lambda: xdotool("key", "--window", ours, "BackSpace")),
            ("mouse back button", lambda: xdotool("click", "8")),
            ("location.reload()", lambda: self.wd.run("setTimeout(() => location.reload(), 0)")),
            ("history.back()", lambda: self.wd.run("setTimeout(() => history.back(), 0)")),
            ("history.go(0)", lambda: self.wd.run("setTimeout(() => history.go(0), 0)")),
            ("another page of the origin",
             lambda: self.wd.run("setTimeout(() => { location.href = 'vellmoran://app/x'; }, 0)")),
            ("the start address again",
             lambda: self.wd.run("setTimeout(() => { location.href = 'vellmoran://app/'; }, 0)")),
            ("WebDriver's navigation",
             lambda: self.wd.s("POST", "/url", {"url": "vellmoran://app/"}, timeout=5)),
        )
        for name, way in ways:
            with self.subTest(name):
                try:
                    way()
                except (AssertionError, OSError):
                    pass  # a refused navigation may be answered as an error
                time.sleep(1.0)
                self.assertEqual(self.wd.run("return window.qvMarker ?? null"), "yerinde")

    def test_the_windows_own_pop_ups_raise_no_veil(self):
        # A select's open list and the context menu take the keyboard from
        # the main window; that is no loss of focus: no "qv-veil". Each
        # pop-up is seen to open (a new X window), so the check is not
        # empty; focus moving to another program still veils (the next
        # test).
        ours = self.focus_ours()
        time.sleep(0.5)
        self.wd.run("window.qvTest.events.length = 0")
        for name, element, button in (("select list", "choice", 1),
                                      ("context menu", "field", 3)):
            with self.subTest(name):
                opened = self.click_on(ours, element, button)
                self.assertTrue(opened, f"the {name} did not open")
                time.sleep(1.5)
                self.assertEqual(self.wd.run("return window.qvTest.events.map(e => e[0])"), [])
                xdotool("key", "Escape")
                time.sleep(1.0)
                self.assertEqual(self.wd.run("return window.qvTest.events.map(e => e[0])"), [])

    def test_focus_out_and_in_reach_the_page_as_veil_and_unveil(self):
        ours = self.our_window()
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

    def test_a_second_start_on_the_same_folder_shows_why_and_ends(self):
        # The program started again with the folders of the running window
        # (a double click too many): it opens no second main window, tells
        # the person why in a window they see, and ends once it is read,
        # leaving the first window as it was.
        before = mapped_windows()
        second = subprocess.Popen([self.PROGRAM], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            # GTK's own 1x1 helpers aside, one window of the second start:
            # the refusal, smaller than a main window may ever be (640x480
            # at least).
            shown = []
            end = time.time() + 10
            while not shown and time.time() < end:
                shown = [w for w in windows_opened_since(before) if window_geometry(w)[2] > 1]
            self.assertEqual(len(shown), 1, shown)
            refusal = shown[0]
            self.assertEqual(int(xdotool("getwindowpid", refusal).stdout), second.pid)
            _, _, width, height = window_geometry(refusal)
            self.assertTrue(width < 640 or height < 480, (width, height))
            self.assertIsNone(second.poll(), "it waits until the person has read it")
            ask_window_to_close(int(refusal))
            _, err = second.communicate(timeout=15)
        finally:
            if second.poll() is None:
                second.kill()
                second.communicate()
        self.assertEqual(second.returncode, 1)
        folder = os.path.join(self.env["APPDATA"], "vellmoran")
        self.assertIn(f"vellmoran bu veri klasörüyle zaten açık ({folder})", err.decode())
        self.assertEqual(self.wd.invoke("keystore_status", {}), {"ok": "new"})


# The page asks a question as the product's page does: the description
# first (when there is one), then the question itself; its answer is kept.
ASK = """
const [kind, text, described, start] = args;
if (described) qvShell.describeDialog(described);
const answer = kind === "confirm" ? confirm(text)
    : kind === "prompt" ? prompt(text, start) : alert(text);
window.qvTest.answers.push(answer === undefined ? "closed" : answer);
"""


class PageDialogs(WindowCase):
    def test_the_windows_own_dialogs_answer_the_pages_questions(self):
        # The engine would show its own dialog inside the view, titled
        # "JavaScript - vellmoran://app/", with Cancel/OK and OK the
        # default. The window asks in a dialog of its own: its title, the
        # page's words on the buttons, and the safe answer the default
        # wherever the action cannot be undone or nothing says it can.
        gone = {"text": "Silinsin mi?", "action": "Sil", "irreversible": True}
        named = {"text": "Eklensin mi?", "action": "Tamam", "irreversible": False,
                 "cancel": "İptal"}
        rename = {"text": "Yeni ad:", "action": "Yeniden adlandır", "irreversible": False}
        # (case, kind, text, description, prompt's start, buttons, default,
        #  how the user answers, the page's answer)
        cases = (
            ("irreversible: Enter is Vazgeç", "confirm", "Silinsin mi?", gone, None,
             ["Vazgeç", "Sil"], "Vazgeç", "Return", False),
            ("irreversible: the action's button performs it", "confirm", "Silinsin mi?", gone,
             None, ["Vazgeç", "Sil"], "Vazgeç", ("click", "Sil"), True),
            ("reversible: Enter is the action", "confirm", "Eklensin mi?", named, None,
             ["İptal", "Tamam"], "Tamam", "Return", True),
            ("Escape is always the cancel", "confirm", "Eklensin mi?", named, None,
             ["İptal", "Tamam"], "Tamam", "Escape", False),
            ("undescribed: Vazgeç and Tamam, Vazgeç the default", "confirm", "Devam mı?", None,
             None, ["Vazgeç", "Tamam"], "Vazgeç", "Return", False),
            ("a description of another text is not this question's", "confirm", "Devam mı?",
             gone, None, ["Vazgeç", "Tamam"], "Vazgeç", "Return", False),
            ("prompt: the field starts with the page's text", "prompt", "Yeni ad:", rename,
             "Ayşe", ["Vazgeç", "Yeniden adlandır"], "Yeniden adlandır", ("type", "Ayşe Nur"),
             "Ayşe Nur"),
            ("prompt: Vazgeç answers null", "prompt", "Yeni ad:", rename, "Ayşe",
             ["Vazgeç", "Yeniden adlandır"], "Yeniden adlandır", ("click", "Vazgeç"), None),
            ("alert: Tamam alone", "alert", "Bilgi", None, None, ["Tamam"], "Tamam", "Return",
             "closed"),
            ("the text is shown as written, never as markup", "confirm", "<b>Ayşe</b> & Ali?",
             None, None, ["Vazgeç", "Tamam"], "Vazgeç", "Escape", False),
        )
        for (name, kind, text, described, start, buttons, default, how, answer) in cases:
            with self.subTest(name):
                self.wd.run("window.qvTest.answers.length = 0")
                window_id, seen = self.ask_in_page(ASK, kind, text, described, start)
                self.assertEqual(xdotool("getwindowname", window_id).stdout.strip(), "vellmoran")
                self.assertEqual(seen["title"], "vellmoran")
                self.assertEqual(seen["text"], text)
                self.assertEqual([b["label"] for b in seen["buttons"]], buttons)
                self.assertEqual([b["label"] for b in seen["buttons"] if b["default"]], [default])
                if kind == "prompt":
                    self.assertEqual(seen["entry"], {"text": start, "focus": True})
                else:
                    self.assertEqual([b["label"] for b in seen["buttons"] if b["focus"]],
                                     [default])
                self.answer_dialog(window_id, seen, how)
                self.assertEqual(self.wd.wait_for("return window.qvTest.answers", [answer]),
                                 [answer])


class WindowOnSmallScreens(unittest.TestCase):
    """The program itself (not driven), on X servers of the test's own."""

    def open_program(self):
        """Starts the program on this process's display and answers its
        process and the geometry of its window once it is shown."""
        home = tempfile.TemporaryDirectory(prefix="qv-shell-", ignore_cleanup_errors=True)
        self.addCleanup(home.cleanup)
        env = dict(os.environ)
        for var in ("APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                    "XDG_STATE_HOME", "XDG_CACHE_HOME", "HOME"):
            env[var] = os.path.join(home.name, var.lower())
        program = subprocess.Popen([WindowCase.PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        end = time.time() + 30
        found = []
        while not found and time.time() < end:
            found = xdotool("search", "--onlyvisible", "--name", "^vellmoran$").stdout.split()
            if not found:
                time.sleep(0.1)
        if not found:
            program.kill()
            program.wait()
            self.fail("no window")
        # The size the window was shown with, once it has settled.
        time.sleep(0.5)
        return program, window_geometry(found[0]), found[0]

    def close_program(self, program, window_id):
        ask_window_to_close(int(window_id))
        try:
            program.wait(15)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
            self.fail("the program did not end when its window was closed")

    def test_the_window_opens_within_the_monitors_work_area(self):
        # (case, screen, work area claimed by a window manager's panels or
        # None, the largest window that fits, or the exact size expected)
        cases = (
            ("a 640×480 screen", (640, 480), None, (640, 480), None),
            ("panels leave less than the minimum", (1280, 1024), (0, 32, 600, 440), (600, 440),
             None),
            ("a large screen keeps 920×680", (1280, 1024), None, None, (920, 680)),
        )
        for name, screen, area, fits, exactly in cases:
            with self.subTest(name), OwnScreen(*screen):
                if area:
                    claim_work_area(*area)
                program, (x, y, width, height), window_id = self.open_program()
                where = shot_dir()
                if where:
                    grab_screen().save_png(os.path.join(where, "window-" + name + ".png"))
                self.close_program(program, window_id)
                if exactly:
                    self.assertEqual((width, height), exactly)
                else:
                    self.assertLessEqual(width, fits[0])
                    self.assertLessEqual(height, fits[1])
                    if not area:
                        # No window manager places it: it stays on the screen.
                        self.assertLessEqual(x + width, screen[0])
                        self.assertLessEqual(y + height, screen[1])


def unused_display():
    """An X display number no server here has taken."""
    for number in range(300, 400):
        if not any(os.path.exists(p) for p in (f"/tmp/.X11-unix/X{number}",
                                                 f"/tmp/.X{number}-lock")):
            return f":{number}"
    raise AssertionError("no free display number")


class ShellWithoutDisplay(unittest.TestCase):
    def test_without_a_display_the_program_says_why_in_turkish(self):
        # Started outside a desktop session the program stops at once with
        # one line: the display it looked for, or that none was named, and
        # where to start it from.
        nowhere = unused_display()
        cases = (
            ("no display named", {}, ["DISPLAY ve WAYLAND_DISPLAY", "tanımsız"]),
            ("an X display with no server", {"DISPLAY": nowhere},
             [f"DISPLAY={nowhere} ekranı açılamadı"]),
            ("a Wayland display with no server", {"WAYLAND_DISPLAY": "qv-yok-0"},
             ["WAYLAND_DISPLAY=qv-yok-0 ekranı açılamadı"]),
        )
        for name, display, says in cases:
            with self.subTest(name):
                env = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
                env.update(display)
                out = subprocess.run([WindowCase.PROGRAM], env=env, capture_output=True,
                                     timeout=60)
                self.assertEqual(out.returncode, 1)
                lines = out.stderr.decode("utf-8", "replace").splitlines()
                self.assertEqual(len(lines), 1, lines)
                line = lines[0]
                self.assertTrue(line.startswith("vellmoran GUI başlatılamadı: "), line)
                for part in says:
                    self.assertIn(part, line)
                self.assertIn("masaüstü oturumunun içinden", line)
                self.assertNotIn("cannot open display", line)


if __name__ == "__main__":
    run()
