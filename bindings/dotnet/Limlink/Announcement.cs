using System;
using System.Globalization;

namespace Limlink
{
    /// <summary>
    /// A device's answer to the discovery request, decoded: a header-only frame of type 101
    /// whose param0 holds the device's IPv4 address (the four octets in dotted order as the
    /// frame's bytes 16 to 19), param1 its TCP port, param2 its index among the devices that
    /// answered together and param3 how many there are.
    /// </summary>
    public sealed class Announcement
    {
        /// <summary>The frame type of a device's answer to the discovery request.</summary>
        public const uint FrameType = 101;

        private Announcement(string address, int port, int index, int count)
        {
            Address = address;
            Port = port;
            Index = index;
            Count = count;
        }

        /// <summary>The device's dotted IPv4 address, ready for <see cref="Gearlink.Open"/>.</summary>
        public string Address { get; private set; }

        /// <summary>The device's TCP port.</summary>
        public int Port { get; private set; }

        /// <summary>Its index among the devices that answered together (0 first).</summary>
        public int Index { get; private set; }

        /// <summary>How many devices answered together.</summary>
        public int Count { get; private set; }

        /// <summary>Reads an announcement from a frame heard on the group.</summary>
        /// <returns>False, and null, for any other frame: another type, a body, a port of 0,
        /// an index not below a non-zero count.</returns>
        public static bool TryParse(LimFrame frame, out Announcement announcement)
        {
            announcement = null;
            if (frame == null || frame.Type != FrameType || frame.TotalLength != LimFrame.HeaderSize)
            {
                return false;
            }
            uint address = frame.Param0, port = frame.Param1, index = frame.Param2, count = frame.Param3;
            if (port < 1 || port > 65535 || count == 0 || index >= count || count > int.MaxValue)
            {
                return false;
            }
            string text = string.Format(CultureInfo.InvariantCulture, "{0}.{1}.{2}.{3}", address & 0xff,
                                        (address >> 8) & 0xff, (address >> 16) & 0xff, address >> 24);
            announcement = new Announcement(text, (int)port, (int)index, (int)count);
            return true;
        }

        /// <summary>"192.0.2.10:5000 (1 of 3)".</summary>
        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture, "{0}:{1} ({2} of {3})", Address, Port, Index + 1, Count);
        }
    }
}
