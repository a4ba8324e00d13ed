"""pyserial's RFC 2217 client, as a program that uses a network serial port does, for the tests.

Usage: rfc2217_client.py URL SCENARIO [ARGS]
  line            open at 9600 8N1, then set 57600 8E1, then ask for 1.5 stop bits
  exchange UP DOWN OUT
                  open at 115200 8N1, send the bytes of file UP while reading as many bytes as
                  file DOWN holds, and write what was read to file OUT
  keep            open, say "open", then for each line read from standard input send it and
                  say what comes back within a second ("got ..."); close at the end of the input
  both-ends LINE SIZE
                  play the device's far end too, on the pseudo-terminal LINE: SIZE bytes of every
                  value (0xFF often) each way, byte for byte; say "exact both ways" or what differs
  open            open and close again; say "opened", or "failed: ..." when the open fails
                  (a server that closes the connection makes the open fail with a broken pipe
                  or a reset)
  open-at RATE    open at RATE baud with pyserial's log on; say each warning it logs
                  ("logged: ..."), then "opened" or "failed: ..."
Every line it says goes to standard output at once; errors end it with status 1.
"""

import sys
import threading
import time

import serial


def say(text):
    print(text, flush=True)


def line(url):
    port = serial.serial_for_url(url, baudrate=9600, bytesize=8, parity="N", stopbits=1,
                                 timeout=1)
    say("open at %d %d%s%g" % (port.baudrate, port.bytesize, port.parity, port.stopbits))
    port.apply_settings({"baudrate": 57600, "parity": "E"})
    say("set to %d %d%s%g" % (port.baudrate, port.bytesize, port.parity, port.stopbits))
    try:
        port.stopbits = serial.STOPBITS_ONE_POINT_FIVE
        say("1.5 stop bits taken")
    except (ValueError, serial.SerialException) as error:
        say("1.5 stop bits refused: %s" % error)
    port.close()
    say("closed")


def exchange(url, up_path, down_path, out_path):
    with open(up_path, "rb") as f:
        up = f.read()
    with open(down_path, "rb") as f:
        expected = len(f.read())
    port = serial.serial_for_url(url, baudrate=115200, timeout=0.2)
    say("open")
    received = bytearray()

    def read():
        deadline = time.monotonic() + 120
        while len(received) < expected and time.monotonic() < deadline:
            received.extend(port.read(expected - len(received)))

    reader = threading.Thread(target=read)
    reader.start()
    for at in range(0, len(up), 4096):
        port.write(up[at:at + 4096])
    reader.join()
    with open(out_path, "wb") as f:
        f.write(received)
    say("received %d" % len(received))
    port.close()


def keep(url):
    port = serial.serial_for_url(url, baudrate=115200, timeout=1)
    say("open")
    for text in sys.stdin:
        port.write(text.encode())
        got = bytearray()
        deadline = time.monotonic() + 10
        while not got.endswith(b"\n") and time.monotonic() < deadline:
            got.extend(port.read(1))
        say("got " + got.decode(errors="replace").strip())
    port.close()
    say("closed")


def open_once(url):
    try:
        port = serial.serial_for_url(url, baudrate=115200, timeout=1)
    except (serial.SerialException, OSError) as error:
        say("failed: %s" % error)
        return
    say("opened")
    port.close()


def open_at(url, rate):
    import logging

    class Say(logging.Handler):
        def emit(self, record):
            say("logged: " + record.getMessage())

    logging.getLogger("pySerial.rfc2217").addHandler(Say())
    try:
        port = serial.serial_for_url(url + "?logging=warning", baudrate=int(rate), timeout=1)
    except (serial.SerialException, ValueError, OSError) as error:
        say("failed: %s" % error)
        return
    say("opened")
    port.close()


def every_value(size, seed):
    data = bytearray()
    while len(data) < size:
        data.extend((value * 7 + seed) & 0xFF for value in range(256))
        data.extend(b"\xff" * (16 + seed))
    return bytes(data[:size])


def both_ends(url, line_path, size):
    import os
    import tty

    size = int(size)
    up = every_value(size, 1)
    down = every_value(size, 2)
    line = os.open(line_path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(line)
    port = serial.serial_for_url(url, baudrate=115200, timeout=0.2)
    say("open")
    arrived = bytearray()

    def device():
        # What an earlier user left on the line comes first: the bytes count from where `up`
        # begins to arrive whole.
        deadline = time.monotonic() + 120
        while not arrived.endswith(up) and time.monotonic() < deadline:
            arrived.extend(os.read(line, 65536))
        rest = memoryview(down)
        while rest:
            rest = rest[os.write(line, rest):]

    far_end = threading.Thread(target=device, daemon=True)
    far_end.start()
    port.write(up)
    received = bytearray()
    deadline = time.monotonic() + 120
    while len(received) < len(down) and time.monotonic() < deadline:
        received.extend(port.read(len(down) - len(received)))
    port.close()
    if received == down and arrived.endswith(up):
        say("exact both ways, %d bytes each" % size)
    else:
        sys.exit("up: %d of %d arrived; down: %d bytes, %s" % (
            len(arrived), len(up), len(received), "equal" if received == down else "different"))


def main():
    url, scenario = sys.argv[1], sys.argv[2]
    if scenario == "line":
        line(url)
    elif scenario == "exchange":
        exchange(url, *sys.argv[3:6])
    elif scenario == "keep":
        keep(url)
    elif scenario == "both-ends":
        both_ends(url, *sys.argv[3:5])
    elif scenario == "open":
        open_once(url)
    elif scenario == "open-at":
        open_at(url, sys.argv[3])
    else:
        sys.exit("unknown scenario " + scenario)


if __name__ == "__main__":
    main()
