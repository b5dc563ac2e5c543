// SPDX-License-Identifier: MIT
/*
 * A loopback self-test for a serial port, built on the tamix line library.
 *
 * Put a loopback plug on the port that joins DTR to DSR and DCD, RTS to CTS
 * and TXD to RXD, then run:
 *
 *     tamix-loopback            (COM1)
 *     tamix-loopback COM2
 *     TAMIX_COM1=/dev/ttyUSB0 tamix-loopback
 *
 * It prints (in German, as DRAVN speaks) which wires work. Exit status:
 * 0 all work, 1 some do not, 2 the port would not open or a wrong call
 * (--help says how to call it).
 */
#include <stdio.h>
#include <string.h>

#include "tamix.h"

static int failures = 0;

static void report(const char *wire, int works)
{
    printf("  %-12s %s\n", wire, works ? "geht" : "GEHT NICHT");
    if (!works)
        failures++;
}

/* Does the input line follow the output line, both ways? */
static int follows(void(TAMIX_CALL *set)(int16_t), int16_t(TAMIX_CALL *get)(void))
{
    set(1);
    DELAY(20);
    const int on = get() == 1;
    set(0);
    DELAY(20);
    const int off = get() == 0;
    return on && off;
}

static int bytesComeBack(void)
{
    static const int16_t pattern[] = {0x00, 0x55, 0xaa, 0xff, 'D', 'R', 'A', 'V', 'N'};
    TIMEOUTS(50);
    while (READBYTE() >= 0)
        ; /* whatever was waiting before */
    TIMEOUTS(500);
    for (size_t i = 0; i < sizeof pattern / sizeof pattern[0]; i++) {
        SENDBYTE(pattern[i]);
        if (READBYTE() != pattern[i])
            return 0;
    }
    return 1;
}

static const char usage[] =
    "Aufruf: tamix-loopback [COM1|COM2]\n"
    "Prüft die Leitungen einer Schnittstelle (ohne Angabe COM1) mit einem Schleifenstecker,\n"
    "der DTR mit DSR und DCD, RTS mit CTS und TXD mit RXD verbindet.\n";

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        fputs(usage, stderr);
        return 2;
    }
    const char *port = argc > 1 ? argv[1] : "COM1";
    char name[32];
    snprintf(name, sizeof name, "%s:9600,N,8,1", port);
    if (!OPENCOM(name)) {
        fprintf(stderr, "%s lässt sich nicht öffnen (der Grund steht in der Zeile darüber)\n", port);
        return 2;
    }
    printf("Schleifentest an %s:\n", port);
    TXD(0); /* release the transmit line so that bytes can pass */
    RTS(0);
    report("DTR -> DSR", follows(DTR, DSR));
    report("DTR -> DCD", follows(DTR, DCD));
    report("RTS -> CTS", follows(RTS, CTS));
    report("TXD -> RXD", bytesComeBack());
    CLOSECOM();
    if (failures)
        printf("%d Verbindung(en) gehen nicht.\n", failures);
    else
        printf("Alle Verbindungen gehen.\n");
    return failures ? 1 : 0;
}
