"""Start to the first answered command, with the maker's service answering and
with it hanging, side by side in one run.

Run under Xvfb:
  xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 bench/maker_startup_bench.py \
      --binary <build>/src/main/korvanest [--runs 7]

The stand-in maker service (tests/integration/maker) serves both cases; the
program reaches it through the loopback override. "answering": the update
check says 204 and the promotion has no campaign. "hanging": every maker
endpoint accepts the request and never answers. Each run starts the two cases
in turn on their own data folders (made by a first, uncounted start), and
times from the program's process start to the page's "korvanest:first-answer"
mark. Goal: the medians within 5 % of each other.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

from startup_bench import process_start_epoch, program_pid, start, stop, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "tests", "integration", "maker", "fake_maker_service.py")
PATHS = [f"/v1/updates/linux/{platform.machine()}/0.10.0", "/v1/promo", "/v1/feedback/app", "/v1/updates/behind"]


class Fake:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvanest-maker-bench-")
        port_file = os.path.join(self.dir, "port")
        self.process = subprocess.Popen(["/usr/bin/python3", FAKE, port_file])
        wait_for(lambda: os.path.exists(port_file), what="the fake maker service")
        with open(port_file) as f:
            self.url = "http://127.0.0.1:" + f.read().strip()

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST")
        urllib.request.urlopen(req).read()

    def answering(self):
        self.post("/_reset", {})
        for path in PATHS:
            self.post("/_script", {"path": path, "status": 204})

    def hanging(self):
        self.post("/_reset", {})
        for path in PATHS:
            self.post("/_script", {"path": path, "hang": True})

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def one_start(binary, data_home):
    driver = start(binary, data_home)
    try:
        pid = wait_for(lambda: program_pid(binary, data_home), what="the program's process")
        started = process_start_epoch(pid)
        answer = wait_for(lambda: driver.execute_script("""
            const m = performance.getEntriesByName('korvanest:first-answer')[0];
            return m ? performance.timeOrigin + m.startTime : null;"""),
            what="the first answer's mark", timeout=120)
        return answer - started * 1000.0
    finally:
        stop(driver, binary, data_home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    binary = os.path.realpath(args.binary)
    fake = Fake()
    os.environ["KORVANEST_MAKER_API_URL"] = fake.url
    homes = {name: tempfile.mkdtemp(prefix=f"korvanest-bench-{name}-") for name in ("answering", "hanging")}
    results = {name: [] for name in homes}
    try:
        for name, home in homes.items():
            getattr(fake, name)()
            one_start(binary, home)  # the first start makes the data folder
        for run in range(args.runs):
            for name, home in homes.items():
                getattr(fake, name)()
                ms = one_start(binary, home)
                results[name].append(ms)
                print(f"run {run + 1} {name}: first answer after {ms:.0f} ms", flush=True)
    finally:
        fake.stop()
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)
    a = statistics.median(results["answering"])
    h = statistics.median(results["hanging"])
    print(f"median answering {a:.0f} ms, hanging {h:.0f} ms, hanging/answering {h / a:.3f} (goal within 5 %)")


if __name__ == "__main__":
    sys.exit(main())
