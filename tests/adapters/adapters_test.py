#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernel in QEMU with dummy_hcd, makes a CDC-ACM board and
emulated CH341, CP2102 and PL2303 adapters on its gadget side, and checks
from the guest's usbmon record of every control request, and from the
emulated devices' own logs, what the line library does on each real host
driver when it is called as DRAVN calls it.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uart"))
import qemuguest  # noqa: E402

REPORT = qemuguest.Reporter("adapters")
say = REPORT.say
MODULES = ["usb-common", "usbcore", "usbmon", "udc-core", "dummy_hcd", "configfs", "libcomposite",
           "u_serial", "usb_f_acm", "usb_f_fs", "cdc-acm", "usbserial", "ch341", "cp210x", "pl2303", "gadgetfs"]
DEVICES = ["acm", "ch341-nobreak", "ch341", "cp210x", "pl2303", "acm-break"]


# What each driver sends for the lines and the break: (bmRequestType,
# bRequest) of its requests, and how a request changes (DTR, RTS).
def acm_lines(value, state):
    return (value & 1, (value >> 1) & 1)


def ch341_lines(value, state):
    control = ~value & 0xffff  # the chip takes the inverted bits
    return (int(bool(control & 0x20)), int(bool(control & 0x40)))


def cp210x_lines(value, state):
    dtr, rts = state
    if value & 0x0100:
        dtr = value & 1
    if value & 0x0200:
        rts = (value >> 1) & 1
    return (dtr, rts)


DRIVERS = {
    "acm": {"node": "ttyACM0", "driver": "cdc_acm", "lines": ((0x21, 0x22), acm_lines),
            "break": lambda r: (r.type, r.request) == (0x21, 0x23)},
    "acm-break": {"node": "ttyACM0", "driver": "cdc_acm", "lines": ((0x21, 0x22), acm_lines),
                  "break": lambda r: (r.type, r.request) == (0x21, 0x23)},
    "ch341": {"node": "ttyUSB0", "driver": "ch341", "lines": ((0x40, 0xa4), ch341_lines),
              "break": lambda r: (r.type, r.request, r.value) == (0x40, 0x9a, 0x1805)},
    "ch341-nobreak": {"node": "ttyUSB0", "driver": "ch341", "lines": ((0x40, 0xa4), ch341_lines),
                      # the imitation: the lowest baud rate set and put back
                      "break": lambda r: (r.type, r.request, r.value) == (0x40, 0x9a, 0x1312)},
    "cp210x": {"node": "ttyUSB0", "driver": "cp210x", "lines": ((0x41, 0x07), cp210x_lines),
               "break": lambda r: (r.type, r.request) == (0x41, 0x05)},
    "pl2303": {"node": "ttyUSB0", "driver": "pl2303", "lines": ((0x21, 0x22), acm_lines),
               "break": lambda r: (r.type, r.request) == (0x21, 0x23)},
}

# A control request as usbmon shows its submission: "ffff... 123 S Co:1:002:0 s 21 22 0003 0000 0000 0".
SUBMITTED = re.compile(r"^(\S+) (\d+) S C[io]:(\d+):(\d+):0 s ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{4}) "
                       r"([0-9a-f]{4}) ([0-9a-f]{4})")
COMPLETED = re.compile(r"^(\S+) (\d+) C C[io]:(\d+):(\d+):0 (-?\d+)")
DEVICE_LOG = re.compile(r"^(IN|OUT) type=([0-9a-f]{2}) req=([0-9a-f]{2}) value=([0-9a-f]{4}) "
                        r"index=([0-9a-f]{4}) len=(\d+)( STALL)?")


class Request:
    def __init__(self, match):
        self.tag, self.address = match.group(1), "%s:%s" % match.group(3, 4)
        self.type, self.request, self.value, self.index, self.length = (
            int(match.group(n), 16) for n in range(5, 10))
        self.status = None

    def key(self):
        return (self.type, self.request, self.value, self.index)

    def __repr__(self):
        return "%02x %02x %04x%s" % (self.type, self.request, self.value,
                                    "" if not self.status else " (%d)" % self.status)


