"""Updates, feedback and the promotion in the real window, as a new user meets
them, against the stand-in maker service (the loopback override points the
program at it). Links open through the opener: xdg-open runs $BROWSER, here a
stand-in that writes down the address it was given.
"""

import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import window_test  # noqa: E402
from window_test import DRIVER, INVOKE, program_pids, wait_for  # noqa: E402

FAKE = os.path.join(HERE, "..", "..", "integration", "maker", "fake_maker_service.py")
ARCH = platform.machine()
UPDATE_PATH = f"/v1/updates/linux/{ARCH}/0.10.0"


class Fake:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvanest-maker-fake-")
        port_file = os.path.join(self.dir, "port")
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE, port_file])
        wait_for(lambda: os.path.exists(port_file), what="the fake maker service")
        with open(port_file) as f:
            self.url = "http://127.0.0.1:" + f.read().strip()

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def script(self, path, **reply):
        self.post("/_script", dict(reply, path=path))

    def reset(self):
        self.post("/_reset", {})

    def log(self, path=None):
        with urllib.request.urlopen(self.url + "/_log") as r:
            entries = json.loads(r.read())
        return [e for e in entries if path is None or e["path"] == path]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def offer(fake, version="9.9.9"):
    fake.script(UPDATE_PATH, status=200, body=json.dumps({
        "version": version, "date": "2030-01-01T00:00:00Z", "body": "Notes",
        "package_url": fake.url + "/pkg/korvanest", "signature": "unsigned"}))


class MakerWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        cls.home = tempfile.mkdtemp(prefix="korvanest-e2e-maker-")
        cls.opened = os.path.join(cls.home, "opened.txt")
        browser = os.path.join(cls.home, "browser.sh")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\necho \"$1\" >> '{cls.opened}'\n")
        os.chmod(browser, 0o755)
        os.environ.update({
            "KORVANEST_MAKER_API_URL": cls.fake.url,
            "BROWSER": browser,
            "NO_AT_BRIDGE": "1",
        })
        cls.driver = None

    @classmethod
    def tearDownClass(cls):
        try:
            cls.quit()
        finally:
            cls.fake.stop()
            shutil.rmtree(cls.home, ignore_errors=True)

    # ---- launches: one data folder per test, kept across its launches ----

    @classmethod
    def launch(cls, data_home):
        options = Options()
        options.binary_location = window_test.ARGS.binary
        options.add_argument("--automation")
        for legacy in ("platform", "version"):
            options._caps.pop(legacy, None)
        options.set_capability("browserName", "korvanest")
        os.environ["XDG_DATA_HOME"] = data_home
        os.environ["XDG_CACHE_HOME"] = os.path.join(data_home, "cache")
        cls.data_home = data_home
        cls.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options)
        cls.driver.set_script_timeout(30)
        wait_for(lambda: cls.driver.execute_script(
            "return document.readyState === 'complete' && typeof window.__KORVANEST__ === 'object'"),
            what="the page's bridge")

    @classmethod
    def quit(cls):
        if cls.driver is None:
            return
        try:
            cls.driver.quit()
        except WebDriverException:
            pass
        wait_for(lambda: not program_pids(cls.data_home), what="the program to end")
        cls.driver = None

    def setUp(self):
        self.fake.reset()
        self.fake.script("/v1/promo", status=204)
        self.fake.script(UPDATE_PATH, status=204)
        self.data = tempfile.mkdtemp(prefix="data-", dir=self.home)

    def tearDown(self):
        result = getattr(self._outcome, "result", None)
        if result is not None and any(t is self for t, _ in result.failures + result.errors) and self.driver:
            os.makedirs(window_test.ARGS.artifacts, exist_ok=True)
            with open(os.path.join(window_test.ARGS.artifacts, f"failed-{self._testMethodName}.png"), "wb") as f:
                f.write(window_test.display_screenshot(self.driver))
        self.quit()

    # ---- page helpers ----

    def find(self, xpath):
        for e in self.driver.find_elements(By.XPATH, xpath):
            try:
                if e.is_displayed():
                    return e
            except WebDriverException:
                pass
        return None

    def wait_visible(self, xpath, what=None, timeout=30.0):
        return wait_for(lambda: self.find(xpath), timeout=timeout, what=what or xpath)

    def wait_gone(self, xpath, what=None, timeout=30.0):
        wait_for(lambda: self.find(xpath) is None, timeout=timeout, what=what or f"{xpath} to go")

    def click(self, xpath, what=None):
        wait_for(lambda: (lambda e: e is not None and e.is_enabled() and (e.click() or True))(self.find(xpath)),
                 what=what or xpath)

    def invoke(self, name, args=None):
        return self.driver.execute_async_script(INVOKE, name, args or {})

    def text(self, t):
        return f"//*[normalize-space()=\"{t}\"]"

    def button(self, label):
        return f"//button[normalize-space()=\"{label}\" or @aria-label=\"{label}\"]"

    # ---- the tests ----

    def test_an_offered_update_shows_badge_and_dialog_once(self):
        offer(self.fake)
        self.launch(self.data)
        self.wait_visible(self.button("Update to v9.9.9"), "the update badge")
        self.wait_visible(self.text("Update available"), "the update dialog")
        self.assertIsNotNone(self.find(self.text("Korvanest v9.9.9")))
        self.click("//label[contains(normalize-space(), \"Don't remind me about v9.9.9\")]//button", "the check box")
        self.click(self.button("Later"))
        self.wait_gone("//*[@data-testid='update-dialog']", "the dialog to close")
        self.assertIsNotNone(self.find(self.button("Update to v9.9.9")))
        # The check went to the updater's endpoint with nothing of ours added.
        checks = self.fake.log(UPDATE_PATH)
        self.assertTrue(checks)
        self.assertEqual(sorted(h[0].lower() for h in checks[0]["headers"]), ["accept", "host"])
        self.quit()

        # The next launch shows the badge and no dialog; the cross hides the badge.
        self.launch(self.data)
        self.wait_visible(self.button("Update to v9.9.9"), "the badge on the next launch")
        wait_for(lambda: len(self.fake.log(UPDATE_PATH)) >= 2, what="the second launch's check")
        self.assertIsNone(self.find("//*[@data-testid='update-dialog']"))
        self.click(self.button("Dismiss update notice"))
        self.wait_gone(self.button("Update to v9.9.9"), "the badge to hide")

    def test_installing_an_unsigned_update_fails_and_says_so(self):
        offer(self.fake)
        self.fake.script("/pkg/korvanest", status=200, body="not a program")
        self.launch(self.data)
        self.click(self.button("Install v9.9.9"), "Install")
        # This build carries no public key: nothing is downloaded or installed.
        self.wait_visible(self.text("Update failed"), "the failure notice")
        self.assertEqual(self.fake.log("/pkg/korvanest"), [])

    def test_feedback_dialog_sends_what_the_preview_shows(self):
        self.fake.script("/v1/feedback/app", status=500)
        self.launch(self.data)
        self.click("//*[@data-testid='feedback-menu']", "the feedback menu")
        self.click("//*[@role='menuitem'][normalize-space()='Send us a message']")
        self.wait_visible(self.text("Send feedback"), "the feedback dialog")
        message = "The grid \"froze\"\nafter a long query"
        box = self.driver.find_element(By.XPATH, "//*[@data-testid='feedback-message']")
        first, second = message.split("\n")
        box.send_keys(first)
        box.send_keys(Keys.SHIFT, Keys.ENTER)
        box.send_keys(second)
        email = self.driver.find_element(By.XPATH, "//*[@data-testid='feedback-email']")
        email.send_keys("me@example")
        self.wait_visible(self.text("Enter a valid email address."), "the e-mail rule")
        self.assertFalse(self.find("//*[@data-testid='feedback-send']").is_enabled())
        email.send_keys(".com")
        self.wait_gone(self.text("Enter a valid email address."))
        self.click(self.button("Preview"))
        preview = self.wait_visible("//*[@data-testid='feedback-preview']", "the preview").text
        os_text = f"Linux {platform.release()}"
        self.assertIn("App version", preview)
        self.assertIn("0.10.0", preview)
        self.assertIn(f"{os_text} ({ARCH})", preview)
        self.assertNotIn("Active database", preview)

        # A failing service: the error notice, and the dialog keeps its contents.
        self.click("//*[@data-testid='feedback-send']", "Send")
        notice = "//*[text()[contains(., 'Could not submit feedback')]]"
        shown = self.wait_visible(notice, "the error notice")
        self.assertEqual(self.find("//*[@data-testid='feedback-message']").get_attribute("value"), message)
        # The notice is drawn above the feedback dialog, not hidden behind it.
        self.assertTrue(self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
            "return top !== null && (top === arguments[0] || arguments[0].contains(top));", shown),
            "the error notice is covered by another element")
        self.click(self.button("Dismiss"), "Dismiss")
        self.wait_gone(notice, "the notice to close")
        self.wait_visible(self.text("Send feedback"), "the feedback dialog, still open")

        self.fake.reset()
        self.fake.script("/v1/feedback/app", status=204)
        self.click("//*[@data-testid='feedback-send']", "Send again")
        self.wait_visible(self.text("Thanks for your feedback!"), "the thanks")
        sent = self.fake.log("/v1/feedback/app")
        self.assertEqual(len(sent), 1)
        expected = json.dumps({"kind": "bug", "message": message.strip(), "email": "me@example.com",
                               "diagnostics": {"appVersion": "0.10.0", "os": os_text, "arch": ARCH}},
                              separators=(",", ":"), ensure_ascii=False)
        self.assertEqual(sent[0]["body"], expected)

    def test_promotion_badge_opens_its_link_and_ends(self):
        # Long enough to outlast a slow start on a loaded machine; the badge must
        # then go by itself when the end passes, without a reload.
        ends_at = int(time.time()) + 45
        ends = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ends_at))
        self.fake.script("/v1/promo", status=200, body=json.dumps({
            "active": True, "campaignId": "c1", "headline": "Spring release is here",
            "ctaLabel": "Try the beta", "url": "https://Korvanest.app/beta", "endsAt": ends}))
        self.launch(self.data)
        badge = self.wait_visible("//*[@data-testid='promo-badge']", "the promotion badge")
        self.assertEqual(badge.get_attribute("textContent").strip(), "Try the beta")
        self.assertEqual(badge.get_attribute("aria-label"), "Try the beta")
        self.assertEqual(badge.get_attribute("title"), "Spring release is here")
        badge.click()
        wait_for(lambda: os.path.exists(self.opened) and os.path.getsize(self.opened) > 0, what="the browser")
        with open(self.opened) as f:
            self.assertEqual(f.read().split(), ["https://korvanest.app/beta"])
        self.wait_gone("//*[@data-testid='promo-badge']", "the campaign to end", timeout=120)
        self.assertGreaterEqual(time.time(), ends_at - 1)

    def test_hanging_service_never_blocks_the_window(self):
        for path in (UPDATE_PATH, "/v1/promo", "/v1/feedback/app", "/v1/updates/behind"):
            self.fake.script(path, hang=True)
        self.launch(self.data)
        wait_for(lambda: self.fake.log(UPDATE_PATH) and self.fake.log("/v1/promo"), what="the hanging requests")
        started = time.monotonic()
        answer = self.invoke("app_get_version")
        self.assertEqual(answer, {"ok": True, "value": "0.10.0"})
        self.invoke("connections_list")
        print(f"commands answered in {time.monotonic() - started:.3f} s with the service hanging")


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "korvanest-e2e-maker"))
    args, rest = parser.parse_known_args()
    window_test.ARGS = args
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
