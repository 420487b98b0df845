"""Building blocks for the end-to-end tests.

- free_port(): a TCP port nobody listens on.
- VolthavenProcess: one run of the binary in its own working directory, with
  a controlled environment, output captured to files, and bounded waits.
- FakeNutServer: a scripted NUT server on 127.0.0.1 that answers from a table
  and can be told to misbehave (stall, close, garbage, endless line, ERR...).
- UpsdSim: Debian's real upsd with four dummy-ups units (scripts/upsd-sim.sh).
- to_toml(): a small dict -> TOML writer for configuration files.

Everything here binds or connects to 127.0.0.1 only (the service itself binds
its HTTP and emulator ports on all IPv4 interfaces; tests reach them through
127.0.0.1), every wait is bounded, and every process or thread started here is
stopped by stop() (the fixtures in conftest.py call it).
"""

from __future__ import annotations

import contextlib
import fcntl
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Mapping, Optional, Sequence, Union

SOURCE_DIR = Path(os.environ.get("VOLTHAVEN_SOURCE_DIR") or Path(__file__).resolve().parents[2])
LOOPBACK = "127.0.0.1"
VERSION = "0.1.42"


def volthaven_bin() -> Path:
    """The binary under test: $VOLTHAVEN_BIN, else build/volthaven."""
    return Path(os.environ.get("VOLTHAVEN_BIN") or SOURCE_DIR / "build" / "volthaven")


# --------------------------------------------------------------------------
# Ports

# Ports handed out, each with the lock file that reserves it for this
# process's life (the kernel drops the lock when the process ends).
_handed_out: dict[int, int] = {}
_port_lock = threading.Lock()
# One directory per user: another user's would not let this one add files.
_PORT_LOCKS = Path(tempfile.gettempdir()) / f"volthaven-test-ports-{os.getuid()}"


def _ephemeral_ports() -> range:
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        return range(low, high + 1)
    except (OSError, ValueError):
        return range(32768, 61000)


