using System;
using System.Runtime.InteropServices;

namespace Limlink
{
    /// <summary>How much of the libraries' log is raised (LIM_LOG_* of lim_api.h).</summary>
    public enum LogLevel
    {
        /// <summary>Something the library needs failed (discovery's sockets).</summary>
        Error = 1,
        /// <summary>A link broke; the process has no descriptor left.</summary>
        Warning = 2,
        /// <summary>A link is established, or works again.</summary>
        Info = 3,
        /// <summary>Every failed connection attempt, with its cause.</summary>
        Debug = 4,
    }

    /// <summary>One line of a library's log, raised by <see cref="Gearlink.Log"/> and
    /// <see cref="Gearscout.Log"/>.</summary>
    public sealed class LogEventArgs : EventArgs
    {
        internal LogEventArgs(LogLevel level, int deviceId, string address, int port, string text)
        {
            Level = level;
            DeviceId = deviceId;
            Address = address;
            Port = port;
            Text = text;
        }

        /// <summary>How severe it is.</summary>
        public LogLevel Level { get; private set; }

        /// <summary>The device the line is about; -1 for none (discovery).</summary>
        public int DeviceId { get; private set; }

        /// <summary>Its address; "" for none.</summary>
        public string Address { get; private set; }

        /// <summary>Its port (discovery: the group's port); 0 for none.</summary>
        public int Port { get; private set; }

        /// <summary>The line, without a line end (a trace line of the library as it would have printed it).</summary>
        public string Text { get; private set; }

        /// <summary>"device 3 (192.0.2.10:5000): connect to server[192.0.2.10]".</summary>
        public override string ToString()
        {
            if (DeviceId >= 0)
            {
                return string.Format("device {0} ({1}:{2}): {3}", DeviceId, Address, Port, Text);
            }
            return Port > 0 ? string.Format("discovery (port {0}): {1}", Port, Text) : Text;
        }
    }

    /// <summary>
    /// One library's log callback behind an event: set in the library while
    /// the event has handlers (and the library has the export), taken back
    /// when the last one goes, so that the library prints its trace lines
    /// again. The callback runs on the library's threads, one line at a time;
    /// what a handler throws goes to the sender's CallbackException.
    /// </summary>
    internal sealed class LibraryLog
    {
        [StructLayout(LayoutKind.Sequential)]
        private struct LimLogLineNative
        {
            public uint Size;
            public int Level;
            public int DeviceId;
            public int Port;
            public IntPtr Address;
            public IntPtr Text;
        }

        private readonly object sync = new object();
        private readonly Func<NativeMethods.LimLogCallback, int, bool> set;
        private readonly Func<bool> available;
        private readonly NativeMethods.LimLogCallback thunk;
        private readonly Func<object, EventHandler<CallbackExceptionEventArgs>> exceptionHandlers;
        private LogLevel level = LogLevel.Info;
        private bool attached;
        // Read by the callback without the lock: a host thread in Update may
        // hold it while the library waits for a line under way.
        private volatile object sender;
        private volatile EventHandler<LogEventArgs> handlers;

        internal LibraryLog(Func<NativeMethods.LimLogCallback, int, bool> set, Func<bool> available,
                            Func<object, EventHandler<CallbackExceptionEventArgs>> exceptionHandlers)
        {
            this.set = set;
            this.available = available;
            this.exceptionHandlers = exceptionHandlers;
            // Held by this object, which its library's class holds statically:
            // the collector never takes it while the library may call it.
            thunk = OnLine;
        }

        internal LogLevel Level
        {
            get { lock (sync) { return level; } }
            set
            {
                if (value < LogLevel.Error || value > LogLevel.Debug)
                {
                    throw new ArgumentOutOfRangeException("value", value, "a log level is Error to Debug");
                }
                lock (sync)
                {
                    level = value;
                    if (attached)
                    {
                        set(thunk, (int)level);
                    }
                }
            }
        }

        /// <summary>A handler of `owner`'s Log event.</summary>
        internal void Add(object owner, EventHandler<LogEventArgs> handler)
        {
            lock (sync)
            {
                sender = owner;
                handlers += handler;
                Update();
            }
        }

        internal void Remove(EventHandler<LogEventArgs> handler)
        {
            lock (sync)
            {
                handlers -= handler;
                Update();
            }
        }

        /// <summary>`owner` is disposed: its handlers go, and the trace lines come back.</summary>
        internal void Release(object owner)
        {
            lock (sync)
            {
                if (sender == owner)
                {
                    handlers = null;
                    Update();
                }
            }
        }

        // The callback is set while there are handlers; under sync.
        private void Update()
        {
            bool wanted = handlers != null;
            if (wanted == attached || !available())
            {
                return;
            }
            attached = wanted ? set(thunk, (int)level) : !set(null, 0);
        }

        private void OnLine(IntPtr line, IntPtr user)
        {
            try
            {
                object owner = sender;
                EventHandler<LogEventArgs> current = handlers;
                if (current == null)
                {
                    return;
                }
                var native = (LimLogLineNative)Marshal.PtrToStructure(line, typeof(LimLogLineNative));
                var e = new LogEventArgs((LogLevel)native.Level, native.DeviceId,
                                         Marshal.PtrToStringAnsi(native.Address) ?? "", native.Port,
                                         Marshal.PtrToStringAnsi(native.Text) ?? "");
                try
                {
                    current(owner, e);
                }
                catch (Exception exception)
                {
                    Callbacks.Report(owner, exceptionHandlers(owner), "Log", exception);
                }
            }
            catch (Exception)
            {
                // Nothing may unwind into the library's thread.
            }
        }
    }
}