def requests(monitored):
    """The class and vendor requests sent to the emulated device (not to the
    root hub), each with its completion status."""
    found, pending = [], {}
    for line in monitored:
        match = SUBMITTED.match(line)
        if match:
            request = Request(match)
            if request.type & 0x60 and request.address.split(":")[1] != "001":
                found.append(request)
                pending[request.tag] = request
            continue
        match = COMPLETED.match(line)
        if match and match.group(1) in pending:
            pending.pop(match.group(1)).status = int(match.group(5))
    return found


class Phase:
    def __init__(self, name, fields):
        self.name = name
        self.fields = fields
        self.calls = []
        self.mon, self.dev, self.err, self.slow, self.ports, self.notes = [], [], [], [], [], []


def read_runs(transcript):
    """{device: [Phase, ...]} from the guest's console."""
    runs, phases, pending = {}, None, {"slow": [], "ports": [], "notes": []}
    for line in transcript:
        word, _, rest = line.partition(" ")
        if word == "DEVICE":
            phases = runs.setdefault(rest, [])
        elif phases is None:
            continue
        elif word == "PHASE":
            name, *fields = rest.split()
            phase = Phase(name, dict(f.split("=") for f in fields))
            phase.slow, phase.ports, phase.notes = pending["slow"], pending["ports"], pending["notes"]
            pending = {"slow": [], "ports": [], "notes": []}
            phases.append(phase)
        elif word == "SLOW":
            pending["slow"].append(rest)
        elif word == "PORTS":
            pending["ports"].append(rest)
        elif word == "NOREPLUG":
            phases.append(Phase("noreplug", {}))
            say("%s: %s" % (list(runs)[-1], rest))
        elif word in ("BOUND", "NODE"):
            pending["notes"].append(line)
        elif phases and word == "SEQ":
            phases[-1].calls = rest.split()
        elif phases and word == "MON":
            phases[-1].mon.append(rest)
        elif phases and word == "DEV":
            phases[-1].dev.append(rest)
        elif phases and word == "ERR":
            phases[-1].err.append(rest)
    return runs


def subsequence(part, whole):
    """Whether part is whole with some items left out, in the same order."""
    items = iter(whole)
    return all(any(item == other for other in items) for item in part)


def dedupe(states):
    out = []
    for state in states:
        if not out or out[-1] != state:
            out.append(state)
    return out


def expected_states(calls, state, fresh=False):
    """The line levels the library's calls ask for, after each call; an
    OPENCOM that opens the device anew raises both lines."""
    states = []
    for call in calls:
        if call == "OPENCOM":
            if fresh:
                state = (1, 1)
                states.append(state)
        elif call.startswith("DTR"):
            state = (int(call[3]), state[1])
            states.append(state)
        elif call.startswith("RTS"):
            state = (state[0], int(call[3]))
            states.append(state)
    return states, state


