#!/usr/bin/env python3
"""The product's page (ui/) in the real window.

Run by ctest (label shell) as
  xvfb-run -a shell_page_test.py <vellmoran_automation_ui> <WebKitWebDriver>
The program is the test window with the product's page embedded: the page
loads under its policy, its start routine runs to its end against the real
application, and nothing of it fails on the way.
"""
import os
import time

from window_harness import (WindowCase, grab_screen, mapped_windows, region_colours, run,
                            shot_dir, window_geometry, windows_opened_since, xdotool)

# Every button of the page whose text holds no letter (an emoji or a sign
# alone), with the names it carries.
ICON_ONLY_BUTTONS = """
return [...document.querySelectorAll('button')]
    .filter(b => b.textContent.trim() !== '' && !/\\p{L}/u.test(b.textContent))
    .map(b => ({id: b.id, text: b.textContent, title: b.title,
                label: b.getAttribute('aria-label')}));
"""

# An emoji drawn in the page's font, in white, on a canvas: how many pixels
# it inks, how many of them in colour, and the drawing itself. Where the
# font has no such glyph the engine draws the same empty box for every one.
DRAWN = """
const c = document.createElement('canvas');
c.width = c.height = 64;
const g = c.getContext('2d');
g.font = '40px ' + getComputedStyle(document.body).fontFamily;
g.fillStyle = '#ffffff';
g.fillText(arguments[0], 4, 48);
const d = g.getImageData(0, 0, 64, 64).data;
let ink = 0, colour = 0;
for (let i = 0; i < d.length; i += 4) {
  if (d[i + 3] <= 128) continue;
  ink++;
  if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) colour++;
}
return {ink, colour, drawing: c.toDataURL()};
"""


