#!/usr/bin/env python3
"""Field benchmarks: keldora --headless and keldora-devsim in two network namespaces joined
through a link of 10 ms +-3 ms each way (tests/support/fieldnet.py, shared with the field
test), with the anchors measured over the same link in the same run:

  forward throughput         against a raw exchange loop of 255-byte Data frames
  both directions at once    against each direction alone
  first byte after a reboot  each way, against two raw exchanges
  idle cost                  Keldora's CPU while nothing flows, and the simulator's command
                             connections per probe interval

Prints RESULT lines for bench/run; without namespaces (not root, a tool missing) prints a
SKIPPED line and exits 0.
Usage: bench_field.py --keldora PATH --devsim PATH [--seconds N]
"""

import argparse
import calendar
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))

import fieldnet  # noqa: E402
import fieldrun  # noqa: E402

PROBE_INTERVAL = 2.0
IDLE_SECONDS = 30.0

# One Data exchange after another, as Keldora makes them: connect from Keldora's address,
# send the frame, read the acknowledgement, close. Prints the count and each exchange's time.
RAW_LOOP = r"""
import socket, sys, time
device, own, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
def exchange(frame):
    s = socket.socket()
    s.bind((own, 0))
    s.connect((device, 2321))
    s.sendall(frame)
    reply = s.recv(1)
    s.close()
    return reply
assert exchange(b"\x04") == b"\x2c"
frame = b"\x03\xff" + bytes(range(255))
times = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    if exchange(frame) != b"\x01":
        sys.exit("no acknowledgement")
    times.append(time.monotonic() - t)
print(len(times), sum(times), " ".join("%.6f" % x for x in times))
"""


def result(key, value, unit):
    print(f"RESULT {key} {value:.6g} {unit}", flush=True)


def say(text):
    print(f"bench_field: {text}", file=sys.stderr, flush=True)


