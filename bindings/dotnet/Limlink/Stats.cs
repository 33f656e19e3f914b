using System;
using System.Globalization;
using System.Runtime.InteropServices;

namespace Limlink
{
    /// <summary>GearlinkStats of the C header, field for field: two 32-bit words, then
    /// 64-bit counters only, so that every platform lays it out alike.</summary>
    [StructLayout(LayoutKind.Sequential)]
    internal struct GearlinkStatsNative
    {
        public uint Size;
        public uint LinkUp;
        public ulong FramesReceived;
        public ulong BytesReceived;
        public ulong FramesDelivered;
        public ulong BytesDelivered;
        public ulong FramesAccepted;
        public ulong BytesAccepted;
        public ulong FramesWritten;
        public ulong BytesWritten;
        public ulong DroppedBehindFrames;
        public ulong DroppedBehindBytes;
        public ulong DroppedNoCallbackFrames;
        public ulong DroppedNoCallbackBytes;
        public ulong DroppedSendBoundFrames;
        public ulong DroppedSendBoundBytes;
        public ulong DroppedLinkDownFrames;
        public ulong DroppedLinkDownBytes;
        public ulong DroppedCutFrames;
        public ulong DroppedCutBytes;
        public ulong DroppedNotSentFrames;
        public ulong DroppedNotSentBytes;
        public ulong WaitingToHostFrames;
        public ulong WaitingToHostBytes;
        public ulong WaitingToDeviceFrames;
        public ulong WaitingToDeviceBytes;
        public ulong Connections;
        public ulong ResetsSilence;
        public ulong ResetsWriteFailed;
        public ulong ResetsClosedByDevice;
        public ulong KeepAlivesSent;
        public ulong KeepAliveReplies;
        public ulong KeepAliveRoundTripUs;
        // Why a device does not connect (a library before them leaves them 0).
        public ulong ConnectAttempts;
        public ulong ConnectFailures;
        public ulong LastFailureCause;
        public ulong LastFailureUnixMs;
        public ulong DroppedMemoryFrames;
        public ulong DroppedMemoryBytes;
        public ulong DroppedMemorySendFrames;
        public ulong DroppedMemorySendBytes;
    }

    /// <summary>GearlinkBudget of the C header, field for field.</summary>
    [StructLayout(LayoutKind.Sequential)]
    internal struct GearlinkBudgetNative
    {
        public uint Size;
        public uint Set;
        public ulong HostBytes;
        public ulong HeldBytes;
        public ulong DefaultBytes;
    }

    /// <summary>GearscoutStats of the C header, field for field: two 32-bit words, then
    /// 64-bit counters only, so that every platform lays it out alike.</summary>
    [StructLayout(LayoutKind.Sequential)]
    internal struct GearscoutStatsNative
    {
        public uint Size;
        public uint Reserved;
        public ulong DatagramsReceived;
        public ulong BytesReceived;
        public ulong FramesReceived;
        public ulong FramesDelivered;
        public ulong FramesDropped;
        public ulong FramesWaiting;
        public ulong Malformed;
        public ulong Moves;
        public ulong ReceiveErrors;
    }

    /// <summary>The counters of one open device since it was opened (a move to another address keeps them), from <see cref="Gearlink.GetStats"/>. Every frame received is delivered, dropped (by cause) or still waiting; so is every frame accepted by Send.</summary>
    public sealed class LinkStats
    {
        internal LinkStats(GearlinkStatsNative raw)
        {
            FramesReceived = raw.FramesReceived;
            BytesReceived = raw.BytesReceived;
            FramesDelivered = raw.FramesDelivered;
            BytesDelivered = raw.BytesDelivered;
            FramesAccepted = raw.FramesAccepted;
            BytesAccepted = raw.BytesAccepted;
            FramesWritten = raw.FramesWritten;
            BytesWritten = raw.BytesWritten;
            DroppedBehindFrames = raw.DroppedBehindFrames;
            DroppedBehindBytes = raw.DroppedBehindBytes;
            DroppedNoCallbackFrames = raw.DroppedNoCallbackFrames;
            DroppedNoCallbackBytes = raw.DroppedNoCallbackBytes;
            DroppedSendBoundFrames = raw.DroppedSendBoundFrames;
            DroppedSendBoundBytes = raw.DroppedSendBoundBytes;
            DroppedLinkDownFrames = raw.DroppedLinkDownFrames;
            DroppedLinkDownBytes = raw.DroppedLinkDownBytes;
            DroppedCutFrames = raw.DroppedCutFrames;
            DroppedCutBytes = raw.DroppedCutBytes;
            DroppedNotSentFrames = raw.DroppedNotSentFrames;
            DroppedNotSentBytes = raw.DroppedNotSentBytes;
            WaitingToHostFrames = raw.WaitingToHostFrames;
            WaitingToHostBytes = raw.WaitingToHostBytes;
            WaitingToDeviceFrames = raw.WaitingToDeviceFrames;
            WaitingToDeviceBytes = raw.WaitingToDeviceBytes;
            Connections = raw.Connections;
            ResetsSilence = raw.ResetsSilence;
            ResetsWriteFailed = raw.ResetsWriteFailed;
            ResetsClosedByDevice = raw.ResetsClosedByDevice;
            KeepAlivesSent = raw.KeepAlivesSent;
            KeepAliveReplies = raw.KeepAliveReplies;
            KeepAliveRoundTripUs = raw.KeepAliveRoundTripUs;
            ConnectAttempts = raw.ConnectAttempts;
            ConnectFailures = raw.ConnectFailures;
            LastFailureCause = Enum.IsDefined(typeof(FailureCause), (int)Math.Min(raw.LastFailureCause, int.MaxValue))
                ? (FailureCause)raw.LastFailureCause
                : FailureCause.Other;
            LastFailureTime = raw.LastFailureUnixMs == 0
                ? (DateTimeOffset?)null
                : new DateTimeOffset(1970, 1, 1, 0, 0, 0, TimeSpan.Zero).AddMilliseconds(raw.LastFailureUnixMs);
            DroppedMemoryFrames = raw.DroppedMemoryFrames;
            DroppedMemoryBytes = raw.DroppedMemoryBytes;
            DroppedMemorySendFrames = raw.DroppedMemorySendFrames;
            DroppedMemorySendBytes = raw.DroppedMemorySendBytes;
            LinkUp = raw.LinkUp != 0;
        }

