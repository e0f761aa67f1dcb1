"""Driving the front end of the real program: a session per test class with its
own data folder, a private session bus whose file chooser answers for the user,
and helpers that click and type the way a user does.

The driver set-up (WebKitWebDriver, the program's capabilities, waiting for the
bridge, ending the program) is the window test's; this module adds to it.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import page_driver  # noqa: E402  (the shared driver set-up)
import window_test  # noqa: E402
from page_driver import read_env_file, xpath_literal  # noqa: E402,F401
from window_test import ORIGIN, png_colours, wait_for  # noqa: E402,F401

ARGS = None  # set by the test's main()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateDesktop:
    """A session bus of our own with the file chooser portal on it."""

    def __init__(self, root):
        self.root = root
        self.queue = os.path.join(root, "file-chooser")
        os.makedirs(self.queue, exist_ok=True)
        # No activatable services: a call to a name nobody owns fails at once instead of
        # starting (or waiting for) the machine's own desktop services.
        config = os.path.join(root, "bus.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(folder=root))
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon gave no address")
        self.portal = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "file_chooser_portal.py"), self.address, self.queue],
            stdout=subprocess.PIPE, text=True)
        if self.portal.stdout.readline().strip() != "ready":
            raise RuntimeError("the file chooser portal did not start")

    def environment(self):
        # GTK asks the portal for native file dialogs. GIO would then ask portals for the
        # proxy and the network state too, which this one does not offer: keep its own.
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "GTK_USE_PORTAL": "1", "NO_AT_BRIDGE": "1",
                "GIO_USE_PROXY_RESOLVER": "dummy", "GIO_USE_NETWORK_MONITOR": "base"}

    def answer_next_dialog(self, path):
        """The path the next file dialog hands back (None: the user cancels)."""
        answer = os.path.join(self.queue, "answer")
        if path is None:
            if os.path.exists(answer):
                os.unlink(answer)
            return
        with open(answer, "w", encoding="utf-8") as f:
            f.write(path)

    def requests(self):
        try:
            with open(os.path.join(self.queue, "log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        for process in (self.portal, self.bus):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            if process.stdout:
                process.stdout.close()


def restore_environment(saved):
    """Puts back the variables of `saved` (name → value, None for unset)."""
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


class AppSession(page_driver.PageSession):
    """One program per test class: a fresh data folder, the home screen loaded."""

    @classmethod
    def setUpClass(cls):
        window_test.ARGS = ARGS
        cls.desktop_root = tempfile.mkdtemp(prefix="korvanest-e2e-desktop-")
        cls.desktop = PrivateDesktop(cls.desktop_root)
        cls.saved_env = {k: os.environ.get(k) for k in cls.desktop.environment()}
        os.environ.update(cls.desktop.environment())
        try:
            super().setUpClass()
            # The whole view on the 1280-wide screen: pictures are read from the display.
            cls.driver.set_window_rect(0, 0, 1280, 800)
            cls.wait_for_home()
        except BaseException:
            cls.desktop.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.desktop.stop()
            restore_environment(cls.saved_env)
            shutil.rmtree(cls.desktop_root, ignore_errors=True)

    @classmethod
    def wait_for_home(cls):
        wait_for(lambda: cls.driver.execute_script(
            "return !!document.querySelector('[aria-label=\"Saved connections\"]')"
            " || !!document.querySelector('[data-testid=\"welcome-panel\"]')"), what="the home screen")

    # ---- state (read through the bridge, never changed through it in a test's steps) ----

    def all_connections(self):
        tree = self.call("connections_get_tree")
        found = list(tree.get("ungroupedConnections", []))

        def walk(groups):
            for group in groups:
                found.extend(group.get("connections", []))
                walk(group.get("children", []))

        walk(tree.get("groups", []))
        return found

    def connection_named(self, name):
        matches = [c for c in self.all_connections() if c["name"] == name]
        return matches[0] if matches else None

    # ---- finding and acting like a user ----

    def button(self, label, within="//"):
        """A visible button by its text or its accessible name."""
        lit = xpath_literal(label)
        return self.wait_visible(
            f"{within}button[normalize-space()={lit} or @aria-label={lit} or @title={lit}]", what=f"button {label!r}")

    def wait_interactive(self):
        """A closing dialog keeps the page inert (body pointer-events) until its exit ends."""
        wait_for(lambda: self.driver.execute_script(
            "return getComputedStyle(document.body).pointerEvents !== 'none' || "
            "!!document.querySelector('[role=dialog]')"), what="the page to take clicks")

    def click_button(self, label, within="//"):
        if within == "//":
            self.wait_interactive()
        element = self.button(label, within)
        wait_for(element.is_enabled, what=f"button {label!r} to be enabled")
        element.click()
        return element

    def text_shown(self, text):
        return self.visible(f"//*[normalize-space(text())={xpath_literal(text)}]")

    def wait_text(self, text, what=None, timeout=60.0):
        return wait_for(lambda: (self.text_shown(text) or [None])[0], timeout=timeout, what=what or f"text {text!r}")

    def type_into(self, element_id, text, clear=True):
        field = self.wait_visible(f"//*[@id={xpath_literal(element_id)}]", what=f"#{element_id}")
        if clear:
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(Keys.BACKSPACE)
        if text:
            field.send_keys(text)
        return field

    def menu_item(self, label):
        lit = xpath_literal(label)
        item = self.wait_visible(f"//*[@role='menuitem'][normalize-space()={lit}]", what=f"menu item {label!r}")
        item.click()

    def row(self, name):
        return self.wait_visible(
            f"//*[@data-row-kind='connection'][.//*[normalize-space()={xpath_literal(name)}]]", what=f"row {name!r}")

    def dialog(self, title):
        """The open dialog whose title (visible or for screen readers) is `title`."""
        lit = xpath_literal(title)
        return self.wait_visible(f"//*[@role='dialog'][.//*[normalize-space()={lit}]]", what=f"dialog {title!r}")

    def dialog_xpath(self, title):
        return f"//*[@role='dialog'][.//*[normalize-space()={xpath_literal(title)}]]"

    # ---- the editor ----

    def open_new_connection_editor(self):
        self.click_button("New connection")
        self.wait_visible("//*[@data-testid='connection-editor']", what="the editor")

    def pick_engine(self, display_name):
        engine = self.wait_visible(
            f"//*[@data-testid='connection-editor']//button[@role='option'][.//span[normalize-space()="
            f"{xpath_literal(display_name)}]]", what=f"engine card {display_name}")
        engine.click()
        self.click_button("Continue", within="//*[@data-testid='connection-editor']//")
        self.wait_visible(f"//*[@data-testid='connection-editor']//*[normalize-space()="
                          f"{xpath_literal(f'New {display_name} Connection')}]", what="the connection form")

    def set_checkbox(self, label, on):
        box = self.wait_visible(f"//label[normalize-space()={xpath_literal(label)}]//button[@role='checkbox']",
                                what=f"check box {label!r}")
        if (box.get_attribute("aria-checked") == "true") != on:
            box.click()
        wait_for(lambda: (box.get_attribute("aria-checked") == "true") == on, what=f"{label!r} to be {on}")

    def editor_button(self, label):
        return self.click_button(label, within="//*[@data-testid='connection-editor']//")

    def wait_editor_closed(self):
        self.wait_gone("//*[@data-testid='connection-editor']", what="the editor to close")

    # ---- theme and pictures ----

    def toggle_theme(self):
        self.click_button("Toggle theme")

    def screenshot(self, name):
        return self.save_screenshot(ARGS.artifacts, name)


def run_main(argv_extra=None):
    """Parses --binary/--artifacts/--env and runs the unittest classes of __main__."""
    global ARGS
    ARGS, rest = page_driver.parse_args(os.path.join(tempfile.gettempdir(), "korvanest-e2e-artifacts"))
    page_driver.run_tests(rest)


def deadline_loop(seconds):
    """Yields until `seconds` have passed (for polling loops that do their own checks)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        yield
        time.sleep(0.1)
