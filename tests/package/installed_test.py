"""The program as the Debian package installs it, started from the unpacked
package's root and driven through its window like the build tree's program.

Run under Xvfb:
  xvfb-run -a /usr/bin/python3 installed_test.py --root <unpacked package> --version <package version>
      [--artifacts <dir>]
The window driver is the end-to-end tests' own (tests/e2e/window).
"""

import argparse
import configparser
import filecmp
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "window"))
import window_test  # noqa: E402
from window_test import wait_for  # noqa: E402

APP_ID = "com.korvanest.desktop"
ROOT = None
VERSION = None


def installed(*parts):
    return os.path.join(ROOT, "usr", *parts)


def desktop_entry():
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(installed("share", "applications", APP_ID + ".desktop"), encoding="utf-8")
    return entry["Desktop Entry"]


def x_property(window, name, length=None):
    """The value of a window's X property as xprop prints it (after the '='), or None."""
    command = ["xprop", "-id", window, "-notype"] + (["-len", str(length)] if length else []) + [name]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip()
    if "=" not in out:
        return None  # "not found" / "no such atom on any window"
    return out.split("=", 1)[1].strip()


def top_windows():
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    # "     0x400001 "name": ("res" "class")  1200x800+0+0  +0+0": one line a window.
    return [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]


class InstalledProgram(window_test.WindowSession):

    @classmethod
    def setUpClass(cls):
        # The desktop finds the installed icon through the data folders.
        os.environ["XDG_DATA_DIRS"] = installed("share") + ":" + os.environ.get("XDG_DATA_DIRS",
                                                                              "/usr/local/share:/usr/share")
        super().setUpClass()

    def program_pid(self):
        pids = window_test.program_pids(self.data_home)
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    def program_window(self):
        pid = str(self.program_pid())

        def find():
            for window in top_windows():
                if x_property(window, "_NET_WM_PID") == pid and x_property(window, "WM_CLASS"):
                    return window
            return None

        return wait_for(find, what="the program's window")

    def test_the_installed_program_answers_through_its_window(self):
        self.assertEqual(self.invoke("app_get_version"), {"ok": True, "value": VERSION})
        location = self.invoke("app_get_install_location")
        self.assertTrue(location["ok"], location["value"])
        # The program that answered is the unpacked one, not a build tree's.
        self.assertEqual(location["value"]["exePath"], os.path.realpath(installed("lib", "korvanest", "korvanest")))

    def test_the_sample_database_comes_from_beside_the_installed_program(self):
        answer = self.invoke("connections_ensure_sample_db")
        self.assertTrue(answer["ok"], answer["value"])
        copied = answer["value"]
        self.assertTrue(copied.startswith(self.data_home + os.sep), copied)
        self.assertTrue(filecmp.cmp(copied, installed("lib", "korvanest", "resources", "korvanest-sample.db"),
                                    shallow=False))

    def test_the_web_view_loads_the_installed_extension(self):
        folder = installed("lib", "korvanest", "web-extension") + os.sep

        def loaded():
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry}/maps", encoding="utf-8", errors="replace") as maps:
                        if any(folder in line for line in maps):
                            return True
                except OSError:
                    continue
            return False

        wait_for(loaded, what="a web process with the installed extension loaded")

    def test_the_window_carries_the_desktop_entry_identity_and_icon(self):
        window = self.program_window()
        wm_class = x_property(window, "WM_CLASS")
        startup_class = desktop_entry()["StartupWMClass"]
        self.assertEqual(wm_class, f'"{APP_ID}", "{startup_class}"')
        # xprop draws each picture of the icon list under "Icon (W x H):".
        # GTK sets none when the theme has no icon of that name.
        icon = x_property(window, "_NET_WM_ICON")
        self.assertIsNotNone(icon, "the window has no icon")
        sizes = re.findall(r"Icon \((\d+) x (\d+)\)", icon)
        self.assertTrue(sizes, icon[:200])
        width, height = (int(v) for v in sizes[0])
        self.assertGreater(width, 0)
        self.assertEqual(width, height)

    def test_zz_screenshot_of_the_installed_window(self):
        wait_for(lambda: self.text_of("app-version") == VERSION, what="#app-version")
        self.save_screenshot_of_page("installed-window.png")

    def save_screenshot_of_page(self, name):
        self.driver.execute_async_script("""
            const done = arguments[0];
            document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
        """)
        path = self.save_painted_screenshot(name)
        print(f"screenshot: {path}", file=sys.stderr)


def main():
    global ROOT, VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the folder the package was unpacked into")
    parser.add_argument("--version", required=True, help="the package's version")
    parser.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "korvanest-package-artifacts"))
    args, rest = parser.parse_known_args()
    ROOT = os.path.abspath(args.root)
    VERSION = args.version
    window_test.ARGS = argparse.Namespace(binary=installed("bin", "korvanest"), artifacts=args.artifacts)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
