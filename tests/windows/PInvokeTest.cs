// SPDX-License-Identifier: MIT
// The C# declarations of examples/csharp/Tamix.cs against the line library:
// each routine found under its name and called with its argument types,
// LASTERROR's UTF-8 decoded. Prints "PASS: ..." or "FAIL: ..." lines and
// exits with 1 on any failure. COM1 must be the virtual port.
using System;

public static class PInvokeTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        Console.WriteLine((ok ? "PASS: " : "FAIL: ") + what);
        if (!ok)
            failures++;
    }

    public static int Main()
    {
        Check(Tamix.OPENCOM("COM3:") == 0, "OPENCOM(\"COM3:\") fails");
        Check(Tamix.LASTERROR().Contains("unbekannter Schnittstellenname"), "LASTERROR: " + Tamix.LASTERROR());
        Check(Tamix.OPENCOM("COM2:") == 0, "OPENCOM(\"COM2:\") fails on a missing device");
        Check(Tamix.LASTERROR().Contains("anderes Gerät"), "LASTERROR keeps its umlauts: " + Tamix.LASTERROR());
        Check(Tamix.OPENCOM("COM1:9600,N,8,1") != 0, "OPENCOM(\"COM1:9600,N,8,1\")");
        Check(Tamix.LASTERROR() == "", "LASTERROR after a success is empty");
        Check(Tamix.GETCOM() == 1, "GETCOM");
        Tamix.DTR(1);
        Tamix.RTS(0);
        Tamix.TXD(0);
        Tamix.TIMEOUTS(200);
        Tamix.SENDBYTE(0xa5);
        Check(Tamix.READBYTE() == 0xa5, "SENDBYTE and READBYTE (the virtual port returns the byte)");
        Check(Tamix.CTS() == 0 && Tamix.DSR() == 1 && Tamix.RI() == 0 && Tamix.DCD() == 1 && Tamix.INPUTS() == 10,
              "the input lines of the virtual port's DTR 1, RTS 0: DSR and DCD");
        Tamix.TIMEINIT();
        Tamix.DELAY(20);
        int elapsed = Tamix.TIMEREAD();
        Check(elapsed >= 20 && elapsed < 10000, "DELAY(20) then TIMEREAD: " + elapsed);
        Tamix.REALTIME();
        Tamix.NORMALTIME();
        Tamix.CLOSECOM();
        Check(Tamix.GETCOM() == 0, "GETCOM after CLOSECOM");
        return failures == 0 ? 0 : 1;
    }
}
