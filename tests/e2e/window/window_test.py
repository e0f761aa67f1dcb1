"""The program's real window, driven through WebKitWebDriver.

Run under Xvfb:  xvfb-run -a /usr/bin/python3 window_test.py --binary <korvanest> [--artifacts <dir>]
Every run gets a throw-away data folder (XDG_DATA_HOME), passed to the program
through the driver's environment.
"""

import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import struct
import unittest
import zlib

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.webkitgtk.options import Options

DRIVER = "/usr/bin/WebKitWebDriver"

# GLib's slice allocator hides a freed GObject from AddressSanitizer (its memory
# is reused, not freed): with plain malloc a use after free in or around GTK is
# reported with the stacks that allocated and freed it.
os.environ.setdefault("G_SLICE", "always-malloc")
ORIGIN = "korvanest://localhost"
ARGS = None  # set in main()

# Calls the page's bridge and hands back {"ok": bool, "value": ...}.
INVOKE = """
const [name, args, done] = arguments;
window.__KORVANEST__.invoke(name, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, value: error }));
"""


def wait_for(predicate, timeout=60.0, interval=0.1, what="condition"):
    """Polls until predicate() is truthy; returns its value or fails at the deadline."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except WebDriverException as error:
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


def display_screenshot(driver):
    """The web view's part of the display as a PNG, read from the display server,
    which holds exactly what the window shows. WebKit's WebDriver screenshot never
    answers for a page drawn without GL compositing (the window's choice where
    rendering could only be software); where it answers, it gives the same pixels."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    x, y, width, height, scale = driver.execute_script(
        "return [screenX, screenY, innerWidth, innerHeight, devicePixelRatio]")
    root = Gdk.Display.get_default().get_default_screen().get_root_window()
    picture = Gdk.pixbuf_get_from_window(root, x, y, round(width * scale), round(height * scale))
    ok, data = picture.save_to_bufferv("png", [], [])
    assert ok, "the display's picture could not be written as PNG"
    return bytes(data)


