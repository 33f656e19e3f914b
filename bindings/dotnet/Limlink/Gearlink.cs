using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Limlink
{
    /// <summary>
    /// The device-link library: one reconnecting TCP connection per device,
    /// with keep-alives and link notifications.
    /// </summary>
    /// <remarks>
    /// <para>The library holds one initialisation per process, so one
    /// <see cref="Gearlink"/> may be live at a time: creating a second while
    /// the first is not disposed throws. Dispose it (or use it in a
    /// <c>using</c> block) to close every device; a live instance is also
    /// disposed when the process exits.</para>
    /// <para>Threads. <see cref="FrameReceived"/> and <see cref="LinkEvent"/>
    /// are raised on the library's one dispatcher thread, one at a time, in
    /// the order things happened; never on the caller's thread. A GUI host
    /// must marshal to its UI thread (Control.BeginInvoke,
    /// Dispatcher.BeginInvoke, SynchronizationContext.Post). While a handler
    /// runs nothing else is delivered: keep handlers short. A handler may
    /// call <see cref="Open"/>, <see cref="Send(int, LimFrame)"/> and
    /// <see cref="Close"/>, but not <see cref="Dispose"/> or the
    /// constructor. An exception thrown by a handler is caught and raised as
    /// <see cref="CallbackException"/> (or traced when that has no handler);
    /// it never reaches the library.</para>
    /// <para>The other members may be called from any thread.</para>
    /// </remarks>
    public sealed class Gearlink : IDisposable
    {
        private static readonly LibraryGate<Gearlink> Gate =
            new LibraryGate<Gearlink>("Gearlink", "GearlinkDestory", "dispatcher");

        // The library may call these as long as it runs: they are static, so
        // the garbage collector never takes them from under it.
        private static readonly NativeMethods.GearlinkDataCallback DataThunk = OnData;
        private static readonly NativeMethods.GearlinkStatusCallback StatusThunk = OnStatus;
        private static readonly NativeMethods.GearlinkBatchCallback BatchThunk = OnBatch;

        // GearlinkFrameRef as this process lays it out.
        private static readonly int RefSize = Marshal.SizeOf(typeof(GearlinkFrameRefNative));
        private static readonly int RefType = (int)Marshal.OffsetOf(typeof(GearlinkFrameRefNative), "Type");
        private static readonly int RefFrame = (int)Marshal.OffsetOf(typeof(GearlinkFrameRefNative), "Frame");
        private static readonly int RefLength = (int)Marshal.OffsetOf(typeof(GearlinkFrameRefNative), "Length");

        // False makes a library of 1007 or later deliver frame by frame, as
        // an older one does (the tests' way to see that path).
        private static bool batchWanted = true;

        private static readonly LibraryLog NativeLog = new LibraryLog(
            NativeMethods.GearlinkSetLog,
            () => NativeMethods.GetGearlinkVersion() >= NativeMethods.GearlinkVersionLog,
            owner => ((Gearlink)owner).CallbackException);

        private readonly object sync = new object();
        private readonly HashSet<int> openIds = new HashSet<int>();
        // The devices a handler closed during the delivery under way: the
        // rest of their frames in it are not raised. Dispatcher thread only.
        private readonly HashSet<int> closedInCall = new HashSet<int>();
        private volatile bool batched;

        /// <summary>Initialises the library.</summary>
        /// <exception cref="InvalidOperationException">Another <see cref="Gearlink"/> is
        /// live, this is called from one of its event handlers, or the library's
        /// dispatcher thread cannot start.</exception>
        public Gearlink()
        {
            Gate.Open(this, Start, null,
                      "A Gearlink is already live in this process: dispose it first. The library holds one initialisation per process, and a second would close the first one's devices.",
                      "GearlinkInit failed: the library's dispatcher thread could not be started.");
        }

        /// <summary>A frame arrived from a device. Raised on the dispatcher thread.</summary>
        public event EventHandler<FrameReceivedEventArgs> FrameReceived;

        /// <summary>
        /// Frames arrived, as the library hands them over: several in one call
        /// from version 1007 on (<see cref="Batched"/>), each as a
        /// <see cref="FrameRef"/> over the library's own bytes, which nothing
        /// has copied. Raised on the dispatcher thread before
        /// <see cref="FrameReceived"/> is raised for each of the frames. A
        /// device that a handler closes gets no further
        /// <see cref="FrameReceived"/>, not even for the rest of the batch.
        /// </summary>
        public event EventHandler<FrameBatchEventArgs> FramesReceived;

        /// <summary>Whether the library hands frames over several at a time
        /// (version 1007 on): one call into managed code for each batch rather
        /// than for each frame. The events see no difference.</summary>
        public bool Batched
        {
            get { return batched; }
        }

        /// <summary>A device's link changed (see <see cref="LinkEventCode"/>). Raised on
        /// the dispatcher thread.</summary>
        public event EventHandler<LinkEventArgs> LinkEvent;

        /// <summary>A handler of <see cref="FrameReceived"/> or <see cref="LinkEvent"/>
        /// threw. Raised on the dispatcher thread, right after the handler threw.</summary>
        public event EventHandler<CallbackExceptionEventArgs> CallbackException;

        /// <summary>
        /// A line of the library's log: its trace lines ("connect to server[...]",
        /// "lost connect ..."), which it no longer prints while this event has
        /// handlers, and lines of its own (each failed connection attempt at
        /// <see cref="Limlink.LogLevel.Debug"/>, the process out of descriptors),
        /// each with its level and the device it is about. Raised on the
        /// library's threads, one line at a time: keep handlers short, and call
        /// nothing of this instance but <see cref="GetStats"/> from them. An
        /// exception of a handler is raised as <see cref="CallbackException"/>.
        /// A library older than 1006 has no log and raises nothing.
        /// </summary>
        public event EventHandler<LogEventArgs> Log
        {
            add { NativeLog.Add(this, value); }
            remove { NativeLog.Remove(value); }
        }

        /// <summary>The most detailed level that <see cref="Log"/> raises (default
        /// <see cref="Limlink.LogLevel.Info"/>).</summary>
        public LogLevel LogLevel
        {
            get { return NativeLog.Level; }
            set { NativeLog.Level = value; }
        }


        /// <summary>The library's version, 1007 (1006 before it had the batch callback, 1005 before
        /// it had the log, 1004 before it had counters).</summary>
        public static int Version
        {
            get { return MissingLibrary.Explained(NativeMethods.GetGearlinkVersion, "Gearlink"); }
        }

        /// <summary>
        /// Opens device <paramref name="deviceId"/> at <paramref name="address"/>
        /// and <paramref name="port"/>, or moves an open one there. Returns at
        /// once; the library connects (and reconnects) by itself and raises
        /// <see cref="LinkEventCode.Connected"/> when the link is up.
        /// </summary>
        /// <param name="deviceId">The host's id for the device, 0 to 65535.</param>
        /// <param name="address">Dotted IPv4 text, four decimal parts of 0 to 255.</param>
        /// <param name="port">The device's TCP port, 1 to 65535.</param>
        /// <returns>True when the device was newly opened; false when it was open
        /// already and has been moved to the new address and port (an open
        /// link is closed, with <see cref="LinkEventCode.Closing"/>).</returns>
        /// <exception cref="ArgumentOutOfRangeException">The id or port is out of range.</exception>
        /// <exception cref="ArgumentException">The address is not dotted IPv4 text.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        /// <exception cref="InvalidOperationException">The library refused it.</exception>
        public bool Open(int deviceId, string address, int port)
        {
            CheckDeviceId(deviceId);
            if (port < 1 || port > 65535)
            {
                throw new ArgumentOutOfRangeException("port", port, "a TCP port is 1 to 65535");
            }
            byte[] text = Callbacks.AddressText(address, 16, false, "address");
            using (EnterExport())
            {
                bool opened = NativeMethods.OpenGearlink(deviceId, text, port);
                lock (sync)
                {
                    if (opened)
                    {
                        openIds.Add(deviceId);
                        return true;
                    }
                    if (openIds.Contains(deviceId))
                    {
                        return false;
                    }
                }
            }
            throw new InvalidOperationException(string.Format(
                "OpenGearlink refused device {0} at {1}:{2}: the library is closing its devices or does not take the address.",
                deviceId, address, port));
        }

        /// <summary>
        /// The counters of an open device: frames and bytes each way, what was
        /// dropped and why, what waits, connections, resets and keep-alives.
        /// Safe from any thread and from the event handlers.
        /// </summary>
        /// <param name="deviceId">The device's id.</param>
        /// <exception cref="ArgumentException">The device is not open.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        /// <exception cref="NotSupportedException">The library is older than 1005 and has no counters.</exception>
        public LinkStats GetStats(int deviceId)
        {
            if (Version < NativeMethods.GearlinkVersionStats)
            {
                throw new NotSupportedException(string.Format(
                    "Gearlink {0} has no counters: they came with version {1}.", Version,
                    NativeMethods.GearlinkVersionStats));
            }
            GearlinkStatsNative raw = new GearlinkStatsNative();
            using (EnterExport())
            {
                if (!NativeMethods.GearlinkGetStats(deviceId, ref raw))
                {
                    throw NotOpen(deviceId);
                }
            }
            return new LinkStats(raw);
        }

        /// <summary>Closes an open device. Nothing more is raised for it once this returns.</summary>
        /// <param name="deviceId">The device's id.</param>
        /// <exception cref="ArgumentException">The device is not open.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Close(int deviceId)
        {
            using (EnterExport())
            {
                if (!NativeMethods.CloseGearlink(deviceId))
                {
                    throw NotOpen(deviceId);
                }
                if (LibraryGate<Gearlink>.InCallback)
                {
                    closedInCall.Add(deviceId);
                }
                lock (sync)
                {
                    openIds.Remove(deviceId);
                }
            }
        }

        /// <summary>
        /// Queues a copy of <paramref name="frame"/> for device
        /// <paramref name="deviceId"/>. Returning means accepted, not
        /// delivered: a frame that meets a broken link is lost.
        /// </summary>
        /// <param name="deviceId">The device's id.</param>
        /// <param name="frame">The frame; its route is ignored and stays as it is.</param>
        /// <exception cref="ArgumentException">The device is not open, or the frame
        /// is larger than <see cref="SendMaxLength"/>.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Send(int deviceId, LimFrame frame)
        {
            if (frame == null)
            {
                throw new ArgumentNullException("frame");
            }
            // Body.Array reaches the header too: check it as any bytes.
            SendChecked(deviceId, Callbacks.CheckFrame(frame.Bytes, "frame"));
        }

        /// <summary>
        /// Queues a copy of a frame given as bytes for device
        /// <paramref name="deviceId"/>. The library sets its check word as it
        /// sends; the rest goes out as given.
        /// </summary>
        /// <param name="deviceId">The device's id.</param>
        /// <param name="frame">A whole frame: at least 40 bytes, its totalLength no
        /// more than the bytes given (bytes behind it are not sent).</param>
        /// <exception cref="ArgumentException">The bytes are no whole frame, the
        /// frame is larger than <see cref="SendMaxLength"/>, or the device is not
        /// open.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Send(int deviceId, byte[] frame)
        {
            SendChecked(deviceId, Callbacks.CheckFrame(frame, "frame"));
        }

        /// <summary>
        /// Closes every device and releases the library. Waits for the
        /// devices' threads and the dispatcher to end (milliseconds).
        /// </summary>
        /// <exception cref="InvalidOperationException">Called from one of this
        /// instance's event handlers, on the dispatcher thread that it would
        /// have to wait for; nothing is closed.</exception>
        public void Dispose()
        {
            Gate.Close(this, NativeMethods.GearlinkDestory);
            // The library forgets the batch callback as it is destroyed.
            batched = false;
            // The trace lines go back to standard output.
            NativeLog.Release(this);
        }

        private bool Start()
        {
            // Before the library starts, so that its first frames come in batches too.
            batched = batchWanted && NativeMethods.GetGearlinkVersion() >= NativeMethods.GearlinkVersionBatch &&
                      NativeMethods.GearlinkSetBatchCallback(BatchThunk, 0);
            if (NativeMethods.GearlinkInit(IntPtr.Zero, DataThunk, StatusThunk))
            {
                return true;
            }
            if (batched)
            {
                NativeMethods.GearlinkSetBatchCallback(null, 0);
                batched = false;
            }
            return false;
        }

        private void SendChecked(int deviceId, byte[] frame)
        {
            using (EnterExport())
            {
                if (!NativeMethods.SendLIM(deviceId, frame))
                {
                    // The library says only no; of what it refuses, a whole
                    // frame can be too large or its device not open.
                    if (FrameLength(frame) > SendMaxLength)
                    {
                        throw new ArgumentException(
                            string.Format("SendLIM refused: the frame of {0} bytes is larger than {1} (64 MiB), " +
                                          "the most that may wait for a device", FrameLength(frame), SendMaxLength),
                            "frame");
                    }
                    GearlinkStatsNative raw = new GearlinkStatsNative();
                    if (Version >= NativeMethods.GearlinkVersionBudget &&
                        NativeMethods.GearlinkGetStats(deviceId, ref raw))
                    {
                        throw new InvalidOperationException(string.Format(
                            "SendLIM refused: no room for the frame of {0} bytes for device {1}: what may " +
                            "wait for it (64 MiB) or the host's memory budget is spent, or memory was refused",
                            FrameLength(frame), deviceId));
                    }
                    throw NotOpen(deviceId);
                }
            }
        }

        /// <summary>The host's memory budget: the bytes in force, what all devices hold
        /// now and the process's default. It holds for the process, across instances.</summary>
        /// <exception cref="NotSupportedException">The library is older than 1006.</exception>
        public MemoryBudget GetMemoryBudget()
        {
            return CallBudget(false, 0);
        }

        /// <summary>Sets the host's memory budget, one bound for what all open devices
        /// hold together (0: the default; at least 1 MiB is kept), and returns it.</summary>
        /// <param name="hostBytes">The budget in bytes.</param>
        /// <exception cref="NotSupportedException">The library is older than 1006.</exception>
        public MemoryBudget SetMemoryBudget(ulong hostBytes)
        {
            return CallBudget(true, hostBytes);
        }

        private MemoryBudget CallBudget(bool set, ulong hostBytes)
        {
            if (Version < NativeMethods.GearlinkVersionBudget)
            {
                throw new NotSupportedException(string.Format(
                    "Gearlink {0} has no memory budget: it came with version {1}.", Version,
                    NativeMethods.GearlinkVersionBudget));
            }
            GearlinkBudgetNative raw = new GearlinkBudgetNative();
            raw.Set = set ? 1u : 0u;
            raw.HostBytes = hostBytes;
            if (!NativeMethods.GearlinkSetBudget(ref raw))
            {
                throw new InvalidOperationException("GearlinkSetBudget refused the budget");
            }
            return new MemoryBudget(raw);
        }

        private ExportScope EnterExport()
        {
            return Gate.EnterExport(
                this, "This Gearlink was disposed: the library is not initialised. Create a new Gearlink.");
        }

        private static void CheckDeviceId(int deviceId)
        {
            if (deviceId < 0 || deviceId > 65535)
            {
                throw new ArgumentOutOfRangeException(
                    "deviceId", deviceId,
                    "a device id is 0 to 65535: the library carries it in 16 bits of each frame");
            }
        }

        /// <summary>The largest frame <see cref="Send(int, LimFrame)"/> takes, in
        /// bytes (64 MiB): more than may wait for a device at all.</summary>
        public const int SendMaxLength = 64 * 1024 * 1024;

        private static long FrameLength(byte[] frame)
        {
            // totalLength, header word 8, little-endian whatever the host.
            return (uint)(frame[32] | frame[33] << 8 | frame[34] << 16 | frame[35] << 24);
        }

        private static ArgumentException NotOpen(int deviceId)
        {
            return new ArgumentException(string.Format("device {0} is not open", deviceId),
                                         "deviceId");
        }

        // A library before 1007: once for every frame.
        private static void OnData(int deviceId, uint type, IntPtr frame, uint length, IntPtr user)
        {
            Gearlink target = Gate.Holder;
            LibraryGate<Gearlink>.EnterCallback();
            try
            {
                if (target != null)
                {
                    target.closedInCall.Clear();
                    if (target.FramesReceived != null)
                    {
                        long lease = FrameRef.BeginLease();
                        try
                        {
                            target.RaiseBatch(new[] { new FrameRef(deviceId, type, frame, length, lease) });
                        }
                        finally
                        {
                            FrameRef.EndLease();
                        }
                    }
                    EventHandler<FrameReceivedEventArgs> handlers = target.FrameReceived;
                    if (handlers != null && !target.closedInCall.Contains(deviceId))
                    {
                        target.RaiseFrame(handlers, deviceId, frame, length);
                    }
                }
            }
            catch (Exception e)
            {
                Callbacks.Report(target, target == null ? null : target.CallbackException,
                                 "FrameReceived", e);
            }
            finally
            {
                LibraryGate<Gearlink>.ExitCallback();
            }
        }

        // Once for every batch: one crossing into managed code for all its frames.
        private static void OnBatch(IntPtr frames, uint count, IntPtr user)
        {
            Gearlink target = Gate.Holder;
            LibraryGate<Gearlink>.EnterCallback();
            try
            {
                if (target != null)
                {
                    target.Deliver(frames, (int)count);
                }
            }
            catch (Exception e)
            {
                Callbacks.Report(target, target == null ? null : target.CallbackException,
                                 "FrameReceived", e);
            }
            finally
            {
                LibraryGate<Gearlink>.ExitCallback();
            }
        }

        private void Deliver(IntPtr frames, int count)
        {
            closedInCall.Clear();
            if (FramesReceived != null)
            {
                long lease = FrameRef.BeginLease();
                try
                {
                    var refs = new FrameRef[count];
                    for (int i = 0; i < count; ++i)
                    {
                        IntPtr at = frames + i * RefSize;
                        refs[i] = new FrameRef(Marshal.ReadInt32(at), (uint)Marshal.ReadInt32(at, RefType),
                                               Marshal.ReadIntPtr(at, RefFrame),
                                               (uint)Marshal.ReadInt32(at, RefLength), lease);
                    }
                    RaiseBatch(refs);
                }
                finally
                {
                    FrameRef.EndLease();
                }
            }
            for (int i = 0; i < count; ++i)
            {
                // Read for each frame, as when each came in a call of its own.
                EventHandler<FrameReceivedEventArgs> handlers = FrameReceived;
                if (handlers == null)
                {
                    return;
                }
                IntPtr at = frames + i * RefSize;
                int deviceId = Marshal.ReadInt32(at);
                if (closedInCall.Count > 0 && closedInCall.Contains(deviceId))
                {
                    continue;
                }
                RaiseFrame(handlers, deviceId, Marshal.ReadIntPtr(at, RefFrame),
                           (uint)Marshal.ReadInt32(at, RefLength));
            }
        }

        // Inside the refs' lease, which the caller took and ends.
        private void RaiseBatch(FrameRef[] refs)
        {
            try
            {
                EventHandler<FrameBatchEventArgs> handlers = FramesReceived;
                if (handlers != null)
                {
                    handlers(this, new FrameBatchEventArgs(refs));
                }
            }
            catch (Exception e)
            {
                Callbacks.Report(this, CallbackException, "FramesReceived", e);
            }
        }

        private void RaiseFrame(EventHandler<FrameReceivedEventArgs> handlers, int deviceId, IntPtr frame,
                                uint length)
        {
            try
            {
                handlers(this, new FrameReceivedEventArgs(deviceId, LimFrame.Adopt(Callbacks.CopyFrame(frame, length))));
            }
            catch (Exception e)
            {
                Callbacks.Report(this, CallbackException, "FrameReceived", e);
            }
        }

        private static void OnStatus(int deviceId, int code, IntPtr address, int port, IntPtr user)
        {
            Gearlink target = Gate.Holder;
            LibraryGate<Gearlink>.EnterCallback();
            try
            {
                EventHandler<LinkEventArgs> handlers = target == null ? null : target.LinkEvent;
                if (handlers != null)
                {
                    handlers(target, new LinkEventArgs(deviceId, (LinkEventCode)code,
                                                       AddressOf(address), port));
                }
            }
            catch (Exception e)
            {
                Callbacks.Report(target, target == null ? null : target.CallbackException,
                                 "LinkEvent", e);
            }
            finally
            {
                LibraryGate<Gearlink>.ExitCallback();
            }
        }

        // The library's 16 bytes of text, read no further than its NUL.
        private static string AddressOf(IntPtr address)
        {
            if (address == IntPtr.Zero)
            {
                return string.Empty;
            }
            var text = new byte[16];
            Marshal.Copy(address, text, 0, text.Length);
            int end = Array.IndexOf(text, (byte)0);
            return Encoding.ASCII.GetString(text, 0, end < 0 ? text.Length : end);
        }
    }
}
