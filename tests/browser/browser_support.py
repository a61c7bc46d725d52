"""Running the web interface in headless Chromium against real daemons.

A `Daemon` is the qvsync binary of the build with its own storage folder,
its web port on 127.0.0.1 (a port of the system's choice), a password and,
when asked, a user identity made before it starts; `Api` asks it as a
script would (cookie jar, token), through the developer API or the
interface's actions; `browser` starts
Chromium through chromedriver with a fresh profile and gives it the
credentials through the DevTools protocol. Every wait is a condition with a
deadline, so a test ends by itself. A case that cannot run because Chromium,
chromedriver or Selenium is missing exits with SKIP."""
import base64
import http.cookiejar
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
USER = "admin"
PASSWORD = "pw-Browser-1"
# Generous: the daemons run under the sanitizers on a loaded machine.
DEADLINE = 90


def skip_unless_chromium():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(SKIP)


def others_may_run(path):
    """Whether a user other than the owner may run `path`: every folder on
    the way may be searched and the file run by others."""
    import stat
    path = os.path.abspath(path)
    if not os.stat(path).st_mode & stat.S_IXOTH:
        return False
    folder = os.path.dirname(path)
    while True:
        if not os.stat(folder).st_mode & stat.S_IXOTH:
            return False
        if folder == os.path.dirname(folder):
            return True
        folder = os.path.dirname(folder)


def wait_until(what, condition, seconds=DEADLINE, pause=0.1):
    """Polls `condition` until it gives a true value, which is returned;
    raises AssertionError naming `what` at the deadline."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def file_tail(path, size):
    """The last `size` bytes of the file from a line's start (b"" when it
    cannot be read)."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            start = max(0, f.tell() - size)
            f.seek(start)
            data = f.read()
    except OSError:
        return b""
    return data[data.find(b"\n") + 1:] if start else data


def record_stuck(pid, folder, files):
    """Writes into `folder` where the running process `pid` waits: every
    thread's stack by gdb (itself ended after a minute), then /proc's status
    and each thread's wait channel and kernel stack, in "stacks.PID"; and the
    end of each of `files` (a kind, such as "log", mapped to a path) in
    "KIND-tail.PID". The paths written, by kind."""
    proc = f"/proc/{pid}"

    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""
    # Read before gdb stops the threads.
    from_proc = f"---- {proc}/status\n" + read(f"{proc}/status")
    try:
        tasks = sorted(os.listdir(f"{proc}/task"), key=int)
    except OSError:
        tasks = []
    for t in tasks:
        task = f"{proc}/task/{t}"
        from_proc += (f"---- thread {t} ({read(task + '/comm').strip()}), wchan {read(task + '/wchan')}\n" +
                      read(task + "/stack"))
    written = {"stacks": os.path.join(folder, f"stacks.{pid}")}
    with open(written["stacks"], "w") as out:
        out.write(f"---- gdb -p {pid}: thread apply all bt\n")
        out.flush()
        try:
            status = subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), "-ex", "set pagination off",
                                     "-ex", "thread apply all bt"], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=60).returncode
        except (OSError, subprocess.TimeoutExpired) as e:
            status = e
        out.write(f"---- gdb's exit status: {status}\n{from_proc}")
    for kind, path in files.items():
        written[kind + " tail"] = os.path.join(folder, f"{kind}-tail.{pid}")
        with open(written[kind + " tail"], "wb") as out:
            out.write(file_tail(path, 256 << 10))
    return written


