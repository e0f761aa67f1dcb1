"""Pictures of the query editor's controls, the shortcut settings and the
assistant panel at 800 x 600 and 1920 x 1080, light and dark, for a person to
look at (not a test; nothing compares them).

  xvfb-run -a -s "-screen 0 2000x1200x24" /usr/bin/python3 take_editor_screenshots.py \
      --binary <korvanest> --artifacts <build>/editor-shots

Uses the sample database of a new user (no server needed): a zoomed query tab
with its result and the transaction mode, the language menu, the editor's
right-click menu, the shortcuts page asking for a modifier and warning of a
clash, the assistant's disclaimer and its model picker with a search.
"""

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import workspace_driver
from workspace_driver import WorkspaceSession, wait_for
from workspace_flows_test import layout_faults

SIZES = ((800, 600), (1920, 1080))
THEMES = ("light", "dark")


class EditorScreenshots(WorkspaceSession):
    def shoot(self, name, reopen=None):
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            wait_for(lambda: self.driver.execute_script("return window.innerWidth") == width, what="the new size")
            for theme in THEMES:
                if self.is_dark() != (theme == "dark"):
                    self.driver.execute_script(
                        "document.querySelector('button[aria-label=\"Toggle theme\"], button[title=\"Toggle theme\"]').click()")
                wait_for(lambda: self.is_dark() == (theme == "dark"), what=f"the {theme} theme")
                if reopen:
                    reopen()
                shot = f"{name}-{width}x{height}-{theme}.png"
                self.screenshot(shot)
                print(shot, layout_faults(self) or "fits", flush=True)

    def escape(self):
        ActionChains(self.driver).send_keys(Keys.ESCAPE).perform()

    def test_pictures(self):
        self.call("assistant_provider_configs_create", {"data": {
            "provider_type": "custom", "display_name": "Team LLM", "base_url": "http://127.0.0.1:9/v1",
            "default_model": "gpt-4o", "models": ["gpt-4o", "gpt-4o-mini", "o3-mini", "llama-3.1-70b"]}})
        path = self.call("connections_ensure_sample_db")
        connection = self.create_connection("Sample bookshop", "sqlite",
                                            {"type": "sqlite", "filePath": path, "mode": "readwrite",
                                             "foreignKeys": True})
        self.open_workspace(connection)
        self.new_query_tab()
        tab = self.ACTIVE_QUERY
        self.type_query("SELECT id, first_name, last_name, email, city FROM customers ORDER BY id")
        self.run_query()
        wait_for(lambda: self.grid_row_count(tab) > 0, what="the result")
        self.click(self.tid("query-format", tab), what="Format")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys("=").send_keys("=").key_up(Keys.CONTROL).perform()
        self.wait_visible(self.tid("editor-zoom", tab), what="the zoom group")
        self.shoot("query-zoomed")

        def language_menu():
            if not self.visible(self.tid("query-language-menu", tab)):
                self.click(self.tid("query-language", tab), what="the language button")
            self.wait_visible(self.tid("query-language-menu", tab), what="the language menu")
        self.shoot("query-language-menu", language_menu)
        self.click(self.tid("query-language-sql", tab), what="SQL")

        def editor_menu():
            self.escape()
            line = self.els(tab + "//*[contains(@class,'cm-line')]")[1]
            line.click()
            ActionChains(self.driver).send_keys(Keys.END).key_down(Keys.SHIFT).send_keys(Keys.HOME).key_up(Keys.SHIFT) \
                .perform()
            self.right_click(line)
            self.wait_visible(self.menu_item_xpath("Reformat code"), what="the editor menu")
        self.shoot("query-context-menu", editor_menu)
        self.escape()

        self.click(self.tid("open-settings"), what="Settings")
        self.click(self.tid("settings-tab-shortcuts"), what="Shortcuts")
        row = "//*[@data-testid='shortcut-row'][@data-shortcut-id='query-editor.zoom-in']"
        self.click(row + self.tid("shortcut-rebind"), what="Rebind")
        ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.ENTER).key_up(Keys.CONTROL).perform()
        self.wait_visible(row + self.tid("shortcut-clash"), what="the clash warning")
        other = "//*[@data-testid='shortcut-row'][@data-shortcut-id='query-editor.zoom-out']"

        def capture_note():
            # Switching the theme moves the focus, which ends a capture: start it again for each picture.
            self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", self.wait_visible(row))
            self.click(other + self.tid("shortcut-rebind"), what="Rebind")
            ActionChains(self.driver).send_keys("k").perform()
            wait_for(lambda: "add a modifier" in self.wait_visible(self.tid("shortcut-capture")).text, what="the note")
        self.shoot("settings-shortcuts", capture_note)
        self.escape()
        self.click(row + self.tid("shortcut-reset"), what="Reset")
        self.click(self.tid("settings-close"), what="Close")
        self.wait_gone(self.tid("settings-dialog"), what="the settings to close")

        self.click(self.tid("assistant-toggle"), what="AI Assistant")
        self.wait_visible(self.tid("assistant-disclaimer"), what="the disclaimer")
        self.shoot("assistant-disclaimer")
        self.click(self.tid("assistant-accept"), what="Got it")

        def model_picker():
            if not self.visible(self.tid("assistant-model-list")):
                self.click(self.tid("assistant-model-picker"), what="the model picker")
            search = self.wait_visible(self.tid("assistant-model-search"), what="the search")
            if search.get_attribute("value") != "mini":
                search.clear()
                search.send_keys("mini")
        from selenium.webdriver.support.select import Select
        Select(self.wait_visible(self.tid("assistant-provider-picker"))).select_by_visible_text("Team LLM")
        self.shoot("assistant-model-picker", model_picker)


if __name__ == "__main__":
    workspace_driver.run_main()
