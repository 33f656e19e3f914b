using System;
using System.Runtime.InteropServices;

namespace Limlink
{
    internal static partial class NativeMethods
    {
        /// <summary>
        /// The exports of the 32-bit Windows DLLs: stdcall, under their decorated
        /// names (a leading underscore, the argument bytes behind the at-sign).
        /// </summary>
        private static class X86
        {
            [DllImport(GearlinkLibrary, EntryPoint = "_GetGearlinkVersion@0", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            internal static extern int GetGearlinkVersion();

            [DllImport(GearlinkLibrary, EntryPoint = "_GearlinkInit@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkInit(IntPtr user, GearlinkDataCallback data, GearlinkStatusCallback status);

            [DllImport(GearlinkLibrary, EntryPoint = "_GearlinkDestory@0", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkDestory();

            [DllImport(GearlinkLibrary, EntryPoint = "_OpenGearlink@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool OpenGearlink(int deviceId, byte[] address, int port);

            [DllImport(GearlinkLibrary, EntryPoint = "_CloseGearlink@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool CloseGearlink(int deviceId);

            [DllImport(GearlinkLibrary, EntryPoint = "_SendLIM@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool SendLIM(int deviceId, byte[] frame, int unused);

            [DllImport(GearlinkLibrary, EntryPoint = "_GearlinkGetStats@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkGetStats(int deviceId, [In, Out] ref GearlinkStatsNative stats, uint size);


            [DllImport(GearlinkLibrary, EntryPoint = "_GearlinkSetBudget@4", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]

            [return: MarshalAs(UnmanagedType.U1)]

            internal static extern bool GearlinkSetBudget([In, Out] ref GearlinkBudgetNative budget);

            [DllImport(GearlinkLibrary, EntryPoint = "_GearlinkSetBatchCallback@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkSetBatchCallback(GearlinkBatchCallback callback, uint maxFrames);

            [DllImport(GearscoutLibrary, EntryPoint = "_GetGearscoutVersion@0", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            internal static extern int GetGearscoutVersion();

            [DllImport(GearscoutLibrary, EntryPoint = "_OpenGearscout@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool OpenGearscout(IntPtr user, GearscoutCallback callback);

            [DllImport(GearscoutLibrary, EntryPoint = "_CloseGearscout@0", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool CloseGearscout();

            [DllImport(GearscoutLibrary, EntryPoint = "_BroadcastLim@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool BroadcastLim(byte[] frame, int unused);

            [DllImport(GearscoutLibrary, EntryPoint = "_BroadcastLim_Ext@0", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool BroadcastLim_Ext();

            [DllImport(GearscoutLibrary, EntryPoint = "_BroadcastLim_SetLDBCONFIG@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool BroadcastLim_SetLDBCONFIG(byte[] record, byte[] sourceAddress);

            [DllImport(GearscoutLibrary, EntryPoint = "_GearscoutGetStats@8", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearscoutGetStats([In, Out] ref GearscoutStatsNative stats, uint size);

            [DllImport(GearlinkLibrary, EntryPoint = "_GearlinkSetLog@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearlinkSetLog(LimLogCallback callback, IntPtr user, int maxLevel);

            [DllImport(GearscoutLibrary, EntryPoint = "_GearscoutSetLog@12", CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
            [return: MarshalAs(UnmanagedType.U1)]
            internal static extern bool GearscoutSetLog(LimLogCallback callback, IntPtr user, int maxLevel);
        }
    }
}
