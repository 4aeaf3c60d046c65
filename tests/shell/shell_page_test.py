#!/usr/bin/env python3
"""The product's page (ui/) in the real window.

Run by ctest (label shell) as
  xvfb-run -a shell_page_test.py <vellmoran_automation_ui> <WebKitWebDriver>
The program is the test window with the product's page embedded: the page
loads under its policy, its start routine runs to its end against the real
application, and nothing of it fails on the way.
"""
from window_harness import WindowCase, run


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


if __name__ == "__main__":
    run()