def png_colours(data, limit=16):
    """Distinct pixel values of an 8-bit, non-interlaced PNG (up to `limit`)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and interlace == 0, "unexpected PNG layout"
    bpp = {2: 3, 6: 4, 0: 1, 4: 2}[colour_type]
    raw, stride = zlib.decompress(idat), width * bpp
    previous, colours = bytearray(stride), set()
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up, up_left = previous[i], previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else up_left)) & 255
        for x in range(0, stride, bpp * 7):
            colours.add(bytes(row[x:x + bpp]))
        if len(colours) >= limit:
            break
        previous = row
    return colours


def program_pids(data_home):
    """Processes of the program started for this data folder (found by its environment)."""
    marker = ("XDG_DATA_HOME=" + data_home).encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            # The binary may be a link to the program (an installed launcher).
            if os.path.realpath(f"/proc/{entry}/exe") != os.path.realpath(ARGS.binary):
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


class WindowSession(unittest.TestCase):
    """One program per test class, with a data folder of its own."""

    @classmethod
    def setUpClass(cls):
        cls.data_home = tempfile.mkdtemp(prefix="korvanest-e2e-")
        cls.cache_home = os.path.join(cls.data_home, "cache")
        options = Options()
        options.binary_location = ARGS.binary
        options.add_argument("--automation")
        # The driver matches these against what the program reports of itself.
        for legacy in ("platform", "version"):
            options._caps.pop(legacy, None)
        options.set_capability("browserName", "korvanest")
        # The driver starts the program with its own environment.
        os.environ["XDG_DATA_HOME"] = cls.data_home
        os.environ["XDG_CACHE_HOME"] = cls.cache_home
        cls.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options)
        cls.driver.set_script_timeout(30)
        wait_for(cls.bridge_ready, what="the page's bridge")

    @classmethod
    def tearDownClass(cls):
        try:
            try:
                cls.driver.quit()
            except WebDriverException:
                pass  # the program may already have ended
            # Ending the session ends the program.
            wait_for(lambda: not program_pids(cls.data_home), what="the program to end")
        finally:
            shutil.rmtree(cls.data_home, ignore_errors=True)

    @classmethod
    def bridge_ready(cls):
        return cls.driver.execute_script(
            "return document.readyState === 'complete' && typeof window.__KORVANEST__ === 'object'")

    def invoke(self, name, args=None):
        return self.driver.execute_async_script(INVOKE, name, args if args is not None else {})

    def save_painted_screenshot(self, name, folder=None):
        """Saves a screenshot as folder/name (default: the artifacts folder) once the
        page has painted something (not one flat colour)."""
        folder = folder or ARGS.artifacts
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)

        def painted():
            data = display_screenshot(self.driver)
            if len(png_colours(data, limit=2)) < 2:
                return None
            with open(path, "wb") as f:
                f.write(data)
            return path

        return wait_for(painted, interval=0.25, what=f"a painted page for {name}")

    def text_of(self, element_id):
        return self.driver.execute_script(
            "const el = document.getElementById(arguments[0]); return el ? el.textContent : null", element_id)


class WindowTest(WindowSession):

    def test_the_page_shows_the_version_the_program_answers(self):
        self.assertEqual(self.driver.execute_script("return location.href"), ORIGIN + "/")
        self.assertEqual(self.invoke("app_get_version"), {"ok": True, "value": "0.10.0"})
        wait_for(lambda: self.text_of("app-version") == "0.10.0", what="#app-version to show 0.10.0")

    def test_the_home_screen_takes_the_place_of_the_frame_drawn_before_it(self):
        # The first frame is the home screen as built into the page; the page's own
        # screen replaces it, and the start-up mark is set once.
        wait_for(lambda: self.driver.execute_script(
            "return !!document.querySelector('[data-testid=\"welcome-panel\"]')"), what="the home screen")
        state = wait_for(lambda: self.driver.execute_script("""
            const marks = performance.getEntriesByName('korvanest:home-shown');
            return marks.length ? { marks: marks.length, frame: !!document.getElementById('korvanest-home-frame'),
                                    panels: document.querySelectorAll('[data-testid="welcome-panel"]').length } : null;
        """), what="the home screen's mark")
        self.assertEqual(state, {"marks": 1, "frame": False, "panels": 1})

    def test_the_window_starts_dark_and_takes_the_theme_the_page_asks_for(self):
        # The display's own theme here is light: the window starts dark all the same,
        # and the view's colour scheme follows each theme the page asks for.
        dark = "return matchMedia('(prefers-color-scheme: dark)').matches"
        wait_for(lambda: self.driver.execute_script(
            "return performance.getEntriesByName('korvanest:home-shown').length > 0"), what="the home screen")
        self.assertTrue(self.driver.execute_script(dark))
        wait_for(lambda: self.driver.execute_script("return document.documentElement.classList.contains('dark')"),
                 what="the page's dark theme")
        try:
            for value, expected in (("dark", True), ("light", False), ("light", False), ("dark", True)):
                self.assertEqual(self.invoke("plugin:window|set_theme", {"label": "main", "value": value}),
                                 {"ok": True, "value": None})
                wait_for(lambda: self.driver.execute_script(dark) == expected, what=f"the {value} colour scheme")
                self.assertEqual(self.invoke("plugin:window|theme", {"label": "main"}), {"ok": True, "value": value})
        finally:
            self.invoke("plugin:window|set_theme", {"label": "main", "value": "dark"})

    def test_a_click_on_the_frame_before_the_page_takes_over_is_not_lost(self):
        # The frame is on screen from the first frame until the modules have drawn the
        # page's own screen: a click in that time opens what it would open there.
        clicked = None
        for _ in range(8):
            # The reload only begins when the script has returned: until the new page
            # is in, the old one answers, and it may still show its own frame.
            self.driver.execute_script("window.__korvanestOldPage = true; location.reload()")
            clicked = wait_for(lambda: self.driver.execute_script("""
                if (window.__korvanestOldPage) return null;
                const frame = document.getElementById('korvanest-home-frame');
                if (document.querySelector('[data-testid="welcome-panel"]') && !frame) return 'gone';
                if (!frame || frame.hidden || frame.getAttribute('data-library') !== 'empty') return null;
                const button = [...frame.querySelectorAll('section button')]
                    .find((b) => b.textContent.includes('New connection'));
                button.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
                return 'clicked';
            """), what="the page after the reload")
            if clicked == "clicked":
                break
        if clicked != "clicked":
            # How long the frame stays up depends on the machine: where the modules
            # always drew first, the replay has nothing to show here (its element
            # lookup has unit tests of its own).
            self.skipTest("the page's own screen was always drawn before a click could reach the frame")
        wait_for(lambda: self.driver.execute_script(
            "const d = document.querySelector('[role=\"dialog\"]'); return !!d && d.textContent.includes('New connection')"),
            what="the connection editor opened by the click")
        self.driver.execute_script("location.reload()")
        wait_for(lambda: self.driver.execute_script(
            "return !!document.querySelector('[data-testid=\"welcome-panel\"]') && !document.querySelector('[role=\"dialog\"]')"),
            what="the home screen again")

    def test_unknown_commands_are_rejected_with_the_shell_text(self):
        self.assertEqual(self.invoke("x"), {"ok": False, "value": "Command x not found"})

    def test_plugin_operations_outside_the_grant_are_refused(self):
        for name in ("plugin:process|exit", "plugin:window|toggle_maximize", "plugin:os|platform",
                     "plugin:opener|reveal_item_in_dir"):
            with self.subTest(name=name):
                self.assertEqual(self.invoke(name, {"code": 0}),
                                 {"ok": False, "value": f"Command {name} not allowed by ACL"})
        # The window is still there to answer.
        self.assertEqual(self.invoke("plugin:window|is_maximized"), {"ok": True, "value": False})

    def test_command_errors_arrive_as_the_error_object(self):
        missing = os.path.join(self.data_home, "no-such-file.sql")
        answer = self.invoke("files_get_size", {"filePath": missing})
        self.assertFalse(answer["ok"])
        self.assertIsInstance(answer["value"], dict)
        self.assertIn("code", answer["value"])
        self.assertIn("message", answer["value"])

    def test_a_call_without_the_invoke_key_is_refused(self):
        answer = self.driver.execute_async_script("""
            const done = arguments[0];
            window.webkit.messageHandlers.korvanest
              .postMessage(JSON.stringify({ kind: 'invoke', name: 'app_get_version', args: {} }))
              .then((value) => done({ ok: true, value }), (error) => done({ ok: false, value: String(error) }));
        """)
        self.assertFalse(answer["ok"])
        self.assertIn("invalid invoke key", answer["value"])

    def test_events_reach_the_page_listeners(self):
        received = self.driver.execute_async_script("""
            const done = arguments[0];
            const k = window.__KORVANEST__;
            k.listen('e2e:ping', (event) => done(event)).then(
              () => k.emit('e2e:ping', { n: 1, text: 'ä✓' }),
              (error) => done({ error }));
        """)
        self.assertEqual(received["event"], "e2e:ping")
        self.assertEqual(received["payload"], {"n": 1, "text": "ä✓"})

    def test_os_facts_come_with_the_page(self):
        os_info = self.driver.execute_script("return window.__KORVANEST__.os")
        self.assertEqual(os_info["platform"], "linux")
        self.assertEqual(os_info["family"], "unix")
        self.assertEqual(os_info["arch"], os.uname().machine)
        self.assertEqual(os_info["version"], os.uname().release)

    def test_the_page_policy_blocks_inline_scripts_it_does_not_list(self):
        outcome = self.driver.execute_async_script("""
            const done = arguments[0];
            document.addEventListener('securitypolicyviolation',
              (e) => done({ ran: window.__inlineRan === true, directive: e.effectiveDirective }), { once: true });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            setTimeout(() => done({ ran: window.__inlineRan === true, directive: null }), 5000);
        """)
        self.assertEqual(outcome, {"ran": False, "directive": "script-src-elem"})

    def test_zz_a_reload_at_a_route_path_serves_the_app(self):
        # Named to run last in this class: it leaves the window on another route.
        self.driver.get(ORIGIN + "/connections/abc")
        wait_for(self.bridge_ready, what="the page after the reload")
        self.assertEqual(self.driver.execute_script("return location.pathname"), "/connections/abc")
        wait_for(lambda: self.text_of("connection-id") == "abc", what="#connection-id to show abc")
        # The home screen's frame is drawn only at the home path.
        self.assertFalse(self.driver.execute_script("return !!document.getElementById('korvanest-home-frame')"))
        self.assertEqual(self.invoke("app_get_version"), {"ok": True, "value": "0.10.0"})
        self.save_painted_screenshot("connections-abc.png")

    def test_screenshot_of_the_start_page(self):
        wait_for(lambda: self.text_of("app-version") == "0.10.0", what="#app-version")
        self.save_painted_screenshot("start-page.png")


# Streams a statement through a channel; answers with every message the page
# got, in order, as they stood when the command's own answer arrived.
STREAM = """
const [connectionId, query, done] = arguments;
const k = window.__KORVANEST__;
const seen = [];
const channel = new k.Channel((message) => seen.push(message));
k.invoke('db_queries_execute_stream', { connectionId, query, onEvent: channel,
    options: { queryId: 'e2e-stream', autoLimit: { mode: 'disabled' }, saveToHistory: false, userAuthored: false } })
  .then((value) => { channel.close(); done({ ok: true, value, seen }); },
        (error) => { channel.close(); done({ ok: false, value: error, seen }); });