def check_device(kind, phases, failures, args):
    facts = DRIVERS[kind]
    label = kind
    by_name = {p.name: p for p in phases}
    if kind == "acm-break" and "noreplug" in by_name:
        # gadgetfs, not the library, kept the board from coming back.
        phases = [p for p in phases if p.name != "noreplug"]
        phases.append(Phase("replugged", {"getcom": "1", "calls": "0", "max_us": "0", "ticks": "0"}))
        by_name = {p.name: p for p in phases}
        by_name["replugged"].skipped = True
    for name in ("probe", "startup", "ticks", "click", "txd", "pulled", "replugged"):
        if name not in by_name:
            failures.append("%s: the run has no phase %s" % (label, name))
            return
    lines_key, decode = facts["lines"]
    state = (0, 0)  # the device's levels as its requests set them
    wanted = (0, 0)  # and as the calls ask for them
    all_requests = []
    for phase in phases:
        found = requests(phase.mon)
        all_requests += found
        device_states = []
        before_state, before_wanted = state, wanted
        for r in found:
            if (r.type, r.request) == lines_key and r.status == 0:
                state = decode(r.value, state)
                device_states.append(state)
        breaks = [r for r in found if facts["break"](r)]
        expected, wanted = expected_states(phase.calls, wanted, fresh=phase.name in ("startup", "replugged"))
        if phase.name == "pulled":
            wanted = (0, 0)
        if getattr(phase, "skipped", False):
            phase.breaks, phase.found = [], []
            continue
        say("%s %s: getcom %s, %s calls, longest %.1f ms, %s ticks; requests: %s"
            % (label, phase.name, phase.fields["getcom"], phase.fields["calls"],
               int(phase.fields["max_us"]) / 1000, phase.fields["ticks"],
               " ".join(repr(r) for r in found[:12]) + (" ... (%d)" % len(found) if len(found) > 12 else "")))
        for line in phase.err:
            say("%s %s: stderr: %s" % (label, phase.name, line))
        for slow in phase.slow:
            say("%s %s: slow call: %s us" % (label, phase.name, slow))
        device_states.insert(0, before_state)
        expected.insert(0, before_wanted)
        if phase.name in ("startup", "ticks", "click", "txd"):
            if dedupe(device_states) != dedupe(expected):
                failures.append("%s %s: the device's lines went %s; the calls asked for %s"
                                % (label, phase.name, dedupe(device_states), dedupe(expected)))
        if phase.name == "accepted":
            tail = dedupe(expected)[-12:]
            if dedupe(device_states)[-len(tail):] != tail:
                failures.append("%s accepted: after the refusals the lines must alternate again as asked: "
                                "device %s, calls %s" % (label, dedupe(device_states), tail))
        phase.breaks = breaks
        phase.found = found
    probe, startup, ticks, click, txd = (by_name[n] for n in ("probe", "startup", "ticks", "click", "txd"))
    pulled, replugged = by_name["pulled"], by_name["replugged"]

    # What the ports tool says of the device, before it is opened.
    block = qemuguest.port_blocks(probe.ports).get(facts["node"], "")
    if facts["driver"] not in block:
        failures.append("%s: tamix-ports must list %s with driver %s: %r" % (label, facts["node"], facts["driver"], block))
    txd_lines = [row for row in block.split("\n") if "TXD" in row]
    wanted_txd = {
        "acm": ["TXD hält hier nicht: das Gerät meldet keinen Break (bmCapabilities 0x02); DTR und RTS wirken"],
        "acm-break": ["TXD hält: das Gerät meldet, dass es einen Break senden kann (bmCapabilities 0x06)"],
    }.get(kind, [])
    if txd_lines != wanted_txd:
        failures.append("%s: tamix-ports said of TXD %s, expected %s" % (label, txd_lines, wanted_txd))

    for phase in (startup, ticks, click, txd) + tuple(p for p in phases if p.name in ("refused", "accepted")):
        if phase.fields["getcom"] != "1":
            failures.append("%s %s: the port was not kept open (GETCOM %s)" % (label, phase.name, phase.fields["getcom"]))
    if int(ticks.fields["ticks"]) < 20:
        failures.append("%s: only %s ticks" % (label, ticks.fields["ticks"]))
    # The click on the chosen port neither closes nor reopens it: no
    # request but the lines' between the ticks.
    others = [r for r in click.found if (r.type, r.request) != lines_key and not facts["break"](r)
              and not r.type & 0x80 and not (kind.startswith("ch341") and r.request == 0x9a)]
    if others:
        failures.append("%s click: requests other than the lines' and the break's: %s" % (label, others))

    # TXD: where the device makes a break, each TXD call is one; where it
    # cannot, nothing is sent and it is said once.
    before_pull = [e for p in (startup, ticks, click, txd) for e in p.err]
    if kind == "acm":
        if any(p.breaks for p in phases):
            failures.append("acm: a break request went to a board without break")
        if [e for e in before_pull if "TXD hält hier nicht: das Gerät kann keinen Break senden" in e] != before_pull \
                or len(before_pull) != 1:
            failures.append("acm: TXD's failure must be said once before the pull; stderr: %s" % before_pull)
    elif kind == "ch341-nobreak":
        # The driver's byte is in the output queue only briefly: the
        # library may see it at any TXD 1, or on a loaded host at none.
        said = [e for e in before_pull if "ahmt den Break nur nach" in e]
        if len(said) > 1 or len(before_pull) != len(said):
            failures.append("ch341-nobreak: the imitated break may be said once, nothing else; stderr: %s"
                            % before_pull)
        say("ch341-nobreak: the imitated break was %s" % ("said" if said else "not seen"))
        if int(txd.fields["max_us"]) > args.longest_ms * 1000:
            failures.append("ch341-nobreak: TXD held a call up for %.0f ms" % (int(txd.fields["max_us"]) / 1000))
    elif kind == "ch341":
        # The library ends a break on ch341 no sooner than 300 ms after it
        # began (the chip may imitate it); of TXD calls closer together the
        # last wins.
        if before_pull:
            failures.append("%s: stderr before the pull: %s" % (label, before_pull))
        # The chip's register reads 0 here: the driver writes 0x0000 for a
        # break and 0x4001 for its end.
        later = [r for p in phases if p.name in ("txd", "refused", "accepted") for r in p.breaks if r.status == 0]
        if [r.index for r in startup.breaks] != [0x0000] or 0x4001 not in [r.index for r in later]:
            failures.append("ch341: the break must begin at start-up and end after TXD 0: %s at start-up, "
                            "then %s" % (["%04x" % r.index for r in startup.breaks],
                                         ["%04x" % r.index for r in later]))
        if int(txd.fields["max_us"]) > args.longest_ms * 1000:
            failures.append("ch341: TXD held a call up for %.0f ms" % (int(txd.fields["max_us"]) / 1000))
    else:
        if before_pull:
            failures.append("%s: stderr before the pull: %s" % (label, before_pull))
        if len(txd.breaks) < 3 or len(startup.breaks) < 1:
            failures.append("%s: each TXD call must reach the device: %d break requests at start-up, %d for "
                            "three TXD calls" % (label, len(startup.breaks), len(txd.breaks)))

    # A refusing device keeps its port; the run of refusals is said once.
    refused = by_name.get("refused")
    accepted = by_name.get("accepted")
    if refused and accepted:
        stalled = [r for r in refused.found if r.status == -32]
        stalls_seen = [d for d in refused.dev if d.endswith("STALL")]
        if not stalled or not stalls_seen:
            failures.append("%s refused: the device stalled nothing (%d stalls in usbmon, %d in its log)"
                            % (label, len(stalled), len(stalls_seen)))
        said = refused.err + accepted.err
        errno_text = "Input/output error" if kind == "pl2303" else "Broken pipe"
        if len(said) != 1 or "Anfragen abgelehnt" not in said[0] and "lehnt Anfragen ab" not in said[0] \
                or errno_text not in said[0]:
            failures.append("%s: the refusals must be said in one line naming %s; stderr: %s"
                            % (label, errno_text, said))

    # Pulled out while ticking: one line, the ticks go on, no call long.
    lost = [e for e in pulled.err]
    if len(lost) != 1 or "Gerät verloren" not in lost[0] or "/dev/" + facts["node"] not in lost[0]:
        failures.append("%s pulled: the loss must be said once; stderr: %s" % (label, lost))
    if pulled.fields["getcom"] != "0":
        failures.append("%s pulled: the lost port is still open" % label)
    if int(pulled.fields["ticks"]) < 30 or any("NODE stayed" in n for n in pulled.notes):
        failures.append("%s pulled: the ticks must go on and the node go: %s ticks, %s"
                        % (label, pulled.fields["ticks"], pulled.notes))
    if int(pulled.fields["max_us"]) > args.longest_ms * 1000:
        failures.append("%s pulled: a call took %.1f ms" % (label, int(pulled.fields["max_us"]) / 1000))
    say("%s pulled: the longest call while the gadget unbound: %.1f ms (a request in flight waits for "
        "dummy_hcd to notice)" % (label, int(pulled.fields["unbinding_us"]) / 1000))

    # Plugged back: the click opens the new device and rests its lines.
    if getattr(replugged, "skipped", False):
        say("%s: not plugged back (gadgetfs)" % label)
        return
    old = {r.address for p in phases[:phases.index(pulled)] for r in p.found}
    new = {r.address for r in replugged.found} - old
    if replugged.fields["getcom"] != "1" or not new:
        failures.append("%s replugged: the click must open the new device (GETCOM %s, new addresses %s)"
                        % (label, replugged.fields["getcom"], sorted(new)))
    allowed = "TXD hält hier nicht"
    if [e for e in replugged.err if allowed not in e]:
        failures.append("%s replugged: stderr %s" % (label, replugged.err))

    # The emulated chip saw what usbmon saw.
    if kind != "acm":
        seen = []
        for phase in phases:
            for line in phase.dev:
                match = DEVICE_LOG.match(line)
                if match:
                    seen.append(tuple(int(match.group(n), 16) for n in range(2, 6)))
        # Each request answered, or stalled, is in the device's log, in order;
        # one that failed on the way (the plug pulled) may or may not be.
        # (A request in flight as the gadget unbinds is given back stalled.)
        answered = [r.key() for p in phases for r in p.found
                    if r.status == 0 or (r.status == -32 and p.name != "pulled")]
        sent = [r.key() for r in all_requests]
        if not subsequence(answered, seen) or not subsequence(seen, sent):
            failures.append("%s: usbmon and the device's log differ: %d requests answered, %d seen, %d sent"
                            % (label, len(answered), len(seen), len(sent)))


