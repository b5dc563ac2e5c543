// SPDX-License-Identifier: MIT
// The line library's routines for a C# program (P/Invoke), as the README
// gives them. On 32-bit Windows the routines are stdcall, P/Invoke's
// default there; on 64-bit Windows and Linux the convention is ignored.
// Mono on Linux finds the library through a dllmap (Tamix.dll.config).
using System;
using System.Runtime.InteropServices;
using System.Text;

public static class Tamix
{
    const string Library = "tamix";

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern short OPENCOM(string port);
    // A UTF-8 text that the library owns: declared IntPtr, so that the
    // marshaller does not free it as it would a string.
    [DllImport(Library, CallingConvention = CallingConvention.StdCall, EntryPoint = "LASTERROR")]
    static extern IntPtr LastErrorText();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void CLOSECOM();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void DTR(short level);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void RTS(short level);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void TXD(short level);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void TIMEOUTS(int milliseconds);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void SENDBYTE(short value);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short READBYTE();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short GETCOM();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short CTS();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short DSR();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short RI();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short DCD();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern short INPUTS();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void TIMEINIT();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern int TIMEREAD();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void DELAY(int milliseconds);
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void REALTIME();
    [DllImport(Library, CallingConvention = CallingConvention.StdCall)] public static extern void NORMALTIME();

    // The reason the last OPENCOM failed, decoded from UTF-8.
    public static string LASTERROR()
    {
        IntPtr text = LastErrorText();
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0)
            length++;
        byte[] bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        return Encoding.UTF8.GetString(bytes);
    }
}