class Daemon:
    """One qvsync process of the build, stopped by `stop` (SIGTERM, then
    SIGKILL after 20 s) and started again on the same storage by `start`."""

    # What a process that outlived its stop left for a look: a line naming
    # the records of where it waited (see `stop`); None while none did.
    outlived = None

    def __init__(self, build, root, name, device_name=None, extra=None, identity=None, peer_port=None, env=None,
                 user=None):
        # `user`: the process runs as this user id when the test runs as
        # root (its folders become that user's).
        self.user = user if user is not None and os.geteuid() == 0 else None
        self.dir = os.path.join(root, name)
        self.name = name
        self.storage = os.path.join(self.dir, "storage")
        os.makedirs(self.storage, mode=0o700)
        self.peer_port = peer_port or free_port()
        self.config = {
            "storage_path": self.storage,
            "agree_to_EULA": "yes",
            "device_name": device_name or name,
            "bind_interface": "lo",
            "use_upnp": False,
            "listening_port": self.peer_port,
            "webui": {"listen": "127.0.0.1:0", "login": USER, "password": PASSWORD},
        }
        self.config.update(extra or {})
        self.conf = os.path.join(self.dir, "sync.conf")
        self.binary = os.path.join(build, "qvsync")
        self.env = dict(os.environ, **(env or {}))
        self.out = open(os.path.join(self.dir, "console.log"), "ab")
        if identity:
            self.write_config()
            # Makes the user's identity in the storage folder and ends.
            made = subprocess.run([self.binary, "--config", self.conf, "--identity", identity], cwd=self.dir,
                                  stdout=self.out, stderr=subprocess.STDOUT, timeout=DEADLINE)
            assert made.returncode == 0, f"{name}: the identity was not made ({made.returncode})"
        self.start()

    def write_config(self):
        with open(self.conf, "w") as f:
            json.dump(self.config, f)

    def start(self, leave_out=()):
        """Starts the process with the configuration less the keys named in
        `leave_out`, and waits until its web port answers."""
        for key in leave_out:
            self.config.pop(key, None)
        self.write_config()
        if self.out.closed:
            self.out = open(os.path.join(self.dir, "console.log"), "ab")
        port_file = os.path.join(self.storage, "http.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        as_user = {}
        if self.user is not None:
            for path in (self.dir, self.storage, self.conf):
                os.chown(path, self.user, self.user)
            as_user = {"user": self.user, "group": self.user, "extra_groups": []}
        self.process = subprocess.Popen([self.binary, "--config", self.conf], cwd=self.dir, env=self.env,
                                        stdout=self.out, stderr=subprocess.STDOUT, **as_user)
        name = self.name

        def port():
            if self.process.poll() is not None:
                raise AssertionError(f"{name} ended with {self.process.returncode}")
            try:
                with open(port_file) as f:
                    return f.read().strip()
            except OSError:
                return None
        self.port = int(wait_until(f"{name}'s web port", port))
        self.url = f"http://127.0.0.1:{self.port}"
        self.api = Api(self.url)
        # The port is written before the core has loaded its state.
        wait_until(f"{name}'s core", lambda: self.api.get("/token").get("status") == 0)

    def stop(self):
        """Ends the daemon; its exit code (0 for an orderly stop; the
        sanitizers' reports make it non-zero). One still running 20 s after
        SIGTERM is killed once where it waits is recorded in its folder
        (`outlived` names the files)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                pid = self.process.pid
                records = record_stuck(pid, self.dir, {"log": os.path.join(self.storage, "sync.log"),
                                                       "console": os.path.join(self.dir, "console.log")})
                self.outlived = (f"{self.name} (pid {pid}) still ran 20 s after SIGTERM; killed. Kept in {self.dir}: "
                                 + ", ".join(f"{kind} {path}" for kind, path in records.items()))
                print(self.outlived, flush=True)
                self.process.kill()
                self.process.wait()
        self.out.close()
        return self.process.returncode

    def console(self):
        with open(os.path.join(self.dir, "console.log"), errors="replace") as f:
            return f.read()

    def forget_terms_agreement(self):
        """Leaves the stopped device's settings as a decline of the user
        terms in its desktop window leaves them: the terms' version kept,
        the agreement gone."""
        path = os.path.join(self.storage, "settings.dat")
        with open(path, "rb") as f:
            settings, _ = bdecode(f.read())
        settings.pop(b".fileguard", None)
        settings.pop(b"is_firstrun_window_shown", None)
        assert settings.get(b"agreed_userterms_version") == 1, settings.get(b"agreed_userterms_version")
        # Written without its guard, which the loader accepts as intact.
        with open(path, "wb") as f:
            f.write(bencode(settings))

    def log_size(self):
        """How long the daemon's own log is now: where a step's lines begin."""
        try:
            return os.path.getsize(os.path.join(self.storage, "sync.log"))
        except OSError:
            return 0

    def wait_for_log(self, text, start=0):
        """Waits until the daemon's own log holds `text` at or after byte
        `start`. The daemon writes a line to the file a moment after making
        it, so a line is waited for, never looked for once."""
        def found():
            try:
                with open(os.path.join(self.storage, "sync.log"), "rb") as f:
                    f.seek(start)
                    return text.encode() in f.read()
            except OSError:
                return False
        wait_until(f"{self.name}'s log line {text!r}", found)

    def log_tail(self, lines=80):
        """The end of the daemon's own log."""
        try:
            with open(os.path.join(self.storage, "sync.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def bdecode(data, i=0):
    """One bencoded value from data[i:]: (value, index after it)."""
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c in (b"l", b"d"):
        items, i = [], i + 1
        while data[i:i + 1] != b"e":
            item, i = bdecode(data, i)
            items.append(item)
        return (items if c == b"l" else dict(zip(items[::2], items[1::2]))), i + 1
    colon = data.index(b":", i)
    start = colon + 1
    end = start + int(data[i:colon])
    return data[start:end], end


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


class Api:
    """The developer API as a script asks it: Basic credentials, a cookie
    jar and the session's token for changing requests."""

    def __init__(self, url):
        self.base = url + "/api/v2"
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.token = None

    def request(self, method, path, params=None):
        url = self.base + path
        data = None
        if method != "GET":
            if self.token is None:
                self.token = self.get("/token")["data"]["token"]
            url += "?" + urllib.parse.urlencode({"token": self.token})
            data = json.dumps(params or {}).encode()
        elif params:
            url += "?" + urllib.parse.urlencode(params)
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Authorization": basic(USER, PASSWORD),
                                              "Content-Type": "application/json"})
        try:
            with self.opener.open(req, timeout=DEADLINE) as r:
                body = r.read()
        except urllib.error.HTTPError as e:
            body = e.read()
        try:
            return json.loads(body) if body else {}
        except ValueError:
            return {"text": body.decode(errors="replace")}

    def get(self, path, params=None):
        return self.request("GET", path, params)

    def act(self, action, **params):
        """An action of the interface ("/gui/?action=..."): its JSON reply."""
        if self.token is None:
            self.token = self.get("/token")["data"]["token"]
        query = urllib.parse.urlencode(dict(params, action=action, token=self.token))
        req = urllib.request.Request(self.base[:-len("/api/v2")] + "/gui/?" + query,
                                     headers={"Authorization": basic(USER, PASSWORD)})
        try:
            with self.opener.open(req, timeout=DEADLINE) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return {"http": e.code, "text": e.read().decode(errors="replace")}

    def folders(self):
        return self.get("/folders")["data"]["folders"]


def browser(profile_root, window=(1280, 900)):
    """Headless Chromium with a fresh profile folder, driven by chromedriver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--disable-dev-shm-usage", f"--window-size={window[0]},{window[1]}",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=profile_root)):
        options.add_argument(flag)
    # The page's console, printed when a case fails.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(DEADLINE)
    driver.set_script_timeout(DEADLINE)
    driver.execute_cdp_cmd("Network.enable", {})
    return driver


def send_credentials(driver, user=USER, password=PASSWORD):
    """Every request of the browser from now on carries these credentials
    (None: none)."""
    headers = {} if user is None else {"Authorization": basic(user, password)}
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": headers})


class Screens:
    """Screenshots of each screen, kept in the build folder."""

    def __init__(self, build, case):
        self.folder = os.path.join(build, "browser-screens")
        os.makedirs(self.folder, exist_ok=True)
        self.case = case

    def take(self, driver, screen):
        driver.save_screenshot(os.path.join(self.folder, f"{self.case}-{screen}.png"))


class Run:
    """What a case owns: a temporary folder, its daemons and its browser,
    all ended by `close` whatever happened."""

    def __init__(self, build, case):
        self.build = build
        self.root = tempfile.mkdtemp(prefix=f"qv-browser-{case}-")
        self.daemons = []
        self.driver = None
        self.screens = Screens(build, case)

    def daemons_meeting(self, names, identities=None, envs=None, users=None, extras=None):
        """Daemons that find each other only as known hosts on 127.0.0.1
        (no search of the network, no relay or tracker); `identities` maps
        a name to the user identity it starts with, `envs` to environment
        variables it gets, `users` to the user id it runs as under root,
        `extras` to more members of its configuration."""
        ports = {n: free_port() for n in names}
        made = []
        for n in names:
            hosts = ",".join(f"127.0.0.1:{ports[o]}" for o in names if o != n)
            extra = {"folder_defaults.known_hosts": hosts, "folder_defaults.use_lan_broadcast": False,
                     "folder_defaults.use_relay": False, "folder_defaults.use_tracker": False}
            extra.update((extras or {}).get(n, {}))
            made.append(self.daemon(n, extra=extra, peer_port=ports[n], identity=(identities or {}).get(n),
                                    env=(envs or {}).get(n), user=(users or {}).get(n)))
        return made

    def daemon(self, name, **kw):
        d = Daemon(self.build, self.root, name, **kw)
        self.daemons.append(d)
        return d

    def browser(self, window=(1280, 900)):
        self.driver = browser(self.root, window)
        return self.driver

    def close(self, case_failed=False):
        """Ends everything; the names of daemons that did not stop cleanly,
        with their console output printed. After a failed case the end of
        every daemon's log is printed too. A daemon that outlived its stop
        is named with the records of where it waited, and the folder of the
        run is kept for a look."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # noqa: BLE001 - the browser may be gone already
                pass
        failed = []
        for d in self.daemons:
            if case_failed:
                print(f"---- the end of {os.path.basename(d.dir)}'s log:\n{d.log_tail()}")
            code = d.stop()
            if code != 0 or d.outlived:
                failed.append(d.outlived or os.path.basename(d.dir))
                print(f"daemon {os.path.basename(d.dir)} exited with {code}:\n{d.console()[-20000:]}")
        if any(d.outlived for d in self.daemons):
            print(f"kept for a look: {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        return failed
