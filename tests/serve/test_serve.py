"""zumeter serve end to end: the built tool on the built-in simulated meter, a free loopback port,
and Python's own HTTP client. ZUMETER names the tool (CTest sets it)."""

import http.client
import json
import os
import re
import select
import subprocess
import tempfile
import time

import pytest

ZUMETER = os.environ.get("ZUMETER", "zumeter")
ZUMETER_SIM = os.environ.get("ZUMETER_SIM", "zumeter-sim")
# A bound for a wait on the simulator, never a measured duration: the checks are of behaviour.
PATIENCE = 60


class Serve:
    """zumeter serve on 127.0.0.1:0; its first line says where."""

    def __init__(self, *args, env=None, globals_=("--simulate",)):
        self.proc = subprocess.Popen(
            [ZUMETER, *globals_, "serve", "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, **(env or {})})
        ready, _, _ = select.select([self.proc.stdout], [], [], PATIENCE)
        assert ready, "serve printed no address"
        line = self.proc.stdout.readline()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\n", line)
        assert m, f"first line {line!r}; stderr {self.proc.stderr.read() if self.proc.poll() is not None else ''}"
        self.port = int(m.group(1))

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        data = json.dumps(body) if isinstance(body, (dict, list)) else body
        c.request(method, path, body=data, headers=headers or {})
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        return r.status, dict(r.getheaders()), text

    def get_json(self, path, **kw):
        status, _, text = self.request("GET", path, **kw)
        assert status == 200, (path, status, text)
        return json.loads(text)

    def stream(self, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        c.request("GET", "/api/v1/stream", headers=headers or {})
        r = c.getresponse()
        assert r.status == 200 and r.getheader("Content-Type").startswith("text/event-stream")
        return c, r

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def stop(serve, sims):
    """Ends a Serve (if it started) and the simulators it served."""
    if serve:
        serve.close()
    for p in sims:
        p.terminate()
        p.wait()
        p.stdout.close()


def until(check):
    """True once check() is, within PATIENCE."""
    end = time.monotonic() + PATIENCE
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


def events(response):
    """(event, data) of a Server-Sent Events stream, as they come."""
    event, data = None, []
    for raw in response:
        line = raw.decode().rstrip("\n")
        if line.startswith("event: "):
            event = line[7:]
        elif line.startswith("data: "):
            data.append(line[6:])
        elif line == "" and event:
            yield event, json.loads("\n".join(data))
            event, data = None, []


def tool(*args):
    return subprocess.run([ZUMETER, "--simulate", *args], capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def serve():
    s = Serve("-i", "100")
    yield s
    s.close()


@pytest.fixture(scope="module")
def serial(serve):
    return serve.get_json("/api/v1/meters")["meters"][0]["serial"]


def test_meters_list_their_identity_label_and_link(serve):
    meters = serve.get_json("/api/v1/meters")["meters"]
    assert len(meters) == 1
    m = meters[0]
    assert m["link"] == "found"
    assert m["serial"] == str(m["identity"]["serial_number"])
    assert m["label"] == {"serial_number": m["identity"]["serial_number"], "device": m["identity"]["device"]}


@pytest.mark.parametrize("path,command", [
    ("memory", ["--json", "memory"]),
    ("memory.csv", ["--csv", "memory"]),
    ("autotest", ["--json", "autotest"]),
    ("autotest.csv", ["--csv", "autotest"]),
])
def test_results_are_what_the_commands_print(serve, serial, path, command):
    status, headers, text = serve.request("GET", f"/api/v1/meters/{serial}/{path}")
    assert status == 200
    assert headers["Content-Type"].startswith("text/csv" if path.endswith(".csv") else "application/json")
    assert text == tool(*command)


def test_the_reading_is_the_latest_tick_with_its_time(serve, serial):
    conn, response = serve.stream()
    tick = next(data for event, data in events(response) if event == "reading")
    conn.close()
    reading = serve.get_json(f"/api/v1/meters/{serial}/reading")
    # The same form as the stream's, from this tick or a later one.
    assert list(reading)[:len(tick)] == list(tick) and reading["seq"] >= tick["seq"] and reading["time"] >= tick["time"]
    assert reading["power_dbm"] == -12.34 and reading["wavelength_nm"] == 1310


def test_statistics_are_the_log_summary_of_the_ticks(serve, serial):
    log = json.loads(tool("--json", "log", "--samples", "1", "--every", "50ms").splitlines()[-1])["summary"]
    stats = serve.get_json(f"/api/v1/meters/{serial}/statistics")
    assert list(stats) == list(log)[:list(log).index("result")]
    assert stats["count"] >= 1 and stats["unit"] == "dBm" and stats["last"] == stats["min"]


@pytest.mark.parametrize("method,path,status,kind", [
    ("GET", "/api/v1/meters/99999999/reading", 404, "no_meter"),
    ("GET", "/api/v1/meters/{serial}/nothing", 404, "not_supported"),
    ("GET", "/api/v1/nothing", 404, "not_supported"),
    ("GET", "/../../etc/passwd", 404, "not_supported"),
    ("GET", "/api/v1/meters/{serial}/wavelength", 405, "not_supported"),
    ("POST", "/api/v1/meters/{serial}/reading", 405, "not_supported"),
    ("DELETE", "/api/v1/meters", 405, "not_supported"),
    ("PUT", "/api/v1/meters/{serial}/wavelength", 403, "access_denied"),
])
def test_errors_are_json_with_their_status(serve, serial, method, path, status, kind):
    got, headers, text = serve.request(method, path.format(serial=serial), body={"nm": 1550} if method == "PUT" else "")
    assert got == status, text
    assert json.loads(text)["error"]["kind"] == kind
    assert json.loads(text)["error"]["message"]
    if status == 405:
        assert headers["Allow"]


def test_a_refused_set_and_a_get_change_nothing(serve, serial):
    before = serve.get_json(f"/api/v1/meters/{serial}/reading")["wavelength_nm"]
    assert serve.request("PUT", f"/api/v1/meters/{serial}/wavelength", body={"nm": 1550})[0] == 403
    assert serve.request("GET", f"/api/v1/meters/{serial}/wavelength?nm=1550")[0] == 405
    assert serve.get_json(f"/api/v1/meters/{serial}/reading")["wavelength_nm"] == before == 1310


def test_a_host_of_another_name_is_refused(serve):
    status, _, text = serve.request("GET", "/api/v1/meters", headers={"Host": "rebound.example:80"})
    assert status == 403 and json.loads(text)["error"]["kind"] == "access_denied"
    assert serve.request("GET", "/api/v1/meters", headers={"Host": "localhost"})[0] == 200


def test_the_page_comes_from_the_built_in_table(serve):
    status, headers, text = serve.request("GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html") and text


def parse_metrics(text):
    try:
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError:
        pytest.skip("python3-prometheus-client is not installed: the metrics are not parsed")
    return {s.name: s for f in text_string_to_metric_families(text) for s in f.samples}, \
        {f.name: f.type for f in text_string_to_metric_families(text)}


def test_metrics_parse_as_prometheus_text(serve, serial):
    serve.get_json(f"/api/v1/meters/{serial}/statistics")  # a tick at least
    status, headers, text = serve.request("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples, types = parse_metrics(text)
    assert samples["zumeter_link_up"].value == 1 and samples["zumeter_link_up"].labels == {"key": serial}
    power = samples["zumeter_power_dbm"]
    # The wavelength is a value of its own, not a label that makes a new series at each change.
    assert power.labels == {"key": serial} and power.value == -12.34
    assert samples["zumeter_wavelength_nm"].value == 1310 and samples["zumeter_reference_dbm"].value == -10
    assert samples["zumeter_relative"].value == 0
    assert samples["zumeter_info"].labels == {"key": serial, "serial": serial, "device": samples["zumeter_info"].labels["device"],
                                              "firmware": "5.17", "type": "1"}
    assert samples["zumeter_last_reading_timestamp_seconds"].value == pytest.approx(time.time(), abs=60)
    assert samples["zumeter_link_losses_total"].value == 0
    # Every failure counter is there at 0 from the start, so that increase() sees the first.
    for kind in ("timeout", "refused", "bad_reply", "link_lost"):
        assert f'\nzumeter_failures_total{{key="{serial}",kind="{kind}"}} 0\n' in text
    assert samples["zumeter_power_watts"].value == pytest.approx(10 ** (-12.34 / 10) / 1000)
    assert samples["zumeter_exchanges_total"].value >= 3
    assert types["zumeter_exchanges"] == "counter" and types["zumeter_link_up"] == "gauge"
    for line in text.splitlines():
        if line.startswith("zumeter_"):
            name = re.match(r"[a-z_]+", line).group(0)
            assert f"# HELP {name} " in text and f"# TYPE {name} " in text


def test_the_stream_has_one_reading_a_tick(serve, serial):
    conn, response = serve.stream()
    got = events(response)
    assert next(got) == ("link", {"key": serial, "link": "found"})
    seqs = []
    for event, data in got:
        assert event == "reading"
        assert data["key"] == serial
        assert set(data) == {"key", "seq", "time", "time_s", "power_dbm", "wavelength_nm", "reference_dbm",
                             "relative_db"}
        seqs.append(data["seq"])
        if len(seqs) == 5:
            break
    conn.close()
    assert seqs == list(range(seqs[0], seqs[0] + 5))


@pytest.mark.parametrize("listen,problem", [
    ("0.0.0.0:0", "not loopback"),
    ("[::]:0", "not loopback"),
    ("192.0.2.1:0", "not loopback"),
    ("8080", "bad --listen"),
    ("::1:8080", "bad --listen"),
    ("[::1:8080", "bad --listen"),
    ("localhost:65536", "bad --listen"),
    ("localhost:", "bad --listen"),
])
def test_an_address_beyond_loopback_needs_a_token(listen, problem):
    r = subprocess.run([ZUMETER, "--simulate", "serve", "--listen", listen], capture_output=True, text=True,
                       env={k: v for k, v in os.environ.items() if k != "ZUMETER_TOKEN"}, timeout=PATIENCE)
    assert r.returncode == 2 and r.stdout == ""
    assert len(r.stderr.splitlines()) == 1 and problem in r.stderr


@pytest.fixture(scope="module")
def guarded():
    with tempfile.NamedTemporaryFile("w", suffix=".token") as f:
        f.write("s3cret-token-0123\n")
        f.flush()
        s = Serve("--token-file", f.name, "--allow-set")
        yield s
        s.close()


def test_the_token_rules(guarded):
    serial_path = "/api/v1/meters"
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Bearer s3cret-token-0123X"},
                    {"Cookie": f"zumeter_session_{guarded.port}=guess"}):
        status, h, text = guarded.request("GET", serial_path, headers=headers)
        assert status == 401 and json.loads(text)["error"]["kind"] == "access_denied", headers
    assert guarded.request("GET", "/metrics")[0] == 401
    ok = {"Authorization": "Bearer s3cret-token-0123"}
    serial = guarded.get_json(serial_path, headers=ok)["meters"][0]["key"]

    assert guarded.request("POST", "/api/v1/login", body={"token": "wrong"})[0] == 401
    status, headers, _ = guarded.request("POST", "/api/v1/login", body={"token": "s3cret-token-0123"})
    assert status == 204
    cookie = headers["Set-Cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "s3cret" not in cookie
    session = {"Cookie": cookie.split(";")[0]}
    assert guarded.request("GET", serial_path, headers=session)[0] == 200

    path = f"/api/v1/meters/{serial}/wavelength"
    assert guarded.request("PUT", path, body={"nm": 1550})[0] == 401
    assert guarded.request("PUT", path, body={"nm": 1550}, headers={**ok, "Origin": "http://evil.example"})[0] == 403
    status, _, text = guarded.request("PUT", path, body={"nm": 1551}, headers=ok)
    assert status == 400 and json.loads(text)["error"]["kind"] == "out_of_range"
    assert guarded.request("PUT", path, body={"nm": "x"}, headers=ok)[0] == 400
    status, _, text = guarded.request("PUT", path, body=json.dumps({"nm": 1550, "pad": "x" * 5000}), headers=ok)
    assert status == 413 and json.loads(text)["error"]["kind"] == "out_of_range"
    reading = f"/api/v1/meters/{serial}/reading"
    assert guarded.get_json(reading, headers=ok)["wavelength_nm"] == 1310
    status, _, text = guarded.request("PUT", path, body={"nm": 1550},
                                      headers={**session, "Origin": f"http://127.0.0.1:{guarded.port}"})
    assert status == 200 and json.loads(text) == {"wavelength_nm": 1550.0}
    # The reading is a tick's: a later one shows it.
    assert until(lambda: guarded.get_json(reading, headers=ok)["wavelength_nm"] == 1550)


def test_the_token_is_long_private_and_guessed_slowly(tmp_path):
    token_file = tmp_path / "token"
    for text, mode, problem in (("short-token\n", 0o600, "shorter than 16 characters"),
                                ("0123456789abcdef\n", 0o644, "can be read or written by others")):
        token_file.write_text(text)
        token_file.chmod(mode)
        r = subprocess.run([ZUMETER, "--simulate", "serve", "--listen", "127.0.0.1:0", "--token-file", str(token_file)],
                           capture_output=True, text=True, timeout=PATIENCE)
        assert r.returncode == 2 and problem in r.stderr and r.stdout == "", r.stderr
    token = "0123456789abcdef"
    token_file.chmod(0o600)
    s = Serve("--token-file", str(token_file))
    try:
        # The scheme in any case (RFC 9110); the session cookie named for this server's port.
        assert s.request("GET", "/api/v1/meters", headers={"Authorization": "bEaReR " + token})[0] == 200
        status, headers, _ = s.request("POST", "/api/v1/login", body={"token": token})
        assert status == 204 and headers["Set-Cookie"].startswith(f"zumeter_session_{s.port}=")
        for _ in range(5):
            assert s.request("POST", "/api/v1/login", body={"token": "wrong"})[0] == 401
        # Then even the right token waits (the first wait is 5 s, far longer than these requests take).
        status, headers, text = s.request("POST", "/api/v1/login", body={"token": token})
        assert status == 429 and 0 < int(headers["Retry-After"]) <= 5, text
    finally:
        s.close()


def test_a_setting_is_judged_by_the_check_zumeter_set_uses(guarded):
    ok = {"Authorization": "Bearer s3cret-token-0123"}
    serial = guarded.get_json("/api/v1/meters", headers=ok)["meters"][0]["key"]
    for what, body, words in [("wavelength", {"nm": 1550.0000001}, "whole nm"),
                              ("wavelength", {"nm": 1549}, "does not measure at 1549"),
                              ("reference", {"dbm": 1e-5}, "steps of 0.01 dBm"),
                              ("reference", {"dbm": -5.555}, "steps of 0.01 dBm")]:
        status, _, text = guarded.request("PUT", f"/api/v1/meters/{serial}/{what}", body=body, headers=ok)
        error = json.loads(text)["error"]
        assert status == 400 and error["kind"] == "out_of_range" and words in error["message"], (body, text)
    status, _, text = guarded.request("PUT", f"/api/v1/meters/{serial}/reference", body={"dbm": 1e-2}, headers=ok)
    assert status == 200 and json.loads(text) == {"reference_dbm": 0.01}, text


def test_a_memory_listing_that_failed_comes_with_what_was_read_and_its_error():
    # The meter takes the memory map's byte reads but never answers them.
    s = Serve(globals_=("--simulate", "--simulate-mute", "6:9"))
    try:
        serial = s.get_json("/api/v1/meters")["meters"][0]["key"]
        status, _, text = s.request("GET", f"/api/v1/meters/{serial}/memory")
        listing = json.loads(text)
        assert status == 504, text
        assert listing["count"] is None and listing["used"] is None and listing["complete"] is False
        assert listing["cells"] == []
        assert listing["error"]["kind"] == "timeout" and "memory map" in listing["error"]["message"]
    finally:
        s.close()


def test_the_token_may_come_from_the_environment():
    s = Serve(env={"ZUMETER_TOKEN": "from-env-0123456789"})
    try:
        assert s.request("GET", "/api/v1/meters")[0] == 401
        assert s.request("GET", "/api/v1/meters", headers={"Authorization": "Bearer from-env-0123456789"})[0] == 200
    finally:
        s.close()


def test_a_lost_meter_is_searched_and_found_again():
    s = Serve("-i", "100", "--simulate-replug-after", "2", globals_=("--simulate", "--simulate-unplug-after", "3"))
    try:
        conn, response = s.stream()
        links = []
        for event, data in events(response):
            if event != "link":
                continue
            links.append(data["link"])
            serial = data["key"]
            if data["link"] == "lost":
                assert data["error"]["kind"] == "link_lost"
                # Found again only at the second search, after a first that fails.
                metrics = s.request("GET", "/metrics")[2]
                assert f'\nzumeter_link_up{{key="{serial}"}} 0\n' in metrics
                assert f'\nzumeter_link_state{{key="{serial}",state="lost"}} 1\n' in metrics
                assert f'\nzumeter_link_losses_total{{key="{serial}"}} 1\n' in metrics
                assert "\nzumeter_power_dbm{" not in metrics and "\nzumeter_power_watts{" not in metrics
                status, _, text = s.request("GET", f"/api/v1/meters/{serial}/reading")
                assert status == 503 and json.loads(text)["error"]["kind"] == "link_lost"
            if data["link"] == "found" and len(links) > 1:
                break
        # "lost" for the time it is lost; "searching" is for a meter not found since the start.
        assert links == ["found", "lost", "found"]
        event, data = next(e for e in events(response) if e[0] == "reading")
        assert data["power_dbm"] == -12.34
        conn.close()
        assert s.get_json("/api/v1/meters")["meters"][0]["link"] == "found"
        assert s.get_json(f"/api/v1/meters/{serial}/reading")["power_dbm"] == -12.34
    finally:
        s.close()


def test_several_meters_each_have_a_key_of_their_own():
    sims = [subprocess.Popen([ZUMETER_SIM], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for _ in range(2)]
    s = None
    try:
        devices = [p.stdout.readline().strip() for p in sims]
        s = Serve("-i", "100", globals_=("--device", devices[0], "--device", devices[1]))
        meters = s.get_json("/api/v1/meters")["meters"]
        # The two simulators share a serial number: each is keyed by its device, whatever the order.
        serial = str(meters[0]["identity"]["serial_number"])
        assert [m["serial"] for m in meters] == [serial, serial]
        assert [m["key"] for m in meters] == [d.removeprefix("/dev/").replace("/", "-") for d in devices]
        assert [m["label"]["device"] for m in meters] == devices
        for m in meters:
            assert s.get_json(f"/api/v1/meters/{m['key']}/reading")["power_dbm"] == -12.34
        conn, response = s.stream()
        seen = set()
        for event, data in events(response):
            if event == "reading":
                seen.add(data["key"])
            if len(seen) == 2:
                break
        conn.close()
    finally:
        stop(s, sims)


def test_a_meter_absent_at_the_start_is_searched_for_and_the_others_served(tmp_path):
    control = tmp_path / "control"
    os.mkfifo(control)
    sims = [subprocess.Popen([ZUMETER_SIM, *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for extra in (["--fault", "unplug", "--control", str(control)], [])]
    s = None
    try:
        devices = [p.stdout.readline().strip() for p in sims]
        config = tmp_path / "zumeter.toml"
        config.write_text("".join(f'[[meter]]\nname = "{n}"\ndevice = "{d}"\n' for n, d in zip(("off", "on"), devices)))
        s = Serve("-i", "100", "--config", str(config), globals_=())
        meters = s.get_json("/api/v1/meters")["meters"]
        assert [(m["key"], m["link"], m["serial"]) for m in meters] == [("off", "searching", None), ("on", "found", "4660")]
        assert s.get_json("/api/v1/meters/on/reading")["power_dbm"] == -12.34
        status, _, text = s.request("GET", "/api/v1/meters/off/reading")
        assert status == 503 and json.loads(text)["error"]["kind"] == "link_lost"
        assert '\nzumeter_link_state{key="off",state="searching"} 1\n' in s.request("GET", "/metrics")[2]
        conn, response = s.stream()
        with open(control, "w") as c:
            c.write("replug\n")
        links = []
        for event, data in events(response):
            if data["key"] == "off" and event == "link":
                links.append(data["link"])
            if data["key"] == "off" and event == "reading":
                break
        assert links == ["searching", "found"]
        conn.close()
        off = s.get_json("/api/v1/meters")["meters"][0]
        assert off["serial"] == "4660" and off["identity"]["firmware_version"] == "5.17"
        assert s.get_json("/api/v1/meters/off/reading")["power_dbm"] == -12.34
        # Stopped as systemd stops it, with nothing lost: status 0.
        s.proc.terminate()
        assert s.proc.wait(PATIENCE) == 0
    finally:
        stop(s, sims)


def test_the_monitoring_examples_use_only_metrics_serve_exports(serve, serial):
    serve.get_json(f"/api/v1/meters/{serial}/statistics")  # a tick at least
    exported = set(re.findall(r"^# TYPE (zumeter_\w+) ", serve.request("GET", "/metrics")[2], re.M))
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "examples")
    for name in ("zumeter-alerts.yml", "grafana-zumeter.json"):
        with open(os.path.join(examples, name)) as f:
            used = set(re.findall(r"\b(zumeter_[a-z_]+)", f.read()))
        assert used and used <= exported, (name, used - exported)


def test_relative_mode_set_on_the_meter_itself_shows_in_the_next_scrape(tmp_path):
    control = tmp_path / "control"
    sims = [subprocess.Popen([ZUMETER_SIM, "--control", str(control)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)]
    s = None
    try:
        s = Serve("-i", "100", globals_=("--device", sims[0].stdout.readline().strip()))
        serial = s.get_json("/api/v1/meters")["meters"][0]["serial"]
        gauge = f'\nzumeter_relative{{key="{serial}"}} '
        assert gauge + "0\n" in s.request("GET", "/metrics")[2]
        conn, response = s.stream()
        for word in ("on", "off"):
            with open(control, "w") as c:
                c.write(f"relative {word}\n")
            # Taken once the simulator says so (its first line after the device is the pipe's).
            assert f"relative {word}" in iter(lambda: sims[0].stdout.readline().strip(), "")
            # The tick under way may have read it before; the one after it has not.
            readings = (e for e in events(response) if e[0] == "reading")
            next(readings)
            next(readings)
            assert gauge + ("1" if word == "on" else "0") + "\n" in s.request("GET", "/metrics")[2]
        conn.close()
    finally:
        stop(s, sims)