"""

# Texts a script literal or a line-based reader would damage.
AWKWARD_TEXTS = [
    "it's \"quoted\"",
    "back\\slash \\n \\u0041 \\'",
    "line\nbreak\r\nand\rreturn",
    "separators \u2028 and \u2029",
    "\u00e9t\u00e9 \u20ac \U0001f600 \u2026",
    "</script><script>window.__injected = true</script>",
    "') || (window.__injected = true) || ('",
    "",
]


class StreamTest(WindowSession):
    """A long stream of pages through a channel: whole, in order, texts unchanged, its end last."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="korvanest-stream-")
        cls.path = os.path.join(cls.folder, "stream.db")
        with sqlite3.connect(cls.path) as db:
            db.execute("CREATE TABLE texts (id INTEGER PRIMARY KEY, body TEXT)")
            db.executemany("INSERT INTO texts VALUES (?, ?)", list(enumerate(AWKWARD_TEXTS)))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def test_a_stream_of_many_pages_arrives_whole_in_order_and_ends_last(self):
        created = self.invoke("connections_create", {"data": {
            "name": "Stream", "type": "sqlite", "tags": [],
            "config": {"type": "sqlite", "filePath": self.path, "mode": "readwrite"}}})
        self.assertTrue(created["ok"], created["value"])
        connection = created["value"]["id"]
        self.assertTrue(self.invoke("connections_connect", {"id": connection})["ok"])
        n = 12_000  # many pages of the stream
        sql = (f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {n}) "
               f"SELECT c.x, t.body FROM c JOIN texts t ON t.id = c.x % {len(AWKWARD_TEXTS)} ORDER BY c.x LIMIT {n}")
        self.driver.set_script_timeout(120)
        answer = self.driver.execute_async_script(STREAM, connection, sql)
        self.assertTrue(answer["ok"], answer["value"])
        seen = answer["seen"]
        kinds = [m["type"] for m in seen]
        self.assertEqual(kinds[0], "meta")
        self.assertEqual(kinds[-1], "done", "the stream's end must come last, before the command's answer")
        self.assertEqual(set(kinds[1:-1]), {"rows"})
        self.assertGreater(len(kinds), 10)
        self.assertEqual(seen[-1]["data"]["totalStreamed"], n)
        # The counter's column has no declared type: its cells may come as texts.
        rows = [[int(x), body] for m in seen[1:-1] for x, body in m["data"]["rows"]]
        expected = [[x, AWKWARD_TEXTS[x % len(AWKWARD_TEXTS)]] for x in range(1, n + 1)]
        self.assertEqual(len(rows), n)
        # The first row that differs (a whole-list diff of this size takes minutes).
        wrong = next((i for i, (got, want) in enumerate(zip(rows, expected)) if got != want), None)
        self.assertIsNone(wrong, wrong is not None and f"row {wrong}: {rows[wrong]!r}, expected {expected[wrong]!r}")
        self.assertIsNone(self.driver.execute_script("return window.__injected ?? null"))