        /// <summary>Whether the TCP connection is established now.</summary>
        public bool LinkUp { get; private set; }

        /// <summary>Every frame dropped, both ways and by every cause.</summary>
        public ulong FramesDropped
        {
            get
            {
                return DroppedBehindFrames + DroppedNoCallbackFrames + DroppedSendBoundFrames +
                       DroppedLinkDownFrames + DroppedCutFrames + DroppedNotSentFrames;
            }
        }

        /// <summary>Frames read from the device (keep-alive replies aside).</summary>
        public ulong FramesReceived { get; private set; }

        /// <summary>Their bytes (each frame's totalLength).</summary>
        public ulong BytesReceived { get; private set; }

        /// <summary>Frames handed to the host (raised as FrameReceived).</summary>
        public ulong FramesDelivered { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong BytesDelivered { get; private set; }

        /// <summary>Frames accepted by Send.</summary>
        public ulong FramesAccepted { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong BytesAccepted { get; private set; }

        /// <summary>Frames written whole to the socket.</summary>
        public ulong FramesWritten { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong BytesWritten { get; private set; }

        /// <summary>Dropped because the host fell behind: its queue was full and the oldest went, or frames were skipped unread while it caught up.</summary>
        public ulong DroppedBehindFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong DroppedBehindBytes { get; private set; }

        /// <summary>Read while the library had no data callback (never with these bindings).</summary>
        public ulong DroppedNoCallbackFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong DroppedNoCallbackBytes { get; private set; }

        /// <summary>Dropped by the send bound: more waited for the device's link than it holds.</summary>
        public ulong DroppedSendBoundFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong DroppedSendBoundBytes { get; private set; }

        /// <summary>Dropped while the link was down (beyond the newest 100, or left when the device moved).</summary>
        public ulong DroppedLinkDownFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong DroppedLinkDownBytes { get; private set; }

        /// <summary>Cut by a broken link in the middle of their write, or lost in a failed write.</summary>
        public ulong DroppedCutFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong DroppedCutBytes { get; private set; }

        /// <summary>Frames of type 11, which are never sent.</summary>
        public ulong DroppedNotSentFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong DroppedNotSentBytes { get; private set; }

        /// <summary>Received and not yet delivered.</summary>
        public ulong WaitingToHostFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong WaitingToHostBytes { get; private set; }

        /// <summary>Accepted and not yet written.</summary>
        public ulong WaitingToDeviceFrames { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong WaitingToDeviceBytes { get; private set; }

        /// <summary>TCP connections made (each raised Connected).</summary>
        public ulong Connections { get; private set; }

        /// <summary>Links reset after more than 5 s with nothing received.</summary>
        public ulong ResetsSilence { get; private set; }

        /// <summary>Links reset after a failed write.</summary>
        public ulong ResetsWriteFailed { get; private set; }

        /// <summary>Links closed or broken from the device's side.</summary>
        public ulong ResetsClosedByDevice { get; private set; }

        /// <summary>Keep-alives written to the socket.</summary>
        public ulong KeepAlivesSent { get; private set; }

        /// <summary>Keep-alive replies received.</summary>
        public ulong KeepAliveReplies { get; private set; }

        /// <summary>The last keep-alive's round trip in microseconds; 0 before the first reply.</summary>
        public ulong KeepAliveRoundTripUs { get; private set; }

        /// <summary>Read but not kept: the host's memory budget was spent, or memory was refused (1006).</summary>
        public ulong DroppedMemoryFrames { get; private set; }

        /// <summary>Bytes of <see cref="DroppedMemoryFrames"/>.</summary>
        public ulong DroppedMemoryBytes { get; private set; }

        /// <summary>Accepted, then taken back by the memory budget for another device (1006).</summary>
        public ulong DroppedMemorySendFrames { get; private set; }

        /// <summary>Bytes of <see cref="DroppedMemorySendFrames"/>.</summary>
        public ulong DroppedMemorySendBytes { get; private set; }

        /// <summary>Connection attempts begun (one every 1.5 s while the device is down).</summary>
        public ulong ConnectAttempts { get; private set; }

        /// <summary>Of them, those that failed.</summary>
        public ulong ConnectFailures { get; private set; }

        /// <summary>Why the last failed attempt failed; <see cref="FailureCause.None"/> before the first.</summary>
        public FailureCause LastFailureCause { get; private set; }

        /// <summary>When the last attempt failed; null before the first.</summary>
        public DateTimeOffset? LastFailureTime { get; private set; }

        /// <summary>The last failure in words, "refused at 12:14:32.758" (local time), or "none".</summary>
        public string LastFailure
        {
            get
            {
                if (LastFailureTime == null)
                {
                    return "none";
                }
                return FailureCauses.Text(LastFailureCause) + " at " +
                       LastFailureTime.Value.ToLocalTime().ToString("HH:mm:ss.fff", CultureInfo.InvariantCulture);
            }
        }
    }

    /// <summary>Why a connection attempt failed (GEARLINK_CAUSE_* of gearlink.h).</summary>
    public enum FailureCause
    {
        /// <summary>No attempt has failed.</summary>
        None = 0,
        /// <summary>The host answered; nothing listens on the port.</summary>
        Refused = 1,
        /// <summary>No route to the host's network.</summary>
        Unreachable = 2,
        /// <summary>No route to the host (it does not answer on its network).</summary>
        NoRoute = 3,
        /// <summary>No answer within the attempt's 1.5 s.</summary>
        TimedOut = 4,
        /// <summary>The process had no descriptor left for the socket (ulimit -n).</summary>
        NoDescriptor = 5,
        /// <summary>The system refused the memory for the socket.</summary>
        NoMemory = 6,
        /// <summary>Any other error of the system.</summary>
        Other = 7,
    }

    /// <summary>The causes of <see cref="FailureCause"/> in words.</summary>
    public static class FailureCauses
    {
        /// <summary>"refused", "unreachable", "no route to host", "timed out", "no descriptor left", "memory refused", "failed" or "none".</summary>
        public static string Text(FailureCause cause)
        {
            switch (cause)
            {
                case FailureCause.None: return "none";
                case FailureCause.Refused: return "refused";
                case FailureCause.Unreachable: return "unreachable";
                case FailureCause.NoRoute: return "no route to host";
                case FailureCause.TimedOut: return "timed out";
                case FailureCause.NoDescriptor: return "no descriptor left";
                case FailureCause.NoMemory: return "memory refused";
                default: return "failed";
            }
        }
    }

    /// <summary>The host's memory budget, from <see cref="Gearlink.GetMemoryBudget"/>.</summary>
    public sealed class MemoryBudget
    {
        internal MemoryBudget(GearlinkBudgetNative raw)
        {
            HostBytes = raw.HostBytes;
            HeldBytes = raw.HeldBytes;
            DefaultBytes = raw.DefaultBytes;
        }

        /// <summary>The budget in force, in bytes.</summary>
        public ulong HostBytes { get; private set; }

        /// <summary>What all open devices hold now.</summary>
        public ulong HeldBytes { get; private set; }

        /// <summary>The default of this process.</summary>
        public ulong DefaultBytes { get; private set; }
    }

    /// <summary>What discovery received since it was opened, from <see cref="Gearscout.GetStats"/>.</summary>
    public sealed class DiscoveryStats
    {
        internal DiscoveryStats(GearscoutStatsNative raw)
        {
            DatagramsReceived = raw.DatagramsReceived;
            BytesReceived = raw.BytesReceived;
            FramesReceived = raw.FramesReceived;
            FramesDelivered = raw.FramesDelivered;
            FramesDropped = raw.FramesDropped;
            FramesWaiting = raw.FramesWaiting;
            Malformed = raw.Malformed;
            Moves = raw.Moves;
            ReceiveErrors = raw.ReceiveErrors;
        }

        /// <summary>Datagrams read from the receive socket.</summary>
        public ulong DatagramsReceived { get; private set; }

        /// <summary>Their bytes.</summary>
        public ulong BytesReceived { get; private set; }

        /// <summary>Whole LIM frames cut from them.</summary>
        public ulong FramesReceived { get; private set; }

        /// <summary>Frames handed to the host (raised as FrameReceived).</summary>
        public ulong FramesDelivered { get; private set; }

        /// <summary>Frames not delivered: more than 200 waited and the oldest went.</summary>
        public ulong FramesDropped { get; private set; }

        /// <summary>Received and not yet delivered.</summary>
        public ulong FramesWaiting { get; private set; }

        /// <summary>Datagrams that held bytes that were no LIM frame.</summary>
        public ulong Malformed { get; private set; }

        /// <summary>Times the receive socket was placed on a local address.</summary>
        public ulong Moves { get; private set; }

        /// <summary>Receive errors, each closing the receive socket until its next place.</summary>
        public ulong ReceiveErrors { get; private set; }
    }
}
