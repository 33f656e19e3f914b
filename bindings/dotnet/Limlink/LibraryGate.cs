using System;
using System.Threading;

namespace Limlink
{
    /// <summary>
    /// One library's process-wide state as its wrapper sees it: the one
    /// instance that holds the library, the lock between the library's
    /// exports and its initialisation and release, and whether the calling
    /// thread runs the library's callback.
    /// </summary>
    /// <remarks>
    /// The libraries hold one initialisation per process and must not be
    /// initialised or released while another thread is inside one of their
    /// exports. So exports take the read side of the lock and
    /// <see cref="Open"/> and <see cref="Close"/> the write side. Calls from
    /// the library's own callback thread take nothing: <see cref="Close"/>
    /// waits for that thread while it holds the write side, and the library
    /// itself refuses what must not happen there.
    /// </remarks>
    internal sealed class LibraryGate<T> where T : class, IDisposable
    {
        // Per closed type, so per library.
        [ThreadStatic] private static int callbackDepth;

        private readonly ReaderWriterLockSlim calls = new ReaderWriterLockSlim();
        private readonly string name;
        private readonly string releaseCall;
        private readonly string thread;
        private volatile T holder;

        /// <param name="name">The wrapper's name, "Gearlink".</param>
        /// <param name="releaseCall">The export that releases the library.</param>
        /// <param name="thread">What the library calls its callback thread.</param>
        internal LibraryGate(string name, string releaseCall, string thread)
        {
            this.name = name;
            this.releaseCall = releaseCall;
            this.thread = thread;
            // So that the library's threads stop before the runtime they
            // call into shuts down.
            AppDomain.CurrentDomain.ProcessExit += (sender, e) => {
                T current = holder;
                if (current == null)
                {
                    return;
                }
                try
                {
                    current.Dispose();
                }
                catch (Exception)
                {
                    // Exiting anyway; the library's threads end with the process.
                }
            };
        }

        /// <summary>The instance that holds the library, or null.</summary>
        internal T Holder
        {
            get { return holder; }
        }

        /// <summary>Whether this thread runs one of the library's callbacks.</summary>
        internal static bool InCallback
        {
            get { return callbackDepth > 0; }
        }

        internal static void EnterCallback()
        {
            ++callbackDepth;
        }

        internal static void ExitCallback()
        {
            --callbackDepth;
        }

        /// <summary>
        /// Makes <paramref name="instance"/> the holder, through
        /// <paramref name="open"/>, the library's initialisation; on failure
        /// <paramref name="undo"/> (if any) runs and nothing holds it.
        /// </summary>
        internal void Open(T instance, Func<bool> open, Action undo, string busy, string failed)
        {
            if (callbackDepth > 0)
            {
                throw new InvalidOperationException(string.Format(
                    "A {0} cannot be created from a {0} event handler: the library would have to wait for the thread that runs the handler.",
                    name));
            }
            calls.EnterWriteLock();
            try
            {
                if (holder != null)
                {
                    throw new InvalidOperationException(busy);
                }
                // Before the call: the callback may run before it returns.
                holder = instance;
                bool started = false;
                try
                {
                    started = MissingLibrary.Explained(open, name);
                }
                finally
                {
                    if (!started)
                    {
                        holder = null;
                        if (undo != null)
                        {
                            MissingLibrary.Explained(() => { undo(); return true; }, name);
                        }
                    }
                }
                if (!started)
                {
                    throw new InvalidOperationException(failed);
                }
            }
            finally
            {
                calls.ExitWriteLock();
            }
        }

        /// <summary>
        /// Releases the library through <paramref name="close"/> when
        /// <paramref name="instance"/> holds it; nothing when it does not
        /// (any more).
        /// </summary>
        internal void Close(T instance, Func<bool> close)
        {
            if (callbackDepth > 0)
            {
                throw new InvalidOperationException(string.Format(
                    "{0}.Dispose was called from a {0} event handler: the library refuses {1} on its {2} thread, which it would have to wait for. Dispose from another thread.",
                    name, releaseCall, thread));
            }
            calls.EnterWriteLock();
            try
            {
                if (holder != instance)
                {
                    return;
                }
                if (!close())
                {
                    throw new InvalidOperationException(string.Format(
                        "{0} refused: it was called on the library's {1} thread.", releaseCall, thread));
                }
                holder = null;
            }
            finally
            {
                calls.ExitWriteLock();
            }
        }

        /// <summary>
        /// Holds off <see cref="Close"/> and <see cref="Open"/> until the
        /// export the caller makes returns; throws when
        /// <paramref name="instance"/> no longer holds the library.
        /// </summary>
        internal ExportScope EnterExport(T instance, string released)
        {
            var scope = new ExportScope(callbackDepth > 0 ? null : calls);
            if (holder != instance)
            {
                scope.Dispose();
                throw new ObjectDisposedException(name, released);
            }
            return scope;
        }
    }

    /// <summary>The read side of a library's call lock, for one export.</summary>
    internal struct ExportScope : IDisposable
    {
        private readonly ReaderWriterLockSlim held;

        /// <param name="calls">The lock, or null for a call on the callback thread.</param>
        internal ExportScope(ReaderWriterLockSlim calls)
        {
            held = calls;
            if (held != null)
            {
                held.EnterReadLock();
            }
        }

        public void Dispose()
        {
            if (held != null)
            {
                held.ExitReadLock();
            }
        }
    }
}
