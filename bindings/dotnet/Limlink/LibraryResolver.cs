using System;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;

namespace Limlink
{
    /// <summary>
    /// Lets .NET (Core, 5 and later) find the Linux libraries under their
    /// sonames, libGearlink.so.1 and libGearscout.so.1.
    /// </summary>
    /// <remarks>
    /// .NET probes <c>libGearlink.so</c>, which only the development package
    /// installs. Mono has no resolver but reads the dllmap entries of
    /// Limlink.dll.config; .NET Framework runs on Windows only, where
    /// <c>Gearlink.dll</c> is found beside the executable. The resolver is
    /// reached through reflection so that one assembly, built against
    /// .NET Framework or .NET Standard 2.0, serves every runtime.
    /// </remarks>
    internal static class LibraryResolver
    {
        private static int registered;
        private static MethodInfo tryLoad;

        internal static void Register()
        {
            if (Interlocked.Exchange(ref registered, 1) != 0 ||
                Environment.OSVersion.Platform == PlatformID.Win32NT)
            {
                return;
            }
            try
            {
                Type nativeLibrary =
                    Type.GetType("System.Runtime.InteropServices.NativeLibrary", false);
                Type resolverType =
                    Type.GetType("System.Runtime.InteropServices.DllImportResolver", false);
                if (nativeLibrary == null || resolverType == null)
                {
                    return;
                }
                tryLoad = nativeLibrary.GetMethod(
                    "TryLoad", new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
                MethodInfo set = nativeLibrary.GetMethod(
                    "SetDllImportResolver", new[] { typeof(Assembly), resolverType });
                MethodInfo resolve = typeof(LibraryResolver).GetMethod(
                    "Resolve", BindingFlags.NonPublic | BindingFlags.Static);
                if (tryLoad == null || set == null)
                {
                    return;
                }
                set.Invoke(null, new object[] {
                    typeof(LibraryResolver).Assembly, Delegate.CreateDelegate(resolverType, resolve)
                });
            }
            catch (Exception)
            {
                // A host that set a resolver of its own keeps it; without
                // ours the runtime's search still applies.
            }
        }

        private static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? path)
        {
            string soname = name == NativeMethods.GearlinkLibrary    ? "libGearlink.so.1"
                            : name == NativeMethods.GearscoutLibrary ? "libGearscout.so.1"
                                                                     : null;
            if (soname == null)
            {
                return IntPtr.Zero;
            }
            object[] arguments = { soname, IntPtr.Zero };
            return (bool)tryLoad.Invoke(null, arguments) ? (IntPtr)arguments[1] : IntPtr.Zero;
        }
    }
}
