#!/usr/bin/python3
"""pySerial's RFC 2217 client as the far end of decade-sim --rfc2217.

A client nobody here wrote, so that the sim is tried against a peer that
reads the protocol its own way. One action a run; every result goes to
standard output as lines the test compares, every failure as a line
starting "error:" with exit status 1. Exit status 2: pySerial is missing.

  pyserial_peer.py dsr URL SECONDS     DSR at the open, then each change
  pyserial_peer.py ask URL             the answers to the "ask" values
  pyserial_peer.py query URL CASE...   a query under each setting, then at
                                       9600 8N1 again; CASE is
                                       SPEED,BITS,PARITY,STOP or break
"""

import sys
import time

try:
    import serial
    import serial.rfc2217 as rfc2217
except ImportError:
    print("error: python3-serial is not installed")
    sys.exit(2)

QUERY = b"\x0400pr\x05\r"
REPLY_LENGTH = 12


def open_port(url, **settings):
    return serial.serial_for_url(url, timeout=2, **settings)


def watch_dsr(url, seconds):
    # The clock starts before the connection: no notice can be due earlier.
    start = time.monotonic()
    port = open_port(url)
    state = port.dsr
    print("at open:", "on" if state else "off")
    # Silent from here on: whatever comes, the server sends on its own.
    while time.monotonic() - start < seconds:
        if port.dsr != state:
            state = port.dsr
            elapsed_ms = int((time.monotonic() - start) * 1000)
            print("on" if state else "off", "after", elapsed_ms)
        time.sleep(0.005)
    port.close()


def record_answers(port):
    """Every Com Port sub-negotiation pySerial decodes, in order."""
    answers = []
    handler = port._telnet_process_subnegotiation

    def recording(suboption):
        answers.append(bytes(suboption))
        handler(suboption)

    port._telnet_process_subnegotiation = recording
    return answers


ASKS = [
    ("speed", rfc2217.SET_BAUDRATE, b"\x00\x00\x00\x00"),
    ("data size", rfc2217.SET_DATASIZE, b"\x00"),
    ("parity", rfc2217.SET_PARITY, b"\x00"),
    ("stop size", rfc2217.SET_STOPSIZE, b"\x00"),
    ("flow control", rfc2217.SET_CONTROL, b"\x00"),
    ("break", rfc2217.SET_CONTROL, b"\x04"),
    ("DTR", rfc2217.SET_CONTROL, b"\x07"),
    ("RTS", rfc2217.SET_CONTROL, b"\x0a"),
]


def ask(url):
    # Nothing here is the sim's default, so an answer that merely echoes
    # the ask, or gives the default, shows.
    port = open_port(url, baudrate=19200, bytesize=7, parity="E", stopbits=2, rtscts=True)
    port.dtr = False
    port.rts = True
    port.break_condition = True
    answers = record_answers(port)
    for _, command, value in ASKS:
        port.rfc2217_send_subnegotiation(command, value)
    deadline = time.monotonic() + 5
    while len(answers) < len(ASKS) and time.monotonic() < deadline:
        time.sleep(0.01)
    for (name, command, _), answer in zip(ASKS, answers):
        # COM-PORT-OPTION, the command plus 100, the value.
        expected = rfc2217.COM_PORT_OPTION + bytes([command[0] + 100])
        if answer[:2] != expected:
            print("error: answer", answer, "to the", name, "ask")
            sys.exit(1)
        print(name, int.from_bytes(answer[2:], "big"))
    if len(answers) < len(ASKS):
        print("error: only", len(answers), "answers to", len(ASKS), "asks")
        sys.exit(1)
    port.close()


def apply(port, case):
    if case == "break":
        port.break_condition = True
        return
    speed, bits, parity, stop = case.split(",")
    port.baudrate = int(speed)
    port.bytesize = int(bits)
    port.parity = parity
    port.stopbits = float(stop) if "." in stop else int(stop)


def query(port, patience):
    port.reset_input_buffer()
    port.write(QUERY)
    port.timeout = patience
    answer = port.read(REPLY_LENGTH)
    return repr(answer) if answer else "nothing"


def query_under(url, cases):
    port = open_port(url)
    for case in cases:
        apply(port, case)
        # A reply takes 13 ms at the unit's pace; half a second is ample.
        print(case + ":", query(port, 0.5))
        port.break_condition = False
        apply(port, "9600,8,N,1")
        print(case, "then 9600,8,N,1:", query(port, 5))
    port.close()


def main(argv):
    action, url = argv[1], argv[2]
    try:
        if action == "dsr":
            watch_dsr(url, float(argv[3]))
        elif action == "ask":
            ask(url)
        elif action == "query":
            query_under(url, argv[3:])
        else:
            print("error: unknown action", action)
            return 1
    except (serial.SerialException, ValueError) as e:
        print("error:", e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
