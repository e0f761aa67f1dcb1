"""Pictures of the real window for a person to look at (not a test; nothing compares them).

  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 take_screenshots.py \
      --binary <korvanest> --artifacts /tmp/korvanest-shots

Takes, in the dark and the light theme: the empty home screen, the home screen
with a grouped library, the editor's engine picker and its form for PostgreSQL,
SQLite and Redis, and the SSH host-key prompt. The library is made through the
program's commands, since what is pictured is the screen, not the making.
"""

import unittest

import app_driver
from app_driver import ORIGIN, AppSession, wait_for

THEMES = ("dark", "light")

LIBRARY = [
    ("Production", None, [("orders-primary", "postgresql", "db-orders.prod.internal", 5432, "orders"),
                          ("billing", "postgresql", "billing.prod.internal", 5433, "billing"),
                          ("sessions-cache", "redis", "cache.prod.internal", 6379, None)]),
    ("EU region", "Production", [("orders-eu", "postgresql", "orders.eu.internal", 5432, "orders")]),
    ("Staging", None, [("orders-staging", "postgresql", "orders.staging.internal", 5432, "orders"),
                       ("catalogue", "mariadb", "catalogue.staging.internal", 3306, "catalogue")]),
    ("Local", None, [("shop.sqlite", "sqlite", "/home/dev/projects/shop/data/shop.sqlite", None, None)]),
]


class Screenshots(AppSession):
    def shoot_both(self, name):
        for theme in THEMES:
            self.set_theme(theme)
            self.screenshot(f"{name}-{theme}.png")

    def seed_library(self):
        tags = [self.call("connections_tags_create", {"data": {"label": label, "color": color}})
                for label, color in (("critical", "#ef4444"), ("reporting", "#3b82f6"), ("team-a", "#22c55e"))]
        groups = {}
        for name, parent, connections in LIBRARY:
            data = {"name": name}
            if parent:
                data["parentId"] = groups[parent]
            groups[name] = self.call("connections_groups_create", {"data": data})["id"]
            # All open but one, to show both kinds of group row.
            self.call("connections_groups_toggle_expanded", {"id": groups[name], "expanded": name != "Local"})
            for i, (cname, kind, host, port, database) in enumerate(connections):
                if kind == "sqlite":
                    config = {"type": "sqlite", "filePath": host, "mode": "readwrite", "foreignKeys": True}
                else:
                    config = {"type": kind, "host": host, "port": port, "options": {},
                              "auth": {"type": "password", "username": "app"}}
                    if database:
                        config["database"] = database
                self.call("connections_create", {"data": {
                    "name": cname, "type": kind, "groupId": groups[name], "config": config,
                    "tags": [t["id"] for t in tags[: (i % 3) + (1 if i == 0 else 0)]]}})
        for name in ("scratch", "analytics"):
            self.call("connections_create", {"data": {
                "name": name, "type": "postgresql", "tags": [],
                "config": {"type": "postgresql", "host": "localhost", "port": 5432, "database": name,
                           "options": {}, "auth": {"type": "password", "username": "me"}}}})
        favourite = self.connection_named("orders-primary")
        self.call("connections_toggle_favorite", {"id": favourite["id"]})

    def open_editor_for(self, engine):
        self.open_new_connection_editor()
        self.pick_engine(engine)

    def close_editor(self):
        self.editor_button("Cancel")
        self.wait_editor_closed()

    def test_pictures(self):
        self.wait_text("Get started")
        self.shoot_both("home-empty")

        self.seed_library()
        self.driver.get(ORIGIN + "/")
        self.wait_for_home()
        self.row("orders-primary")
        self.shoot_both("home-library")
        self.row("billing").click()
        self.wait_visible("//*[@data-testid='connection-card']")
        self.shoot_both("home-selected")

        for theme in THEMES:
            self.set_theme(theme)  # before any dialog: a modal dialog keeps the title bar from clicks
            self.open_new_connection_editor()
            self.screenshot(f"editor-picker-{theme}.png")
            self.close_editor()

            self.open_editor_for("PostgreSQL")
            self.type_into("conn-name", "orders-primary")
            self.type_into("conn-host", "db-orders.prod.internal")
            self.type_into("conn-database", "orders")
            self.type_into("conn-username", "app")
            self.type_into("conn-password", "secret")
            self.screenshot(f"editor-postgresql-{theme}.png")
            self.click_button("SSL/TLS")
            self.screenshot(f"editor-postgresql-tls-{theme}.png")
            self.click_button("SSH Tunnel")
            self.screenshot(f"editor-postgresql-ssh-{theme}.png")
            self.click_button("Organize")
            self.screenshot(f"editor-postgresql-organize-{theme}.png")
            self.click_button("General")
            self.type_into("conn-database", "")
            self.type_into("conn-username", "")
            self.editor_button("Save")
            self.wait_visible("//*[@id='conn-database-error']")
            self.screenshot(f"editor-postgresql-error-{theme}.png")
            self.close_editor()

            self.open_editor_for("SQLite")
            self.type_into("conn-name", "shop")
            self.type_into("conn-file", "/home/dev/projects/shop/data/shop.sqlite")
            self.screenshot(f"editor-sqlite-{theme}.png")
            self.close_editor()

            self.open_editor_for("Redis")
            self.type_into("conn-name", "sessions-cache")
            self.type_into("conn-host", "cache.prod.internal")
            self.screenshot(f"editor-redis-{theme}.png")
            self.click_button("SSL/TLS")
            self.screenshot(f"editor-redis-tls-{theme}.png")
            self.close_editor()

            self.click_button("Add")
            self.menu_item("Connection from URL")
            self.wait_visible("//*[@data-testid='connection-editor']")
            self.screenshot(f"editor-url-{theme}.png")
            self.driver.find_element("xpath", "//body").send_keys("\ue00c")  # Escape
            self.wait_editor_closed()

        for theme in THEMES:
            self.set_theme(theme)
            # The prompt as the back end raises it: an event on the bus.
            self.driver.execute_script("""window.__KORVANEST__.emit('ssh-host-key-prompt', {
                requestId: 'shot', host: 'bastion.prod.internal', port: 22,
                fingerprint: 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8' });""")
            self.wait_visible("//*[@data-testid='host-key-prompt']")
            self.screenshot(f"host-key-prompt-{theme}.png")
            self.click_button("Reject")
            wait_for(lambda: not self.visible("//*[@data-testid='host-key-prompt']"), what="the prompt to close")


if __name__ == "__main__":
    app_driver.run_main()
