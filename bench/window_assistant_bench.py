"""A long streamed answer in the assistant panel of the real window, beside curl.

  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/window_assistant_bench.py \
      --binary <build>/src/main/korvanest [--deltas 2000,20000] [--shapes answer,big] [--runs 3] [--fresh]

Run by hand, not by ctest. The fake model server (tests/integration/ai) streams
a reply of N text deltas as fast as the client reads it: "answer" is a long
Markdown answer (headings, paragraphs, lists, SQL code boxes), "big" one
paragraph of N words. For each, in the same run, one after the other:
- `curl -N` reading the same reply from the fake to /dev/null (wall time);
- the chat command with a page listener that only counts the events (what
  reaching the page costs without drawing), from invoke to its answer;
- the panel on the sample SQLite database: from the press of "Send" to the
  final answer shown (the stored message in place of the streaming one),
  timed in the page (Performance API, a MutationObserver on the message list),
  with the time to the first text and the longest gap between two frames
  while it streamed (the window does not answer during such a gap); then
  the time until the shown answer is painted (the first frame after it) and
  the longest frame gap over the few frames that follow it, while the final
  answer is laid out and painted. Each frame over 50 ms is listed under its run,
  with when it ended and the characters shown before and after it (the frame
  after Send shows none more; the one the first text lands in, 2 KB).
The conversation is discarded before each run, so every run starts from an
empty panel. The page keeps the HTML of the Markdown blocks it has drawn, so
a run of the same answer again draws the Markdown from what is kept; with
--fresh every run of the Markdown answer (the warm-up too) asks for one
whose paragraphs and headings no other run has, so that each is read,
rendered and sanitised anew, as a new answer is. Medians of the runs, with the load average beside them. The
machine may be shared: read the ratios, side by side, not the times.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "workspace"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "assistant"))

import workspace_driver  # noqa: E402
from workspace_driver import wait_for  # noqa: E402
from assistant_test import Fake  # noqa: E402

KEY = "kv-bench-key-0001"

# Presses "Send" and waits for the answer to be shown: the streaming answer gone
# and one more stored answer in the list. Frames are counted meanwhile.
SEND = """
const [done] = arguments;
const list = document.querySelector('[data-testid="assistant-messages"]');
const send = document.querySelector('[data-testid="assistant-send"]');
if (!list || !send || send.disabled) { done({ ok: false, error: 'the panel is not ready to send' }); return; }
const before = list.querySelectorAll('[data-testid="assistant-answer"]').length;
let first = null, finished = false, frames = 0, longest = 0, last = null, ms = null, drawn = null;
const streamingText = () => {
  const s = list.querySelector('[data-testid="assistant-streaming"] .assistant-markdown, [data-testid="assistant-streaming"] [data-testid="assistant-code-box"]');
  return s !== null;
};
const shown = () => !list.querySelector('[data-testid="assistant-streaming"]')
    && list.querySelectorAll('[data-testid="assistant-answer"]').length === before + 1;
