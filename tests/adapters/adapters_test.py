#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernel in QEMU with dummy_hcd, makes a CDC-ACM board and
emulated CH341, CP2102 and PL2303 adapters on its gadget side, and checks
from the guest's usbmon record of every control request, and from the
emulated devices' own logs, what the line library does on each real host
driver when it is called as DRAVN calls it.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU cannot run here)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uart"))
import qemuguest  # noqa: E402

REPORT = qemuguest.Reporter("adapters")
say = REPORT.say
MODULES = ["usb-common", "usbcore", "usbmon", "udc-core", "dummy_hcd", "configfs", "libcomposite",
           "u_serial", "usb_f_acm", "usb_f_fs", "cdc-acm", "usbserial", "ch341", "cp210x", "pl2303"]
DEVICES = ["acm", "ch341-nobreak", "ch341", "cp210x", "pl2303"]


def main():
    parser = qemuguest.arguments()
    parser.add_argument("--devices", default=",".join(DEVICES))
    parser.add_argument("--dump", action="store_true", help="print the guest's console")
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
            if line.startswith("FAIL") or line.startswith("DONE"):
                break
    except Exception as error:  # a red run must explain itself
        failures.append("%s: %s" % (type(error).__name__, error))
    finally:
        guest.stop()
    return qemuguest.conclude(REPORT, guest, failures)


if __name__ == "__main__":
    sys.exit(main())