def drain(path, stop):
    """Reads the simulator's line until `stop` is set, throwing the bytes away."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        while not stop.is_set():
            try:
                os.read(fd, 65536)
            except BlockingIOError:
                time.sleep(0.005)
    finally:
        os.close(fd)


def raw_loop(field, seconds):
    """The anchor: (bytes per second, median exchange in seconds), against a simulator of its
    own that is stopped afterwards."""
    field.sim.start()
    stop = threading.Event()
    reader = threading.Thread(target=drain, args=(field.sim.link, stop), daemon=True)
    reader.start()
    out = subprocess.run(field.net.exec_argv(field.net.keldora_ns, [
        sys.executable, "-c", RAW_LOOP, fieldnet.DEVICE_ADDRESS, fieldnet.KELDORA_ADDRESS,
        str(seconds)]), capture_output=True, text=True, check=True).stdout.split()
    stop.set()
    reader.join()
    field.sim.stop()
    count, total = int(out[0]), float(out[1])
    times = [float(x) for x in out[2:]]
    return 255 * count / total, statistics.median(times)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connections_between(log_text, begin, end):
    """Command connections the simulator logged between wall-clock times begin and end."""
    count = 0
    for line in log_text.splitlines():
        if "command connection from" not in line:
            continue
        stamp = calendar.timegm(time.strptime(line[:19], "%Y-%m-%dT%H:%M:%S"))
        stamp += int(line[20:23]) / 1000
        if begin <= stamp <= end:
            count += 1
    return count


def rate(arrivals, begin, end):
    """Bytes per second delivered between monotonic times begin and end."""
    inside = [n for t, n in arrivals if begin <= t <= end]
    before = [n for t, n in arrivals if t < begin]
    if not inside:
        return 0.0
    return (inside[-1] - (before[-1] if before else 0)) / (end - begin)


def measure(traffic, forward, back, seconds, warmup=2.0):
    traffic.rate_forward = None if forward else 0
    traffic.rate_back = None if back else 0
    time.sleep(warmup)
    begin = time.monotonic()
    time.sleep(seconds)
    end = time.monotonic()
    traffic.rate_forward = traffic.rate_back = 0
    got = (rate(traffic.forward_arrivals, begin, end), rate(traffic.back_arrivals, begin, end))
    fieldrun.wait_until_settled(traffic, quiet=1.0, timeout=60)
    return got


def run(args):
    field = fieldrun.Field(args.keldora, args.devsim, quiet=False)
    try:
        say(f"link round trip {field.net.round_trip * 1000:.1f} ms")
        ceiling, exchange = raw_loop(field, args.seconds)
        say(f"raw exchange loop: {ceiling / 1000:.2f} kB/s, {exchange * 1000:.1f} ms each")
        result("field.ceiling", ceiling / 1000, "kB/s")
        result("field.exchanges2", 2 * exchange * 1000, "ms")

        field.start()
        traffic = field.traffic
        proc = field.keldora.process
        # Idle: connected, nothing flows.
        time.sleep(3)
        wall0, cpu0, sim0 = time.time(), cpu_seconds(proc.pid), cpu_seconds(field.sim.process.pid)
        time.sleep(IDLE_SECONDS)
        wall1, cpu1, sim1 = time.time(), cpu_seconds(proc.pid), cpu_seconds(field.sim.process.pid)
        result("field.idle_cpu", 100 * (cpu1 - cpu0) / (wall1 - wall0), "%core")
        result("field.idle_sim_cpu", 100 * (sim1 - sim0) / (wall1 - wall0), "%core")
        probes = connections_between(field.sim.log.text(), wall0, wall1)
        result("field.idle_connections", probes, "")
        result("field.idle_intervals", (wall1 - wall0) / PROBE_INTERVAL, "")
        result("field.idle_ratio", probes / ((wall1 - wall0) / PROBE_INTERVAL), "")

        forward_alone, _ = measure(traffic, True, False, args.seconds)
        _, back_alone = measure(traffic, False, True, args.seconds)
        forward_both, back_both = measure(traffic, True, True, args.seconds)
        say(f"forward {forward_alone / 1000:.2f} kB/s alone, {forward_both / 1000:.2f} both ways; "
            f"back {back_alone / 1e6:.2f} MB/s alone, {back_both / 1e6:.2f} both ways")
        result("field.throughput", forward_alone / 1000, "kB/s")
        result("field.ratio", forward_alone / ceiling, "")
        result("field.both_forward", forward_both / 1000, "kB/s")
        result("field.forward_alone", forward_alone / 1000, "kB/s")
        result("field.both_back", back_both / 1e6, "MB/s")
        result("field.back_alone", back_alone / 1e6, "MB/s")

        # A reboot while both ways flow: the simulator away for 5 s.
        traffic.rate_forward = traffic.rate_back = None
        time.sleep(3)
        field.kill_simulator()
        time.sleep(5)
        field.restart_simulator()
        back_up = time.monotonic()
        fieldrun.wait_until(
            lambda: fieldrun.Traffic.first_after(traffic.forward_arrivals, back_up) and
            fieldrun.Traffic.first_after(traffic.back_arrivals, back_up), 30)
        for key, arrivals in (("field.reboot_forward", traffic.forward_arrivals),
                              ("field.reboot_back", traffic.back_arrivals)):
            first = fieldrun.Traffic.first_after(arrivals, back_up)
            if first is not None:
                result(key, (first - back_up) * 1000, "ms")
            else:
                print(f"RESULT-FAILED field {key}: nothing within 30 s after the reboot",
                      flush=True)
        field.finish()
    finally:
        field.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keldora", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    try:
        run(args)
    except fieldnet.Unavailable as why:
        print(f"RESULT-SKIPPED field {why}", flush=True)
    except Exception as error:  # a failed measurement is a line in the table, not a crash
        print(f"RESULT-FAILED field {error}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
