using System;
using System.Threading;

namespace Limlink
{
    /// <summary>
    /// The discovery library: sends frames, the discovery request and
    /// configuration records to the multicast group 237.1.1.200, port 2111,
    /// and hears every frame on the group.
    /// </summary>
    /// <remarks>
    /// <para>The library has one open state per process, so one
    /// <see cref="Gearscout"/> may be open at a time: creating a second while
    /// the first is not disposed throws. An open instance is also disposed
    /// when the process exits.</para>
    /// <para><see cref="FrameReceived"/> is raised on the library's discovery
    /// thread, once per frame, in the order of arrival, this host's own
    /// transmissions included. A GUI host must marshal to its UI thread. A
    /// handler may call <see cref="Broadcast(LimFrame)"/>,
    /// <see cref="Discover"/> and <see cref="Configure"/>, but not
    /// <see cref="Dispose"/> or the constructor. An exception thrown by a
    /// handler is caught and raised as <see cref="CallbackException"/> (or
    /// traced when that has no handler).</para>
    /// <para>Give the library a few hundred milliseconds after opening to join
    /// the group before the first <see cref="Discover"/>, or the first answers
    /// may be missed.</para>
    /// </remarks>
    public sealed class Gearscout : IDisposable
    {
        /// <summary>The size of the record that <see cref="Configure"/> sends.</summary>
        public const int ConfigurationRecordSize = 328;

        private static readonly LibraryGate<Gearscout> Gate =
            new LibraryGate<Gearscout>("Gearscout", "CloseGearscout", "discovery");

        // Static: the library may call it as long as it runs.
        private static readonly NativeMethods.GearscoutCallback FrameThunk = OnFrame;

        private static readonly LibraryLog NativeLog = new LibraryLog(
            NativeMethods.GearscoutSetLog,
            () => NativeMethods.GetGearscoutVersion() >= NativeMethods.GearscoutVersionLog,
            owner => ((Gearscout)owner).CallbackException);


        /// <summary>Opens discovery.</summary>
        /// <exception cref="InvalidOperationException">Another <see cref="Gearscout"/> is
        /// open, this is called from one of its event handlers, or the discovery
        /// thread cannot start.</exception>
        public Gearscout()
        {
            // OpenGearscout leaves discovery closed when its thread cannot
            // start; closing again also releases the socket layer it started.
            Gate.Open(this, () => NativeMethods.OpenGearscout(IntPtr.Zero, FrameThunk),
                      () => NativeMethods.CloseGearscout(),
                      "A Gearscout is already open in this process: dispose it first. The library has one open state per process, and a second would replace the first.",
                      "OpenGearscout failed: the discovery thread could not be started.");
        }

        /// <summary>A frame arrived on the group. Raised on the discovery thread.</summary>
        public event EventHandler<GroupFrameEventArgs> FrameReceived;

        /// <summary>A handler of <see cref="FrameReceived"/> threw. Raised on the discovery thread.</summary>
        public event EventHandler<CallbackExceptionEventArgs> CallbackException;

        /// <summary>
        /// A line of discovery's log (its trace lines, which it no longer prints
        /// while this event has handlers), with its level; <see cref="LogEventArgs.DeviceId"/>
        /// is -1 and <see cref="LogEventArgs.Port"/> the group's port. Raised on
        /// the discovery thread. A library older than 1004 raises nothing.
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


        /// <summary>The library's version, 1004 (1003 before it had the log, 1002 before it had counters).</summary>
        public static int Version
        {
            get { return MissingLibrary.Explained(NativeMethods.GetGearscoutVersion, "Gearscout"); }
        }

        /// <summary>Sends <paramref name="frame"/> to the group as one datagram, on the
        /// calling thread. A failed send is not reported by the library.</summary>
        /// <param name="frame">The frame; its check word is right.</param>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Broadcast(LimFrame frame)
        {
            if (frame == null)
            {
                throw new ArgumentNullException("frame");
            }
            // Body.Array reaches the header too: check it as any bytes.
            BroadcastChecked(Callbacks.CheckFrame(frame.Bytes, "frame"));
        }

        /// <summary>Sends a frame given as bytes to the group unchanged, check word
        /// included, as one datagram on the calling thread.</summary>
        /// <param name="frame">A whole frame: at least 40 bytes, its totalLength no more
        /// than the bytes given (bytes behind it are not sent).</param>
        /// <exception cref="ArgumentException">The bytes are no whole frame.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Broadcast(byte[] frame)
        {
            BroadcastChecked(Callbacks.CheckFrame(frame, "frame"));
        }