def check_watch(guest, kinds, runs, failures):
    """tamix-ports --watch, running in the guest through every gadget: each
    one's arrival with its driver and USB ids and its removal, every time it
    was bound and unbound, and how long after the node appeared the arrival
    showed (no udevd in the guest: the watcher reads the kernel's uevents)."""
    lines = list(zip(guest.times, guest.transcript))
    changes = [(when, line[len("WATCH "):]) for when, line in lines
               if line.startswith(("WATCH angesteckt:", "WATCH entfernt:"))]
    ends = [line for _, line in lines if line.startswith("WATCH exit")]
    say("tamix-ports --watch:")
    for _, text in changes:
        print("    " + text)
    expected = []
    for kind in kinds:
        plugs = 1 if any(p.name == "noreplug" for p in runs.get(kind, [])) else 2
        node = DRIVERS[kind]["node"]
        expected += [("angesteckt: /dev/%s" % node, DRIVERS[kind]["driver"]),
                     ("entfernt: /dev/%s" % node, None)] * plugs
    said = [text for _, text in changes]
    matches = len(said) == len(expected) and all(
        (text == want or text.startswith(want + ":"))
        and (driver is None or ("Treiber %s" % driver in text and ", USB " in text))
        for text, (want, driver) in zip(said, expected))
    if not matches:
        failures.append("--watch must show each gadget's arrival (driver, USB ids) and removal: expected %r, "
                        "it said %r" % (expected, said))
    if ends != ["WATCH exit 130"]:
        failures.append("--watch must end with 130 after Ctrl+C; it ended %r" % ends)
    # From the guest's own sight of the node (polled every 10 ms) to the
    # watcher's line: what the watcher adds to the driver's binding.
    delays = []
    for index, (when, line) in enumerate(lines):
        if line.startswith("BOUND after"):
            later = [w for w, l in lines[index:] if l.startswith("WATCH angesteckt:")]
            if later:
                delays.append((later[0] - when) * 1000)
    if delays:
        say("--watch: arrival shown %s ms after the node appeared" % ", ".join("%.0f" % d for d in delays))