// Of a long answer that came faster than it can be drawn, the end is shown first and the
// rest drawn over the frames after: its whole text is in the page once no part waits.
const waiting = () => list.querySelector('[data-testid="assistant-answer-waiting"]') !== null;
// After the whole answer is in the page, a few more frames are watched: its last layout and painting fall in them.
const AFTER_FRAMES = 5;
let after = 0, afterFrames = 0, whole = null, filling = 0;
// Each frame over 50 ms: when it ended, how long it took, and the characters shown before and after it.
const slow = [];
let shownBefore = 0;
const shownChars = () => {
  const all = list.querySelectorAll('[data-testid="assistant-streaming"], [data-testid="assistant-answer"]');
  return all.length ? all[all.length - 1].textContent.length : 0;
};
const frame = (now) => {
  const chars = shownChars();
  if (last !== null && now - last > 50) slow.push([Math.round(now - started), Math.round(now - last), shownBefore, chars]);
  shownBefore = chars;
  if (last !== null) {
    if (whole !== null) after = Math.max(after, now - last);
    else if (finished) filling = Math.max(filling, now - last);
    else longest = Math.max(longest, now - last);
  }
  last = now;
  if (!finished) frames++;
  else if (drawn === null) drawn = performance.now() - started;
  if (finished && whole === null && !waiting()) whole = performance.now() - started;
  if (whole !== null && ++afterFrames > AFTER_FRAMES) {
    const answers = list.querySelectorAll('[data-testid="assistant-answer"]');
    const text = answers[answers.length - 1].textContent;
    done({ ok: true, ms, first, frames, longest, drawn, whole, filling, after, slow, chars: text.length, tail: text.slice(-40) });
    return;
  }
  requestAnimationFrame(frame);
};
const observer = new MutationObserver(() => {
  if (first === null && streamingText()) first = performance.now() - started;
  if (!shown()) return;
  ms = performance.now() - started;
  finished = true;
  observer.disconnect();
});
// The stored answer takes over the streamed one's element: its marker attribute may be the last change.
observer.observe(list, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['data-testid'] });
const started = performance.now();
requestAnimationFrame(frame);
send.click();
"""

# The same reply through the chat command and its events, with a listener that
# only counts: what reaching the page costs, without the panel drawing it.
BRIDGE = """
const [request, done] = arguments;
const k = window.__KORVANEST__;
let events = 0, chars = 0;
const started = performance.now();
k.listen('assistant://stream/' + request.stream_id, (m) => {
  events++;
  if (m.payload.type === 'delta') chars += m.payload.content.length;
}).then((unlisten) => k.invoke('assistant_chat_send', { request }).then(
  () => { const ms = performance.now() - started; unlisten(); done({ ok: true, ms, events, chars }); },
  (error) => { unlisten(); done({ ok: false, error: JSON.stringify(error) }); }));
