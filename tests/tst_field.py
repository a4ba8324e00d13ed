#!/usr/bin/env python3
"""keldora --headless against keldora-devsim across a WiFi-like link: two private network
namespaces joined through vde_switch and wirefilter (10 ms +-3 ms each way), and nftables for
outages. A counted pattern flows both ways; every byte is accounted for at both ends.

Usage: tst_field.py ROW --keldora PATH --devsim PATH
Rows: reboot, quiet-reboot, outage, loss, second-listener. Exit status 0 passed, 1 failed,
77 skipped (not root, no namespaces, a tool missing).
"""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

import fieldnet  # noqa: E402
import fieldrun  # noqa: E402

# Generous: the device watch probes every 2 s, and a loaded machine is slow.
RESUME_LIMIT = 30.0
# Rates that leave the link room: forwarding takes one exchange per chunk.
FORWARD_RATE = 2000
BACK_RATE = 20000


class Failed(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failed(text)


def say(text):
    print(f"tst_field: {text}", flush=True)


def account(field, keldora_totals):
    """Checks both streams at both ends: nothing duplicated, reordered or damaged, and every
    missing byte reported by Keldora (forward) or by Keldora and the simulator (back)."""
    t = field.traffic
    check(t.error is None, f"the traffic thread failed: {t.error!r}")
    forward = fieldrun.analyse(ord("F"), bytes(t.forward_rx), t.forward_sent)
    back = fieldrun.analyse(ord("B"), bytes(t.back_rx), t.back_sent)
    say(f"forward: {t.forward_sent} sent, {forward['received']} received, "
        f"{forward['missing']} missing in {len(forward['gaps'])} gaps")
    say(f"back: {t.back_sent} sent, {back['received']} received, "
        f"{back['missing']} missing in {len(back['gaps'])} gaps")
    check(not forward["problems"], "forward: " + "; ".join(forward["problems"][:5]))
    check(not back["problems"], "back: " + "; ".join(back["problems"][:5]))
    check(forward["missing"] == t.forward_sent - forward["received"],
          "forward: the gaps do not add up to the bytes missing")
    check(back["missing"] == t.back_sent - back["received"],
          "back: the gaps do not add up to the bytes missing")
    sims = field.sim_totals
    check(all(s is not None for s in sims),
          "a simulator printed no totals line at its stop")
    sim_not_back = sum(s["not_sent_back"] for s in sims)
    sim_unread = sum(s["unread"] for s in sims)
    sim_dropped = sum(s["dropped"] for s in sims)
    say(f"simulator: {sim_not_back} bytes of its line not sent back, {sim_dropped} Data bytes "
        f"acknowledged and dropped, {sim_unread} left unread in its line")
    if keldora_totals is None:
        # Without Keldora's count only a run that lost nothing can be judged.
        check(forward["missing"] == 0 and back["missing"] == sim_not_back,
              "Keldora printed no totals line, and bytes are missing: "
              f"{forward['missing']} forward, {back['missing'] - sim_not_back} back")
        return forward, back
    k = keldora_totals
    say(f"keldora: {k['read']} read, {k['dropped']} dropped in {k['pieces']} pieces "
        f"({k['maybe_taken']} of them maybe taken); {k['returned']} returned, "
        f"{k['not_written']} not written")
    check(k["read"] == t.forward_sent,
          f"Keldora read {k['read']} bytes from the port, {t.forward_sent} were written")
    check(sim_dropped == 0,
          f"the simulator acknowledged and dropped {sim_dropped} Data bytes: Keldora sent "
          "Data to a device it had not started")
    low = k["dropped"] - (k["maybe_taken"] if k["maybe_taken"] is not None else k["dropped"])
    check(low <= forward["missing"] <= k["dropped"] + sim_unread,
          f"forward: {forward['missing']} bytes missing, Keldora reported {k['dropped']} "
          f"dropped ({k['maybe_taken']} maybe taken by the device)")
    check(k["written"] == back["received"],
          f"back: Keldora counted {k['written']} bytes written to the port, "
          f"{back['received']} arrived there")
    check(k["returned"] == k["written"] + k["not_written"],
          f"back: Keldora counted {k['returned']} bytes returned, {k['written']} written to "
          f"the port and {k['not_written']} not written")
    check(back["missing"] == k["not_written"] + sim_not_back,
          f"back: {back['missing']} bytes missing, reported {k['not_written']} by Keldora and "
          f"{sim_not_back} by the simulator")
    return forward, back


def flowing(field, timeout=RESUME_LIMIT):
    """Waits until both directions deliver new bytes; returns the seconds each took."""
    t = field.traffic
    begin = time.monotonic()
    f0, b0 = len(t.forward_rx), len(t.back_rx)
    fwd = back = None
    deadline = begin + timeout
    while time.monotonic() < deadline and (fwd is None or back is None):
        if fwd is None and len(t.forward_rx) > f0:
            fwd = time.monotonic() - begin
        if back is None and len(t.back_rx) > b0:
            back = time.monotonic() - begin
        time.sleep(0.02)
    return fwd, back


def reboot_resumes(field, quiet):
    t = field.traffic
    t.rate_forward, t.rate_back = FORWARD_RATE, BACK_RATE
    fwd, back = flowing(field, 15)
    check(fwd is not None and back is not None, "no traffic before the reboot")
    time.sleep(5)
    if quiet:
        t.rate_forward = t.rate_back = 0
        fieldrun.wait_until_settled(t, quiet=2)
        time.sleep(8)
    field.kill_simulator()
    say("simulator stopped (SIGTERM)")
    time.sleep(5)
    field.restart_simulator()
    back_up = time.monotonic()
    say("simulator started again")
    if quiet:
        # Out of 30 s of quiet, 13 have passed by now.
        time.sleep(17)
        t.rate_forward, t.rate_back = FORWARD_RATE, BACK_RATE
        begin = time.monotonic()
    else:
        begin = back_up
    deadline = begin + RESUME_LIMIT
    check(fieldrun.wait_until(
        lambda: fieldrun.Traffic.first_after(t.forward_arrivals, begin) is not None and
        fieldrun.Traffic.first_after(t.back_arrivals, begin) is not None,
        deadline - time.monotonic()),
        f"forwarding did not resume both ways within {RESUME_LIMIT:.0f} s of the "
        + ("traffic after the reboot" if quiet else "simulator's return"))
    fwd = fieldrun.Traffic.first_after(t.forward_arrivals, begin) - begin
    back = fieldrun.Traffic.first_after(t.back_arrivals, begin) - begin
    say(f"first byte after {'the traffic' if quiet else 'the return'}: forward {fwd:.2f} s, "
        f"back {back:.2f} s")
    time.sleep(8)
    status, totals = field.finish()
    check(status == 0, f"keldora ended with {status}")
    account(field, totals)


def row_reboot(field):
    reboot_resumes(field, quiet=False)


def row_quiet_reboot(field):
    reboot_resumes(field, quiet=True)


def row_outage(field):
    t = field.traffic
    t.rate_forward, t.rate_back = FORWARD_RATE, BACK_RATE
    fwd, back = flowing(field, 15)
    check(fwd is not None and back is not None, "no traffic before the outage")
    time.sleep(5)
    field.net.set_outage(True)
    say("link cut for 15 s")
    time.sleep(15)
    field.net.set_outage(False)
    say("link back")
    fwd, back = flowing(field)
    check(fwd is not None, f"nothing forwarded within {RESUME_LIMIT:.0f} s after the outage")
    check(back is not None, f"nothing returned within {RESUME_LIMIT:.0f} s after the outage")
    say(f"first new byte after the outage: forward {fwd:.2f} s, back {back:.2f} s")
    time.sleep(8)
    status, totals = field.finish()
    check(status == 0, f"keldora ended with {status}")
    account(field, totals)


def row_loss(field):
    t = field.traffic
    t.rate_forward, t.rate_back = FORWARD_RATE, BACK_RATE
    fwd, back = flowing(field, 15)
    check(fwd is not None and back is not None, "no traffic over the lossy link")
    time.sleep(60)
    status, totals = field.finish()
    check(status == 0, f"keldora ended with {status}")
    forward, back = account(field, totals)
    for name, result in (("forward", forward), ("back", back)):
        check(result["received"] > 0, f"{name}: nothing arrived")


def row_second_listener(field):
    t = field.traffic
    t.rate_forward, t.rate_back = FORWARD_RATE, BACK_RATE
    fwd, back = flowing(field, 15)
    check(fwd is not None and back is not None, "no traffic through the first Keldora")
    second = fieldrun.Keldora(field.net, field.keldora_binary, field.folder, "None",
                              name="second")
    try:
        second.process.wait(20)
    except subprocess.TimeoutExpired:
        second.process.send_signal(signal.SIGTERM)
        second.process.wait(20)
        raise Failed("a second keldora on the same listen address and port still ran after "
                     "20 s:\n" + second.log.text())
    events = second.log.text()
    say(f"the second keldora ended with {second.process.returncode}")
    check(second.process.returncode == 1,
          f"the second keldora ended with {second.process.returncode}, not 1:\n{events}")
    check("cannot listen on 192.0.2.1 port 2321 for the device's bytes" in events,
          "the second keldora did not say that it cannot listen:\n" + events)
    # The first goes on forwarding both ways.
    fwd, back = flowing(field, 15)
    check(fwd is not None and back is not None, "the first Keldora stopped forwarding")
    status, totals = field.finish()
    check(status == 0, f"keldora ended with {status}")
    account(field, totals)


ROWS = {
    "reboot": (row_reboot, {}),
    "quiet-reboot": (row_quiet_reboot, {}),
    "outage": (row_outage, {}),
    "loss": (row_loss, {"loss": 1}),
    "second-listener": (row_second_listener, {}),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("row", choices=sorted(ROWS))
    parser.add_argument("--keldora", required=True)
    parser.add_argument("--devsim", required=True)
    args = parser.parse_args()
    # A time-out's SIGTERM still tears the namespaces down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    run, link = ROWS[args.row]
    try:
        field = fieldrun.Field(args.keldora, args.devsim, **link)
    except fieldnet.Unavailable as why:
        print(f"SKIP: {why}", flush=True)
        return fieldnet.SKIP
    say(f"{args.row}: link round trip {field.net.round_trip * 1000:.1f} ms "
        f"({field.net.keldora_ns} <-> {field.net.device_ns})")
    try:
        field.start()
        run(field)
        say(f"{args.row}: PASS")
        return 0
    except (Failed, RuntimeError) as why:
        print(f"FAIL: {args.row}: {why}", flush=True)
        # What the ends saw, for the diagnosis.
        try:
            if not field.finished:
                _, totals = field.finish()
                account(field, totals)
        except (Failed, RuntimeError) as more:
            say(f"and: {more}")
        tail = lambda text: "\n".join(text.splitlines()[-40:])  # noqa: E731
        if field.keldora:
            print("--- keldora's events (last lines):\n" + tail(field.keldora.log.text()))
        for log in field.sim.logs:
            print(f"--- {os.path.basename(log.path)} (last lines):\n" + tail(log.text()))
        return 1
    finally:
        field.close()


if __name__ == "__main__":
    sys.exit(main())