def main():
    parser = qemuguest.arguments()
    parser.add_argument("--devices", default=",".join(DEVICES))
    parser.add_argument("--dump", action="store_true", help="print the guest's console")
    parser.add_argument("--longest-ms", type=float, default=50.0,
                        help="the longest a line call may take while the plug is pulled")
    args = parser.parse_args()

    qemuguest.need_qemu(REPORT)
    os.makedirs(args.work, exist_ok=True)
    image, modules = qemuguest.kernel(args.cache, REPORT, MODULES)
    extra = {"/lib/modules/%s.ko" % name: path for name, path in modules.items()}
    if args.ports:
        extra["/usr/bin/tamix-ports"] = args.ports
    ramdisk = qemuguest.initramfs(args.guest, args.library, args.work, extra)
    guest = qemuguest.Guest(args.work, image, ramdisk, "-- " + " ".join(args.devices.split(",")), [])
    failures = []
    try:
        while True:
            line = guest.read_line()
            if args.dump:
                print(line, flush=True)
            if line.startswith("FAIL"):
                failures.append("the guest reported: " + line)
                break
            if line.startswith("DONE"):
                break
        runs = read_runs(guest.transcript)
        for kind in args.devices.split(","):
            if kind not in runs:
                failures.append("%s: no run in the guest" % kind)
                continue
            check_device(kind, runs[kind], failures, args)
        if args.ports:
            check_watch(guest, [k for k in args.devices.split(",") if k in runs], runs, failures)
        if not failures and guest.finish() != 1:
            failures.append("QEMU did not end with the guest's success code")
    except Exception as error:  # a red run must explain itself
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        guest.stop()
    return qemuguest.conclude(REPORT, guest, failures)


if __name__ == "__main__":
    sys.exit(main())
