#!/usr/bin/env python3
"""gatehost --serve as a user and a browser meet it: the live page's protocol
(bad requests refused, the run unchanged), writes, pause and stop, slow and
stalled clients, and the page itself in headless Chromium.

  live_test.py GATEHOST DSIN CASE [ARTIFACT_FOLDER]

Each CASE is one CTest entry; each starts its own gatehost on a free
loopback port, on the bundled model, in a fresh working folder."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

INPUT = 1001  # FiO2, a real input
INTEGER_INPUT = 1002  # respiratoryRate
BOOLEAN_INPUT = 1003  # assistedBreathing


class Live:
    """A gatehost --serve run and a small client for it."""

    def __init__(self, gatehost, dsin, *extra, start_time=None, dsin_text=None, files=None):
        self.folder = tempfile.mkdtemp(prefix="live-test-")
        shutil.copy(dsin, os.path.join(self.folder, "dsin.txt"))
        for name, text in (files or {}).items():
            open(os.path.join(self.folder, name), "w").write(text)
        if dsin_text is not None:
            open(os.path.join(self.folder, "dsin.txt"), "w").write(dsin_text)
        if start_time is not None:
            path = os.path.join(self.folder, "dsin.txt")
            text = re.sub(r"(?m)^StartTime = .*$", "StartTime = %g" % start_time, open(path).read())
            open(path, "w").write(text)
        env = dict(os.environ, TMPDIR=self.folder)
        self.process = subprocess.Popen(
            [gatehost, "--generate", "p.ini", "--serve", "0", *extra], cwd=self.folder, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://(127\.0\.0\.1):(\d+)/\?token=([0-9a-f]{32})", line)
        if not match:
            self.process.kill()
            raise AssertionError("no address printed: %r %r" % (line, self.process.stderr.read()))
        self.host, self.port, self.token = match.group(1), int(match.group(2)), match.group(3)
        self.url = match.group(0)

    def request(self, method, path, body=None, headers=None, token=True, source=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10,
                                                source_address=(source, 0) if source else None)
        sent = {"Content-Type": "application/json"}
        if token:
            sent["X-Modelgate-Token"] = self.token
        sent.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def get(self, path, **kwargs):
        separator = "&" if "?" in path else "?"
        return self.request("GET", path + separator + "token=" + self.token, token=False, **kwargs)

    def json(self, path):
        status, data = self.get(path)
        assert status == 200, (path, status, data)
        return json.loads(data)

    def status(self):
        return self.json("/api/status")

    def latest(self, channels):
        """The newest row of the stream for these channels."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        query = urllib.parse.urlencode({"token": self.token, "channels": ",".join(map(str, channels))})
        connection.request("GET", "/api/stream?" + query)
        response = connection.getresponse()
        assert response.status == 200, response.status
        while True:
            line = response.fp.readline().decode()
            if line.startswith("data: "):
                message = json.loads(line[6:])
                if message["rows"]:
                    connection.close()
                    return message["rows"][-1]

    def wait_cycles(self, count):
        start = self.status()["cycle"]
        deadline = time.time() + 20
        while self.status()["cycle"] < start + count:
            assert time.time() < deadline, "the run does not advance"
            time.sleep(0.02)

    def stop(self, expect=0):
        status, _ = self.request("POST", "/api/control", {"action": "stop"})
        assert status == 200, status
        code = self.process.wait(timeout=20)
        errors = self.process.stderr.read()
        assert code == expect, (code, errors)
        leftovers = [name for name in os.listdir(self.folder) if name.startswith("gatehost-table")]
        assert not leftovers, leftovers
        shutil.rmtree(self.folder, ignore_errors=True)
        return errors

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def case_protocol(live):
    """Each bad request gets its error and changes nothing."""
    before = live.latest([INPUT, INTEGER_INPUT, BOOLEAN_INPUT])[1:]
    good = {"channel": INPUT, "value": 0.5}
    host = "%s:%d" % (live.host, live.port)
    cases = [
        # (what, method, path, body, headers, token, expected status, a word of the reason)
        ("no token", "POST", "/api/write", good, {}, False, 403, "token"),
        ("wrong token", "POST", "/api/write", good, {"X-Modelgate-Token": "0" * 32}, False, 403, "token"),
        ("token only in the query", "POST", "/api/write?token=" + live.token, good, {}, False, 403, "token"),
        ("no token to read", "GET", "/api/channels", None, {}, False, 403, "token"),
        ("malformed JSON", "POST", "/api/write", '{"channel": 1001, "value": ', {}, True, 400, "JSON"),
        ("not an object", "POST", "/api/write", "[1001, 0.5]", {}, True, 400, "JSON"),
        ("NaN literal", "POST", "/api/write", '{"channel": 1001, "value": NaN}', {}, True, 400, "JSON"),
        ("nan as text", "POST", "/api/write", {"channel": INPUT, "value": "nan"}, {}, True, 400, "number"),
        ("infinite", "POST", "/api/write", '{"channel": 1001, "value": 1e999}', {}, True, 400, "JSON"),
        ("unknown channel", "POST", "/api/write", {"channel": 3999, "value": 1}, {}, True, 404, "3999"),
        ("channel past the table", "POST", "/api/write", {"channel": 99999, "value": 1}, {}, True, 404, "99999"),
        ("negative channel", "POST", "/api/write", {"channel": -1, "value": 1}, {}, True, 400, "channel"),
        ("an output", "POST", "/api/write", {"channel": 1, "value": 1}, {}, True, 403, "output"),
        ("integer with a fraction", "POST", "/api/write", {"channel": INTEGER_INPUT, "value": 2.5}, {}, True, 400,
         "whole"),
        ("boolean of 3", "POST", "/api/write", {"channel": BOOLEAN_INPUT, "value": 3}, {}, True, 400, "boolean"),
        ("true for a real", "POST", "/api/write", {"channel": INPUT, "value": True}, {}, True, 400, "number"),
        ("huge body", "POST", "/api/write", '{"channel": 1001, "value": 0.5, "pad": "' + "x" * 100000 + '"}', {},
         True, 413, "large"),
        ("a form", "POST", "/api/write", "channel=1001&value=0.5",
         {"Content-Type": "application/x-www-form-urlencoded"}, True, 415, "JSON"),
        ("another site's page", "POST", "/api/write", good, {"Origin": "http://evil.example"}, True, 403, "cross-site"),
        ("a preflight", "OPTIONS", "/api/write", None, {"Origin": "http://evil.example",
                                                         "Access-Control-Request-Method": "POST"}, True, 403, "cross"),
        ("a rebound name", "GET", "/api/channels?token=" + live.token, None, {"Host": "evil.example:%d" % live.port},
         False, 421, "Host"),
        ("unknown action", "POST", "/api/control", {"action": "explode"}, {}, True, 400, "action"),
        ("speed out of range", "POST", "/api/control", {"action": "speed", "speed": 5000}, {}, True, 400, "speed"),
        ("stream of an unknown channel", "GET", "/api/stream?channels=1,77&token=" + live.token, None, {}, False,
         404, "77"),
    ]
    for what, method, path, body, headers, token, expected, word in cases:
        status, data = live.request(method, path, body, headers, token)
        check(status == expected, "%s: HTTP %d, expected %d: %r" % (what, status, expected, data[:200]))
        reason = json.loads(data).get("error", "") if data else ""
        check(word.lower() in reason.lower(), "%s: the reason %r does not say %r" % (what, reason, word))
    # A chunked body past the limit is cut off as it is read.
    raw = socket.create_connection((live.host, live.port), timeout=10)
    raw.sendall(("POST /api/write HTTP/1.1\r\nHost: %s\r\nX-Modelgate-Token: %s\r\n"
                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" % (host, live.token)).encode())
    piece = b'{"channel": 1001, "value": 0.5, "pad": "' + b"x" * 2000
    try:
        for _ in range(8):
            raw.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
    except OSError:
        pass  # closed on us: what it should do
    answer = b""
    try:
        while True:
            got = raw.recv(4096)
            if not got:
                break
            answer += got
    except OSError:
        pass
    raw.close()
    check(answer == b"" or answer.split(b" ")[1] in (b"400", b"413"), "a long chunked body: %r" % answer[:100])
    live.wait_cycles(3)
    after = live.latest([INPUT, INTEGER_INPUT, BOOLEAN_INPUT])[1:]
    check(after == before, "the inputs changed: %r -> %r" % (before, after))
    check(live.process.poll() is None, "gatehost ended")
    live.stop()


def case_writes(live):
    """A write shows in the values and the table's next rows; a refused one says why."""
    status, data = live.request("POST", "/api/write", {"channel": INPUT, "value": 0.5})
    check(status == 200, "write: %d %r" % (status, data))
    reply = json.loads(data)
    check(reply["readBack"] == 0.5 and not reply["refused"], reply)
    check(live.latest([INPUT])[1] == 0.5, "the stream does not show the write")
    status, data = live.request("POST", "/api/write", {"channel": INTEGER_INPUT, "value": 20})
    check(status == 200 and json.loads(data)["readBack"] == 20, data)
    status, data = live.request("POST", "/api/write", {"channel": BOOLEAN_INPUT, "value": True})
    check(status == 200 and json.loads(data)["readBack"] == 1, data)
    # An auxiliary the host may try, and the library refuses with a log line.
    channels = live.json("/api/channels")["channels"]
    auxiliary = next(c for c in channels if c["name"] == "lung.pAlv")
    check(auxiliary["unit"] == "cmH2O" and auxiliary["kind"] == "other", auxiliary)
    status, data = live.request("POST", "/api/write", {"channel": auxiliary["number"], "value": 1})
    reply = json.loads(data)
    check(status == 409 and reply["refused"] and "lung.pAlv" in reply["reason"], (status, reply))
    live.wait_cycles(20)
    status, table = live.get("/api/table.csv")
    check(status == 200, status)
    lines = table.decode().splitlines()
    header = lines[0].split(",")
    column = header.index("%d:FiO2" % INPUT)
    values = [float(line.split(",")[column]) for line in lines[1:]]
    check(values[0] == 0.21 and values[-1] == 0.5, (values[0], values[-1]))
    status, mat = live.get("/api/dsres.mat")
    check(status == 200 and mat[:4] != b"", status)
    status, log = live.get("/api/log")
    check(status == 200 and b"lung.pAlv" in log, log[-300:])
    live.stop()


def case_pause(live):
    """Pause stops time, a step advances one cycle, go on runs again, and stop ends the process with 0."""
    live.wait_cycles(5)
    check(live.request("POST", "/api/control", {"action": "pause"})[0] == 200, "pause")
    time.sleep(0.1)
    first = live.status()
    time.sleep(0.3)
    second = live.status()
    check(first["cycle"] == second["cycle"] and second["paused"], (first, second))
    # Writes still go in while paused.
    status, data = live.request("POST", "/api/write", {"channel": INPUT, "value": 0.4})
    check(status == 200 and json.loads(data)["readBack"] == 0.4, data)
    live.request("POST", "/api/control", {"action": "step"})
    time.sleep(0.2)
    check(live.status()["cycle"] == second["cycle"] + 1, "a single step")
    live.request("POST", "/api/control", {"action": "speed", "speed": "max"})
    live.request("POST", "/api/control", {"action": "go"})
    live.wait_cycles(200)
    errors = live.stop()
    check("cycles in" in errors, errors)


def case_slow_clients(live):
    """A client that sends half a request, and live clients that stop reading,
    are dropped; the run goes on and new clients get in."""
    half = socket.create_connection((live.host, live.port))
    half.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    stalled = []
    for _ in range(16):
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        client.connect((live.host, live.port))
        query = urllib.parse.urlencode({"token": live.token, "channels": ",".join(str(c["number"]) for c in
                                        live.json("/api/channels")["channels"])})
        client.sendall(("GET /api/stream?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (query, live.port)).encode())
        stalled.append(client)
    time.sleep(0.5)
    connection = http.client.HTTPConnection(live.host, live.port, timeout=10)
    connection.request("GET", "/api/stream?token=%s&channels=1" % live.token)
    check(connection.getresponse().status == 503, "a 17th live client is refused")
    connection.close()
    live.wait_cycles(50)
    # Dropped within the write timeout once their buffers are full.
    deadline = time.time() + 30
    while True:
        connection = http.client.HTTPConnection(live.host, live.port, timeout=10)
        connection.request("GET", "/api/stream?token=%s&channels=1" % live.token)
        status = connection.getresponse().status
        connection.close()
        if status == 200:
            break
        check(time.time() < deadline, "stalled clients are never dropped")
        time.sleep(0.5)
    # A request whose header lines keep coming, slowly, is cut off at 5 s.
    slow = socket.create_connection((live.host, live.port))
    slow.sendall(b"GET /api/status HTTP/1.1\r\n")
    began = time.time()
    cut = False
    for line in range(12):
        try:
            slow.sendall(b"X-Slow-%d: 1\r\n" % line)
            slow.settimeout(1.0)
            said = slow.recv(4096)
            check(said == b"" or said.startswith(b"HTTP/1.1 4"), said)
            cut = True
            break
        except socket.timeout:
            continue
        except OSError:
            cut = True
            break
    check(cut and time.time() - began < 7, "a slow request held %.1f s" % (time.time() - began))
    slow.close()
    half.settimeout(10)
    said = b""
    for _ in range(100):  # to the end the server gives it
        got = half.recv(4096)
        if not got:
            break
        said += got
    check(said == b"" or said.startswith(b"HTTP/1.1 4"), "half a request: %r" % said[:100])
    for client in stalled + [half]:
        client.close()
    live.stop()


def chromium_driver(artifacts, size="1400,1000"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=" + size, "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-")):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def case_browser(live, artifacts):
    """The page in a real browser: a moving value, a write through the form,
    a refused write's reason, pause; a screenshot is kept."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    browser = chromium_driver(artifacts)
    try:
        browser.get(live.url)
        wait = WebDriverWait(browser, 20)
        row = lambda number: browser.find_element(By.CSS_SELECTOR, 'tr[data-number="%d"]' % number)
        value = lambda number: row(number).find_element(By.CSS_SELECTOR, "td.value").text
        wait.until(lambda _: value(2) not in ("", "-"))
        check(browser.find_elements(By.CSS_SELECTOR, "tr.group") == [], "a single model's channels in groups")
        first = value(2)
        wait.until(lambda _: value(2) != first)  # r1, the air flow, moves

        row(1).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        row(2).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        field = row(INPUT).find_element(By.CSS_SELECTOR, "td.write input[type=number]")
        field.send_keys("0.45")
        row(INPUT).find_element(By.CSS_SELECTOR, "td.write button").click()
        wait.until(lambda _: value(INPUT) == "0.45")
        wait.until(lambda _: "set" in row(INPUT).find_element(By.CSS_SELECTOR, "td.write span").text)

        auxiliary = next(c["number"] for c in live.json("/api/channels")["channels"] if c["name"] == "lung.pAlv")
        row(auxiliary).find_element(By.CSS_SELECTOR, "td.write input[type=number]").send_keys("1")
        row(auxiliary).find_element(By.CSS_SELECTOR, "td.write button").click()
        wait.until(lambda _: "lung.pAlv" in row(auxiliary).find_element(By.CSS_SELECTOR, ".refused").text)

        time.sleep(3)  # trends to draw
        browser.execute_script("window.scrollTo(0, 0)")
        browser.save_screenshot(os.path.join(artifacts, "live-page.png"))

        browser.find_element(By.ID, "pause").click()
        wait.until(lambda _: browser.find_element(By.ID, "state").text == "paused")
        shown = browser.find_element(By.ID, "time").text
        time.sleep(0.5)
        check(browser.find_element(By.ID, "time").text == shown, "time moves while paused")
        browser.find_element(By.ID, "go").click()
        wait.until(lambda _: browser.find_element(By.ID, "time").text != shown)
        check(browser.find_element(By.ID, "logText").text != "", "the log's tail is empty")
    finally:
        browser.quit()
    status, table = live.get("/api/table.csv")
    lines = table.decode().splitlines()
    column = lines[0].split(",").index("%d:FiO2" % INPUT)
    check(float(lines[-1].split(",")[column]) == 0.45, "the table's last row lacks the write")
    live.stop()


def case_training(live, artifacts):
    """The page's training buttons on the library's controls: Save twice
    with the same number saves twice, Restore goes back, Go back returns to
    a point kept in memory, Freeze holds."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    log = lambda: open(os.path.join(live.folder, "dslog.txt"), errors="replace").read()
    browser = chromium_driver(artifacts)
    try:
        browser.get(live.url)
        wait = WebDriverWait(browser, 20)
        wait.until(lambda _: browser.find_element(By.ID, "save").is_displayed())
        field = browser.find_element(By.ID, "snapshot")
        field.clear()
        field.send_keys("2")
        browser.find_element(By.ID, "save").click()
        wait.until(lambda _: log().count("snapshot 2 saved to snapshot-2.mgsnap") == 1)
        browser.find_element(By.ID, "save").click()
        wait.until(lambda _: log().count("snapshot 2 saved to snapshot-2.mgsnap") == 2)
        browser.find_element(By.ID, "restore").click()
        wait.until(lambda _: "snapshot 2 restored from snapshot-2.mgsnap" in log())
        # Points every 0.5 s (this run's dsin.txt), again from the restore on:
        # 0.01 s back is the newest once a run has passed it.
        back = browser.find_element(By.ID, "backSeconds")
        back.clear()
        back.send_keys("0.01")
        wait.until(lambda _: " kept take " in log().split("restored from snapshot-2.mgsnap")[-1])
        browser.find_element(By.ID, "goBack").click()
        wait.until(lambda _: "went back to the point kept at t=" in log() or "_training.backtrack = " in log())
        check("went back to the point kept at t=" in log(), log()[-2000:])
        wait.until(lambda _: "went back" in browser.find_element(By.ID, "trainingState").text)
        browser.find_element(By.ID, "freeze").click()
        wait.until(lambda _: "frozen: runs do not advance time" in log())
        wait.until(lambda _: browser.find_element(By.ID, "freeze").text == "Unfreeze")
    finally:
        browser.quit()


def case_timeline(live, artifacts):
    """The kept points as a time line: points every 0.5 s for the last 2 s
    show as four; a click on one goes back to it and the points after it
    are gone; the run takes new ones from there; a restore leaves none."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    log = lambda: open(os.path.join(live.folder, "dslog.txt"), errors="replace").read()
    browser = chromium_driver(artifacts)
    try:
        browser.get(live.url)
        wait = WebDriverWait(browser, 30)
        # In one script: the points are drawn again as they change.
        points = lambda: browser.execute_script(
            "return [...document.querySelectorAll('#timeline button.point')].map((p) => Number(p.dataset.time))")
        shown_time = lambda: float(browser.find_element(By.ID, "time").text)

        def click_point(index):
            """Clicks the index-th point, again if it was drawn anew meanwhile; its time."""
            from selenium.common.exceptions import StaleElementReferenceException
            for _ in range(10):
                try:
                    point = browser.find_elements(By.CSS_SELECTOR, "#timeline button.point")[index]
                    at = float(point.get_attribute("data-time"))
                    point.click()
                    return at
                except StaleElementReferenceException:
                    continue
            raise AssertionError("the points never held still")
        says = lambda: browser.find_element(By.ID, "keptSays").text
        wait.until(lambda _: browser.find_element(By.ID, "timeline").is_displayed())
        wait.until(lambda _: len(points()) == 4 and shown_time() >= 2.6)
        kept = points()
        check(all(abs(b - a - 0.5) < 1e-9 for a, b in zip(kept, kept[1:])), kept)
        check(all(abs(t * 2 - round(t * 2)) < 1e-9 for t in kept), "off the grid of 0.5 s: %r" % kept)
        # Running: a click goes back to the point, whatever the time reached meanwhile.
        target = click_point(1)
        wait.until(lambda _: "went back to the point kept at t=%g " % target in log())
        wait.until(lambda _: "went back to the point kept at t = %g s" % target in
                   browser.find_element(By.ID, "trainingState").text)
        wait.until(lambda _: len(points()) == 4)  # the run passed the dropped ones' times again

        browser.find_element(By.ID, "pause").click()
        wait.until(lambda _: browser.find_element(By.ID, "state").text == "paused")
        kept = points()
        click_point(1)
        wait.until(lambda _: abs(shown_time() - kept[1]) < 1e-6)
        wait.until(lambda _: points() == kept[:2])
        check(says() == "2 kept, t = %g to %g s" % tuple(kept[:2]), says())
        browser.save_screenshot(os.path.join(artifacts, "timeline.png"))
        time.sleep(0.3)
        check(abs(shown_time() - kept[1]) < 1e-6, "time moves while paused")

        # The page may show the next points together: wait for one at least, not an exact count.
        browser.find_element(By.ID, "go").click()
        wait.until(lambda _: len(points()) >= 3)
        check(any(abs(t - kept[1] - 0.5) < 1e-9 for t in points()), points())
        # A restore drops every kept point: none until the run passes 0.5 s more.
        browser.find_element(By.ID, "save").click()
        wait.until(lambda _: "snapshot 1 saved to snapshot-1.mgsnap" in log())
        browser.find_element(By.ID, "pause").click()
        wait.until(lambda _: browser.find_element(By.ID, "state").text == "paused")
        browser.find_element(By.ID, "restore").click()
        wait.until(lambda _: "snapshot 1 restored from snapshot-1.mgsnap" in log())
        wait.until(lambda _: points() == [] and says() == "none kept")
        restored = shown_time()
        browser.find_element(By.ID, "go").click()
        wait.until(lambda _: len(points()) >= 1)
        check(abs(points()[0] - restored - 0.5) < 1e-9, "after the restore at %g: %r" % (restored, points()))
    finally:
        browser.quit()


def case_system(live, artifacts):
    """A system's channels by component: the system's own connectors first,
    then each component's under its name, then the training controls; a
    group folds away and back, and the filter hides the groups it empties."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    browser = chromium_driver(artifacts)
    try:
        browser.get(live.url)
        wait = WebDriverWait(browser, 20)
        # Each shown channel row's name under the title of the group heading above it.
        layout = lambda: browser.execute_script("""
            const out = [];
            for (const row of document.querySelectorAll('#rows tr')) {
              if (row.hidden) continue;
              if (row.classList.contains('group')) out.push([row.querySelector('button.fold').textContent.slice(2), []]);
              else out[out.length - 1][1].push(row.cells[2].textContent);
            }
            return out;""")
        value = lambda name: browser.execute_script(
            "for (const row of document.querySelectorAll('#rows tr:not(.group)'))"
            "  if (row.cells[2].textContent === arguments[0]) return row.querySelector('td.value').textContent;",
            name)
        wait.until(lambda _: value("plant.y") not in (None, "", "-"))
        groups = layout()
        titles = [title for title, _ in groups]
        check(titles == ["ControlLoop: the system's own connectors", "controller", "plant", "training controls"],
              titles)
        names = dict(groups)
        check(names["ControlLoop: the system's own connectors"] == ["y", "w"], names)
        for component in ("controller", "plant"):
            check(names[component] and all(n.startswith(component + ".") for n in names[component]), names)
        check(all(n.startswith("_training.") for n in names["training controls"]), names)
        browser.save_screenshot(os.path.join(artifacts, "system.png"))

        fold = lambda title: next(b for b in browser.find_elements(By.CSS_SELECTOR, "tr.group button.fold")
                                  if b.text[2:] == title)
        fold("controller").click()
        wait.until(lambda _: dict(layout())["controller"] == [])
        check(dict(layout())["plant"] == names["plant"], layout())
        first = value("plant.y")
        wait.until(lambda _: value("plant.y") != first)  # the rest still moves
        fold("controller").click()
        wait.until(lambda _: dict(layout())["controller"] == names["controller"])
        first = value("controller.y")
        wait.until(lambda _: value("controller.y") != first)

        browser.find_element(By.ID, "filter").send_keys("plant.")
        wait.until(lambda _: [title for title, _ in layout()] == ["plant"])
    finally:
        browser.quit()
    live.stop()


def case_scenario(live, artifacts):
    """The page lists the scenario's steps as the library runs them: those
    begun are marked done (from _training.scenario), the later ones not; a
    scenario the library refused shows its line instead."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    listed = live.json("/api/scenario")
    check([(step["time"], step["text"]) for step in listed["steps"]] ==
          [("0.2", "message Oxygen goes up # all of it"), ("0.5", "FiO2 = 0.3"),
           ("1", "ramp FiO2 to 0.5 over 2"), ("1+5", "malfunction r1.R = 8"), ("600", "message much later")],
          listed)
    browser = chromium_driver(artifacts)
    try:
        browser.get(live.url)
        wait = WebDriverWait(browser, 20)
        items = lambda: browser.find_elements(By.CSS_SELECTOR, "#scenarioSteps li")
        wait.until(lambda _: len(items()) == 5)
        wait.until(lambda _: [i.get_attribute("class") for i in items()] == ["done"] * 4 + [""])
        check("4 of 5 steps run" in browser.find_element(By.ID, "scenarioState").text,
              browser.find_element(By.ID, "scenarioState").text)
        check("t=600" in items()[4].text and "much later" in items()[4].text, items()[4].text)
        browser.save_screenshot(os.path.join(artifacts, "live-scenario.png"))
    finally:
        browser.quit()
    live.stop()

    refused = Live(sys.argv[1], sys.argv[2], "--scenario", "bad.txt", files={"bad.txt": "1 FiO = 0.3\n"})
    try:
        listed = refused.json("/api/scenario")
        check(listed["steps"] == [] and "was refused: 1 of its lines cannot be used" in listed["refused"], listed)
        browser = chromium_driver(artifacts)
        try:
            browser.get(refused.url)
            wait = WebDriverWait(browser, 20)
            wait.until(lambda _: "was refused" in browser.find_element(By.ID, "scenarioState").text)
        finally:
            browser.quit()
        refused.stop()
    finally:
        refused.kill()


def page_size(browser, width, height):
    """The window's inner size as asked: the screenshot is what a screen of that size shows."""
    browser.set_window_size(width, height)
    inner = browser.execute_script("return [window.innerWidth, window.innerHeight]")
    browser.set_window_size(2 * width - inner[0], 2 * height - inner[1])


def in_view(browser, element):
    """Whether the element lies within the window, not off to the side."""
    return browser.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth;", element)


def case_station(live, artifacts, size):
    """The page as an instructor's station on the bundled model started at t = 5:
    the model's time, a freeze, trends per unit, saving with a name, the
    snapshot list and restoring from it, a restore of a missing snapshot,
    starting from a snapshot, deleting one, and a confirmed stop."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    width, height = map(int, size.split("x"))
    browser = chromium_driver(artifacts)
    shots = lambda name: browser.save_screenshot(os.path.join(artifacts, "station-%s-%s.png" % (size, name)))
    try:
        page_size(browser, width, height)
        browser.get(live.url)
        wait = WebDriverWait(browser, 20)
        by_id = lambda name: browser.find_element(By.ID, name)
        row = lambda number: browser.find_element(By.CSS_SELECTOR, '#rows tr[data-number="%d"]' % number)
        wait.until(lambda _: by_id("state").text == "running")
        wait.until(lambda _: float(by_id("time").text) >= 5.05)
        check(by_id("timeLabel").text == "model time", by_id("timeLabel").text)
        # The header is the model's time, not the cycles': 5 plus a hundredth a cycle.
        status = live.status()
        check(abs(status["time"] - (5 + status["cycle"] * 0.01)) < 0.05, status)
        write_field = row(INPUT).find_element(By.CSS_SELECTOR, "td.write input[type=number]")
        shots("start")
        check(in_view(browser, write_field), "the write field is off to the side")

        # Trends of a fraction and a pressure: one chart, and y axis, per unit.
        pressure = next(c for c in live.json("/api/channels")["channels"] if c["unit"] == "mmHg")
        row(INPUT).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        row(pressure["number"]).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        labels = lambda: sorted(browser.execute_script(
            "return [...document.querySelectorAll('#chart .dygraph-ylabel')].map((e) => e.textContent)"))
        wait.until(lambda _: labels() == ["1", "mmHg"])

        # Freeze: the pill says so and the model's time stands while cycles go on.
        by_id("freeze").click()
        wait.until(lambda _: by_id("state").text == "frozen")
        held = by_id("time").text
        cycle = int(by_id("cycle").text)
        wait.until(lambda _: int(by_id("cycle").text) > cycle + 20)
        check(by_id("time").text == held, "the model's time moves while frozen")
        by_id("snapshot").clear()
        by_id("snapshot").send_keys("3")
        by_id("snapshotName").send_keys("before the change")
        by_id("save").click()
        wait.until(lambda _: "saved" in by_id("trainingState").text)
        check(held in by_id("trainingState").text or "t=" in by_id("trainingState").text, by_id("trainingState").text)
        by_id("freeze").click()
        wait.until(lambda _: by_id("state").text == "running")
        wait.until(lambda _: by_id("time").text != held)

        # The list shows the snapshot: number, name, the model's time and the wall-clock time taken.
        # The list is drawn again now and then: read and click it in one go.
        listed_cells = lambda: browser.execute_script(
            "const r = document.querySelector('#snapshotRows tr[data-number=\"3\"]');"
            "return r ? [...r.cells].map((c) => c.textContent) : null")
        act = lambda action: browser.execute_script(
            "setTimeout(() => document.querySelector('#snapshotRows tr[data-number=\"3\"] "
            "button[data-action=\"%s\"]').click(), 0)" % action)
        from selenium.webdriver.support import expected_conditions
        answer = lambda: wait.until(expected_conditions.alert_is_present())
        wait.until(lambda _: listed_cells())
        cells = listed_cells()
        check(cells[1] == "before the change", cells)
        check(abs(float(cells[2].split()[2]) - float(held)) < 0.006, (cells, held))
        check(re.search(r"\d", cells[3]) and "B" in cells[4], cells)
        snapshot = next(s for s in live.json("/api/snapshots")["snapshots"] if s["number"] == 3)
        check(abs(snapshot["savedAt"] - time.time()) < 60, snapshot)
        shots("list")

        # Restore from the list: a plain-words answer, and the time goes back.
        wait.until(lambda _: float(by_id("time").text) > float(held) + 3)
        act("restore")
        wait.until(lambda _: "restored" in by_id("snapshotsState").text)
        check("goes on from t=" in by_id("snapshotsState").text,
              (by_id("snapshotsState").text, open(os.path.join(live.folder, "dslog.txt")).read()[-600:]))
        try:
            wait.until(lambda _: float(by_id("time").text) < float(held) + 2)
        except Exception:
            shots("restore-failed")
            raise AssertionError((held, by_id("time").text, by_id("snapshotsState").text, open(os.path.join(live.folder, "dslog.txt")).read()[-1500:]))

        # A snapshot that is not there: the library's reason, on the page.
        by_id("snapshot").clear()
        by_id("snapshot").send_keys("99")
        by_id("restore").click()
        wait.until(lambda _: "not restored" in by_id("trainingState").text)
        check("refused" in by_id("trainingState").get_attribute("class"), "a failed restore shown as success")

        # Start the session from the snapshot, after a confirmation.
        act("start")
        answer().accept()
        wait.until(lambda _: "starts again from snapshot 3" in by_id("snapshotsState").text)
        time.sleep(2)
        shots("page")

        act("delete")
        answer().accept()
        wait.until(lambda _: "deleted" in by_id("snapshotsState").text)
        wait.until(lambda _: not browser.find_elements(By.CSS_SELECTOR, '#snapshotRows tr[data-number="3"]'))
        check(not os.path.exists(os.path.join(live.folder, "snapshot-3.mgsnap")), "the file is still there")

        # Stop asks first; declined, the run goes on.
        by_id("stop").click()
        answer().dismiss()
        time.sleep(0.3)
        check(live.process.poll() is None and by_id("state").text == "running", "Stop without a yes")
        by_id("stop").click()
        answer().accept()
        wait.until(lambda _: by_id("state").text == "stopped")
        check(live.process.wait(timeout=20) == 0, "exit code")
        time.sleep(1.5)
        check(by_id("state").text == "stopped", "after Stop the page says %r" % by_id("state").text)
        for name in ("pause", "go", "step", "save", "restore", "freeze", "stop"):
            check(not by_id(name).is_enabled(), name + " still acts after Stop")
        check(not write_field.is_enabled(), "the write field still acts after Stop")
        shots("stopped")
    finally:
        browser.quit()


def case_ended(live, artifacts, size):
    """VanDerPol: a write to a state while running is set, a fixed parameter
    is refused with the driver's line each time; our Terminate FMU ends
    itself and the page says so and stops offering what no longer acts."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    width, height = map(int, size.split("x"))
    channels = {c["name"]: c["number"] for c in live.json("/api/channels")["channels"]}
    browser = chromium_driver(artifacts)
    try:
        page_size(browser, width, height)
        browser.get(live.url)
        wait = WebDriverWait(browser, 20)
        by_id = lambda name: browser.find_element(By.ID, name)
        row = lambda number: browser.find_element(By.CSS_SELECTOR, '#rows tr[data-number="%d"]' % number)
        outcome = lambda number: row(number).find_element(By.CSS_SELECTOR, "td.write span").text

        def write(number, value):
            field = row(number).find_element(By.CSS_SELECTOR, "td.write input[type=number]")
            field.clear()
            field.send_keys(str(value))
            row(number).find_element(By.CSS_SELECTOR, "td.write button").click()

        wait.until(lambda _: by_id("state").text == "running")
        write(channels["x0"], 0.5)
        wait.until(lambda _: outcome(channels["x0"]) not in ("", "…"))
        check(outcome(channels["x0"]) == "set", "a state written while running: %r" % outcome(channels["x0"]))
        for attempt in range(2):
            write(channels["mu"], 2)
            wait.until(lambda _: outcome(channels["mu"]).startswith("refused"))
            check("writing mu was refused" in outcome(channels["mu"]), (attempt, outcome(channels["mu"])))
            row(channels["mu"]).find_element(By.CSS_SELECTOR, "td.write input").clear()
            browser.execute_script("arguments[0].textContent = ''",
                                   row(channels["mu"]).find_element(By.CSS_SELECTOR, "td.write span"))
        browser.save_screenshot(os.path.join(artifacts, "ended-%s-vanderpol.png" % size))
    finally:
        browser.quit()
    live.stop()

    ended = Live(sys.argv[1], sys.argv[2], "--fmu", os.environ["LIVE_TERMINATE"])
    browser = chromium_driver(artifacts)
    try:
        page_size(browser, width, height)
        browser.get(ended.url)
        wait = WebDriverWait(browser, 20)
        by_id = lambda name: browser.find_element(By.ID, name)
        wait.until(lambda _: by_id("state").text == "model ended")
        check("ended the simulation" in by_id("state").get_attribute("title"), by_id("state").get_attribute("title"))
        for name in ("pause", "go", "step", "save", "freeze"):
            check(not by_id(name).is_enabled(), name + " offered after the model ended")
        check(by_id("stop").is_enabled() and by_id("restore").is_enabled(), "stop and restore still act")
        time.sleep(0.5)
        browser.save_screenshot(os.path.join(artifacts, "ended-%s-terminate.png" % size))
    finally:
        browser.quit()
        ended.stop(expect=1)  # its runs were refused, which a run's exit code says

    # Runs that fail from t = 0.3 on: "runs failing", the log's line as the reason.
    failing = Live(sys.argv[1], sys.argv[2], "--fmu", os.environ["LIVE_MISBEHAVE"],
                   dsin_text="[experiment]\nInterface = CoSimulation\n[start]\nfailAt = 0.3\nfailWith = 3\n")
    browser = chromium_driver(artifacts)
    try:
        page_size(browser, width, height)
        browser.get(failing.url)
        wait = WebDriverWait(browser, 20)
        by_id = lambda name: browser.find_element(By.ID, name)
        wait.until(lambda _: by_id("state").text == "runs failing")
        check("run to 0.31 failed" in by_id("state").get_attribute("title"), by_id("state").get_attribute("title"))
        check(by_id("time").text == "0.30", by_id("time").text)
        check(by_id("pause").is_enabled() and not by_id("save").is_enabled(), "the controls while runs fail")
        browser.save_screenshot(os.path.join(artifacts, "ended-%s-failing.png" % size))
    finally:
        browser.quit()
        failing.stop(expect=1)


def case_ending(live):
    """A run of one cycle ends by itself, at once and every time; a
    termination request ends a run with 143."""
    live.kill()
    for attempt in range(3):
        folder = tempfile.mkdtemp(prefix="live-end-")
        shutil.copy(sys.argv[2], os.path.join(folder, "dsin.txt"))
        process = subprocess.Popen([sys.argv[1], "--generate", "p.ini", "--serve", "0", "--speed", "1000",
                                    "--steps", "1"], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            code = process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            raise AssertionError("--steps 1 does not end (try %d)" % attempt)
        check(code == 0, (code, process.stderr.read()))
        process.stdout.close()
        process.stderr.close()
        shutil.rmtree(folder, ignore_errors=True)
    other = Live(sys.argv[1], sys.argv[2])
    other.wait_cycles(5)
    other.process.send_signal(signal.SIGTERM)
    check(other.process.wait(timeout=15) == 143, "SIGTERM")
    other.kill()


def rss_mb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def case_stall(live):
    """50 slow and 200 idle connections (these from ten addresses, so that the
    limit of all connections is reached) and a 1 GB chunked body against the
    page: a client keeps being answered within a second, the run goes on, and
    gatehost stays under 100 MB. Everything stays on loopback and ends in time."""
    import threading
    stop_at = time.time() + 14
    stop = threading.Event()
    counts = {"slow": 0, "idle": 0, "body attempts": 0, "body bytes": 0}

    def connect(source="127.0.0.1"):
        client = socket.socket()
        client.settimeout(2)
        client.bind((source, 0))
        client.connect((live.host, live.port))
        return client

    def slow():
        held = []
        for _ in range(400):  # bounded: connections opened in all
            if stop.is_set():
                break
            while len(held) < 50 and not stop.is_set():
                try:
                    client = connect()
                    client.sendall(b"GET /api/status HTTP/1.1\r\n")
                    held.append(client)
                    counts["slow"] += 1
                except OSError:
                    break
            for client in list(held):
                try:
                    client.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    held.remove(client)
                    client.close()
            stop.wait(1.0)
        for client in held:
            client.close()

    def idle():
        held = []
        for _ in range(20):
            # From ten addresses, so that together they reach the limit of all connections.
            while len(held) < 200 and not stop.is_set():
                try:
                    held.append(connect("127.0.0.%d" % (10 + len(held) % 10)))
                    counts["idle"] += 1
                except OSError:
                    break
            stop.wait(1.0)
            for client in list(held):  # those the server closed are opened again
                client.setblocking(False)
                try:
                    if client.recv(4096) == b"":
                        raise OSError
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                held.remove(client)
                client.close()
            if stop.is_set():
                break
        for client in held:
            client.close()

    def big_body():
        chunk = b"%x\r\n%s\r\n" % (1 << 20, b"x" * (1 << 20))
        while not stop.is_set() and counts["body attempts"] < 50:
            counts["body attempts"] += 1
            try:
                client = connect()
                client.sendall(("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Modelgate-Token: %s\r\n"
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                % (live.port, live.token)).encode())
                for _ in range(1024):  # 1 GB at most
                    client.sendall(chunk)
                    counts["body bytes"] += len(chunk)
            except OSError:
                pass
            client.close()

    start_cycle = live.status()["cycle"]
    # Daemons, so that a failure here can't leave the process waiting for them.
    threads = [threading.Thread(target=f, daemon=True) for f in (slow, idle, big_body)]
    worst, peak, answered = 0.0, 0.0, 0
    try:
        for thread in threads:
            thread.start()
        while time.time() < stop_at:
            began = time.time()
            status, data = live.request("GET", "/api/status?token=" + live.token, token=False, source="127.0.0.2")
            took = time.time() - began
            check(status == 200, (status, data))
            worst = max(worst, took)
            answered += 1
            peak = max(peak, rss_mb(live.process.pid))
            time.sleep(0.1)
    finally:
        stop.set()
        for thread in threads:
            thread.join(30)
    print("stall: answered %d, worst %.3f s, peak %.1f MB, %r" % (answered, worst, peak, counts))
    check(counts["slow"] >= 50 and counts["idle"] >= 200, counts)
    check(worst < 1.0, "a client waited %.2f s" % worst)
    check(peak < 100, "gatehost took %.1f MB" % peak)
    status, data = live.request("GET", "/api/status?token=" + live.token, token=False, source="127.0.0.2")
    check(json.loads(data)["cycle"] > start_cycle + 500, "the run did not go on")
    live.stop()


def case_all_interfaces(live):
    """Listening on every interface, the page answers at the machine's own
    addresses (here another loopback one) and still refuses a rebound name."""
    live.kill()
    folder = tempfile.mkdtemp(prefix="live-all-")
    shutil.copy(sys.argv[2], os.path.join(folder, "dsin.txt"))
    process = subprocess.Popen([sys.argv[1], "--generate", "p.ini", "--serve", "0.0.0.0:0"], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        match = re.search(r"http://0\.0\.0\.0:(\d+)/\?token=([0-9a-f]{32})", process.stdout.readline())
        check(match, "no address printed")
        port, token = int(match.group(1)), match.group(2)
        for address, host, expected in (("127.0.0.2", "127.0.0.2:%d" % port, 200),
                                        ("127.0.0.1", "127.0.0.1:%d" % port, 200),
                                        ("127.0.0.2", "evil.example:%d" % port, 421),
                                        ("127.0.0.2", "127.0.0.3:%d" % port, 421)):
            connection = http.client.HTTPConnection(address, port, timeout=10)
            connection.request("GET", "/api/status?token=" + token, headers={"Host": host})
            status = connection.getresponse().status
            connection.close()
            check(status == expected, "%s via %s: HTTP %d, expected %d" % (host, address, status, expected))
    finally:
        process.send_signal(signal.SIGINT)
        check(process.wait(timeout=20) == 130, "Ctrl-C")
        process.stdout.close()
        process.stderr.close()
        shutil.rmtree(folder, ignore_errors=True)


def case_signal(live):
    """Ctrl-C ends a live run cleanly: the driver is disposed, nothing is left."""
    live.wait_cycles(10)
    live.process.send_signal(signal.SIGINT)
    code = live.process.wait(timeout=20)
    check(code == 130, "exit code %d" % code)
    log = open(os.path.join(live.folder, "dslog.txt")).read()
    check("the simulator was released" in log, log[-300:])
    leftovers = [name for name in os.listdir(live.folder) if name.startswith("gatehost-table")]
    check(not leftovers, leftovers)
    shutil.rmtree(live.folder, ignore_errors=True)


def main():
    gatehost, dsin, case = sys.argv[1:4]
    artifacts = sys.argv[4] if len(sys.argv) > 4 else tempfile.gettempdir()
    name, _, size = case.partition("-")
    if name == "station":
        live = Live(gatehost, dsin, start_time=5)
    elif name == "ended":
        live = Live(gatehost, dsin, "--fmu", os.environ["LIVE_VANDERPOL"])
    elif case == "training":
        live = Live(gatehost, dsin, dsin_text=open(dsin).read() + "\n[experiment]\nBacktrackEvery = 0.5\n")
    elif case == "system":
        live = Live(gatehost, dsin, "--ssp", os.environ["LIVE_SYSTEM"], "--write", "1001=1",
                    dsin_text="[experiment]\nStartTime = 0\n")
    elif case == "timeline":
        live = Live(gatehost, dsin,
                    dsin_text=open(dsin).read() + "\n[experiment]\nBacktrackEvery = 0.5\nBacktrackSpan = 2\n")
    elif case == "scenario":
        # Four steps within the first second of model time, one after ten minutes.
        steps = ("0.2 message Oxygen goes up # all of it\n0.5 FiO2 = 0.3  # a comment\n"
                 "1 ramp FiO2 to 0.5 over 2\n1+5 malfunction r1.R = 8\n600 message much later\n")
        live = Live(gatehost, dsin, "--scenario", "steps.txt", files={"steps.txt": steps})
    else:
        live = Live(gatehost, dsin)
    try:
        if size:
            globals()["case_" + name](live, artifacts, size)
        elif case in ("browser", "training", "timeline", "system", "scenario"):
            globals()["case_" + case](live, artifacts)
        else:
            globals()["case_" + case](live)
    finally:
        live.kill()
    print("live %s: passed" % case)


if __name__ == "__main__":
    main()