        /// <summary>What discovery received since it was opened, and what became of it.
        /// Safe from any thread and from the event handler.</summary>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        /// <exception cref="NotSupportedException">The library is older than 1003 and has no counters.</exception>
        public DiscoveryStats GetStats()
        {
            if (Version < NativeMethods.GearscoutVersionStats)
            {
                throw new NotSupportedException(string.Format(
                    "Gearscout {0} has no counters: they came with version {1}.", Version,
                    NativeMethods.GearscoutVersionStats));
            }
            GearscoutStatsNative raw = new GearscoutStatsNative();
            using (EnterExport())
            {
                if (!NativeMethods.GearscoutGetStats(ref raw))
                {
                    throw new InvalidOperationException("GearscoutGetStats refused: discovery is not open.");
                }
            }
            return new DiscoveryStats(raw);
        }

        /// <summary>Sends the discovery request (type 100) to the group, on the calling thread;
        /// <see cref="Announcement.TryParse"/> reads the answers. Right after the constructor it
        /// first waits, up to 2 s, until the library listens on the group, so that the first
        /// answers are not missed.</summary>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Discover()
        {
            WaitListening();
            using (EnterExport())
            {
                if (!NativeMethods.BroadcastLim_Ext())
                {
                    throw new InvalidOperationException("BroadcastLim_Ext refused: discovery is not open.");
                }
            }
        }

        private volatile bool listening;

        // The receive socket's first placement on a local address is its
        // first move; a library without counters is not waited for.
        private void WaitListening()
        {
            if (listening || Version < NativeMethods.GearscoutVersionStats)
            {
                return;
            }
            for (int waited = 0; waited < 2000; waited += 20)
            {
                GearscoutStatsNative raw = new GearscoutStatsNative();
                using (EnterExport())
                {
                    if (NativeMethods.GearscoutGetStats(ref raw) && raw.Moves > 0)
                    {
                        listening = true;
                        return;
                    }
                }
                Thread.Sleep(20);
            }
        }

        /// <summary>
        /// Queues a configuration frame (type 116, 368 bytes) carrying
        /// <paramref name="record"/>, to leave from the local address
        /// <paramref name="sourceAddress"/> within about 100 ms, whatever
        /// later calls name; an empty one lets the record wait for a later
        /// call that names one, and leave from that.
        /// </summary>
        /// <param name="record">The 328-byte LDBCONFIG record, copied.</param>
        /// <param name="sourceAddress">An IPv4 address of this machine as dotted text, or empty.</param>
        /// <exception cref="ArgumentException">The record is not 328 bytes, or the address
        /// is neither empty nor dotted IPv4 text.</exception>
        /// <exception cref="ObjectDisposedException">This instance was disposed.</exception>
        public void Configure(byte[] record, string sourceAddress)
        {
            if (record == null)
            {
                throw new ArgumentNullException("record");
            }
            if (record.Length != ConfigurationRecordSize)
            {
                throw new ArgumentException(
                    string.Format("an LDBCONFIG record is exactly 328 bytes, not {0}", record.Length),
                    "record");
            }
            byte[] source = Callbacks.AddressText(sourceAddress, 32, true, "sourceAddress");
            using (EnterExport())
            {
                if (!NativeMethods.BroadcastLim_SetLDBCONFIG(record, source))
                {
                    throw new ArgumentException(
                        string.Format("BroadcastLim_SetLDBCONFIG refused the source address '{0}'",
                                      sourceAddress),
                        "sourceAddress");
                }
            }
        }

        /// <summary>Closes discovery, dropping what is still queued. Waits for the
        /// discovery thread to finish its step (milliseconds).</summary>
        /// <exception cref="InvalidOperationException">Called from this instance's event
        /// handler, on the discovery thread that it would have to wait for; discovery
        /// stays open.</exception>
        public void Dispose()
        {
            Gate.Close(this, NativeMethods.CloseGearscout);
            // The trace lines go back to standard output.
            NativeLog.Release(this);
        }

        private void BroadcastChecked(byte[] frame)
        {
            using (EnterExport())
            {
                if (!NativeMethods.BroadcastLim(frame))
                {
                    throw new InvalidOperationException("BroadcastLim refused: discovery is not open.");
                }
            }
        }

        private ExportScope EnterExport()
        {
            return Gate.EnterExport(
                this, "This Gearscout was disposed: discovery is closed. Create a new Gearscout.");
        }

        private static void OnFrame(uint type, IntPtr frame, uint length, IntPtr user)
        {
            Gearscout target = Gate.Holder;
            LibraryGate<Gearscout>.EnterCallback();
            try
            {
                EventHandler<GroupFrameEventArgs> handlers =
                    target == null ? null : target.FrameReceived;
                if (handlers != null)
                {
                    handlers(target, new GroupFrameEventArgs(
                                         LimFrame.Adopt(Callbacks.CopyFrame(frame, length))));
                }
            }
            catch (Exception e)
            {
                Callbacks.Report(target, target == null ? null : target.CallbackException,
                                 "FrameReceived", e);
            }
            finally
            {
                LibraryGate<Gearscout>.ExitCallback();
            }
        }
    }
}
