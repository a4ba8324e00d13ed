"""keldora --headless and keldora-devsim across the delayed link of fieldnet, with a counted
byte pattern both ways: the pieces shared by the field test and the field bench.

The program's side is a pseudo-terminal pair that this module makes (Keldora forwards its
slave, the test writes and reads the master); the device's side is the simulator's line,
opened again after every restart of the simulator. Each direction carries a stream of 16-byte
records that name their own offset, so that the receiver tells exactly which bytes are
missing, and that none came twice or out of order.
"""

import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import threading
import time
import tty

import fieldnet

RECORD = 16


def stream_bytes(letter, start, count):
    """Bytes [start, start + count) of direction `letter`'s stream."""
    first = start // RECORD
    last = (start + count + RECORD - 1) // RECORD
    text = b"".join(b"<%c%012x>\n" % (letter, i * RECORD) for i in range(first, last))
    offset = start - first * RECORD
    return text[offset:offset + count]


def _subsequence(part, whole):
    it = iter(whole)
    return all(byte in it for byte in part)


def analyse(letter, data, sent):
    """Compares what arrived (`data`) with the first `sent` bytes of the stream.

    Returns a dict: received, missing, gaps (a list of (offset, length) where bytes are
    missing), problems (texts: duplicated, reordered or damaged bytes)."""
    record = re.compile(rb"<%c([0-9a-f]{12})>\n" % letter)
    problems = []
    gaps = []
    missing = 0
    # Each valid record pins a position in the stream; between two of them the bytes must be
    # the stream's, in order, with at most some left out.
    anchors = [(m.start(), int(m.group(1), 16)) for m in record.finditer(data)]
    anchors = [(-RECORD, -RECORD)] + anchors + [(len(data), sent)]
    for (p1, o1), (p2, o2) in zip(anchors, anchors[1:]):
        got = data[p1 + RECORD:p2]
        if o2 < o1 + RECORD:
            problems.append(f"record at offset {o2} after offset {o1}: reordered or duplicated")
            continue
        want_from, want_to = o1 + RECORD, o2
        if len(got) > want_to - want_from:
            problems.append(f"{len(got) - (want_to - want_from)} bytes too many between "
                            f"offsets {want_from} and {want_to}: duplicated")
            continue
        if len(got) == want_to - want_from:
            if got != stream_bytes(letter, want_from, len(got)):
                problems.append(f"bytes damaged between offsets {want_from} and {want_to}")
            continue
        want = stream_bytes(letter, want_from, want_to - want_from)
        lost = len(want) - len(got)
        cut = next((k for k in range(len(got) + 1)
                    if want[:k] == got[:k] and want[k + lost:] == got[k:]), None)
        if cut is not None:
            gaps.append((want_from + cut, lost))
        elif _subsequence(got, want):
            gaps.append((want_from, lost))
        else:
            problems.append(f"bytes damaged or out of order between offsets {want_from} "
                            f"and {want_to}")
            continue
        missing += lost
    return {"received": len(data), "missing": missing, "gaps": gaps, "problems": problems}