def _reserve(port: int) -> bool:
    """Takes `port` for this process unless another test process has it."""
    _PORT_LOCKS.mkdir(exist_ok=True)
    fd = os.open(_PORT_LOCKS / str(port), os.O_CREAT | os.O_RDWR, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _handed_out[port] = fd
    return True


def free_port() -> int:
    """A TCP port that is free on all IPv4 interfaces right now, and stays
    this process's until it ends.

    Suites run side by side (and with a sanitized build), and a port is free
    only until its user binds it. So it is taken below the kernel's
    ephemeral range, where no bind(0) or outgoing connection of anyone lands
    meanwhile, and reserved by a lock file against the other test processes.
    """
    ephemeral = _ephemeral_ports()
    below = range(max(1024, ephemeral.start - 12000), ephemeral.start)
    with _port_lock:
        for _ in range(200):
            if len(below) >= 1000:
                port = below[int.from_bytes(os.urandom(4), "little") % len(below)]
            else:  # no room below: let the kernel pick, as before
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.bind(("0.0.0.0", 0))
                    port = s.getsockname()[1]
            if port in _handed_out or not _reserve(port):
                continue
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                    s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue  # in use by something else: keep it reserved, try another
    raise RuntimeError("no free port found")


def wait_port(port: int, timeout: float = 10.0, host: str = LOOPBACK) -> None:
    """Waits until something accepts TCP connections on host:port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"nothing listens on {host}:{port} after {timeout}s")
            time.sleep(0.05)


def port_is_open(port: int, host: str = LOOPBACK) -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


@dataclass
class HttpResponse:
    status: int
    headers: dict[str, str]
    body: bytes

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body)


def http_request(port: int, path: str = "/", method: str = "GET",
                 headers: Optional[Mapping[str, str]] = None, timeout: float = 10.0,
                 host: str = LOOPBACK) -> HttpResponse:
    """One HTTP/1.1 request to 127.0.0.1:port on a fresh connection."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, headers=dict(headers or {}))
        resp = conn.getresponse()
        body = resp.read()
        return HttpResponse(resp.status, {k.lower(): v for k, v in resp.getheaders()}, body)
    finally:
        conn.close()


def http_get(port: int, path: str = "/", **kw) -> HttpResponse:
    return http_request(port, path, "GET", **kw)


# --------------------------------------------------------------------------
# TOML writer (enough for configuration files)

_BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")


def _toml_key(k: str) -> str:
    return k if _BARE_KEY.match(k) else json.dumps(k)


def _toml_value(v) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        # JSON string escapes (\" \\ \n \uXXXX) are valid TOML basic strings.
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{ " + ", ".join(f"{_toml_key(k)} = {_toml_value(x)}"
                                for k, x in v.items() if x is not None) + " }"
    raise TypeError(f"cannot write {type(v).__name__} as TOML")


def _is_table_array(v) -> bool:
    return isinstance(v, (list, tuple)) and len(v) > 0 and all(isinstance(x, dict) for x in v)


def to_toml(data: Mapping) -> str:
    """Writes a dict as TOML: dicts become [tables], non-empty lists of dicts
    become [[arrays of tables]], None values are left out, an empty dict gives
    an empty table (e.g. {"emulator": {}} -> "[emulator]")."""
    out: list[str] = []

    def emit(table: Mapping, path: str, header: Optional[str]) -> None:
        if header is not None:
            if out:
                out.append("")
            out.append(header)
        subs = []
        for k, v in table.items():
            if v is None:
                continue
            if isinstance(v, dict) or _is_table_array(v):
                subs.append((k, v))
            else:
                out.append(f"{_toml_key(k)} = {_toml_value(v)}")
        for k, v in subs:
            sub_path = f"{path}.{_toml_key(k)}" if path else _toml_key(k)
            if isinstance(v, dict):
                emit(v, sub_path, f"[{sub_path}]")
            else:
                for item in v:
                    emit(item, sub_path, f"[[{sub_path}]]")

    emit(data, "", None)
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------------
# The service under test

_CLEARED_ENV = ("RUN_MODE", "SPDLOG_LEVEL", "NO_COLOR")


def service_env(env: Optional[Mapping[str, Optional[str]]] = None, *,
                no_color: bool = True) -> dict[str, str]:
    """The environment for a run: ours minus every VHN* variable, RUN_MODE,
    SPDLOG_LEVEL and NO_COLOR; NO_COLOR=1 unless no_color is False; then
    `env` on top (a value of None removes the variable)."""
    result = {k: v for k, v in os.environ.items()
              if not k.upper().startswith("VHN") and k not in _CLEARED_ENV}
    if no_color:
        result["NO_COLOR"] = "1"
    for k, v in (env or {}).items():
        if v is None:
            result.pop(k, None)
        else:
            result[k] = v
    return result


def run_volthaven(args: Sequence[str] = (), *, cwd: Union[str, Path],
                  env: Optional[Mapping[str, Optional[str]]] = None, no_color: bool = True,
                  timeout: float = 15.0, binary: Optional[Path] = None
                  ) -> subprocess.CompletedProcess:
    """Runs the binary to completion (for --help, --version, errors) with the
    controlled environment; text output; raises TimeoutExpired (after killing
    it) when it does not end within `timeout`."""
    return subprocess.run([str(binary or volthaven_bin()), *args], cwd=str(cwd),
                          env=service_env(env, no_color=no_color), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="replace", timeout=timeout)


class VolthavenProcess:
    """One run of the service in `workdir`, output captured to
    workdir/volthaven.stdout and workdir/volthaven.stderr.

        p = VolthavenProcess(tmp_path)
        p.start({"server": {"port": port}, "nut_servers": []})
        p.wait_for_line(r"Listening on port: (\\d+)")
        p.wait_http(port)
        rc = p.stop()
    """

    def __init__(self, workdir: Union[str, Path], *, binary: Optional[Path] = None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.binary = Path(binary or volthaven_bin())
        self.stdout_path = self.workdir / "volthaven.stdout"
        self.stderr_path = self.workdir / "volthaven.stderr"
        self.proc: Optional[subprocess.Popen] = None
        self.args: list[str] = []
        self.env: dict[str, str] = {}

    # -- configuration files

    def write_config(self, config: Union[str, Mapping], name: str = "config.toml") -> Path:
        """Writes a configuration file into the working directory. A dict is
        written as TOML for a .toml name and as JSON for a .json name; text is
        written as it is (for the other formats)."""
        path = self.workdir / name
        if isinstance(config, Mapping):
            if name.endswith(".toml"):
                text = to_toml(config)
            elif name.endswith(".json"):
                text = json.dumps(config, indent=2) + "\n"
            else:
                raise ValueError(f"give {name} as text: only .toml and .json are written from a dict")
        else:
            text = config
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    # -- life cycle

    def start(self, config: Union[str, Mapping, None] = None, *, config_name: str = "config.toml",
              use_config_arg: bool = True, args: Sequence[str] = (),
              env: Optional[Mapping[str, Optional[str]]] = None,
              no_color: bool = True) -> "VolthavenProcess":
        """Starts the service. With `config`, writes it to `config_name` and
        passes `-c <file>` (unless use_config_arg is False: then the service
        finds it by name in the working directory). `args` come after."""
        if self.proc is not None:
            raise RuntimeError("already started")
        argv: list[str] = []
        if config is not None:
            path = self.write_config(config, config_name)
            if use_config_arg:
                argv += ["-c", str(path)]
        argv += list(args)
        self.args = argv
        self.env = service_env(env, no_color=no_color)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(self.binary), *argv], cwd=str(self.workdir),
                                         env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        return self

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    @property
    def returncode(self) -> Optional[int]:
        return None if self.proc is None else self.proc.poll()

    def wait(self, timeout: float = 10.0) -> int:
        """Waits for the process to end by itself; its exit status (negative:
        killed by that signal). Raises TimeoutError if it keeps running."""
        assert self.proc is not None
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"volthaven still running after {timeout}s\n{self.describe()}") from None

    def signal(self, sig: int) -> None:
        if self.running:
            self.proc.send_signal(sig)

    def stop(self, timeout: float = 5.0) -> Optional[int]:
        """SIGTERM, then SIGKILL if it has not ended within `timeout`. Returns
        the exit status (negative for a signal), None if never started."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.proc.returncode

    # -- output

    @property
    def stdout(self) -> str:
        return _read_text(self.stdout_path)

    @property
    def stderr(self) -> str:
        return _read_text(self.stderr_path)

    def describe(self) -> str:
        """Exit status and the tails of both outputs, for assertion messages."""
        return (f"volthaven {' '.join(self.args)} (status {self.returncode})\n"
                f"--- stdout (tail) ---\n{self.stdout[-4000:]}\n"
                f"--- stderr (tail) ---\n{self.stderr[-2000:]}")

    def wait_for_line(self, pattern: Union[str, re.Pattern], timeout: float = 10.0,
                      stream: str = "stdout", start: int = 0) -> re.Match:
        """Waits until `pattern` (a regex, searched per line from character
        offset `start` of the stream) matches; returns the match. Fails early
        when the process ends without it."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        path = self.stdout_path if stream == "stdout" else self.stderr_path
        deadline = time.monotonic() + timeout
        while True:
            exited = self.proc is not None and self.proc.poll() is not None
            text = _read_text(path)[start:]
            for line in text.splitlines():
                m = rx.search(line)
                if m:
                    return m
            if exited:
                raise AssertionError(f"volthaven ended without printing /{rx.pattern}/ on {stream}\n"
                                     f"{self.describe()}")
            if time.monotonic() >= deadline:
                raise AssertionError(f"/{rx.pattern}/ not seen on {stream} within {timeout}s\n"
                                     f"{self.describe()}")
            time.sleep(0.05)

    def wait_http(self, port: int, path: str = "/ping", timeout: float = 15.0) -> HttpResponse:
        """Waits until the service answers HTTP on 127.0.0.1:port (any status)
        and returns that first response. Fails early if the process ends."""
        deadline = time.monotonic() + timeout
        last: Exception | None = None
        while time.monotonic() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"volthaven ended before answering HTTP on {port}\n{self.describe()}")
            try:
                first = http_get(port, path, timeout=2.0)
            except (OSError, http.client.HTTPException) as e:
                last = e
                time.sleep(0.05)
                continue
            self.wait_discovered(deadline)
            return first
        raise AssertionError(f"no HTTP answer on port {port} within {timeout}s ({last})\n{self.describe()}")

    def wait_port(self, port: int, timeout: float = 15.0) -> None:
        """Waits until 127.0.0.1:port accepts connections (e.g. the emulator)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"volthaven ended before opening port {port}\n{self.describe()}")
            if port_is_open(port):
                self.wait_discovered(deadline)
                return
            time.sleep(0.05)
        raise AssertionError(f"port {port} not open within {timeout}s\n{self.describe()}")

    def wait_discovered(self, deadline: float) -> None:
        """The listeners answer before any server is heard from; the units
        are served once discovery has listed them. Waits (until `deadline`
        at most, without failing: a test with a server that never answers
        goes on) for the line that says every server's first attempt ended,
        when info lines reach stdout."""
        while time.monotonic() < deadline:
            out = self.stdout
            if "Discovery complete." in out or "Starting VoltHaven..." not in out:
                return
            if self.proc is not None and self.proc.poll() is not None:
                return
            time.sleep(0.05)


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK",
              "0A": "LISTEN", "0B": "CLOSING"}


def wait_until(what: str, fn, timeout: float, proc: Optional["VolthavenProcess"] = None):
    """Polls `fn` until it returns something true and returns that; fails
    with `what` (and the process's output, when given) after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = fn()
        if result:
            return result
        assert time.monotonic() < deadline, \
            f"{what} not within {timeout}s" + (f"\n{proc.describe()}" if proc else "")
        time.sleep(0.05)


def fd_targets(pid: int) -> list[str]:
    """What each open descriptor of the process points at ("socket:[123]",
    "pipe:[45]", "anon_inode:[eventfd]", a path); one closed meanwhile is left out."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
    return out


def tcp_sockets(pid: int) -> list[tuple[int, int, str]]:
    """(local port, remote port, state) of every TCP socket the process holds."""
    inodes = {link[8:-1] for link in fd_targets(pid) if link.startswith("socket:[")}
    out = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            parts = row.split()
            if parts[9] in inodes:
                out.append((int(parts[1].rsplit(":", 1)[1], 16),
                            int(parts[2].rsplit(":", 1)[1], 16),
                            TCP_STATES.get(parts[3], parts[3])))
    return out


def _read_text(path: Path) -> str:
    try:
        return path.read_bytes().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


# --------------------------------------------------------------------------
# Scripted NUT server

VER_REPLY = "Network UPS Tools upsd 2.8.0 - http://www.networkupstools.org/"
NETVER_REPLY = "1.3"

DEFAULT_UPS: dict[str, dict[str, str]] = {
    "ups1": {
        "device.mfr": "Eaton", "device.model": "5PX 1500", "ups.mfr": "Eaton",
        "ups.model": "5PX 1500", "ups.status": "OL", "battery.charge": "100",
        "battery.runtime": "2400", "battery.voltage": "27.1", "input.voltage": "230.4",
        "output.voltage": "230.0", "ups.load": "23", "ups.realpower": "310",
    },
}


def nut_quote(value: str) -> str:
    """A value as upsd quotes it: backslash before \\, \" and # (the last is
    what upsd 2.8.0 does too), inside double quotes."""
    return '"' + re.sub(r'([\\"#])', r"\\\1", value) + '"'


def nut_split(line: str) -> list[str]:
    """Splits a request line into words the way upsd does: white space
    separates, double quotes group, backslash escapes the next character."""
    words: list[str] = []
    cur: list[str] = []
    in_word = quoted = escaped = False
    for ch in line:
        if escaped:
            cur.append(ch)
            escaped = False
            in_word = True
        elif ch == "\\":
            escaped = True
        elif ch == '"':
            quoted = not quoted
            in_word = True
        elif ch.isspace() and not quoted:
            if in_word:
                words.append("".join(cur))
                cur, in_word = [], False
        else:
            cur.append(ch)
            in_word = True
    if in_word:
        words.append("".join(cur))
    return words


# Actions for FakeNutServer.on(). Each describes what to do with a matching
# command instead of (or besides) the normal answer.

@dataclass
class Reply:
    """Answer with exactly these lines (each gets a line feed)."""
    lines: Union[str, Sequence[str]]


@dataclass
class Err:
    """Answer "ERR <code>"."""
    code: str = "UNKNOWN-COMMAND"


@dataclass
class Raw:
    """Answer with these bytes as they are (garbage, no line feed, bad UTF-8...)."""
    data: bytes = b"\xff\xfe\x00garbage\x80\n"


@dataclass
class Stall:
    """Do not answer. With `seconds`, answer normally after that delay (a slow
    server); without, the connection goes silent for good: later commands on
    it are recorded but never answered."""
    seconds: Optional[float] = None


@dataclass
class Ignore:
    """Drop this command without an answer; later commands are answered."""


@dataclass
class Close:
    """Close the connection instead of answering."""


@dataclass
class Endless:
    """Answer with a line that never ends: `chunk` repeated (no line feed)
    until the client closes, `limit` bytes are sent, or the server stops."""
    chunk: bytes = b"X" * 4096
    limit: int = 64 * 1024 * 1024


@dataclass
class Trickle:
    """Answer normally (or with `data`), but `chunk` bytes at a time with
    `interval` seconds between them (a slow link, or a server that keeps a
    reader waiting a little at a time)."""
    interval: float = 0.5
    data: Optional[bytes] = None
    chunk: int = 1


@dataclass
class Cut:
    """Answer normally but send only the first `keep` lines of the answer,
    then close the connection (a server that dies in the middle of a reply)."""
    keep: int = 1


@dataclass
class Extra:
    """Answer normally, then send these extra lines (e.g. a leftover line that
    a client will read as the start of its next reply)."""
    lines: Union[str, Sequence[str]]


@dataclass
class Rule:
    pattern: Union[str, re.Pattern]
    action: object
    times: Optional[int]  # None: every time
    hits: int = 0

    def matches(self, line: str) -> bool:
        if isinstance(self.pattern, str):
            return line.startswith(self.pattern)
        return self.pattern.search(line) is not None


@dataclass
class NutConnection:
    """What one client connection did, as the server saw it."""
    peer: tuple
    lines: list[str] = field(default_factory=list)
    username: Optional[str] = None
    password: Optional[str] = None
    closed: bool = False
    silent: bool = False
    logged_out: bool = False


class FakeNutServer:
    """A NUT server on 127.0.0.1 scripted from Python.

        srv = FakeNutServer({"ups1": {"ups.status": "OL", "battery.charge": "100"}},
                            descriptions={"ups1": "Rack 1"}).start()
        srv.on("LIST VAR ups1", Stall())          # never answer it
        srv.on("USERNAME", Err("ACCESS-DENIED"))  # refuse the log-in
        srv.on("LIST UPS", Close(), times=1)      # hang up once, then answer
        ... srv.port ... srv.received ... srv.wait_for_received("LIST UPS")
        srv.stop()

    Answers (from the `ups` table, name -> variables, and `descriptions`):
    VER, NETVER, HELP, STARTTLS (ERR FEATURE-NOT-CONFIGURED), USERNAME,
    PASSWORD (OK; with `users` given, a wrong pair gets ERR ACCESS-DENIED at
    PASSWORD, where upsd would say OK and refuse only LOGIN), LOGIN, PRIMARY,
    LOGOUT (OK Goodbye, then close), LIST UPS, LIST VAR (sorted by name, as
    upsd), GET VAR, GET UPSDESC, GET NUMLOGINS; anything else
    ERR UNKNOWN-COMMAND. Values and descriptions are escaped like upsd
    (\\\\, \\", \\#). Without rules the answers match upsd 2.8.0 line for line
    (test_harness.py compares them).

    Rules added with on() are checked first, in the order added; the first
    that matches the received line (str: prefix of the line; regex: search)
    decides. `close_after`: hang up after answering that many commands on a
    connection. `idle_timeout`: hang up a connection silent for that long (as
    upsd does after about 60 s). `split_writes`: send every reply line with its
    own write, as upsd does (default: one write per reply). Received lines
    longer than `max_line` bytes close the connection. `quote_names`: write a
    UPS name that holds a space in double quotes in every reply
    (`UPS "rack 2" "..."`); upsd 2.8.0 writes such a name bare.
    """

    def __init__(self, ups: Optional[Mapping[str, Mapping[str, str]]] = None,
                 descriptions: Optional[Mapping[str, str]] = None, *,
                 users: Optional[Mapping[str, str]] = None,
                 close_after: Optional[int] = None, idle_timeout: Optional[float] = None,
                 split_writes: bool = False, max_line: int = 65536,
                 quote_names: bool = False):
        self._lock = threading.RLock()
        self.ups: dict[str, dict[str, str]] = {
            name: dict(vars_) for name, vars_ in (DEFAULT_UPS if ups is None else ups).items()}
        self.descriptions: dict[str, str] = dict(descriptions or {})
        self.users = dict(users) if users is not None else None
        self.close_after = close_after
        self.idle_timeout = idle_timeout
        self.split_writes = split_writes
        self.max_line = max_line
        self.quote_names = quote_names
        self.rules: list[Rule] = []
        self.connections: list[NutConnection] = []
        self._received: list[str] = []
        self._cond = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._threads: list[threading.Thread] = []
        self._sockets: set[socket.socket] = set()
        self.host = LOOPBACK
        self.port = 0

    # -- set-up

    def start(self, port: int = 0) -> "FakeNutServer":
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((LOOPBACK, port))
        ls.listen(64)
        ls.settimeout(0.1)
        self._listener = ls
        self.port = ls.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, name=f"fake-nut-{self.port}", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def __enter__(self) -> "FakeNutServer":
        return self.start() if self._listener is None else self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def on(self, pattern: Union[str, re.Pattern], action, times: Optional[int] = None) -> Rule:
        """Adds a rule (see the class text). `times`: how often it applies."""
        rule = Rule(pattern, action, times)
        with self._lock:
            self.rules.append(rule)
        return rule

    def clear_rules(self) -> None:
        with self._lock:
            self.rules.clear()

    def inject_leftover(self, *lines: str) -> None:
        """The next command (any connection) is answered normally and then
        followed by these lines."""
        self.on(re.compile(""), Extra(list(lines)), times=1)

    def set_var(self, ups: str, name: str, value: str) -> None:
        with self._lock:
            self.ups.setdefault(ups, {})[name] = value

    def set_ups(self, name: str, variables: Mapping[str, str], description: Optional[str] = None) -> None:
        with self._lock:
            self.ups[name] = dict(variables)
            if description is not None:
                self.descriptions[name] = description

    def remove_ups(self, name: str) -> None:
        with self._lock:
            self.ups.pop(name, None)
            self.descriptions.pop(name, None)

    # -- what was received

    @property
    def received(self) -> list[str]:
        """Every line received, all connections, in arrival order."""
        with self._lock:
            return list(self._received)

    def count(self, pattern: Union[str, re.Pattern]) -> int:
        """How many received lines match (str: prefix; regex: search)."""
        r = Rule(pattern, None, None)
        return sum(1 for line in self.received if r.matches(line))

    def wait_for_received(self, pattern: Union[str, re.Pattern], count: int = 1,
                          timeout: float = 10.0) -> list[str]:
        """Waits until at least `count` received lines match; returns them."""
        r = Rule(pattern, None, None)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [line for line in self._received if r.matches(line)]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake NUT server: {count} x {pattern!r} not received within "
                                         f"{timeout}s; got {self._received!r}")
                self._cond.wait(left)

    def wait_for_connections(self, count: int, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake NUT server: {len(self.connections)} connections, "
                                         f"wanted {count}, within {timeout}s")
                self._cond.wait(left)

    # -- shut-down

    def stop(self, timeout: float = 5.0) -> None:
        self._stop.set()
        if self._listener is not None:
            try:
                self._listener.close()
            except OSError:
                pass
        with self._lock:
            socks = list(self._sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))

    def restart(self, timeout: float = 5.0) -> "FakeNutServer":
        """After stop(): listens again on the same port, keeping the table,
        the rules and the records (a server that went away and came back).
        Retries the bind for up to `timeout` seconds in case the port is
        briefly taken by someone else meanwhile."""
        if not self._stop.is_set():
            raise RuntimeError("restart() needs a stopped server")
        deadline = time.monotonic() + timeout
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))
        self._threads = [t for t in self._threads if t.is_alive()]
        self._stop.clear()
        while True:
            try:
                return self.start(self.port)
            except OSError:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)

    # -- internals

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while not self._stop.is_set():
            try:
                sock, peer = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = NutConnection(peer=peer)
            with self._cond:
                self.connections.append(conn)
                self._sockets.add(sock)
                self._cond.notify_all()
            t = threading.Thread(target=self._serve, args=(sock, conn), daemon=True,
                                 name=f"fake-nut-conn-{peer[1]}")
            # Listed before it runs, so that stop() joins it even when it is
            # called as soon as this connection's first line has arrived.
            self._threads.append(t)
            t.start()

    def _serve(self, sock: socket.socket, conn: NutConnection) -> None:
        buf = b""
        last_activity = time.monotonic()
        answered = 0
        try:
            sock.setblocking(False)
            while not self._stop.is_set():
                while b"\n" not in buf:
                    if conn.logged_out or len(buf) > self.max_line:
                        return
                    if self.idle_timeout is not None and \
                            time.monotonic() - last_activity > self.idle_timeout:
                        return
                    r, _, _ = select.select([sock], [], [], 0.05)
                    if self._stop.is_set():
                        return
                    if not r:
                        continue
                    data = sock.recv(65536)
                    if not data:
                        return
                    buf += data
                raw, buf = buf.split(b"\n", 1)
                last_activity = time.monotonic()
                line = raw.decode("utf-8", errors="replace").strip()
                with self._cond:
                    conn.lines.append(line)
                    self._received.append(line)
                    self._cond.notify_all()
                if conn.silent or not line:
                    continue
                keep_open = self._handle(sock, conn, line)
                if not keep_open:
                    return
                answered += 1
                if self.close_after is not None and answered >= self.close_after:
                    return
        except OSError:
            return
        finally:
            conn.closed = True
            with self._lock:
                self._sockets.discard(sock)
            try:
                sock.close()
            except OSError:
                pass

    def _send(self, sock: socket.socket, data: bytes) -> None:
        view = memoryview(data)
        while view and not self._stop.is_set():
            _, w, _ = select.select([], [sock], [], 0.1)
            if w:
                try:
                    n = sock.send(view)
                except BlockingIOError:
                    continue
                view = view[n:]

    def _send_lines(self, sock: socket.socket, lines: Iterable[str]) -> None:
        lines = list(lines)
        if self.split_writes:
            for line in lines:
                self._send(sock, (line + "\n").encode())
        elif lines:
            self._send(sock, "".join(line + "\n" for line in lines).encode())

    def _pick_rule(self, line: str) -> Optional[Rule]:
        with self._lock:
            for rule in self.rules:
                if rule.times is not None and rule.hits >= rule.times:
                    continue
                if rule.matches(line):
                    rule.hits += 1
                    return rule
        return None

    def _handle(self, sock: socket.socket, conn: NutConnection, line: str) -> bool:
        """Answers one command; False when the connection must close."""
        rule = self._pick_rule(line)
        action = rule.action if rule else None
        if isinstance(action, Reply):
            lines = [action.lines] if isinstance(action.lines, str) else action.lines
            self._send_lines(sock, lines)
            return True
        if isinstance(action, Err):
            self._send_lines(sock, [f"ERR {action.code}"])
            return True
        if isinstance(action, Raw):
            self._send(sock, action.data)
            return True
        if isinstance(action, Ignore):
            return True
        if isinstance(action, Close):
            return False
        if isinstance(action, Stall):
            if action.seconds is None:
                conn.silent = True
                return True
            if self._stop.wait(action.seconds):
                return False
        if isinstance(action, Endless):
            sent = 0
            while sent < action.limit and not self._stop.is_set():
                _, w, _ = select.select([], [sock], [], 0.1)
                if w:
                    try:
                        sent += sock.send(action.chunk)
                    except BlockingIOError:
                        pass
            return False
        if isinstance(action, Trickle):
            data = action.data
            if data is None:
                _, lines = self._answer(conn, line)
                data = "".join(x + "\n" for x in lines).encode()
            for i in range(0, len(data), max(1, action.chunk)):
                if i and self._stop.wait(action.interval):
                    return False
                self._send(sock, data[i:i + max(1, action.chunk)])
            return True
        if isinstance(action, Cut):
            _, lines = self._answer(conn, line)
            self._send_lines(sock, lines[:action.keep])
            return False
        if callable(action):
            result = action(line, conn)
            if result is None:
                return True
            if isinstance(result, bytes):
                self._send(sock, result)
            else:
                self._send_lines(sock, [result] if isinstance(result, str) else result)
            return True
        keep_open, lines = self._answer(conn, line)
        if isinstance(action, Extra):
            lines = list(lines) + ([action.lines] if isinstance(action.lines, str) else list(action.lines))
        self._send_lines(sock, lines)
        return keep_open

    def _word(self, name: str) -> str:
        return nut_quote(name) if self.quote_names and " " in name else name

    def _answer(self, conn: NutConnection, line: str) -> tuple[bool, list[str]]:
        words = nut_split(line)
        if not words:
            return True, []
        cmd = words[0].upper()
        args = words[1:]
        with self._lock:
            ups = self.ups
            if cmd == "VER":
                return True, [VER_REPLY]
            if cmd == "NETVER":
                return True, [NETVER_REPLY]
            if cmd == "HELP":
                return True, ["Commands: HELP VER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME "
                              "PASSWORD STARTTLS"]
            if cmd == "STARTTLS":
                return True, ["ERR FEATURE-NOT-CONFIGURED"]
            if cmd == "USERNAME":
                if len(args) != 1:
                    return True, ["ERR INVALID-ARGUMENT"]
                if conn.username is not None:
                    return True, ["ERR ALREADY-SET-USERNAME"]
                conn.username = args[0]
                return True, ["OK"]
            if cmd == "PASSWORD":
                if len(args) != 1:
                    return True, ["ERR INVALID-ARGUMENT"]
                if conn.password is not None:
                    return True, ["ERR ALREADY-SET-PASSWORD"]
                if self.users is not None and self.users.get(conn.username or "") != args[0]:
                    return True, ["ERR ACCESS-DENIED"]
                conn.password = args[0]
                return True, ["OK"]
            if cmd in ("LOGIN", "PRIMARY", "MASTER"):
                if conn.username is None:
                    return True, ["ERR USERNAME-REQUIRED"]
                if conn.password is None:
                    return True, ["ERR PASSWORD-REQUIRED"]
                if not args:
                    return True, ["ERR INVALID-ARGUMENT"]
                if args[0] not in ups:
                    return True, ["ERR UNKNOWN-UPS"]
                return True, ["OK"]
            if cmd == "LOGOUT":
                # upsd still answers what the client had already sent, then closes.
                conn.logged_out = True
                return True, ["OK Goodbye"]
            # Like upsd: missing words are an error, extra words are ignored.
            if cmd == "LIST":
                sub = args[0].upper() if args else ""
                if sub == "UPS":
                    return True, (["BEGIN LIST UPS"]
                                  + [f"UPS {self._word(name)} {nut_quote(self.descriptions.get(name, 'Description unavailable'))}"
                                     for name in ups]
                                  + ["END LIST UPS"])
                if sub == "VAR" and len(args) >= 2:
                    name = args[1]
                    if name not in ups:
                        return True, ["ERR UNKNOWN-UPS"]
                    word = self._word(name)
                    return True, ([f"BEGIN LIST VAR {word}"]
                                  + [f"VAR {word} {k} {nut_quote(v)}" for k, v in sorted(ups[name].items())]
                                  + [f"END LIST VAR {word}"])
                return True, ["ERR INVALID-ARGUMENT"]
            if cmd == "GET":
                sub = args[0].upper() if args else ""
                if sub == "VAR" and len(args) >= 3:
                    name, var = args[1], args[2]
                    if name not in ups:
                        return True, ["ERR UNKNOWN-UPS"]
                    if var not in ups[name]:
                        return True, ["ERR VAR-NOT-SUPPORTED"]
                    return True, [f"VAR {self._word(name)} {var} {nut_quote(ups[name][var])}"]
                if sub == "UPSDESC" and len(args) >= 2:
                    if args[1] not in ups:
                        return True, ["ERR UNKNOWN-UPS"]
                    desc = self.descriptions.get(args[1], "Description unavailable")
                    return True, [f"UPSDESC {self._word(args[1])} {nut_quote(desc)}"]
                if sub == "NUMLOGINS" and len(args) >= 2:
                    if args[1] not in ups:
                        return True, ["ERR UNKNOWN-UPS"]
                    return True, [f"NUMLOGINS {self._word(args[1])} 0"]
                return True, ["ERR INVALID-ARGUMENT"]
            return True, ["ERR UNKNOWN-COMMAND"]


# --------------------------------------------------------------------------
# Real upsd with simulated units

NUT_LIB = Path(os.environ.get("NUT_LIB", "/lib/nut"))
UPSD_SIM_SCRIPT = SOURCE_DIR / "scripts" / "upsd-sim.sh"


def upsd_available() -> bool:
    return (NUT_LIB / "upsd").exists() and (NUT_LIB / "dummy-ups").exists()


class UpsdSim:
    """Debian's upsd with the units of scripts/sim/ on 127.0.0.1:<port>.

    Units: ups1, ups2 (on line), ups3 (on line, charging; device.location
    holds ", \\ and #), seq1 (OL -> OB DISCHRG -> OB DISCHRG LB, 5 s each,
    looping). User monuser / secret.
    """

    UNITS = ("ups1", "ups2", "ups3", "seq1")
    USER = "monuser"
    PASSWORD = "secret"
    host = LOOPBACK

    def __init__(self, port: Optional[int] = None, tls_db: Optional[Path] = None):
        self.port = port or free_port()
        self.dir: Optional[Path] = None
        # An NSS database (tests/e2e/tls_pki.py) makes upsd offer STARTTLS.
        self.tls_db = tls_db

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def start(self, attempts: int = 3) -> "UpsdSim":
        errors = []
        for attempt in range(attempts):
            # A short path under /tmp: the drivers' unix sockets live in it and
            # a socket path is limited to 107 bytes.
            d = Path(tempfile.mkdtemp(prefix="vhsim."))
            tls = ["--tls", str(self.tls_db)] if self.tls_db else []
            res = subprocess.run(["bash", str(UPSD_SIM_SCRIPT), "start", "--port", str(self.port),
                                  "--dir", str(d), "--wait", "20", *tls],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            if res.returncode == 0:
                self.dir = d
                return self
            errors.append(res.stderr)
            subprocess.run(["bash", str(UPSD_SIM_SCRIPT), "stop", "--dir", str(d)],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            shutil.rmtree(d, ignore_errors=True)
            self.port = free_port()  # most likely the port was taken meanwhile
        raise RuntimeError("upsd-sim did not start:\n" + "\n".join(errors))

    def stop(self) -> None:
        if self.dir is None:
            return
        subprocess.run(["bash", str(UPSD_SIM_SCRIPT), "stop", "--dir", str(self.dir)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def __enter__(self) -> "UpsdSim":
        return self.start() if self.dir is None else self

    def __exit__(self, *exc) -> None:
        self.stop()

    def upsc(self, *args: str, timeout: float = 10.0) -> str:
        """Runs upsc against the simulator: upsc("-l") lists units,
        upsc("ups1") all its variables, upsc("ups1", "ups.status") one."""
        if args and args[0] == "-l":
            argv = ["upsc", "-l", self.address]
        else:
            argv = ["upsc", f"{args[0]}@{self.address}", *args[1:]]
        res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=timeout)
        if res.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed ({res.returncode}): {res.stderr}")
        return res.stdout

    def server_config(self, tags: Optional[Sequence[str]] = None, credentials: bool = True) -> dict:
        """A nut_servers entry for this simulator."""
        entry: dict = {"host": self.host, "port": self.port}
        if credentials:
            entry["username"] = self.USER
            entry["password"] = self.PASSWORD
        if tags is not None:
            entry["tags"] = list(tags)
        return entry


def nut_exchange(port: int, commands: Sequence[str], *, until: Optional[str] = None,
                 timeout: float = 5.0, host: str = LOOPBACK) -> list[str]:
    """Sends the commands on one raw connection and returns the reply lines
    received until a line starting with `until` (default: the connection
    closes, or `timeout` passes)."""
    lines: list[str] = []
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall("".join(c + "\n" for c in commands).encode())
        buf = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            buf += data
            *done, buf = buf.split(b"\n")
            for raw in done:
                lines.append(raw.decode("utf-8", errors="replace"))
                if until is not None and lines[-1].startswith(until):
                    return lines
    if buf:
        lines.append(buf.decode("utf-8", errors="replace"))
    return lines


# --------------------------------------------------------------------------
# Node.js and the npm package node-nut (installed by scripts/setup.sh --with-node)

NODE_DIR = Path(__file__).resolve().parent / "node"


def node_nut_missing() -> Optional[str]:
    """Why a node-nut test cannot run here, or None when it can."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not (NODE_DIR / "node_modules" / "node-nut" / "package.json").exists():
        return ("npm package node-nut is not installed in tests/e2e/node "
                "(bash scripts/setup.sh --with-node; it may have failed to download)")
    return None


def run_node(script: str, *, timeout: float = 20.0) -> subprocess.CompletedProcess:
    """Runs a Node.js script (text) that can require('node-nut'); text output."""
    env = dict(os.environ, NODE_PATH=str(NODE_DIR / "node_modules"))
    return subprocess.run(["node", "-e", script], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


# --------------------------------------------------------------------------
# upsmon: one at a time on this machine

UPSMON_PIDFILE = Path("/run/nut/upsmon.pid")
_UPSMON_LOCK = Path("/run/nut/volthaven-tests-upsmon.lock")


def live_pid(pidfile: Path) -> Optional[int]:
    """The pid in `pidfile` when that process is alive (not a zombie), else None."""
    try:
        pid = int(pidfile.read_text().strip())
        os.kill(pid, 0)
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return None
        return pid
    except (OSError, ValueError, IndexError):
        return None


@contextlib.contextmanager
def upsmon_turn(timeout: float = 180.0):
    """Held while a test runs upsmon: upsmon always writes /run/nut/upsmon.pid
    and refuses to start beside a live one, so test processes running side by
    side take turns (an exclusive lock on a file in /run/nut). Also waits,
    within `timeout`, for an upsmon that someone else started to end."""
    _UPSMON_LOCK.parent.mkdir(parents=True, exist_ok=True)
    deadline = time.monotonic() + timeout
    with open(_UPSMON_LOCK, "w") as lock:
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"another test held {_UPSMON_LOCK} for {timeout}s")
                time.sleep(0.1)
        try:
            while live_pid(UPSMON_PIDFILE) is not None:
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"an upsmon outside the tests is running "
                                       f"({UPSMON_PIDFILE})")
                time.sleep(0.1)
            # A pid file left behind, possibly naming a zombie that upsmon
            # would take for a running instance.
            UPSMON_PIDFILE.unlink(missing_ok=True)
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