class GeometryTest(WindowSession):
    """The window comes back at the place and size it was left at."""

    @classmethod
    def start_program(cls):
        options = Options()
        options.binary_location = ARGS.binary
        options.add_argument("--automation")
        for legacy in ("platform", "version"):
            options._caps.pop(legacy, None)
        options.set_capability("browserName", "korvanest")
        cls.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=options)
        cls.driver.set_script_timeout(30)
        wait_for(cls.bridge_ready, what="the page's bridge")

    def kept_geometry(self):
        answer = self.invoke("settings_get", {"key": "window.geometry"})
        value = (answer.get("value") or {}) if answer["ok"] else {}
        return json.loads(value["value"]) if isinstance(value, dict) and value.get("value") else None

    def close_program(self):
        try:
            self.driver.execute_script("window.__KORVANEST__.invoke('plugin:window|close').catch(() => {}); return true")
        except WebDriverException:
            pass
        wait_for(lambda: not program_pids(self.data_home), what="the program to end after close")
        try:
            self.driver.quit()
        except WebDriverException:
            pass

    def test_size_and_place_survive_a_restart(self):
        self.driver.set_window_rect(37, 29, 913, 641)
        left = self.driver.get_window_rect()
        self.assertEqual((left["width"], left["height"]), (913, 641), left)
        # Kept once the change has settled: the store's row says so (no fixed wait).
        kept = wait_for(lambda: (lambda g: g if g and (g["width"], g["height"]) == (913, 641) else None)(
            self.kept_geometry()), what="the new size in the settings store")
        self.assertFalse(kept["maximized"])
        # Moved and resized again just before closing: the exit keeps the last place, not the settled one.
        self.driver.set_window_rect(61, 47, 820, 600)
        left = self.driver.get_window_rect()
        self.close_program()

        self.start_program()
        back = self.driver.get_window_rect()
        self.assertEqual((back["width"], back["height"]), (820, 600), back)
        self.assertEqual((back["x"], back["y"]), (left["x"], left["y"]), (back, left))


