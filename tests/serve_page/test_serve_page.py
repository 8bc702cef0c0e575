#!/usr/bin/env python3
"""zumeter serve's page in a headless Chromium: the live reading, the chart, the link state through an
unplug and a replug of the simulator, the stored results against `zumeter --json memory` and the CSV
download against `zumeter --csv memory`, and no console errors on the way.

Run by CTest (tests/CMakeLists.txt) with ZUMETER and ZUMETER_SIM set; exits 77 (skipped) with one line
when Chromium, its driver or Selenium is missing. ZUMETER_SCREENSHOTS names a folder for a desktop and
a phone-sized screenshot of the page.
"""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def missing():
    if not os.access(CHROMIUM, os.X_OK):
        return "chromium not found (Debian chromium)"
    if not os.access(CHROMEDRIVER, os.X_OK):
        return "chromedriver not found (Debian chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium not importable (Debian python3-selenium)"
    return None


ZUMETER = os.environ.get("ZUMETER", "")
ZUMETER_SIM = os.environ.get("ZUMETER_SIM", "")
TICK_MS = 200
# The library calls a silent meter lost after its answer time-out (3.25 s); "within two ticks" of that.
LOST_WAIT_S = 3.25 + 2 * TICK_MS / 1000 + 2
WAIT_S = 20