class ShellPage(WindowCase):
    # The start routine's last step is its notice.
    READY = ("return document.getElementById('notice-text')?.textContent ?? null",
             "arayüz hazır ✓")
    READY_SECONDS = 30

    def test_the_page_starts_to_its_end_in_the_window(self):
        page = self.wd.run("""
            const banner = document.getElementById('version-banner');
            return {title: document.title, lang: document.documentElement.lang,
                    fatal: document.getElementById('fatal-banner')?.textContent ?? null,
                    version: banner && !banner.classList.contains('hidden')
                             ? banner.textContent : null,
                    location: location.href};""")
        self.assertEqual(page["title"], "vellmoran")
        self.assertEqual(page["lang"], "tr")
        self.assertEqual(page["location"], "vellmoran://app/")
        # No script error, no missing shell: the fatal band never appeared.
        self.assertIsNone(page["fatal"])
        # The version banner is drawn from build_info, so the page's
        # commands reached the application behind the window.
        self.assertTrue(page["version"], page)

    def test_every_icon_button_has_a_name_and_every_emoji_is_drawn(self):
        buttons = self.wd.run(ICON_ONLY_BUTTONS)
        self.assertTrue(any(b["id"] == "rec-btn" for b in buttons), buttons)
        for b in buttons:
            with self.subTest(b["id"]):
                self.assertTrue(b["title"], b)
                self.assertEqual(b["label"], b["title"], b)
        # The page's emoji are drawn as themselves: each differs from the
        # box of a character no font has, and the three media buttons can
        # be told apart. The camera, microphone and warning are in colour.
        box = self.wd.run(DRAWN, "\U0010FFFD")["drawing"]
        drawings = {}
        for emoji, coloured in (("📷", True), ("🎵", False), ("🎤", True), ("👥", False),
                                ("⏳", True), ("⚠️", True)):
            with self.subTest(emoji):
                drawn = self.wd.run(DRAWN, emoji)
                self.assertGreater(drawn["ink"], 50, emoji)
                self.assertNotEqual(drawn["drawing"], box, emoji)
                if coloured:
                    self.assertGreater(drawn["colour"], 50, emoji)
                drawings[emoji] = drawn["drawing"]
        self.assertEqual(len({drawings[e] for e in ("📷", "🎵", "🎤")}), 3)

    def on_screen(self, ours, element_id):
        """The element's rectangle in screen pixels."""
        wx, wy, _, _ = window_geometry(ours)
        r = self.wd.run("const r = document.getElementById(arguments[0])"
                        ".getBoundingClientRect();"
                        "return [r.left, r.top, r.width, r.height];", element_id)
        return int(wx + r[0]), int(wy + r[1]), int(r[2]), int(r[3])

    def save(self, screen, name):
        where = shot_dir()
        if where:
            screen.save_png(os.path.join(where, name + ".png"))

    def test_the_invite_lifetime_list_is_dark_with_readable_text(self):
        # The pairing screen's select, closed and with its list open (a
        # native window of the engine's, which only the X screen shows): a
        # dark field like the page's, and its text well readable on it.
        self.wd.run("showOnly('setup-screen')")
        ours = self.focus_ours()
        x, y, w, h = self.on_screen(ours, "invite-ttl")
        time.sleep(0.5)
        closed = grab_screen()
        self.save(closed, "invite-ttl-closed")
        background, text = region_colours(closed, x + 3, y + 3, w - 6, h - 6)
        self.assertLess(sum(background) / 3, 100, f"closed select field {background}")
        self.assertGreater(text, 4.5, f"closed select text contrast {text:.1f}")

        before = mapped_windows()
        xdotool("mousemove", str(x + w // 2), str(y + h // 2))
        xdotool("click", "1")
        opened = windows_opened_since(before)
        self.assertTrue(opened, "the list did not open")
        time.sleep(0.5)
        shown = grab_screen()
        self.save(shown, "invite-ttl-open")
        try:
            lists = [window_geometry(wid) for wid in opened]
            lx, ly, lw, lh = max(lists, key=lambda g: g[2] * g[3])
            background, text = region_colours(shown, lx + 2, ly + 2, lw - 4, lh - 4)
            self.assertLess(sum(background) / 3, 100, f"open list background {background}")
            self.assertGreater(text, 4.5, f"open list text contrast {text:.1f}")
        finally:
            xdotool("key", "Escape")

    def test_deleting_a_contact_asks_in_the_windows_dialog_with_vazgec_the_default(self):
        # The application behind the window has no contact without a
        # relay to pair through: the page's contact commands are answered
        # here (one contact, "Ayşe", whose chat is open) and every other
        # command goes to the application. The page's own delete runs, from
        # a real click on the chat menu's "sessizce sil".
        self.wd.run("""
            window.qvSilinen = [];
            let kisiler = [{index: 2, label: "Ayşe", fingerprint: "a1b2c3d4e5f60718",
                            resumable: true, confirmed: true, sas_verified: true,
                            deputy: "none"}];
            const uygulama = invoke;
            invoke = (ad, a) => {
              if (ad === "list_contacts") return Promise.resolve(kisiler.map((k) => ({...k})));
              if (ad === "group_list") return Promise.resolve([]);
              if (ad === "delete_contact") {
                window.qvSilinen.push(a);
                kisiler = kisiler.filter((k) => k.index !== a.index);
                return Promise.resolve(null);
              }
              return uygulama(ad, a);
            };
            sessionLocked = false;
            openContactIndex = 2;
            showOnly("chat-screen");""")

        def delete_quietly():
            # With no window manager here, the keyboard goes to no window
            # of the program's when a dialog closes, and the page veils
            # itself; given back to the main window, it lifts the veil.
            self.focus_ours()
            self.assertEqual(self.wd.wait_for(
                "return document.getElementById('veil').classList.contains('hidden')", True),
                True)
            self.real_click("chat-menu-btn")
            self.assertEqual(self.wd.wait_for(
                "return document.getElementById('chat-menu').classList.contains('hidden')",
                False), False)
            self.real_click("cm-del-quiet")

        still_there = ("return kasadakiKayit(2).then((k) => [k && k.label, window.qvSilinen])")
        for name, how, deleted in (("Enter", "Return", False), ("Escape", "Escape", False),
                                   ("the Sil button", ("click", "Sil"), True)):
            with self.subTest(name):
                window_id, seen = self.dialog_after(delete_quietly)
                self.assertEqual(xdotool("getwindowname", window_id).stdout.strip(), "vellmoran")
                self.assertTrue(seen["text"].startswith('"Ayşe" kişisi silinsin mi?\n'), seen)
                self.assertEqual([(b["label"], b["default"], b["focus"]) for b in seen["buttons"]],
                                 [("Vazgeç", True, True), ("Sil", False, False)])
                if name == "Enter":
                    time.sleep(0.5)
                    self.save(grab_screen(), "dialog-delete-contact")
                self.answer_dialog(window_id, seen, how)
                if deleted:
                    self.assertEqual(self.wd.wait_for(
                        "return document.getElementById('notice-text').textContent"
                        ".includes('kişi sessizce silindi')", True), True)
                    self.assertEqual(self.wd.run_async(
                        "const done = arguments[0];" + still_there.replace("return ", "") +
                        ".then(done)"), [None, [{"index": 2, "notify": False}]])
                else:
                    time.sleep(0.5)
                    self.assertEqual(self.wd.run_async(
                        "const done = arguments[0];" + still_there.replace("return ", "") +
                        ".then(done)"), ["Ayşe", []])

    def test_the_screens_controls_for_a_person_to_look_at(self):
        # Screenshots of the screens with every kind of control the page
        # uses (buttons, text and password fields, check box, radio
        # buttons, select, text area, the audio player), written when
        # QV_SHELL_SHOTS names a folder. What a test can read of them is
        # read above; these are for the eye.
        if not shot_dir():
            self.skipTest("QV_SHELL_SHOTS not set")
        self.focus_ours()
        views = (
            ("create", "showOnly('auth-screen');"
                       "document.getElementById('create-block').classList.remove('hidden');"
                       "document.getElementById('unlock-block').classList.add('hidden');"
                       "document.activeElement?.blur();"
                       "const s = document.getElementById('auth-screen');"
                       "s.scrollTop += document.getElementById('pw-show').getBoundingClientRect()"
                       ".top - s.getBoundingClientRect().top - 150;"),
            ("setup", "showOnly('setup-screen');"),
            ("settings", "showOnly('settings-screen');"
                         "document.getElementById('advanced-box').classList.remove('hidden');"),
            ("chat", "showOnly('chat-screen');"
                     "document.getElementById('rec-preview').classList.remove('hidden');"
                     "document.getElementById('rec-audio').controls = true;"),
        )
        for name, script in views:
            self.wd.run(script)
            time.sleep(0.5)
            self.save(grab_screen(), "screen-" + name)


if __name__ == "__main__":
    run()
