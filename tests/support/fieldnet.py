"""A delayed link between two private network namespaces, for the field test and its bench.

Keldora's namespace holds 192.0.2.1/24, the device's 192.0.2.2/24, each on a tap device. The
taps are joined through vde_switch (in Keldora's namespace) and wirefilter (in the device's),
which delays every frame both ways (the kernel here has no netem). nftables in Keldora's
namespace cuts the link for outages. Names carry the process id, so that parallel runs do not
collide; close() ends every process in both namespaces and deletes them, and a new FieldNet
first removes the leftovers of runs that were killed before they could clean up.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PREFIX = "kfld"
KELDORA_ADDRESS = "192.0.2.1"
DEVICE_ADDRESS = "192.0.2.2"
# Static neighbour entries: no ARP exchange delays the first packet after a quiet spell.
KELDORA_MAC = "02:00:00:00:02:01"
DEVICE_MAC = "02:00:00:00:02:02"
SKIP = 77


class Unavailable(Exception):
    """Namespaces or the link's tools cannot be had here; the caller skips."""


def _run(argv, check=True):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")
    return result


def _namespaces():
    listed = _run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in listed.splitlines() if line.strip()]


def _alive(pid):
    """True while process `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def _end_namespace(name):
    """Ends every process in namespace `name` (ours: only this helper starts them) and
    deletes it."""
    for attempt in range(50):
        pids = [int(p) for p in _run(["ip", "netns", "pids", name], check=False).stdout.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM if attempt < 20 else signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    _run(["ip", "netns", "del", name], check=False)


def remove_stale():
    """Deletes the namespaces of earlier runs whose process is gone."""
    pattern = re.compile(rf"^{PREFIX}(\d+)[ks]$")
    for name in _namespaces():
        match = pattern.match(name)
        if match and not _alive(int(match.group(1))):
            _end_namespace(name)
    folder = re.compile(rf"^{PREFIX}(\d+)-")
    for entry in os.listdir(tempfile.gettempdir()):
        match = folder.match(entry)
        if match and not _alive(int(match.group(1))):
            shutil.rmtree(os.path.join(tempfile.gettempdir(), entry), ignore_errors=True)


def check_available():
    if os.geteuid() != 0:
        raise Unavailable("needs root to make network namespaces")
    for tool in ("ip", "vde_switch", "wirefilter", "nft"):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} is missing: scripts/deps.sh test installs it")
    if not os.path.exists("/dev/net/tun"):
        raise Unavailable("/dev/net/tun is missing: no tap devices here")


class FieldNet:
    """The two namespaces and the delayed link between them.

    delay: wirefilter's delay, "MS+JITTER" (each way); loss: per cent of frames lost, each way.
    """

    def __init__(self, delay="10+3", loss=None, tag=None):
        check_available()
        remove_stale()
        tag = tag if tag is not None else str(os.getpid())
        self.keldora_ns = f"{PREFIX}{tag}k"
        self.device_ns = f"{PREFIX}{tag}s"
        self.folder = tempfile.mkdtemp(prefix=f"{PREFIX}{tag}-")
        self.delay = delay
        self.loss = loss
        self._outage = False
        try:
            self._build()
        except Exception as error:
            self.close()
            if isinstance(error, Unavailable):
                raise
            raise Unavailable(f"cannot build the link: {error}") from error

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _build(self):
        k, s = self.keldora_ns, self.device_ns
        for ns in (k, s):
            result = _run(["ip", "netns", "add", ns], check=False)
            if result.returncode != 0:
                raise Unavailable(f"ip netns add: {result.stderr.strip()}")
        # Each tap is named after its namespace, so that its name is unique to the run too.
        for ns, address, mac, peer, peer_mac in (
            (k, KELDORA_ADDRESS, KELDORA_MAC, DEVICE_ADDRESS, DEVICE_MAC),
            (s, DEVICE_ADDRESS, DEVICE_MAC, KELDORA_ADDRESS, KELDORA_MAC),
        ):
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
            _run(["ip", "-n", ns, "tuntap", "add", "dev", ns, "mode", "tap"])
            _run(["ip", "-n", ns, "link", "set", ns, "address", mac])
            _run(["ip", "-n", ns, "addr", "add", f"{address}/24", "dev", ns])
            _run(["ip", "-n", ns, "link", "set", ns, "up"])
            _run(["ip", "-n", ns, "neigh", "replace", peer, "lladdr", peer_mac, "dev", ns,
                  "nud", "permanent"])
        switch = os.path.join(self.folder, "switch")
        with open(os.path.join(self.folder, "vde_switch.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", k, "vde_switch", "--daemon", "--hub",
                            "--tap", k, "--sock", switch],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch, "ctl")):
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch did not make its socket")
            time.sleep(0.05)
        filter_args = f"-v {switch}:tap://{s} -d {self.delay}"
        if self.loss:
            filter_args += f" -l {self.loss}"
        # wirefilter ends when its standard input does; never through dpipe, which damages
        # frames.
        with open(os.path.join(self.folder, "wirefilter.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", s, "setsid", "-f", "sh", "-c",
                            f"sleep infinity | exec wirefilter {filter_args}"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        self.round_trip = self._wait_for_link()

    def _connect_time(self):
        """One round trip: a connection to a closed port of the device's address, refused."""
        probe = ("import socket,time\n"
                 "s=socket.socket();s.settimeout(2);t=time.monotonic()\n"
                 "try:\n s.connect(('%s',9))\nexcept ConnectionRefusedError:\n"
                 " print(time.monotonic()-t)\nexcept OSError:\n print(-1)\n" % DEVICE_ADDRESS)
        out = _run(["ip", "netns", "exec", self.keldora_ns, sys.executable, "-c", probe]).stdout
        return float(out.strip() or -1)

    def _wait_for_link(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self._connect_time() > 0:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("no round trip over the link within 20 s")
        samples = sorted(t for t in (self._connect_time() for _ in range(5)) if t > 0)
        return samples[len(samples) // 2] if samples else -1

    def exec_argv(self, ns, argv):
        return ["ip", "netns", "exec", ns] + list(argv)

    def popen_keldora_side(self, argv, **kwargs):
        return subprocess.Popen(self.exec_argv(self.keldora_ns, argv), **kwargs)

    def popen_device_side(self, argv, **kwargs):
        return subprocess.Popen(self.exec_argv(self.device_ns, argv), **kwargs)

    def set_outage(self, on):
        """Drops every frame of the link in Keldora's namespace, both ways, or stops doing so."""
        if on == self._outage:
            return
        if on:
            rules = (f"table inet {PREFIX} {{\n"
                     f"  chain in {{ type filter hook input priority 0; policy accept; "
                     f"iifname \"{self.keldora_ns}\" drop; }}\n"
                     f"  chain out {{ type filter hook output priority 0; policy accept; "
                     f"oifname \"{self.keldora_ns}\" drop; }}\n}}\n")
            subprocess.run(self.exec_argv(self.keldora_ns, ["nft", "-f", "-"]), input=rules,
                           text=True, check=True, capture_output=True)
        else:
            _run(self.exec_argv(self.keldora_ns, ["nft", "delete", "table", "inet", PREFIX]))
        self._outage = on

    def close(self):
        for ns in (self.keldora_ns, self.device_ns):
            if ns in _namespaces():
                _end_namespace(ns)
        shutil.rmtree(self.folder, ignore_errors=True)
