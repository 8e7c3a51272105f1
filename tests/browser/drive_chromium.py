#!/usr/bin/env python3
"""Drives a headless Chromium through a running Quorvel over the DevTools
protocol: the login page, the login form, a few game pages, the pwd-guarded
pages with and without the pwd, and the logout. Checks the DOM of each page
and keeps a screenshot of each in the work folder.

With the optional arguments it also takes the player's road at a second
address (http://localhost:PORT), opens a page of another site that submits a
login form to Quorvel by itself, and reads Quorvel's pages through a name
that another site controls but that resolves to 127.0.0.1; those two must be
refused. The names "evil.test" and "rebound.test" are mapped to 127.0.0.1 in
the browser only.

Usage: drive_chromium.py CHROMIUM BASE_URL WORK_DIR PWD [LOCAL_BASE EVIL_URL REBOUND_BASE]
Exit status 0 when every check held; 2 when Chromium could not be started.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

import websocket

DEADLINE = time.monotonic() + 45


class Browser:
    def __init__(self, binary, work):
        self.profile = os.path.join(work, "profile")
        os.makedirs(self.profile, exist_ok=True)
        args = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-default-browser-check", "--remote-debugging-port=0",
                "--host-resolver-rules=MAP evil.test 127.0.0.1, MAP rebound.test 127.0.0.1",
                "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(os.path.join(work, "chromium.log"), "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if self.proc.poll() is not None or time.monotonic() > DEADLINE - 30:
                raise RuntimeError("Chromium did not start (see chromium.log)")
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        pages = []
        while not pages:
            with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=5) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=10)
        self.next_id = 0
        self.events = []
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError("%s failed: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message["method"])

    def wait_for_load(self):
        while "Page.loadEventFired" not in self.events:
            if time.monotonic() > DEADLINE:
                raise RuntimeError("page did not load in time")
            message = json.loads(self.ws.recv())
            if "method" in message:
                self.events.append(message["method"])
        self.events.clear()

    def wait_until(self, expression):
        while not self.evaluate(expression):
            if time.monotonic() > DEADLINE:
                raise RuntimeError("timed out waiting for " + expression)
            time.sleep(0.05)

    def navigate(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_for_load()

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    binary, base, work, pwd = sys.argv[1:5]
    local_base, evil_url, rebound_base = (sys.argv[5:8] + [None] * 3)[:3]
    try:
        browser = Browser(binary, work)
    except Exception as e:
        print("cannot start chromium: %s" % e)
        return 2
    failures = []
    shot = [0]

    def check(name, condition, detail=""):
        print(("ok   " if condition else "FAIL ") + name + ("" if condition else ": " + str(detail)[:500]))
        if not condition:
            failures.append(name)

    def page(name, url):
        browser.navigate(url)
        shot[0] += 1
        browser.screenshot(os.path.join(work, "%02d-%s.png" % (shot[0], name)))
        return browser.evaluate("document.body ? document.body.innerText : ''")

    def marked():
        return browser.evaluate("document.getElementById('quorvel-marker') !== null")

    def login(where, name):
        page(name, where + "/")
        check(where + "/ shows the login form",
              browser.evaluate("document.querySelector('form#login') !== null"),
              browser.evaluate("document.documentElement.outerHTML"))
        check("the login page went through the page script", marked())
        browser.events.clear()
        browser.evaluate("document.querySelector('input[name=loginname]').value = 'Tester';"
                         "document.querySelector('input[name=password]').value = '';"
                         "document.querySelector('form#login').submit(); true")
        browser.wait_for_load()
        shot[0] += 1
        browser.screenshot(os.path.join(work, "%02d-after-login.png" % shot[0]))
        check(where + ": the form login lands on the main page",
              browser.evaluate("location.pathname") == "/main.php", browser.evaluate("location.href"))
        check("the main page is shown", browser.evaluate("document.getElementById('main') !== null"),
              browser.evaluate("document.documentElement.outerHTML"))
        check("the session cookie is kept", "PHPSESSID" in browser.evaluate("document.cookie"))

    try:
        login(base, "root")

        for path in ["/inventory.php", "/charsheet.php", "/main.php"]:
            text = page(path.strip("/").replace(".", "-"), base + path)
            check(path + " is shown", ("page " + path) in text or path == "/main.php", text)
            check(path + " carries the page script's marker", marked())

        text = page("settings", base + "/custom-settings?pwd=" + pwd)
        check("/custom-settings with the pwd", text.strip() == "Empty page.", text)
        text = page("settings-no-pwd", base + "/custom-settings")
        check("/custom-settings without the pwd", text.strip() == "Invalid pwd field", text)
        text = page("logs", base + "/custom-logs?pwd=" + pwd)
        check("/custom-logs with the pwd", "Invalid pwd field" not in text and
              browser.evaluate("document.body.innerHTML.length") > 0, text)
        text = page("logs-no-pwd", base + "/custom-logs?pwd=wrong")
        check("/custom-logs with a wrong pwd", text.strip() == "Invalid pwd field", text)

        text = page("logout", base + "/logout.php")
        check("/logout.php shows the logout page", "Logged out." in text, text)
        check("the logout page carries the marker", marked())

        if local_base:
            login(local_base, "localhost-root")
            text = page("localhost-settings", local_base + "/custom-settings?pwd=" + pwd)
            check(local_base + "/custom-settings with the pwd", text.strip() == "Empty page.", text)

            # Another site's page posts a login form to Quorvel by itself.
            browser.navigate(evil_url)
            browser.wait_until("location.href.indexOf('/login.php') >= 0 && document.readyState == 'complete'"
                               " && document.body && document.body.innerText.length > 0")
            shot[0] += 1
            browser.screenshot(os.path.join(work, "%02d-cross-site-login.png" % shot[0]))
            text = browser.evaluate("document.body.innerText")
            check("a cross-site login form is refused", "made by another site" in text, text)

            # A name the other site controls, resolving to 127.0.0.1, reads
            # nothing of Quorvel's.
            for path in ["/custom-logs?pwd=" + pwd, "/main.php", "/quorvel-test"]:
                text = page("rebound", rebound_base + path)
                check("a rebinding name is refused: " + path,
                      "addressed to this computer" in text and "Quorvel is alive" not in text, text)
    except Exception as e:
        check("the browser run", False, e)
    finally:
        browser.close()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