class Traffic(threading.Thread):
    """Writes both streams at set rates and reads both, on a thread of its own.

    rate_forward / rate_back: bytes per second (None: as fast as the ends take them), set with
    the attributes while the thread runs; 0 pauses a direction."""

    def __init__(self, port_master):
        super().__init__(daemon=True)
        self.port = port_master
        self.line = None
        self._line_path = None
        self._lock = threading.Lock()
        self._halt = threading.Event()
        self.rate_forward = 0
        self.rate_back = 0
        self.forward_sent = 0
        self.back_sent = 0
        self.forward_rx = bytearray()  # at the device's line
        self.back_rx = bytearray()  # at the program's port
        self.forward_arrivals = []  # (time, bytes received so far), one per read
        self.back_arrivals = []
        self._credit = {"F": 0.0, "B": 0.0}
        self._last = time.monotonic()
        self.error = None

    def open_line(self, path):
        """Takes the simulator's (new) line."""
        with self._lock:
            self._line_path = path

    def finish(self):
        self._halt.set()
        self.join(10)

    def _take_line(self):
        with self._lock:
            path, self._line_path = self._line_path, None
        if path is None:
            return
        if self.line is not None:
            os.close(self.line)
        self.line = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        # TCSANOW: nothing that is already there is flushed.
        tty.setraw(self.line, termios.TCSANOW)

    def _lose_line(self):
        os.close(self.line)
        self.line = None

    def _write(self, fd, letter, rate, sent):
        if rate == 0:
            self._credit[letter] = 0.0
            return 0
        allowed = 65536 if rate is None else min(int(self._credit[letter]), 65536)
        if allowed <= 0:
            return 0
        try:
            put = os.write(fd, stream_bytes(ord(letter), sent, allowed))
        except BlockingIOError:
            return 0
        if rate is not None:
            self._credit[letter] -= put
        return put

    def run(self):
        try:
            self._pump()
        except Exception as error:  # the test reports it; the thread must not die silently
            self.error = error
            raise

    def _pump(self):
        while not self._halt.is_set():
            self._take_line()
            now = time.monotonic()
            for letter, rate in (("F", self.rate_forward), ("B", self.rate_back)):
                if rate:
                    # At most half a second of credit: a stalled end gets no burst later.
                    self._credit[letter] = min(self._credit[letter] + rate * (now - self._last),
                                               rate * 0.5)
            self._last = now
            fds = [self.port] + ([self.line] if self.line is not None else [])
            wanted = [fd for fd, letter, rate in ((self.port, "F", self.rate_forward),
                                                  (self.line, "B", self.rate_back))
                      if fd is not None and (rate is None or (rate and self._credit[letter] >= 1))]
            readable, writable, _ = select.select(fds, wanted, [], 0.01)
            if self.port in readable:
                try:
                    got = os.read(self.port, 65536)
                except (BlockingIOError, InterruptedError):
                    got = b""
                if got:
                    self.back_rx += got
                    self.back_arrivals.append((time.monotonic(), len(self.back_rx)))
            if self.line is not None and self.line in readable:
                try:
                    got = os.read(self.line, 65536)
                    if got:
                        self.forward_rx += got
                        self.forward_arrivals.append((time.monotonic(), len(self.forward_rx)))
                    else:
                        # Hung up: the simulator has gone.
                        self._lose_line()
                except BlockingIOError:
                    pass
                except OSError:
                    # The simulator has gone, and its pseudo-terminal with it.
                    self._lose_line()
            if self.port in writable:
                self.forward_sent += self._write(self.port, "F", self.rate_forward,
                                                 self.forward_sent)
            if self.line is not None and self.line in writable:
                try:
                    self.back_sent += self._write(self.line, "B", self.rate_back, self.back_sent)
                except OSError:
                    self._lose_line()

    @staticmethod
    def first_after(arrivals, moment):
        """The time of the first read after `moment`, or None."""
        return next((t for t, _ in arrivals if t > moment), None)


