using System;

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
