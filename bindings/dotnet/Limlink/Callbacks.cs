using System;
using System.Diagnostics;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;

namespace Limlink
{
    /// <summary>What the wrappers' callbacks and argument checks share.</summary>
    internal static class Callbacks
    {
        /// <summary>
        /// Copies a frame the library lends for the length of a callback only.
        /// </summary>
        internal static byte[] CopyFrame(IntPtr frame, uint length)
        {
            var bytes = new byte[length];
            Marshal.Copy(frame, bytes, 0, bytes.Length);
            return bytes;
        }

        /// <summary>
        /// Hands an exception of an event handler to the CallbackException
        /// handlers, or to Trace when there are none or they throw too. It
        /// never throws: it runs on the library's thread, inside a native call.
        /// </summary>
        internal static void Report(object sender, EventHandler<CallbackExceptionEventArgs> handlers,
                                    string eventName, Exception exception)
        {
            try
            {
                if (handlers != null)
                {
                    handlers(sender, new CallbackExceptionEventArgs(eventName, exception));
                    return;
                }
            }
            catch (Exception second)
            {
                Trace(sender, "CallbackException", second);
            }
            Trace(sender, eventName, exception);
        }

        private static void Trace(object sender, string eventName, Exception exception)
        {
            try
            {
                System.Diagnostics.Trace.TraceError("{0}: a handler of {1} threw: {2}",
                                                    sender == null ? "Limlink" : sender.GetType().Name,
                                                    eventName, exception);
            }
            catch (Exception)
            {
                // A listener that fails leaves nothing more to report to.
            }
        }

        /// <summary>
        /// Dotted IPv4 text as the libraries read it, NUL-padded to
        /// <paramref name="size"/> bytes: four decimal parts of 0 to 255
        /// (leading zeros are decimal). An empty text when
        /// <paramref name="allowEmpty"/>.
        /// </summary>
        internal static byte[] AddressText(string address, int size, bool allowEmpty,
                                           string parameter)
        {
            if (address == null)
            {
                throw new ArgumentNullException(parameter);
            }
            if (!(allowEmpty && address.Length == 0) && !IsDottedQuad(address, size - 1))
            {
                throw new ArgumentException(
                    string.Format(CultureInfo.InvariantCulture,
                                  "'{0}' is not a dotted IPv4 address such as 192.0.2.10", address),
                    parameter);
            }
            var text = new byte[size];
            Encoding.ASCII.GetBytes(address, 0, address.Length, text, 0);
            return text;
        }

        private static bool IsDottedQuad(string text, int maxLength)
        {
            if (text.Length > maxLength)
            {
                return false;
            }
            string[] parts = text.Split('.');
            if (parts.Length != 4)
            {
                return false;
            }
            foreach (string part in parts)
            {
                if (part.Length == 0)
                {
                    return false;
                }
                int value = 0;
                foreach (char c in part)
                {
                    if (c < '0' || c > '9')
                    {
                        return false;
                    }
                    value = Math.Min(value * 10 + (c - '0'), 256);
                }
                if (value > 255)
                {
                    return false;
                }
            }
            return true;
        }

        /// <summary>The frame's bytes after the checks that keep the library inside them.</summary>
        internal static byte[] CheckFrame(byte[] frame, string parameter)
        {
            if (frame == null)
            {
                throw new ArgumentNullException(parameter);
            }
            if (frame.Length < LimFrame.HeaderSize)
            {
                throw new ArgumentException(
                    string.Format("{0} bytes are no LIM frame: the header alone has 40", frame.Length),
                    parameter);
            }
            // As the header says and the Python binding does: bytes without the
            // magic are no frame, and the library would send them as they are.
            if (frame[0] != 0xA5 || frame[1] != 0x96 || frame[2] != 0xEC || frame[3] != 0xF5)
            {
                throw new ArgumentException(
                    string.Format("not a LIM frame: it starts with {0:x2}{1:x2}{2:x2}{3:x2}, not a596ecf5",
                                  frame[0], frame[1], frame[2], frame[3]),
                    parameter);
            }
            uint total = (uint)(frame[32] | frame[33] << 8 | frame[34] << 16 | frame[35] << 24);
            if (total < LimFrame.HeaderSize || total > (uint)frame.Length)
            {
                throw new ArgumentException(
                    string.Format(
                        "the frame's totalLength is {0}, but {1} bytes were given: it must be 40 or more and no more than the bytes given",
                        total, frame.Length),
                    parameter);
            }
            return frame;
        }
    }
}
