using System;
using System.Runtime.InteropServices;

namespace Limlink
{
    /// <summary>
    /// The exports of Gearlink and Gearscout and their callback types, as the
    /// libraries define them in gearlink.h and gearscout.h.
    /// </summary>
    /// <remarks>
    /// Every marshalling choice is written out:
    /// <list type="bullet">
    /// <item>The exports return a one-byte C <c>bool</c>; the default
    /// marshalling of <see cref="bool"/> is four bytes, so each result is
    /// <see cref="UnmanagedType.U1"/>.</item>
    /// <item>Exports and callbacks are stdcall on 32-bit Windows and take the
    /// platform's one convention elsewhere, where the runtime ignores
    /// <see cref="CallingConvention.StdCall"/>; so StdCall is right
    /// everywhere.</item>
    /// <item>The 32-bit DLLs export the decorated names only
    /// (<c>_SendLIM@12</c>); the 64-bit DLLs and the Linux libraries the plain
    /// ones. Whether a runtime finds a decorated name by itself differs from
    /// one runtime to the next, so the decorated names are bound explicitly
    /// (<see cref="X86"/>) and the choice of table is made once, from the
    /// process's width and system.</item>
    /// <item>Addresses and frames go in as byte arrays of the exact size the
    /// library reads (16 or 32 bytes of NUL-padded text, totalLength bytes
    /// of frame), which the wrappers check before every call.</item>
    /// </list>
    /// On Linux the libraries are <c>libGearlink.so.1</c> and
    /// <c>libGearscout.so.1</c>: Mono maps the names through the dllmap
    /// entries of Limlink.dll.config, .NET through the resolver of
    /// <see cref="LibraryResolver"/>.
    /// </remarks>
    internal static partial class NativeMethods
    {
        internal const string GearlinkLibrary = "Gearlink";
        internal const string GearscoutLibrary = "Gearscout";

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void GearlinkDataCallback(int deviceId, uint type, IntPtr frame,
                                                    uint length, IntPtr user);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void GearlinkStatusCallback(int deviceId, int code, IntPtr address,
                                                      int port, IntPtr user);

        /// <summary>A batch of frames: <paramref name="frames"/> points at
        /// <paramref name="count"/> <see cref="GearlinkFrameRefNative"/>s, lent for the call.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void GearlinkBatchCallback(IntPtr frames, uint count, IntPtr user);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void GearscoutCallback(uint type, IntPtr frame, uint length, IntPtr user);

        /// <summary>The log callback of both libraries: a pointer to a LimLogLine.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void LimLogCallback(IntPtr line, IntPtr user);

        /// <summary>True in a 32-bit process on Windows, whose DLLs export decorated names.</summary>
        internal static readonly bool Decorated =
            IntPtr.Size == 4 && Environment.OSVersion.Platform == PlatformID.Win32NT;

        static NativeMethods()
        {
            LibraryResolver.Register();
        }

        internal static int GetGearlinkVersion()
        {
            return Decorated ? X86.GetGearlinkVersion() : Plain.GetGearlinkVersion();
        }

        internal static bool GearlinkInit(IntPtr user, GearlinkDataCallback data,
                                          GearlinkStatusCallback status)
        {
            return Decorated ? X86.GearlinkInit(user, data, status)
                             : Plain.GearlinkInit(user, data, status);
        }

        internal static bool GearlinkDestory()
        {
            return Decorated ? X86.GearlinkDestory() : Plain.GearlinkDestory();
        }

        internal static bool OpenGearlink(int deviceId, byte[] address, int port)
        {
            return Decorated ? X86.OpenGearlink(deviceId, address, port)
                             : Plain.OpenGearlink(deviceId, address, port);
        }

        internal static bool CloseGearlink(int deviceId)
        {
            return Decorated ? X86.CloseGearlink(deviceId) : Plain.CloseGearlink(deviceId);
        }

        internal static bool SendLIM(int deviceId, byte[] frame)
        {
            return Decorated ? X86.SendLIM(deviceId, frame, 0) : Plain.SendLIM(deviceId, frame, 0);
        }

