using System;
using System.IO;

namespace Limlink
{
    /// <summary>
    /// Turns the runtime's bare "cannot load" into what a host's developer
    /// needs: which file was looked for, where, and how to point at it.
    /// </summary>
    internal static class MissingLibrary
    {
        /// <summary>The first call into <paramref name="library"/>, explained when
        /// the library cannot be found.</summary>
        internal static TResult Explained<TResult>(Func<TResult> call, string library)
        {
            try
            {
                return call();
            }
            catch (DllNotFoundException e)
            {
                throw new DllNotFoundException(Text(library, e.Message), e);
            }
        }

        internal static string Text(string library, string cause)
        {
            string folder = AppDomain.CurrentDomain.BaseDirectory;
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            {
                return string.Format(
                    "{0}.dll was not found: looked for beside the program ({1}), in the system folders and on PATH. " +
                    "Copy {0}.dll and Gearscout.dll of the process's width ({2}-bit: the SDK's {3} folder) beside " +
                    "the program, or add their folder to PATH. ({4})",
                    library, folder, IntPtr.Size * 8, IntPtr.Size == 4 ? "x86\\bin" : "x64\\bin", cause);
            }
            return string.Format(
                "lib{0}.so.1 was not found: looked for by the system's loader (LD_LIBRARY_PATH, then the " +
                "ldconfig cache: /usr/lib and, after ldconfig, /usr/local/lib). Install the package liblimlink1, " +
                "run ldconfig after installing into /usr/local, or set LD_LIBRARY_PATH to the folder that holds it " +
                "(a build tree's {1} and {2}). ({3})",
                library, Path.Combine("build", "release", "gearlink"), Path.Combine("build", "release", "gearscout"),
                cause);
        }
    }
}
