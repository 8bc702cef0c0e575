"""zumeter serve against clients that mean it harm, on raw sockets: what each is answered, and that
the page and the API still answer while they do it. Behaviour only: every wait is a bound
(PATIENCE), never a measured duration."""

import json
import resource
import select
import socket
import subprocess
import threading

import pytest

from test_serve import PATIENCE, ZUMETER_SIM, Serve, events, until

# The server's bounds (tools/zumeter/serve/http/Http.h).
MAX_BODY = 4096
MAX_CONNECTIONS = 512
MAX_METER_REQUESTS = 8  # running and waiting
MAX_STREAM_CLIENTS = 64  # Fanout.h


@pytest.fixture(scope="module")
def serve():
    # A thousand sockets at once need more than the usual 1024 descriptors on this side.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    s = Serve("-i", "100", "--allow-set")
    yield s
    s.close()


def connect(serve):
    c = socket.create_connection(("127.0.0.1", serve.port), timeout=PATIENCE)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\0" * 8)
    return c


def head(method, path, *headers):
    return "\r\n".join([f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", *headers, "", ""]).encode()


def answer(c):
    """(status, the rest) of what the server sends until it closes; status 0 when it sent nothing."""
    data = b""
    try:
        while chunk := c.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    c.close()
    if not data:
        return 0, b""
    return int(data.split(b" ", 2)[1]), data


def closed_by_server(c):
    """True once the server has closed c (it may answer first)."""
    try:
        while c.recv(65536):
            pass
    except ConnectionResetError:
        pass
    c.close()
    return True


def page_answers(serve):
    return serve.request("GET", "/")[0] == 200 and serve.request("GET", "/api/v1/meters")[0] == 200


def chunked(total):
    piece = b"x" * 1024
    body = b""
    while len(body) < total * 1030 // 1024:
        body += b"400\r\n" + piece + b"\r\n"
    return body + b"0\r\n\r\n"


# (what is sent, the status it gets). Each is answered and its connection closed: a second request
# behind it on the same connection is never read.
REFUSED = [
    ("two lengths", head("PUT", "/api/v1/meters/1/relative", "Content-Length: 11", "Content-Length: 12"), 400),
    ("two equal lengths", head("PUT", "/api/v1/meters/1/relative", "Content-Length: 11", "Content-Length: 11"), 400),
    ("a list of lengths", head("PUT", "/api/v1/meters/1/relative", "Content-Length: 11, 11"), 400),
    ("a signed length", head("PUT", "/api/v1/meters/1/relative", "Content-Length: +11"), 400),
    ("length and chunked", head("PUT", "/api/v1/meters/1/relative", "Content-Length: 11",
                                "Transfer-Encoding: chunked"), 400),
    ("another coding", head("PUT", "/api/v1/meters/1/relative", "Transfer-Encoding: gzip, chunked"), 400),
    ("a gzip body", head("PUT", "/api/v1/meters/1/relative", "Content-Encoding: gzip", "Content-Length: 20")
     + b"\x1f\x8b" + b"\0" * 18, 415),
    ("a long body", head("PUT", "/api/v1/meters/1/relative", f"Content-Length: {10 * 1024 * 1024}")
     + b"x" * 65536, 413),
    ("a long chunked body", head("PUT", "/api/v1/meters/1/relative", "Transfer-Encoding: chunked")
     + chunked(MAX_BODY * 4), 413),
    ("many headers", head("GET", "/api/v1/meters", *[f"X-{i}: {i}" for i in range(300)]), 431),
    ("a long header", head("GET", "/api/v1/meters", "X-Long: " + "x" * 20000), 431),
    ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64 + b"\r\n\r\n", 400),
]


@pytest.mark.parametrize("sent,status", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_request_framed_two_ways_or_too_large_is_refused_and_closed(serve, sent, status):
    c = connect(serve)
    try:
        c.sendall(sent + head("GET", "/api/v1/meters"))
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server stopped reading; what it said is still to be read
    got, data = answer(c)
    assert got == status, data[:300]
    assert data.count(b"HTTP/1.1 ") == 1 and b'"error"' in data
    assert page_answers(serve)


def test_slow_heads_are_cut_and_do_not_shut_out_the_page(serve):
    dribblers = [connect(serve) for _ in range(200)]
    for c in dribblers:
        c.sendall(b"GET / HTTP/1.1\r\nHost: 127")
    assert page_answers(serve)
    # Another byte now and then does not buy more time: each head has one deadline.
    for c in dribblers:
        c.sendall(b".")
    assert page_answers(serve)
    assert all(closed_by_server(c) for c in dribblers)


def test_more_idle_connections_than_the_limit_make_room_for_new_clients(serve):
    idle = [connect(serve) for _ in range(MAX_CONNECTIONS + 100)]
    try:
        assert page_answers(serve)
    finally:
        for c in idle:
            c.close()


def test_a_thousand_connections_at_once_are_all_answered(serve):
    conns = [connect(serve) for _ in range(1000)]
    for c in conns:
        c.sendall(head("GET", "/api/v1/meters", "Connection: close"))
    assert [answer(c)[0] for c in conns] == [200] * 1000


def test_keep_alive_requests_are_answered_in_turn_on_one_connection(serve):
    c = connect(serve)
    c.sendall(head("GET", "/api/v1/meters") * 3 + head("GET", "/metrics", "Connection: close"))
    _, data = answer(c)
    assert data.count(b"HTTP/1.1 200 OK") == 4


def test_a_stream_client_that_never_reads_slows_no_one(serve):
    stuck = connect(serve)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(head("GET", "/api/v1/stream"))
    try:
        conn, response = serve.stream()
        seqs = []
        for event, data in events(response):
            if event == "reading":
                seqs.append(data["seq"])
            if len(seqs) == 20:
                break
        conn.close()
        # Every tick in turn, none lost to the client that is stuck.
        assert seqs == list(range(seqs[0], seqs[0] + 20))
        assert page_answers(serve)
    finally:
        stuck.close()


def stream_status(serve):
    """The status a new stream client gets; its connection is left open when it got a slot."""
    c = connect(serve)
    c.sendall(head("GET", "/api/v1/stream"))
    data = b""
    while b"\r\n" not in data and (chunk := c.recv(4096)):
        data += chunk
    status = int(data.split(b" ", 2)[1]) if data else 0
    if status != 200:
        c.close()
    return status, c


def test_a_stream_client_that_drops_frees_its_slot_without_waiting_for_a_tick():
    # No tick comes within the test after the first: a slot freed is freed by the close itself.
    s = Serve("-i", "3600000")
    try:
        held = [stream_status(s) for _ in range(MAX_STREAM_CLIENTS)]
        assert [st for st, _ in held] == [200] * MAX_STREAM_CLIENTS
        assert stream_status(s)[0] == 503
        # One closes plainly, one after a stray byte (the watch on it must outlast what it reads).
        held[0][1].close()
        held[1][1].sendall(b"x")
        held[1][1].close()
        got = []
        assert until(lambda: (got.append(stream_status(s)) or got[-1][0]) == 200)
        assert until(lambda: (got.append(stream_status(s)) or got[-1][0]) == 200)
        assert stream_status(s)[0] == 503
        # Freed by the closes, not by a write that met them: no keep-alive comment has gone out yet.
        for _, c in held[2:]:
            c.setblocking(False)
            seen = b""
            try:
                while chunk := c.recv(65536):
                    seen += chunk
            except BlockingIOError:
                pass
            assert b": keep-alive" not in seen
        for _, c in held[2:] + got:
            c.close()
    finally:
        s.close()


def test_stream_clients_that_never_read_lose_their_slots_to_new_ones():
    s = Serve("-i", "50")
    stuck = []
    try:
        for _ in range(MAX_STREAM_CLIENTS):
            c = connect(s)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.sendall(head("GET", "/api/v1/stream"))
            stuck.append(c)
        # Their buffers take some seconds of ticks before the first of them stops taking more.
        assert stream_status(s)[0] == 503
        # Each loses its slot once its queue went undrained a few ticks.
        got = []
        assert until(lambda: (got.append(stream_status(s)) or got[-1][0]) == 200)
        # And the one let in is given the ticks.
        c, seen = got[-1][1], b""
        while b"event: reading\n" not in seen:
            seen += c.recv(65536)
        c.close()
    finally:
        for c in stuck:
            c.close()
        s.close()


def test_requests_that_talk_to_the_meter_are_bounded_and_told_when_to_come_back():
    sim = subprocess.Popen([ZUMETER_SIM, "--paced"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    s = None
    try:
        s = Serve(globals_=("--device", sim.stdout.readline().strip()))
        serial = s.get_json("/api/v1/meters")["meters"][0]["serial"]
        # The heads are sent whole at once, after every connection is up: at 9600 baud the meter
        # is still on the first listing when the last comes in.
        conns = [connect(s) for _ in range(16)]
        for c in conns:
            c.sendall(head("GET", f"/api/v1/meters/{serial}/memory", "Connection: close")[:-2])
        for c in conns:
            c.sendall(b"\r\n")
        # The refused are answered at once; once all beyond the bound are, the rest go away.
        answers, waiting = [], list(conns)
        while waiting and sum(st == 503 for st, _ in answers) < len(conns) - MAX_METER_REQUESTS:
            ready, _, _ = select.select(waiting, [], [], PATIENCE)
            assert ready, "no answer"
            for c in ready:
                answers.append(answer(c))
                waiting.remove(c)
        for c in waiting:
            c.close()
        assert all(status in (200, 503) for status, _ in answers)
        assert all(b"\r\nRetry-After: " in data for status, data in answers if status == 503)
        # Those that went are dropped, and the meter takes requests again to one that comes back.
        assert until(lambda: s.request("GET", f"/api/v1/meters/{serial}/autotest")[0] == 200)
        # The readings, from the ticks, were never waiting behind them.
        assert s.get_json(f"/api/v1/meters/{serial}/reading")["power_dbm"] == -12.34
    finally:
        if s:
            s.close()
        sim.terminate()
        sim.wait()
        sim.stdout.close()


def test_settings_are_each_read_back_with_no_other_between():
    s = Serve("-i", "100", "--allow-set")
    try:
        serial = s.get_json("/api/v1/meters")["meters"][0]["serial"]
        path = f"/api/v1/meters/{serial}/wavelength"
        results = []

        def client(nm):
            for _ in range(3):
                status, _, text = s.request("PUT", path, body={"nm": nm})
                results.append((nm, status, text))

        threads = [threading.Thread(target=client, args=(1310 if i % 2 else 1550,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Each set is read back as it was set; busy is an answer to come back later.
        assert all(status == 503 or (status == 200 and json.loads(text) == {"wavelength_nm": nm})
                   for nm, status, text in results), results
        assert any(status == 200 for _, status, _ in results)
    finally:
        s.close()


@pytest.mark.parametrize("what,body,word", [
    ("wavelength", '{"nm": 1550.0000001}', "whole nm"),
    ("reference", '{"dbm": 1e-5}', "steps of 0.01"),
    ("reference", '{"dbm": 1e300}', "reference"),
])
def test_a_setting_is_checked_as_zumeter_set_checks_it(serve, what, body, word):
    serial = serve.get_json("/api/v1/meters")["meters"][0]["serial"]
    status, _, text = serve.request("PUT", f"/api/v1/meters/{serial}/{what}", body=body)
    assert status == 400 and json.loads(text)["error"]["kind"] == "out_of_range", text
    assert word in json.loads(text)["error"]["message"]
