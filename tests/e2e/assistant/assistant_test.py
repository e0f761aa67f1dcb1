"""The AI provider screens as a new user meets them, in the real window: the
panel on the sample database, the disclaimer, "AI Settings" with a Custom LLM
served by the fake model server, a key of the wrong form, and the GitHub
sign-in against the fake code host. No key or token may reach the page's
text, its local storage or the program's folders.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))

import workspace_driver  # noqa: E402
from workspace_driver import lit, wait_for  # noqa: E402

FAKE = os.path.join(HERE, "..", "..", "integration", "ai", "fake_model_server.py")
KEY = "kv-custom-Secret-7d3f9a"
TOKEN = "gho_fakeSignedInToken1234"


class Fake:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvanest-ai-fake-")
        port_file = os.path.join(self.dir, "port")
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE, port_file])
        wait_for(lambda: os.path.exists(port_file), what="the fake model server")
        with open(port_file) as f:
            self.url = "http://127.0.0.1:" + f.read().strip()

    def log(self):
        with urllib.request.urlopen(self.url + "/_log") as r:
            return json.loads(r.read())

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class AssistantProvidersTest(workspace_driver.WorkspaceSession):

    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        # Loopback-only overrides of the services' roots, read by the program.
        os.environ["KORVANEST_AI_OPENAI_URL"] = cls.fake.url
        os.environ["KORVANEST_AI_GITHUB_LOGIN_URL"] = cls.fake.url
        os.environ["KORVANEST_AI_COPILOT_API_URL"] = cls.fake.url
        os.environ["KORVANEST_AI_COPILOT_CHAT_URL"] = cls.fake.url
        os.environ["KORVANEST_ASSISTANT_DEBUG"] = "1"
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.fake.stop()

    def status(self):
        return self.wait_visible(self.tid("ai-status")).text

    def wait_status(self, start):
        return wait_for(lambda: (self.visible(self.tid("ai-status")) is not None
                                 and self.status().startswith(start) and self.status()),
                        what=f"the status {start!r}", timeout=30)

    def type_into(self, testid, text):
        field = self.wait_visible(self.tid(testid))
        field.clear()
        field.send_keys(text)

    def test_a_new_user_configures_a_custom_llm_and_signs_in_with_github(self):
        path = self.call("connections_ensure_sample_db")
        connection = self.create_connection("Sample", "sqlite", {"type": "sqlite", "filePath": path,
                                                                 "mode": "readwrite", "foreignKeys": True})
        self.open_workspace(connection)

        switch = self.wait_visible("//*[@data-korvanest-drag-region]" + self.tid("assistant-toggle"),
                                   "the title bar's assistant switch")
        switch.click()
        self.wait_visible(self.tid("assistant-disclaimer"), "the disclaimer")
        self.click(self.tid("assistant-disclaimer-dont-show"), "Don't show this again")
        self.click(self.tid("assistant-accept"), "Got it")
        self.click(self.tid("assistant-settings"), "Settings")
        self.wait_visible("//*[normalize-space()='AI Settings']", "the AI Settings dialog")

        # An Anthropic key on the OpenAI tab is refused before anything is sent.
        self.click(self.tid("ai-tab-openai"))
        self.type_into("ai-api-key", "sk-ant-api03-abcdefgh")
        self.click(self.tid("ai-test"), "Test Connection")
        self.wait_status("Invalid API key format")
        self.assertEqual(self.fake.log(), [])

        # A Custom LLM against the fake: key, base URL and a header line.
        self.click("//button[normalize-space()='Configure providers...']")
        self.wait_visible(self.tid("ai-tab-custom-config"), "the new custom provider")
        self.type_into("ai-display-name", "Team LLM")
        self.type_into("ai-api-key", KEY)
        self.type_into("ai-base-url", self.fake.url + "/v1")
        self.type_into("ai-custom-headers", "X-Team: data")
        self.click(self.tid("ai-test"), "Test Connection")
        self.assertRegex(self.wait_status("Connection successful - "), r"^Connection successful - \d+ms$")
        self.click(self.tid("ai-save"), "Save")
        self.wait_status("Saved")
        self.click(self.tid("ai-refresh-models"), "Refresh")
        wait_for(lambda: "gpt-4o-mini" in self.wait_visible(self.tid("ai-model-list")).text, what="the model list")
        checks = [r for r in self.fake.log() if r["path"] == "/v1/models"]
        self.assertTrue(checks)
        self.assertIn(["X-Team", "data"], checks[0]["headers"])

        # Reopened, the key shows only as 24 stars and its fingerprint.
        self.driver.switch_to.active_element.send_keys("\ue00c")  # Escape, where the focus is
        self.wait_gone("//*[normalize-space()='AI Settings']", "the dialog to close")
        self.wait_visible(self.tid("assistant-panel"), "the panel, still open under the dialog")
        self.click(self.tid("assistant-settings"), "Settings")
        self.click(self.tid("ai-tab-custom-config"), "the Team LLM tab")
        masked = self.wait_visible(self.tid("ai-masked-key")).text
        self.assertEqual(masked, "*" * 24 + KEY[-4:])

        # "Sign in with GitHub" against the fake code host.
        self.click(self.tid("ai-tab-github_copilot"))
        self.click(self.tid("ai-github-sign-in"), "Sign in with GitHub")
        code = self.wait_visible(self.tid("copilot-user-code"), "the user code")
        self.assertEqual(code.text, "WDJB-MJHT")
        self.wait_status("Signed in with GitHub")

        # The panel's model picker lists what the connected provider serves, and searches it.
        self.driver.switch_to.active_element.send_keys("\ue00c")
        self.wait_gone("//*[normalize-space()='AI Settings']", "the dialog to close")
        from selenium.webdriver.support.select import Select
        Select(self.wait_visible(self.tid("assistant-provider-picker"))).select_by_visible_text("Team LLM")
        listed = len([r for r in self.fake.log() if r["path"] == "/v1/models"])
        self.click(self.tid("assistant-model-picker"), "the model picker")
        options = lambda: self.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=\"assistant-model-option\"]')].map((e) => e.textContent.trim())")
        wait_for(lambda: "gpt-4o-mini" in options(), what="the provider's models in the picker")
        self.assertEqual(len([r for r in self.fake.log() if r["path"] == "/v1/models"]), listed + 1)
        search = self.wait_visible(self.tid("assistant-model-search"), "Search models...")
        self.assertEqual(search.get_attribute("placeholder"), "Search models...")
        search.send_keys("MINI")
        wait_for(lambda: options() == ["gpt-4o-mini"], what="only the matching model")
        search.send_keys("zz")
        self.assertEqual(self.wait_visible(self.tid("assistant-model-none")).text, "No models match")
        search.clear()
        search.send_keys("4o-mini\ue007")  # Enter picks the first match
        self.wait_gone(self.tid("assistant-model-list"), "the list to close")
        self.assertEqual(self.wait_visible(self.tid("assistant-model-picker")).get_attribute("title"), "gpt-4o-mini")
        # Opened again, the list comes from what was fetched: no second request.
        self.choose_model("gpt-4o")
        self.assertEqual(len([r for r in self.fake.log() if r["path"] == "/v1/models"]), listed + 1)

        # "Don't show this again" holds on a new page.
        self.open_workspace(connection)
        self.click(self.tid("assistant-toggle"), "the assistant switch")
        self.wait_visible(self.tid("assistant-panel"), "the panel")
        self.assertFalse(self.visible(self.tid("assistant-disclaimer")), "no disclaimer the second time")

        # Neither the key nor the token reached the page or the program's folders.
        page = self.driver.execute_script(
            "return document.documentElement.outerHTML + JSON.stringify(Object.assign({}, localStorage))")
        for secret in (KEY, TOKEN):
            self.assertNotIn(secret, page)
        for root, _, files in os.walk(self.data_home):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                for secret in (KEY, TOKEN):
                    self.assertNotIn(secret.encode(), data, os.path.join(root, name))


if __name__ == "__main__":
    workspace_driver.run_main()