def display_region_colours(driver, x, y, width, height):
    """Distinct colours the display shows in a rectangle of the web view (CSS pixels)."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    left, top, scale = driver.execute_script("return [screenX, screenY, devicePixelRatio]")
    root = Gdk.Display.get_default().get_default_screen().get_root_window()
    picture = Gdk.pixbuf_get_from_window(root, left + round(x * scale), top + round(y * scale),
                                         round(width * scale), round(height * scale))
    pixels, stride, channels = picture.get_pixels(), picture.get_rowstride(), picture.get_n_channels()
    return {bytes(pixels[r * stride + c * channels:r * stride + c * channels + 3])
            for r in range(picture.get_height()) for c in range(picture.get_width())}


class TitleButtonsTest(WindowSession):
    """The desktop's own window buttons, where its GTK settings put them (here at the start),
    drawn by the toolkit over the page's title strip, which leaves them room."""

    @classmethod
    def setUpClass(cls):
        cls.config_home = tempfile.mkdtemp(prefix="korvanest-e2e-config-")
        os.makedirs(os.path.join(cls.config_home, "gtk-3.0"))
        with open(os.path.join(cls.config_home, "gtk-3.0", "settings.ini"), "w", encoding="utf-8") as f:
            f.write("[Settings]\ngtk-decoration-layout=close,minimize:menu\n")
        before = os.environ.get("XDG_CONFIG_HOME")
        os.environ["XDG_CONFIG_HOME"] = cls.config_home
        try:
            super().setUpClass()
        finally:
            if before is None:
                os.environ.pop("XDG_CONFIG_HOME", None)
            else:
                os.environ["XDG_CONFIG_HOME"] = before

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.config_home, ignore_errors=True)

    def test_the_desktops_buttons_are_drawn_where_it_puts_them(self):
        self.assertEqual(self.driver.execute_script("return window.__KORVANEST__.os.titleButtons"),
                         {"start": ["close", "minimize"], "end": []})
        wait_for(lambda: self.text_of("app-version") == "0.10.0", what="the title strip")
        room = wait_for(lambda: self.driver.execute_script("""
            const r = document.querySelector('[data-testid="titlebar-start-buttons-room"]');
            return r ? r.getBoundingClientRect().width : null;"""), what="the room left for the buttons")
        self.assertGreater(room, 40)
        # The page draws nothing in that room: what shows there is the toolkit's buttons.
        self.save_painted_screenshot("title-buttons-at-the-start.png")
        wait_for(lambda: len(display_region_colours(self.driver, 4, 4, room - 8, 28)) > 2,
                 what="the buttons drawn at the start of the strip")
        width = self.driver.execute_script("return innerWidth")
        self.assertEqual(len(display_region_colours(self.driver, width - 14, 4, 10, 28)), 1,
                         "something is drawn at the end of the strip, where no button belongs")


class CloseTest(WindowSession):
    def test_closing_the_window_ends_the_program(self):
        self.assertEqual(len(program_pids(self.data_home)), 1)
        try:
            self.driver.execute_script(
                "window.__KORVANEST__.invoke('plugin:window|close').catch(() => {}); return true")
        except WebDriverException:
            pass  # the program may end before the driver hears back
        wait_for(lambda: not program_pids(self.data_home), what="the program to end after close")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "korvanest-e2e-artifacts"))
    ARGS, rest = parser.parse_known_args()
    ARGS.binary = os.path.abspath(ARGS.binary)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
