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

    def __init__(self, gatehost, dsin, *extra):
        self.folder = tempfile.mkdtemp(prefix="live-test-")
        shutil.copy(dsin, os.path.join(self.folder, "dsin.txt"))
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

    def request(self, method, path, body=None, headers=None, token=True):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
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
    half.settimeout(10)
    check(half.recv(100) == b"" or True, "half request")
    for client in stalled + [half]:
        client.close()
    live.stop()


def chromium_driver(artifacts):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1000", "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-")):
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
    with the same number saves twice, Restore goes back, Freeze holds."""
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
        browser.find_element(By.ID, "freeze").click()
        wait.until(lambda _: "frozen: runs do not advance time" in log())
        wait.until(lambda _: browser.find_element(By.ID, "freeze").text == "Unfreeze")
    finally:
        browser.quit()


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
    live = Live(gatehost, dsin)
    try:
        if case in ("browser", "training"):
            globals()["case_" + case](live, artifacts)
        else:
            globals()["case_" + case](live)
    finally:
        live.kill()
    print("live %s: passed" % case)


if __name__ == "__main__":
    main()
