using System;
using System.Runtime.InteropServices;

namespace Limlink
{
    internal static partial class NativeMethods
    {
        /// <summary>
        /// The exports of the 64-bit Windows DLLs and the Linux libraries: plain
        /// names, the platform's one calling convention.
        /// </summary>
        private static class Plain
        {
            [DllImport(GearlinkLibrary, EntryPoint = "GetGearlinkVersion", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            internal static extern int GetGearlinkVersion();

            [DllImport(GearlinkLibrary, EntryPoint = "GearlinkInit", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkInit(IntPtr user, GearlinkDataCallback data, GearlinkStatusCallback status);

            [DllImport(GearlinkLibrary, EntryPoint = "GearlinkDestory", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkDestory();

            [DllImport(GearlinkLibrary, EntryPoint = "OpenGearlink", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool OpenGearlink(int deviceId, byte[] address, int port);

            [DllImport(GearlinkLibrary, EntryPoint = "CloseGearlink", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool CloseGearlink(int deviceId);

            [DllImport(GearlinkLibrary, EntryPoint = "SendLIM", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool SendLIM(int deviceId, byte[] frame, int unused);

            [DllImport(GearlinkLibrary, EntryPoint = "GearlinkGetStats", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkGetStats(int deviceId, [In, Out] ref GearlinkStatsNative stats, uint size);


            [DllImport(GearlinkLibrary, EntryPoint = "GearlinkSetBudget", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]

            [return: MarshalAs(UnmanagedType.U1)]

            internal static extern bool GearlinkSetBudget([In, Out] ref GearlinkBudgetNative budget);

            [DllImport(GearlinkLibrary, EntryPoint = "GearlinkSetBatchCallback", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkSetBatchCallback(GearlinkBatchCallback callback, uint maxFrames);

            [DllImport(GearscoutLibrary, EntryPoint = "GetGearscoutVersion", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            internal static extern int GetGearscoutVersion();

            [DllImport(GearscoutLibrary, EntryPoint = "OpenGearscout", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool OpenGearscout(IntPtr user, GearscoutCallback callback);

            [DllImport(GearscoutLibrary, EntryPoint = "CloseGearscout", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool CloseGearscout();

            [DllImport(GearscoutLibrary, EntryPoint = "BroadcastLim", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool BroadcastLim(byte[] frame, int unused);

            [DllImport(GearscoutLibrary, EntryPoint = "BroadcastLim_Ext", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool BroadcastLim_Ext();

            [DllImport(GearscoutLibrary, EntryPoint = "BroadcastLim_SetLDBCONFIG", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool BroadcastLim_SetLDBCONFIG(byte[] record, byte[] sourceAddress);

            [DllImport(GearscoutLibrary, EntryPoint = "GearscoutGetStats", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearscoutGetStats([In, Out] ref GearscoutStatsNative stats, uint size);

            [DllImport(GearlinkLibrary, EntryPoint = "GearlinkSetLog", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkSetLog(LimLogCallback callback, IntPtr user, int maxLevel);

            [DllImport(GearscoutLibrary, EntryPoint = "GearscoutSetLog", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearscoutSetLog(LimLogCallback callback, IntPtr user, int maxLevel);
        }
    }
}
