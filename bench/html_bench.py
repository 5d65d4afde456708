"""How a large HTML report fares: 2,000 layers of 64 channels each (128,000
rows) written by calvora.report, opened from disk in headless Chromium
(Debian's chromium and chromium-driver, through selenium).

Run by hand: ``.venv/bin/python bench/html_bench.py [RUNS]``. Prints the
time to write the file and its size, then, best of RUNS (default 5): the
time to load (until the script has drawn the table), to sort by a number
and by a name (until the next frame is drawn), and to filter.
"""

import os
import shutil
import sys
import tempfile
import time

import numpy as np

from calvora.report import write_html
from calvora.report.page import FIGURES

LAYERS, CHANNELS = 2000, 64
NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")

# Times an action from the click to the frame after it.
TIME_TO_NEXT_FRAME = """
const [script, done] = [arguments[0], arguments[arguments.length - 1]];
const start = performance.now();
new Function(script)();
requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
"""
ACTIONS = {
    "sort by snr_var": "document.querySelector('#table th[data-column=\"snr_var\"]').click()",
    "sort by layer": "document.querySelector('#table th[data-column=\"layer\"]').click()",
    "filter by name": "const box = document.getElementById('filter'); box.value = box.value ? '' : 'block17';"
                      "box.dispatchEvent(new Event('input'))",
}


def report_rows(rng):
    """Float32 figures widened to doubles, as the engine gives them: every
    value has its full 17 digits."""
    figures = rng.uniform(-10.0, 70.0, size=(LAYERS * CHANNELS, len(FIGURES))).astype(np.float32)
    names = [f"block{layer // 8}/conv{layer % 8}" for layer in range(LAYERS)]
    return [dict(layer=names[i // CHANNELS], channel=i % CHANNELS, **dict(zip(FIGURES, map(float, values))))
            for i, values in enumerate(figures)]


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    binary = next(filter(None, map(shutil.which, ("chromium", "chromium-browser", "google-chrome"))), None)
    driver = shutil.which("chromedriver")
    if binary is None or driver is None:
        sys.exit("needs chromium and chromedriver: apt-get install -y chromium chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1000", "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(argument)
    env = {key: value for key, value in os.environ.items() if key not in NOT_FOR_THE_BROWSER}
    return webdriver.Chrome(service=Service(driver, env=env), options=options)


def load(driver, url):
    started = time.perf_counter()
    driver.get(url)  # returns after the load event, so after the page's script
    wall = time.perf_counter() - started
    ready = driver.execute_script("return performance.getEntriesByName('calvora-ready')[0].startTime") / 1000
    return ready, wall


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rows = report_rows(np.random.default_rng(0))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "report.html")
        started = time.perf_counter()
        write_html(rows, path, compared=["float/", "int8/"], fail_below=20)
        written = time.perf_counter() - started
        size = os.path.getsize(path)
        print(f"{len(rows)} rows ({LAYERS} layers x {CHANNELS} channels)")
        print(f"write_html: {written:.2f} s, file {size / 2**20:.1f} MiB ({size / len(rows):.0f} bytes per row)")
        driver = browser()
        try:
            url = "file://" + path
            loads = [load(driver, url) for _ in range(runs)]
            print(f"load, until the table is drawn: {min(r for r, _ in loads):.2f} s "
                  f"(the whole navigation: {min(w for _, w in loads):.2f} s)")
            driver.set_script_timeout(60)
            for name, action in ACTIONS.items():
                times = [driver.execute_async_script(TIME_TO_NEXT_FRAME, action) / 1000 for _ in range(runs)]
                print(f"{name}, until the next frame: {min(times):.3f} s (worst {max(times):.3f} s)")
            shown = driver.execute_script("return document.querySelectorAll('#table tbody tr.data').length")
            print(f"table rows in the page: {shown} of {len(rows)}")
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