"""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class AssistantStreamBench(workspace_driver.WorkspaceSession):

    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.fake.stop()

    def curl_ms(self, model):
        body = json.dumps({"model": model, "stream": True, "messages": [{"role": "user", "content": "Explain"}]})
        started = time.monotonic()
        subprocess.run(["curl", "-sS", "-N", "-o", "/dev/null", "-H", "Content-Type: application/json",
                        "-H", "Authorization: Bearer " + KEY, "--data-binary", body,
                        self.fake.url + "/v1/chat/completions"], check=True)
        return (time.monotonic() - started) * 1000.0

    def choose(self, model):
        self.choose_model(model)

    def fresh_chat(self):
        if not self.visible(self.tid("assistant-empty")):
            self.click(self.tid("assistant-discard"), "Discard current conversation and start fresh")
        self.wait_visible(self.tid("assistant-empty"), "an empty chat")

    def ask(self, model):
        self.fresh_chat()
        self.choose(model)
        field = self.wait_visible(self.tid("assistant-input"), "the message field")
        field.clear()
        field.send_keys("Explain the orders table at length")
        wait_for(lambda: self.visible(self.tid("assistant-send"))[0].is_enabled(), what="Send to be enabled")
        answer = self.driver.execute_async_script(SEND)
        self.assertTrue(answer["ok"], answer.get("error"))
        return answer

    def bridge(self, model, run):
        request = {"stream_id": f"bench-{model}-{run}", "provider_type": "custom",
                   "provider_config_id": self.config["id"], "model": model, "message": "Explain"}
        answer = self.driver.execute_async_script(BRIDGE, request)
        self.assertTrue(answer["ok"], answer.get("error"))
        return answer

    def test_a_long_answer_beside_curl(self):
        self.driver.set_script_timeout(1800)
        models = [f"{shape}-{n}" for n in ARGS_DELTAS for shape in ARGS_SHAPES]
        runs_of = {model: [model] * (ARGS_RUNS + 1) for model in models}
        if ARGS_FRESH:
            for model in models:
                if model.startswith("answer-"):
                    runs_of[model] = [f"{model}-warm"] + [f"{model}-run{run + 1}" for run in range(ARGS_RUNS)]
        listed = list(dict.fromkeys(name for model in models for name in runs_of[model]))
        self.config = self.call("assistant_provider_configs_create", {"data": {
            "provider_type": "custom", "display_name": "Fake LLM", "api_key": KEY, "base_url": self.fake.url + "/v1",
            "default_model": listed[0], "models": listed}})
        path = self.call("connections_ensure_sample_db")
        sample = self.create_connection("Sample", "sqlite", {"type": "sqlite", "filePath": path,
                                                             "mode": "readwrite", "foreignKeys": True})
        self.open_workspace(sample)
        self.click(self.tid("assistant-toggle"), "the assistant button")
        self.click(self.tid("assistant-disclaimer-dont-show"), "Don't show this again")
        self.click(self.tid("assistant-accept"), "Got it")
        from selenium.webdriver.support.select import Select
        picker = self.wait_visible(self.tid("assistant-provider-picker"), "the provider picker")
        wait_for(lambda: "Fake LLM" in picker.text, what="the configured provider in the picker")
        Select(picker).select_by_visible_text("Fake LLM")

        summary = []
        for model in models:
            # A warm-up of each path first.
            names = runs_of[model]
            self.curl_ms(names[0])
            warm = self.ask(names[0])
            if model.startswith("answer-"):
                self.assertTrue(warm["tail"].strip().endswith("End of answer."), warm["tail"])
            self.bridge(names[0], "warm")
            print(f"\n{model}{' (fresh)' if names[0] != model else ''}: {warm['chars']:,} characters shown\n"
                  f"run   curl -N ms   events only ms   panel ms   first text ms   frames   longest frame gap ms"
                  f"   painted ms   whole ms   gap drawing the rest ms   gap after ms   characters   load average",
                  file=sys.stderr)
            runs = []
            for run in range(ARGS_RUNS):
                curl = self.curl_ms(names[run + 1])
                events = self.bridge(names[run + 1], run)
                panel = self.ask(names[run + 1])
                runs.append((curl, panel["ms"], panel["first"] or 0.0, panel["longest"], events["ms"], panel["drawn"],
                             panel["after"], panel["whole"], panel["filling"]))
                print(f"{run + 1:>3}   {curl:>10.0f}   {events['ms']:>14.0f}   {panel['ms']:>8.0f}   "
                      f"{panel['first'] or 0:>13.0f}   {panel['frames']:>6}   {panel['longest']:>20.0f}   "
                      f"{panel['drawn']:>10.0f}   {panel['whole']:>8.0f}   {panel['filling']:>23.0f}   "
                      f"{panel['after']:>12.0f}   {panel['chars']:>10,}   {load_average()}", file=sys.stderr)
                for at, gap, before, after in panel["slow"]:
                    print(f"      frame over 50 ms: {gap} ms, ending {at} ms after Send, characters shown "
                          f"{before:,} -> {after:,}", file=sys.stderr)
            med = [statistics.median(r[i] for r in runs) for i in range(9)]
            summary.append((model, med, load_average()))
        print("\nmedians", file=sys.stderr)
        for model, (curl, panel, first, gap, events, drawn, after, whole, filling), load in summary:
            print(f"{model}: curl -N {curl:.0f} ms; events only {events:.0f} ms ({events / curl:.1f}x curl); "
                  f"panel {panel:.0f} ms ({panel / curl:.1f}x curl), "
                  f"first text {first:.0f} ms, longest frame gap {gap:.0f} ms; painted {drawn:.0f} ms; "
                  f"whole answer in the page {whole:.0f} ms ({whole / curl:.1f}x curl), longest gap meanwhile "
                  f"{filling:.0f} ms; longest gap after {after:.0f} ms; load average {load}", file=sys.stderr)

ARGS_DELTAS = [2000, 20000]
ARGS_SHAPES = ["answer", "big"]
ARGS_RUNS = 3
ARGS_FRESH = False

if __name__ == "__main__":
    for flag, name, parse in (("--deltas", "ARGS_DELTAS", lambda v: [int(x) for x in v.split(",")]),
                              ("--shapes", "ARGS_SHAPES", lambda v: v.split(",")),
                              ("--runs", "ARGS_RUNS", int)):
        if flag in sys.argv:
            i = sys.argv.index(flag)
            globals()[name] = parse(sys.argv[i + 1])
            del sys.argv[i:i + 2]
    if "--fresh" in sys.argv:
        sys.argv.remove("--fresh")
        ARGS_FRESH = True
    workspace_driver.run_main()