def make_port():
    """A pseudo-terminal pair in raw mode: (master fd, slave fd, slave path)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    flags = fcntl.fcntl(master, fcntl.F_GETFL)
    fcntl.fcntl(master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    termios.tcflush(slave, termios.TCIOFLUSH)
    return master, slave, os.ttyname(slave)


class Log:
    """A process's log, in a file, read as it grows."""

    def __init__(self, path):
        self.path = path

    def text(self):
        try:
            with open(self.path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, pattern, timeout, start=0):
        """The first match of `pattern` after character `start`, or None at the time-out."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = regex.search(self.text(), start)
            if match:
                return match
            time.sleep(0.05)
        return None


class Simulator:
    """keldora-devsim in the device's namespace, listening on the device's address."""

    def __init__(self, net, binary, folder, extra=(), quiet=True):
        self.net = net
        self.quiet = quiet
        self.binary = binary
        self.folder = folder
        self.extra = list(extra)
        self.link = os.path.join(folder, "ttyDEV")
        self.process = None
        self.logs = []
        self.starts = 0

    def start(self):
        self.starts += 1
        log = Log(os.path.join(self.folder, f"devsim-{self.starts}.log"))
        self.logs.append(log)
        with open(log.path, "w") as out:
            argv = [self.binary, "--address", fieldnet.DEVICE_ADDRESS, "--link", self.link]
            argv += (["--quiet"] if self.quiet else []) + self.extra
            self.process = self.net.popen_device_side(argv, stdin=subprocess.DEVNULL,
                                                      stdout=out, stderr=subprocess.STDOUT)
        if not log.wait_for(r"listening for commands on", 10):
            raise RuntimeError("the simulator did not come up:\n" + log.text())
        return log

    @property
    def log(self):
        return self.logs[-1]

    def stop(self, sig=signal.SIGTERM):
        """Ends it as a device switched off; returns its totals (a dict) or None."""
        if self.process is None:
            return None
        self.process.send_signal(sig)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        return simulator_totals(self.log.text())


_SIM_TOTALS = re.compile(
    r"totals: from the serial line (\d+) bytes read, (\d+) sent back, (\d+) not \(.*\); "
    r"Data payloads (\d+) bytes taken, (\d+) read by the far end, (\d+) not \((\d+) dropped, "
    r"(\d+) not written to the line, (\d+) left unread in it\)")


def simulator_totals(text):
    match = _SIM_TOTALS.search(text)
    if not match:
        return None
    v = [int(x) for x in match.groups()]
    return {"line_read": v[0], "sent_back": v[1], "not_sent_back": v[2], "taken": v[3],
            "read_by_far_end": v[4], "not_delivered": v[5], "dropped": v[6],
            "not_written": v[7], "unread": v[8]}


_KELDORA_TOTALS = re.compile(
    r"totals: from the port (\d+) bytes read, (\d+) acknowledged, (\d+) dropped in (\d+) "
    r"pieces; from the device (\d+) bytes returned, (\d+) written to the port, (\d+) not "
    r"written")
_CHUNK_DROPPED = re.compile(r"did not acknowledge a chunk of (\d+) bytes")


def keldora_totals(text):
    match = _KELDORA_TOTALS.search(text)
    if not match:
        return None
    v = [int(x) for x in match.groups()]
    result = {"read": v[0], "acknowledged": v[1], "dropped": v[2], "pieces": v[3],
              "returned": v[4], "written": v[5], "not_written": v[6]}
    # Chunks that went without a reply may have reached the device all the same; a line
    # that stands for several ("N times in the last minute") leaves their sizes unknown.
    maybe = 0
    unknown = False
    for line in text.splitlines():
        chunk = _CHUNK_DROPPED.search(line)
        if chunk and "may have taken it" in line:
            maybe += int(chunk.group(1))
            unknown = unknown or "times in the last minute" in line
    result["maybe_taken"] = None if unknown else maybe
    return result


class Keldora:
    """keldora --headless in Keldora's namespace, forwarding `port` to the device."""

    def __init__(self, net, binary, folder, port, name="keldora", extra=()):
        self.net = net
        self.log = Log(os.path.join(folder, f"{name}.events"))
        self.home = os.path.join(folder, f"{name}-home")
        os.makedirs(self.home, exist_ok=True)
        env = dict(os.environ, XDG_CONFIG_HOME=self.home)
        for name_ in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name_, None)
        with open(self.log.path, "w") as out:
            self.process = net.popen_keldora_side(
                [binary, "--headless", "--port", port, "--device", fieldnet.DEVICE_ADDRESS,
                 "--listen-address", fieldnet.KELDORA_ADDRESS] + list(extra),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=out, env=env)

    def stop(self):
        """SIGTERM; returns (exit status, totals dict or None)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode, keldora_totals(self.log.text())


def wait_until(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def wait_until_settled(traffic, quiet=3.0, timeout=60):
    """Until neither end has received anything for `quiet` seconds."""
    last = (-1, -1)
    since = time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline:
        now = (len(traffic.forward_rx), len(traffic.back_rx))
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return True
        time.sleep(0.1)
    return False


class Field:
    """The whole bed: the link, the port pair, the simulator, Keldora and the traffic."""

    def __init__(self, keldora, devsim, delay="10+3", loss=None, sim_extra=(),
                 keldora_extra=(), quiet=True):
        self.net = fieldnet.FieldNet(delay=delay, loss=loss)
        self.folder = self.net.folder
        self.keldora_binary = keldora
        self.master, self.slave, self.port_path = make_port()
        self.sim = Simulator(self.net, devsim, self.folder, sim_extra, quiet)
        self.sim_totals = []
        self.keldora = None
        self.keldora_extra = list(keldora_extra)
        self.traffic = Traffic(self.master)
        self.finished = False

    def start(self):
        """The simulator, then Keldora; returns once the device forwards."""
        self.sim.start()
        self.keldora = Keldora(self.net, self.keldora_binary, self.folder, self.port_path,
                               extra=self.keldora_extra)
        if not self.sim.log.wait_for(r"Start from 192\.0\.2\.1", 20):
            raise RuntimeError("Keldora did not start the device:\n" + self.keldora.log.text()
                               + "\n" + self.sim.log.text())
        self.traffic.open_line(self.sim.link)
        self.traffic.start()

    def kill_simulator(self):
        self.sim_totals.append(self.sim.stop())

    def restart_simulator(self):
        """Starts the simulator again on the same address; returns when it listens."""
        log = self.sim.start()
        self.traffic.open_line(self.sim.link)
        return log

    def finish(self):
        """Stops the traffic, lets it settle, stops Keldora and then the simulator; returns
        (keldora exit status, keldora totals)."""
        self.finished = True
        self.traffic.rate_forward = 0
        self.traffic.rate_back = 0
        wait_until_settled(self.traffic)
        status, totals = self.keldora.stop() if self.keldora else (None, None)
        if self.sim.process is not None:
            self.sim_totals.append(self.sim.stop())
        if self.traffic.is_alive():
            self.traffic.finish()
        return status, totals

    def close(self):
        if self.keldora and self.keldora.process.poll() is None:
            self.keldora.process.kill()
            self.keldora.process.wait()
        if self.sim.process is not None:
            self.sim.process.kill()
            self.sim.process.wait()
        if self.traffic.is_alive():
            self.traffic.finish()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.net.close()