        /// <summary>The first versions with the counters' exports.</summary>
        internal const int GearlinkVersionStats = 1005;
        /// <summary>The first version with the host's memory budget.</summary>
        internal const int GearlinkVersionBudget = 1006;
        internal const int GearscoutVersionStats = 1003;

        /// <summary>The first version with the batch callback.</summary>
        internal const int GearlinkVersionBatch = 1007;

        /// <summary>A null callback gives frames back to the data callback;
        /// <paramref name="maxFrames"/> 0 is the library's own batch size.</summary>
        internal static bool GearlinkSetBatchCallback(GearlinkBatchCallback callback, uint maxFrames)
        {
            return Decorated ? X86.GearlinkSetBatchCallback(callback, maxFrames)
                             : Plain.GearlinkSetBatchCallback(callback, maxFrames);
        }

        /// <summary>The first versions with the log's exports.</summary>
        internal const int GearlinkVersionLog = 1006;
        internal const int GearscoutVersionLog = 1004;

        /// <summary>A null callback gives the trace lines back to standard output.</summary>
        internal static bool GearlinkSetLog(LimLogCallback callback, int maxLevel)
        {
            return Decorated ? X86.GearlinkSetLog(callback, IntPtr.Zero, maxLevel)
                             : Plain.GearlinkSetLog(callback, IntPtr.Zero, maxLevel);
        }

        internal static bool GearscoutSetLog(LimLogCallback callback, int maxLevel)
        {
            return Decorated ? X86.GearscoutSetLog(callback, IntPtr.Zero, maxLevel)
                             : Plain.GearscoutSetLog(callback, IntPtr.Zero, maxLevel);
        }

        /// <summary>The struct goes by reference (a pointer to it, pinned for the
        /// call: it holds only integers), with its size in bytes.</summary>
        internal static bool GearlinkGetStats(int deviceId, ref GearlinkStatsNative stats)
        {
            uint size = (uint)Marshal.SizeOf(typeof(GearlinkStatsNative));
            return Decorated ? X86.GearlinkGetStats(deviceId, ref stats, size)
                             : Plain.GearlinkGetStats(deviceId, ref stats, size);
        }

        internal static bool GearlinkSetBudget(ref GearlinkBudgetNative budget)
        {
            budget.Size = (uint)Marshal.SizeOf(typeof(GearlinkBudgetNative));
            return Decorated ? X86.GearlinkSetBudget(ref budget) : Plain.GearlinkSetBudget(ref budget);
        }

        internal static bool GearscoutGetStats(ref GearscoutStatsNative stats)
        {
            uint size = (uint)Marshal.SizeOf(typeof(GearscoutStatsNative));
            return Decorated ? X86.GearscoutGetStats(ref stats, size) : Plain.GearscoutGetStats(ref stats, size);
        }

        internal static int GetGearscoutVersion()
        {
            return Decorated ? X86.GetGearscoutVersion() : Plain.GetGearscoutVersion();
        }

        internal static bool OpenGearscout(IntPtr user, GearscoutCallback callback)
        {
            return Decorated ? X86.OpenGearscout(user, callback) : Plain.OpenGearscout(user, callback);
        }

        internal static bool CloseGearscout()
        {
            return Decorated ? X86.CloseGearscout() : Plain.CloseGearscout();
        }

        internal static bool BroadcastLim(byte[] frame)
        {
            return Decorated ? X86.BroadcastLim(frame, 0) : Plain.BroadcastLim(frame, 0);
        }

        internal static bool BroadcastLim_Ext()
        {
            return Decorated ? X86.BroadcastLim_Ext() : Plain.BroadcastLim_Ext();
        }

        internal static bool BroadcastLim_SetLDBCONFIG(byte[] record, byte[] sourceAddress)
        {
            return Decorated ? X86.BroadcastLim_SetLDBCONFIG(record, sourceAddress)
                             : Plain.BroadcastLim_SetLDBCONFIG(record, sourceAddress);
        }
    }

    /// <summary>GearlinkFrameRef of gearlink.h: one frame of a batch (16 bytes
    /// in a 32-bit process, 24 in a 64-bit one).</summary>
    [StructLayout(LayoutKind.Sequential)]
    internal struct GearlinkFrameRefNative
    {
        public int DeviceId;
        public uint Type;
        public IntPtr Frame;
        public uint Length;
    }
}