class Process:
    """A child process whose stdout lines are collected by a thread, so a pipe never fills."""

    def __init__(self, args):
        self.args = args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=WAIT_S):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("%s: no line like %r; it said:\n%s" % (self.args[0], pattern, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()


def open_browser(downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,900"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": downloads, "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def serve(tool, *options):
    """zumeter serve on a free port at the test's tick; the server and the page's address."""
    server = Process(tool + ["serve", "--listen", "127.0.0.1:0", "--interval", str(TICK_MS), *options])
    return server, server.wait_line(r"(http://[0-9.]+:[0-9]+)/?").group(1) + "/"


def severe(browser):
    return [e for e in browser.get_log("browser") if e.get("level") == "SEVERE"]


class PageCase(unittest.TestCase):
    """The page of a serve over the simulators in cls.sims, in a browser; all gone at the end."""

    @classmethod
    def open_page(cls, tool, downloads):
        cls.server, cls.url = serve(tool)
        cls.browser = open_browser(downloads)
        cls.browser.get(cls.url)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.stop()
        for sim in cls.sims:
            sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def wait(self, condition, what, timeout=WAIT_S):
        from selenium.webdriver.support.ui import WebDriverWait

        return WebDriverWait(self.browser, timeout, poll_frequency=0.05).until(lambda d: condition(), message=what)


class ServePage(PageCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zumeter-serve-page-")
        cls.link = os.path.join(cls.dir, "meter")
        cls.control_pipe = os.path.join(cls.dir, "meter.ctl")
        cls.downloads = os.path.join(cls.dir, "downloads")
        os.mkdir(cls.downloads)
        # A noisy signal, so that each tick reads a new value.
        cls.sim = Process([ZUMETER_SIM, "--link", cls.link, "--control", cls.control_pipe, "--signal", "mean=-12.3,noise=0.05,seed=7"])
        cls.sims = [cls.sim]
        cls.sim.wait_line(r"^control: ")
        # What the command line says of the meter, before the server holds its port.
        tool = [ZUMETER, "--device", cls.link]
        cls.memory_json = json.loads(subprocess.run(tool + ["--json", "memory"], check=True, capture_output=True, text=True).stdout)
        cls.memory_csv = subprocess.run(tool + ["--csv", "memory"], check=True, capture_output=True, text=True).stdout
        cls.autotest_json = json.loads(subprocess.run(tool + ["--json", "autotest"], check=True, capture_output=True, text=True).stdout)

        cls.open_page(tool, cls.downloads)

    # --- helpers -----------------------------------------------------------------------------------

    def block(self):
        from selenium.webdriver.common.by import By

        return self.wait(lambda: self.browser.find_element(By.CSS_SELECTOR, "section.meter"), "a block for the meter")

    def text(self, selector):
        from selenium.webdriver.common.by import By

        return self.block().find_element(By.CSS_SELECTOR, selector).text

    def link_state(self):
        from selenium.webdriver.common.by import By

        p = self.block().find_element(By.CSS_SELECTOR, ".link")
        return p.get_attribute("data-state"), p.text

    def points(self):
        return int(self.block().get_attribute("data-points") or 0)

    def control(self, command):
        with open(self.control_pipe, "w") as pipe:
            pipe.write(command + "\n")

    # --- the page ----------------------------------------------------------------------------------

    def test_1_shows_the_reading_and_updates_it(self):
        from selenium.webdriver.common.by import By

        value = lambda: self.text(".power .value")  # noqa: E731
        first = self.wait(lambda: re.fullmatch(r"-?\d+\.\d\d", value()) and value(), "a power reading in dBm")
        self.assertEqual(self.text(".power .unit"), "dBm")
        self.assertRegex(self.text(".wavelength"), r"^\d+(\.\d+)? nm$")
        self.assertEqual(self.link_state(), ("found", "found"))
        # A reading of the simulated signal differs from one tick to the next; the page follows it.
        self.wait(lambda: value() != first, "the reading to change")
        # Without --allow-set the page offers no setting.
        self.assertEqual(self.block().find_elements(By.CSS_SELECTOR, ".set-wavelength"), [])

    def test_2_relative_mode_shows_the_level_against_the_reference(self):
        from selenium.webdriver.common.by import By

        self.block().find_element(By.CSS_SELECTOR, 'button[data-mode="relative"]').click()
        self.wait(lambda: self.text(".power .unit") == "dB", "the relative level in dB")
        # The signal's -12.3 dBm against the simulated meter's reference of -10 dBm.
        self.wait(lambda: re.fullmatch(r"-?\d+\.\d\d", self.text(".power .value")), "a relative level")
        self.assertAlmostEqual(float(self.text(".power .value")), -2.3, delta=0.5)
        self.block().find_element(By.CSS_SELECTOR, 'button[data-mode="absolute"]').click()
        self.wait(lambda: self.text(".power .unit") == "dBm", "back to dBm")

    def test_3_the_chart_grows(self):
        from selenium.webdriver.common.by import By

        self.wait(lambda: self.points() >= 2, "two readings in the chart")
        before = self.points()
        self.wait(lambda: self.points() >= before + 3, "the chart to grow")
        self.assertTrue(self.block().find_element(By.CSS_SELECTOR, ".chart canvas").is_displayed())

    def chart(self, what):
        return self.browser.execute_script("const m = meters.values().next().value; return " + what)

    def test_3b_the_uw_button_switches_the_chart_too(self):
        from selenium.webdriver.common.by import By

        self.block().find_element(By.CSS_SELECTOR, 'button[data-mode="microwatt"]').click()
        self.wait(lambda: self.block().get_attribute("data-chart-unit") == "µW", "the chart in µW")
        newest = self.chart("m.chart.data[1].filter(v => v !== null).slice(-1)[0]")
        # -12.3 dBm is 58.9 µW (the noise moves it by about 1 %); the chart in dBm would be near -12.
        self.assertAlmostEqual(newest, 10 ** (-12.3 / 10) * 1000, delta=3)
        self.block().find_element(By.CSS_SELECTOR, 'button[data-mode="absolute"]').click()
        self.wait(lambda: self.block().get_attribute("data-chart-unit") == "dBm", "the chart in dBm again")

    def test_3c_the_chart_is_sized_to_its_block_on_resize_too(self):
        fits = "m.chart.width <= m.el.clientWidth && m.chart.width > m.el.clientWidth - 100"
        self.wait(lambda: self.chart(fits), "a chart as wide as its block")
        for width in (800, 1280):
            self.browser.set_window_size(width, 900)
            self.wait(lambda: self.chart(fits), "the chart following its block at %d px" % width)

    def test_4_memory_table_is_what_zumeter_json_memory_says(self):
        from selenium.webdriver.common.by import By

        self.block().find_element(By.CSS_SELECTOR, ".read-memory").click()
        self.wait(lambda: self.block().get_attribute("data-memory") == "shown", "the stored results", timeout=60)
        rows = self.block().find_elements(By.CSS_SELECTOR, "table.memory tbody tr")
        expected = []
        for cell in self.memory_json["cells"]:
            for w in cell["wavelengths"] or [{}]:
                expected.append(dict(w, index=cell["index"], label=cell["label"], type=cell["type"], remote_serial=cell["remote_serial"]))
        self.assertEqual(len(rows), len(expected))
        for row, want in zip(rows, expected):
            got = {td.get_attribute("data-key"): td.text for td in row.find_elements(By.TAG_NAME, "td")}
            for key, value in want.items():
                shown = got[key]
                where = "cell %s, %s" % (want["index"], key)
                if value is None:
                    self.assertEqual(shown, "–", where)
                elif isinstance(value, bool):
                    self.assertEqual(shown, "yes" if value else "no", where)
                elif isinstance(value, (int, float)):
                    self.assertAlmostEqual(float(shown), value, places=2, msg=where)
                else:
                    self.assertEqual(shown, str(value), where)

    def test_5_csv_download_is_what_zumeter_csv_memory_says(self):
        from selenium.webdriver.common.by import By

        link = self.block().find_element(By.CSS_SELECTOR, "a.memory-csv")
        name = link.get_attribute("download")
        link.click()
        path = os.path.join(self.downloads, name)
        # Chrome writes NAME.crdownload and renames it when the download is whole.
        self.wait(lambda: os.path.exists(path), "the CSV download", timeout=60)
        with open(path, newline="") as f:
            got = f.read()
        self.assertEqual(list(csv.reader(io.StringIO(got))), list(csv.reader(io.StringIO(self.memory_csv))))

    def test_6_autotest_table_is_what_zumeter_json_autotest_says(self):
        from selenium.webdriver.common.by import By

        self.block().find_element(By.CSS_SELECTOR, ".read-autotest").click()
        self.wait(lambda: self.block().get_attribute("data-autotest") == "shown", "the auto-test results", timeout=60)
        rows = self.block().find_elements(By.CSS_SELECTOR, "table.autotest tbody tr")
        got = {}
        for row in rows:
            cells = {td.get_attribute("data-key"): td.text for td in row.find_elements(By.TAG_NAME, "td")}
            got[row.get_attribute("data-field")] = cells["value"]
        self.assertEqual(set(got), set(self.autotest_json))
        for key, value in self.autotest_json.items():
            if value is None:
                self.assertEqual(got[key], "–", key)
            elif isinstance(value, (int, float)) and not isinstance(value, bool):
                self.assertAlmostEqual(float(got[key]), value, places=2, msg=key)
            else:
                self.assertEqual(got[key], str(value), key)

    def test_6b_autotest_rows_have_human_titles_with_units(self):
        from selenium.webdriver.common.by import By

        self.block().find_element(By.CSS_SELECTOR, ".read-autotest").click()
        self.wait(lambda: self.block().get_attribute("data-autotest") == "shown", "the auto-test results", timeout=60)
        titles = {}
        for row in self.block().find_elements(By.CSS_SELECTOR, "table.autotest tbody tr"):
            titles[row.get_attribute("data-field")] = row.find_element(By.CSS_SELECTOR, 'td[data-key="key"]').text
        for key, title in (
            ("one_way_power_dbm", "One-way: power (dBm)"),
            ("one_way_wavelength_nm", "One-way: wavelength (nm)"),
            ("two_way_wavelength_number", "Two-way: wavelength number"),
            ("two_way_remote_serial", "Two-way: far unit serial"),
            ("local_rl_offset_db", "Local: return loss offset (dB)"),
            ("remote_return_loss_db", "Far unit: return loss (dB)"),
        ):
            self.assertEqual(titles[key], title, key)
        # No row shows a JSON name, whatever the result holds; a level names its unit.
        for key, title in titles.items():
            self.assertNotIn("_", title, key)
            if key.endswith(("_dbm", "_db", "_nm")):
                self.assertRegex(title, r"\((dBm|dB|nm)\)$", key)
        heads = [th.text for th in self.block().find_elements(By.CSS_SELECTOR, "table.autotest thead th")]
        self.assertEqual(heads, ["Quantity", "Value"])

    def test_7_lost_when_unplugged_and_found_again(self):
        self.wait(lambda: self.link_state()[0] == "found", "the meter found")
        # Every state the page shows is noted, so a "lost" followed at once by "searching again" counts.
        self.browser.execute_script(
            """const p = document.querySelector("section.meter .link");
            window.linkTexts = [];
            new MutationObserver(() => window.linkTexts.push(p.textContent)).observe(p, {subtree: true, childList: true, characterData: true});"""
        )
        shown = lambda: self.browser.execute_script("return window.linkTexts")  # noqa: E731
        self.control("unplug")
        self.wait(lambda: "lost" in shown(), "lost", timeout=LOST_WAIT_S)
        self.assertEqual(self.text(".power .value"), "–")
        self.control("replug")
        self.wait(lambda: self.link_state() == ("found", "found"), "found again", timeout=WAIT_S)
        self.wait(lambda: self.text(".power .value") != "–", "a reading again")

    def test_8_screenshots(self):
        folder = os.environ.get("ZUMETER_SCREENSHOTS")
        if not folder:
            self.skipTest("ZUMETER_SCREENSHOTS not set")
        os.makedirs(folder, exist_ok=True)
        for name, width, height in (("desktop", 1280, 900), ("phone", 390, 844)):
            self.browser.set_window_size(width, height)
            self.wait(lambda: self.points() > 0, "readings")
            full = self.browser.execute_script("return document.documentElement.scrollHeight")
            self.browser.set_window_size(width, min(full + 140, 3000))
            self.browser.save_screenshot(os.path.join(folder, "serve-page-%s.png" % name))
        self.browser.set_window_size(1280, 900)

    def test_9_no_console_errors(self):
        self.assertEqual(severe(self.browser), [])


class ServePageTwoMeters(PageCase):
    """Two meters side by side at 1280 px: each chart in its own box, the stored results' power in
    sight and their index and label in place while the table scrolls."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zumeter-serve-page-")
        cls.sims = []
        tool = [ZUMETER]
        for i, mean in enumerate((-12.3, -20.1)):
            link = os.path.join(cls.dir, "meter%d" % i)
            sim = Process([ZUMETER_SIM, "--link", link, "--signal", "mean=%s,noise=0.05,seed=%d" % (mean, i + 1)])
            cls.sims.append(sim)
            sim.wait_line(r"^link: ")
            tool += ["--device", link]
        cls.open_page(tool, cls.dir)

    def script(self, body):
        return self.browser.execute_script(body)

    def blocks(self):
        from selenium.webdriver.common.by import By

        self.wait(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "section.meter")) == 2, "two meter blocks")
        return self.browser.find_elements(By.CSS_SELECTOR, "section.meter")

    def test_a_each_chart_fits_its_own_box_also_after_a_resize(self):
        self.blocks()
        # Each chart's canvas inside its own block's box, and nearly as wide: its newest readings in sight.
        fit = """return [...meters.values()].map(m => {
            const box = m.el.getBoundingClientRect(), c = m.el.querySelector(".chart canvas").getBoundingClientRect();
            return c.width > 0 && c.left >= box.left && c.right <= box.right && c.width > box.width - 100;
        })"""
        side_by_side = "const [a, b] = document.querySelectorAll('section.meter'); return a.getBoundingClientRect().right <= b.getBoundingClientRect().left"
        for width, beside in ((1280, True), (1000, True), (800, False), (1280, True)):
            self.browser.set_window_size(width, 900)
            self.wait(lambda: self.script(side_by_side) == beside, "the blocks %s at %d px" % ("side by side" if beside else "stacked", width))
            self.wait(lambda: self.script(fit) == [True, True], "each chart in its box at %d px: %s" % (width, self.script(fit)))

    def test_b_stored_results_power_in_sight_and_index_and_label_in_place(self):
        from selenium.webdriver.common.by import By

        self.browser.set_window_size(1280, 900)
        blocks = self.blocks()
        for block in blocks:
            block.find_element(By.CSS_SELECTOR, ".read-memory").click()
        for block in blocks:
            self.wait(lambda: block.get_attribute("data-memory") == "shown", "the stored results", timeout=60)
        # Where a column stands against its table's box (which scrolls) and the window.
        where = """const block = document.querySelectorAll('section.meter')[arguments[0]];
            const box = block.querySelector('.scroll'), r = box.getBoundingClientRect();
            const at = key => { const c = box.querySelector('table.memory tbody tr td[data-key="' + key + '"]').getBoundingClientRect();
                                return {left: c.left - r.left, right: c.right - r.left}; };
            return {width: box.clientWidth, scrolls: box.scrollWidth > box.clientWidth, boxRight: r.right,
                    index: at('index'), label: at('label'), power: at('power_dbm'), error: at('error'),
                    winWidth: document.documentElement.clientWidth};"""
        scroll = "const box = document.querySelectorAll('section.meter')[arguments[0]].querySelector('.scroll'); box.scrollLeft = arguments[1]; return box.scrollLeft"
        for i in range(2):
            before = self.browser.execute_script(where, i)
            where_i = "block %d: %s" % (i, before)
            self.assertLessEqual(before["boxRight"], before["winWidth"], where_i)  # the box stays on the page
            self.assertTrue(before["scrolls"], where_i)  # else the checks below prove nothing
            for key in ("index", "label", "power"):
                self.assertGreaterEqual(before[key]["left"], 0, key + ", " + where_i)
                self.assertLessEqual(before[key]["right"], before["width"], key + ", " + where_i)
            self.assertGreater(self.browser.execute_script(scroll, i, 100000), 0, where_i)
            after = self.browser.execute_script(where, i)
            where_i = "block %d scrolled: %s" % (i, after)
            for key in ("index", "label"):
                self.assertAlmostEqual(after[key]["left"], before[key]["left"], delta=1, msg=key + ", " + where_i)
            # The last column reachable, and the power gone under the sticky ones.
            self.assertLessEqual(after["error"]["right"], after["width"] + 1, where_i)
            self.assertLess(after["power"]["left"], before["power"]["left"], where_i)
            self.browser.execute_script(scroll, i, 0)

    def test_c_no_console_errors(self):
        self.assertEqual(severe(self.browser), [])


class ServePageSettings(unittest.TestCase):
    """With --allow-set the page offers the meter's wavelengths, and a choice reaches the meter."""

    def setUp(self):
        self.server, url = serve([ZUMETER, "--simulate"], "--allow-set")
        self.addCleanup(self.server.stop)
        self.downloads = tempfile.mkdtemp(prefix="zumeter-serve-page-")
        self.addCleanup(shutil.rmtree, self.downloads, True)
        self.browser = open_browser(self.downloads)
        self.addCleanup(self.browser.quit)
        self.browser.get(url)

    def test_a_wavelength_chosen_on_the_page_is_the_one_read(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait

        wait = WebDriverWait(self.browser, WAIT_S, poll_frequency=0.05)
        nm = lambda: self.browser.find_element(By.CSS_SELECTOR, "section.meter .wavelength").text  # noqa: E731
        wait.until(lambda d: nm() == "1310 nm", "the simulated meter's 1310 nm")
        # Read in one go: the options are replaced once the meter's own list has come.
        choice = lambda: self.browser.execute_script(  # noqa: E731
            'return [...document.querySelectorAll(".wavelength-choice option")].map(o => o.textContent)'
        )
        # The simulated meter's own four, not the page's stand-ins.
        wait.until(lambda d: choice() == ["1310 nm", "1550 nm", "850 nm", "1300 nm"], "the meter's wavelengths")
        Select(self.browser.find_element(By.CSS_SELECTOR, ".wavelength-choice")).select_by_value("1550")
        self.browser.find_element(By.CSS_SELECTOR, ".set-wavelength button[type=submit]").click()
        wait.until(lambda d: nm() == "1550 nm", "the reading at 1550 nm")
        # A step on the meter's own list, and the choice follows the meter there.
        self.browser.find_element(By.CSS_SELECTOR, '.set-wavelength .step[data-step="up"]').click()
        wait.until(lambda d: nm() == "850 nm", "the reading at 850 nm after a step up")
        value = lambda: self.browser.execute_script('return document.querySelector(".wavelength-choice").value')  # noqa: E731
        wait.until(lambda d: value() == "850", "the choice at 850 nm")
        self.assertEqual(severe(self.browser), [])

    def test_b_stale_when_the_server_goes_away(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        wait = WebDriverWait(self.browser, WAIT_S, poll_frequency=0.05)
        block = lambda: self.browser.find_element(By.CSS_SELECTOR, "section.meter")  # noqa: E731
        wait.until(lambda d: block().get_attribute("data-link") == "found", "the meter found")
        self.server.stop()
        wait.until(lambda d: block().get_attribute("data-stale") == "true", "the block marked stale")
        self.assertTrue(block().find_element(By.CSS_SELECTOR, ".link").text.startswith("stale"))


if __name__ == "__main__":
    reason = missing()
    if reason:
        print("serve_page: skipped: %s" % reason)
        sys.exit(SKIP)
    if not (ZUMETER and ZUMETER_SIM):
        print("serve_page: skipped: ZUMETER and ZUMETER_SIM not set (CTest sets them)")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
