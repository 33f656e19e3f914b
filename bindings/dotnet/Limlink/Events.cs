using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Limlink
{
    /// <summary>The link notifications of a Gearlink device.</summary>
    public enum LinkEventCode
    {
        /// <summary>The TCP connection is established (each time, reconnections included).</summary>
        Connected = 2001,

        /// <summary>Nothing received for more than 10 s, and again after each further 10 s.</summary>
        ReceiveTimeout = 2002,

        /// <summary>A socket of the link is about to close: the link broke, an attempt
        /// failed, the library reset a silent link, or the device was opened again.</summary>
        Closing = 2003,

        /// <summary>A keep-alive reply arrived.</summary>
        KeepAliveAnswered = 2004,

        /// <summary>A keep-alive is due and the previous one got no reply.</summary>
        KeepAliveUnanswered = 2005,
    }

    /// <summary>A frame that a device sent, delivered by <see cref="Gearlink.FrameReceived"/>.</summary>
    public sealed class FrameReceivedEventArgs : EventArgs
    {
        internal FrameReceivedEventArgs(int deviceId, LimFrame frame)
        {
            DeviceId = deviceId;
            Frame = frame;
        }

        /// <summary>The id the device was opened with.</summary>
        public int DeviceId { get; private set; }

        /// <summary>The whole frame as the device sent it (its route holds the device id);
        /// a copy that stays valid after the handler returns.</summary>
        public LimFrame Frame { get; private set; }
    }

    /// <summary>
    /// The frames of one delivery of the library, delivered by
    /// <see cref="Gearlink.FramesReceived"/>: several at a time from version
    /// 1007 on, one at a time before, in the order they came (a device's
    /// frames in its order).
    /// </summary>
    public sealed class FrameBatchEventArgs : EventArgs
    {
        private readonly FrameRef[] frames;

        internal FrameBatchEventArgs(FrameRef[] frames)
        {
            this.frames = frames;
        }

        /// <summary>The frames, as views of the library's own bytes: valid while the
        /// handler runs, on its thread (see <see cref="FrameRef"/>).</summary>
        public ArraySegment<FrameRef> Frames
        {
            get { return new ArraySegment<FrameRef>(frames); }
        }

        /// <summary>How many frames the batch holds (at least 1).</summary>
        public int Count
        {
            get { return frames.Length; }
        }
    }

    /// <summary>
    /// One frame of a <see cref="FrameBatchEventArgs"/>: its device and type,
    /// and the library's own bytes of it, which nothing has copied yet.
    /// </summary>
    /// <remarks>
    /// The bytes are lent for the <see cref="Gearlink.FramesReceived"/>
    /// handler's call only: reading them on another thread or after the
    /// handler returned throws <see cref="InvalidOperationException"/>. What
    /// must outlive the call is copied with <see cref="ToArray"/>,
    /// <see cref="ToFrame"/> or <see cref="CopyTo"/>.
    /// </remarks>
    public struct FrameRef
    {
        // The delivery under way and the thread it runs on; 0: none.
        private static long currentLease;
        private static int leaseThread;
        private static long lastLease;

        private readonly int deviceId;
        private readonly uint type;
        private readonly IntPtr frame;
        private readonly uint length;
        private readonly long lease;

        internal FrameRef(int deviceId, uint type, IntPtr frame, uint length, long lease)
        {
            this.deviceId = deviceId;
            this.type = type;
            this.frame = frame;
            this.length = length;
            this.lease = lease;
        }

        /// <summary>The id the device was opened with.</summary>
        public int DeviceId
        {
            get { return deviceId; }
        }

        /// <summary>The frame's message type.</summary>
        public uint Type
        {
            get { return type; }
        }

        /// <summary>The frame's length in bytes, header included (its totalLength).</summary>
        public int Length
        {
            get { return (int)length; }
        }

        /// <summary>Header word <paramref name="index"/> (0 magic, 2 route, 3 type, 4 to 7
        /// the parameters, 8 totalLength, 9 check word), little-endian as on the wire.</summary>
        /// <param name="index">0 to 9.</param>
        /// <exception cref="ArgumentOutOfRangeException">The index is not 0 to 9.</exception>
        /// <exception cref="InvalidOperationException">Outside the handler's call.</exception>
        public uint ReadWord(int index)
        {
            if (index < 0 || index > 9)
            {
                throw new ArgumentOutOfRangeException("index", index, "a LIM header has the words 0 to 9");
            }
            Check();
            int value = Marshal.ReadInt32(frame, 4 * index);
            return BitConverter.IsLittleEndian ? (uint)value
                                               : (uint)System.Net.IPAddress.NetworkToHostOrder(value);
        }

        /// <summary>Copies the whole frame into <paramref name="destination"/> from
        /// <paramref name="offset"/> on.</summary>
        /// <param name="destination">Room for <see cref="Length"/> bytes.</param>
        /// <param name="offset">Where the frame's first byte goes.</param>
        /// <exception cref="ArgumentException">The frame does not fit.</exception>
        /// <exception cref="InvalidOperationException">Outside the handler's call.</exception>
        public void CopyTo(byte[] destination, int offset)
        {
            if (destination == null)
            {
                throw new ArgumentNullException("destination");
            }
            if (offset < 0 || offset > destination.Length || destination.Length - offset < (int)length)
            {
                throw new ArgumentException(string.Format(
                    "a frame of {0} bytes does not fit at {1} into {2} bytes", length, offset,
                    destination.Length), "destination");
            }
            Check();
            Marshal.Copy(frame, destination, offset, (int)length);
        }

        /// <summary>A copy of the whole frame, header first.</summary>
        /// <exception cref="InvalidOperationException">Outside the handler's call.</exception>
        public byte[] ToArray()
        {
            Check();
            return Callbacks.CopyFrame(frame, length);
        }

        /// <summary>A copy of the frame as a <see cref="LimFrame"/>, as
        /// <see cref="Gearlink.FrameReceived"/> would have had it.</summary>
        /// <exception cref="InvalidOperationException">Outside the handler's call.</exception>
        public LimFrame ToFrame()
        {
            return LimFrame.Adopt(ToArray());
        }

        private void Check()
        {
            // The thread first: only the delivering thread changes the lease.
            if (lease == 0 || Environment.CurrentManagedThreadId != Volatile.Read(ref leaseThread) ||
                lease != currentLease)
            {
                throw new InvalidOperationException(
                    "A FrameRef is valid only inside the FramesReceived handler that got it, on its thread: " +
                    "copy it with ToArray or ToFrame to keep it.");
            }
        }

        /// <summary>Starts a delivery on this thread; its lease for the batch's refs.</summary>
        internal static long BeginLease()
        {
            long lease = ++lastLease;
            currentLease = lease;
            Volatile.Write(ref leaseThread, Environment.CurrentManagedThreadId);
            return lease;
        }

        internal static void EndLease()
        {
            currentLease = 0;
            Volatile.Write(ref leaseThread, 0);
        }
    }

    /// <summary>A link notification, delivered by <see cref="Gearlink.LinkEvent"/>.</summary>
    public sealed class LinkEventArgs : EventArgs
    {
        internal LinkEventArgs(int deviceId, LinkEventCode code, string address, int port)
        {
            DeviceId = deviceId;
            Code = code;
            Address = address;
            Port = port;
        }

        /// <summary>The id the device was opened with.</summary>
        public int DeviceId { get; private set; }

        /// <summary>What happened. A device that sends a frame of a type from 2001 to 2005
        /// is reported here with that code.</summary>
        public LinkEventCode Code { get; private set; }

        /// <summary>The device's address as last opened.</summary>
        public string Address { get; private set; }

        /// <summary>The device's port as last opened.</summary>
        public int Port { get; private set; }
    }

    /// <summary>A frame heard on the multicast group, delivered by <see cref="Gearscout.FrameReceived"/>.</summary>
    public sealed class GroupFrameEventArgs : EventArgs
    {
        internal GroupFrameEventArgs(LimFrame frame)
        {
            Frame = frame;
        }

        /// <summary>The whole frame, a copy that stays valid after the handler returns.
        /// The library gives no sender address: a device says who it is in its answer.</summary>
        public LimFrame Frame { get; private set; }
    }

    /// <summary>An exception that an event handler threw, caught before it could reach the library.</summary>
    public sealed class CallbackExceptionEventArgs : EventArgs
    {
        internal CallbackExceptionEventArgs(string eventName, Exception exception)
        {
            EventName = eventName;
            Exception = exception;
        }

        /// <summary>The event whose handler threw, for instance "FrameReceived".</summary>
        public string EventName { get; private set; }

        /// <summary>What the handler threw.</summary>
        public Exception Exception { get; private set; }
    }
}
