"""Pictures of the Redis key tree at 800 x 600 and 1920 x 1080, light and dark,
for a person to look at (not a test; nothing compares them).

  KORVANEST_TEST_ENV=<run dir>/env xvfb-run -a -s "-screen 0 2000x1200x24" \\
      /usr/bin/python3 take_key_tree_screenshots.py --binary <korvanest> --artifacts <folder>

Uses the Redis of scripts/test-servers.sh, database 24: groups of numbered
keys (user:0 … user:120) of every type, nested groups, a key with a time to
live, and a key view open beside the tree.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "frontend"))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))
sys.path.insert(0, os.path.join(HERE, "..", "window"))

import workspace_driver  # noqa: E402
from app_driver import wait_for, xpath_literal as lit  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

DB = 24
SIZES = ((800, 600), (1920, 1080))
THEMES = ("light", "dark")


def cli(*args, data=None):
    s = workspace_driver.ARGS.servers
    env = dict(os.environ, REDISCLI_AUTH=s["KORVANEST_TEST_REDIS_PASSWORD"])
    command = ["redis-cli", "-h", s["KORVANEST_TEST_REDIS_HOST"], "-p", s["KORVANEST_TEST_REDIS_PORT"], "-n", str(DB),
               *args]
    return subprocess.run(command, env=env, check=True, capture_output=True, input=data).stdout


class KeyTreeScreenshots(workspace_driver.WorkspaceSession):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cli("FLUSHDB")
        lines = []
        for n in range(121):
            k = f"user:{n}"
            lines.append(f"*4\r\n$4\r\nHSET\r\n${len(k)}\r\n{k}\r\n$4\r\nname\r\n$1\r\nx\r\n")
        cli("--pipe", data="".join(lines).encode())
        for region, n in (("eu", 3), ("us", 2)):
            for i in range(n):
                cli("SET", f"session:{region}:{i}", "token", "EX", "86400")
        cli("RPUSH", "queue:mail:outgoing", "a", "b")
        cli("SADD", "tags:popular", "redis", "sql")
        cli("ZADD", "leaderboard:2026:week:51", "10", "ana", "7", "bo")
        cli("XADD", "events:orders", "*", "id", "1")
        cli("SET", "config", "{\"theme\": \"dark\"}")

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cli("FLUSHDB")

    def shoot(self, name, prepare=None):
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            wait_for(lambda: self.driver.execute_script("return window.innerWidth") == width, what="the new size")
            for theme in THEMES:
                if self.is_dark() != (theme == "dark"):
                    self.driver.find_element("xpath", "//body").send_keys(Keys.ESCAPE)
                    self.driver.execute_script(
                        "document.querySelector('button[aria-label=\"Toggle theme\"], button[title=\"Toggle theme\"]').click()")
                wait_for(lambda: self.is_dark() == (theme == "dark"), what=f"the {theme} theme")
                if prepare:
                    prepare()
                shot = f"{name}-{width}x{height}-{theme}.png"
                self.screenshot(shot)
                print(shot, flush=True)

    def test_pictures(self):
        s = workspace_driver.ARGS.servers
        config = {"type": "redis", "host": s["KORVANEST_TEST_REDIS_HOST"], "port": int(s["KORVANEST_TEST_REDIS_PORT"]),
                  "database": str(DB), "options": {}, "ssl": {"mode": "disable"},
                  "auth": {"type": "password", "password": s["KORVANEST_TEST_REDIS_PASSWORD"]}}
        connection = self.create_connection("Redis shots", "redis", config)
        self.go_home()
        row = f"//*[@data-row-kind='connection'][.//*[normalize-space()={lit(connection['name'])}]]"
        self.double_click(self.wait_visible(row, what="the connection"))
        browser = "//*[@data-testid='redis-key-browser']"
        wait_for(lambda: self.visible(browser) and self.wait_visible(browser).get_attribute("data-loading") == "false",
                 timeout=120, what="the scan to finish")
        group = lambda path: f"//*[@data-testid='redis-group'][@data-path={lit(path)}]"
        for path in ("user:", "session:", "session:eu:"):
            self.click(group(path), what=f"group {path}")
        self.wait_visible("//*[@data-testid='redis-key'][@data-key='user:10']", what="user:10")
        self.click("//*[@data-testid='redis-key'][@data-key='user:2']", what="user:2")
        self.wait_visible("//*[@data-testid='redis-key-view']", what="the key view")
        self.shoot("redis-key-tree")


if __name__ == "__main__":
    workspace_driver.run_main()
