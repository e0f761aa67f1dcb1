"""What every end-to-end driver of the page shares on top of the window test's
session: reading the servers' env file, XPath literals, finding elements the
user can see, a right click as a real mouse gives it, pictures of a painted
window, and the command line of a test module.
"""

import argparse
import os
import sys
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

import window_test
from window_test import wait_for


def xpath_literal(text):
    """A string literal for XPath 1.0, whatever quotes the text holds."""
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


def read_env_file(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                values[key] = value
    return values


def parse_args(default_artifacts):
    """--binary/--artifacts/--env; the rest is left for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", default=default_artifacts)
    parser.add_argument("--env", default=os.environ.get("KORVANEST_TEST_ENV"))
    args, rest = parser.parse_known_args()
    args.binary = os.path.abspath(args.binary)
    args.servers = read_env_file(args.env) if args.env else {}
    return args, rest


def run_tests(rest):
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


class PageSession(window_test.WindowSession):
    """A window session with the ways of finding and acting that the drivers share."""

    def call(self, name, args=None):
        answer = self.invoke(name, args)
        self.assertTrue(answer["ok"], f"{name} failed: {answer['value']}")
        return answer["value"]

    def els(self, xpath):
        return self.driver.find_elements(By.XPATH, xpath)

    def visible(self, xpath):
        try:
            return [e for e in self.els(xpath) if e.is_displayed()]
        except StaleElementReferenceException:
            return []

    def wait_visible(self, xpath, what=None, timeout=60.0):
        return wait_for(lambda: (self.visible(xpath) or [None])[0], timeout=timeout, what=what or xpath)

    def wait_gone(self, xpath, what=None, timeout=60.0):
        wait_for(lambda: not self.visible(xpath), timeout=timeout, what=what or f"{xpath} to go away")

    def right_click(self, element):
        """A right click at the element's centre, as the page gets it from a real mouse.

        WebKitWebDriver's own right click reports the release as a left-button one: the page
        sees a stray click, and the right button stays held for the rest of the session, so
        every later press is a chorded one that fires no pointerdown, and whatever opens on
        pointerdown (the tree's menus, selects) stops answering. The events a real right
        click fires are dispatched instead."""
        self.driver.execute_script("""
            const element = arguments[0];
            element.scrollIntoView({ block: 'nearest' });
            const box = element.getBoundingClientRect();
            const x = box.left + box.width / 2, y = box.top + box.height / 2;
            const target = document.elementFromPoint(x, y) || element;
            const at = { bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y,
                         screenX: window.screenX + x, screenY: window.screenY + y, button: 2 };
            const pointer = { ...at, pointerId: 1, pointerType: 'mouse', isPrimary: true };
            target.dispatchEvent(new PointerEvent('pointerdown', { ...pointer, buttons: 2 }));
            target.dispatchEvent(new MouseEvent('mousedown', { ...at, buttons: 2 }));
            target.dispatchEvent(new MouseEvent('contextmenu', { ...at, buttons: 2 }));
            target.dispatchEvent(new PointerEvent('pointerup', { ...pointer, buttons: 0 }));
            target.dispatchEvent(new MouseEvent('mouseup', { ...at, buttons: 0 }));
        """, element)

    def is_dark(self):
        return self.driver.execute_script("return document.documentElement.classList.contains('dark')")

    def set_theme(self, mode):
        if self.is_dark() != (mode == "dark"):
            self.toggle_theme()
        wait_for(lambda: self.is_dark() == (mode == "dark"), what=f"the {mode} theme")

    def save_screenshot(self, folder, name):
        """Saves a picture of the window (once something is painted) as folder/name."""
        # Let transitions and fonts settle: wait for two frames after fonts are ready.
        self.driver.execute_async_script("""
            const done = arguments[0];
            document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
        """)
        return self.save_painted_screenshot(name, folder)
