// SPDX-License-Identifier: MIT
// A small machine in a scratch directory: a sysfs tree and device nodes
// (plain files) as the kernel and udev lay them out, so that what the
// library reads about devices can be shown without any hardware.
#pragma once

#include "devices.h"
#include "stderrcapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

// The machine: ttyS0 (a UART, the console), ttyS1 (a UART), ttyS2 (type 0:
// no UART), ttyS3 (no address: no UART), ttyUSB0 (an FTDI adapter with a
// by-id link), ttyACM0 (an Arduino whose product string has an escape
// sequence in it and no break in its bmCapabilities), and tty0, a virtual console with no hardware.
class FakeSystem
{
public:
    FakeSystem()
    {
        roots.sys = dir.filePath(QStringLiteral("sys")).toStdString();
        roots.dev = dir.filePath(QStringLiteral("dev")).toStdString();
        for (const char *driver : {"bus/platform/drivers/serial8250", "bus/serial-base/drivers/port",
                                   "bus/usb-serial/drivers/ftdi_sio", "bus/usb/drivers/cdc_acm",
                                   "bus/usb/drivers/usb", "class/tty/console", "class/tty/tty0"})
            mkdir(sys(driver));
        write(sys("class/tty/console/active"), "tty0 ttyS0\n");
        mkdir(dev(QStringLiteral("serial/by-id")));

        const QString platform = QStringLiteral("devices/platform/serial8250");
        mkdir(sys(platform));
        link(sys(platform + "/driver"), "../../../bus/platform/drivers/serial8250");
        const char *types[] = {"4", "4", "0", "4"};
        const char *ports[] = {"0x3F8", "0x2F8", "0x3E8", "0x0"};
        for (int n = 0; n < 4; ++n) {
            const QString port = platform + "/port." + QString::number(n);
            mkdir(sys(port));
            link(sys(port + "/driver"), "../../../../bus/serial-base/drivers/port");
            tty("ttyS" + QString::number(n), "../../../" + port);
            write(sys("class/tty/ttyS" + QString::number(n) + "/type"), types[n] + QByteArray("\n"));
            write(sys("class/tty/ttyS" + QString::number(n) + "/port"), ports[n] + QByteArray("\n"));
            write(sys("class/tty/ttyS" + QString::number(n) + "/iomem_base"), "0x0\n");
        }

        usbDevice("devices/pci0000:00/usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
        const QString ftdi = "devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0";
        mkdir(sys(ftdi));
        link(sys(ftdi + "/driver"), "../../../../../../bus/usb-serial/drivers/ftdi_sio");
        tty(QStringLiteral("ttyUSB0"), "../../../" + ftdi);

        usbDevice("devices/pci0000:00/usb1/1-2", "2341", "0043", "Arduino", "Uno\x1b[31m", "8573");
        const QString acm = "devices/pci0000:00/usb1/1-2/1-2:1.0";
        mkdir(sys(acm));
        link(sys(acm + "/driver"), "../../../../../bus/usb/drivers/cdc_acm");
        write(sys(acm + "/bmCapabilities"), "2"); // lines, no break: as the driver shows it
        tty(QStringLiteral("ttyACM0"), "../../../" + acm);

        link(dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"), "../../ttyUSB0");
    }

    QString sys(const QString &path) const { return QString::fromStdString(roots.sys) + "/" + path; }
    QString dev(const QString &path) const { return QString::fromStdString(roots.dev) + "/" + path; }
    std::string node(const char *name) const { return dev(QLatin1String(name)).toStdString(); }

    QTemporaryDir dir;
    tamix::SystemRoots roots;

private:
    static void mkdir(const QString &path) { QDir().mkpath(path); }
    static void write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }
    static void link(const QString &path, const QString &target)
    {
        if (symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0)
            std::perror("symlink");
    }
    // The class entry with its device link, and the node in dev.
    void tty(const QString &name, const QString &device)
    {
        mkdir(sys("class/tty/" + name));
        link(sys("class/tty/" + name + "/device"), device);
        write(dev(name), QByteArray());
    }
    void usbDevice(const QString &path, const char *vendor, const char *product, const char *maker,
                   const char *name, const char *serial)
    {
        mkdir(sys(path));
        link(sys(path + "/driver"), "../../../../bus/usb/drivers/usb");
        write(sys(path + "/idVendor"), vendor + QByteArray("\n"));
        write(sys(path + "/idProduct"), product + QByteArray("\n"));
        write(sys(path + "/manufacturer"), maker + QByteArray("\n"));
        write(sys(path + "/product"), name + QByteArray("\n"));
        write(sys(path + "/serial"), serial + QByteArray("\n"));
    }
};
