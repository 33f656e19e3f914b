using System;

namespace Limlink
{
    /// <summary>
    /// The message types that the libraries build, send or look at. Every
    /// other type is the host's and the device's business.
    /// </summary>
    public static class LimFrameType
    {
        /// <summary>Keep-alive, library to device, every 5 s.</summary>
        public const uint KeepAlive = 10;

        /// <summary>Keep-alive reply, device to library.</summary>
        public const uint KeepAliveReply = 11;

        /// <summary>Discovery request, sent to the group by <see cref="Gearscout.Discover"/>.</summary>
        public const uint DiscoveryRequest = 100;

        /// <summary>Configuration frame, sent to the group by <see cref="Gearscout.Configure"/>.</summary>
        public const uint Configuration = 116;
    }

    /// <summary>
    /// One LIM frame: a 40-byte header of ten little-endian 32-bit words
    /// (magic, fixed word, route, type, four parameters, total length, check
    /// word) and a body.
    /// </summary>
    /// <remarks>
    /// The check word is kept right: every header word set through a
    /// property recomputes it, and <see cref="FromBytes(byte[], int, int)"/>
    /// takes only frames whose check word is right. The frame holds its bytes
    /// in one array of <see cref="TotalLength"/> bytes; <see cref="Body"/> is
    /// a view into it. Not safe for use by several threads at once.
    /// </remarks>
    public sealed class LimFrame
    {
        /// <summary>The size of the header in bytes.</summary>
        public const int HeaderSize = 40;

        /// <summary>Word 0 of every frame: the bytes a5 96 ec f5.</summary>
        public const uint Magic = 0xF5EC96A5;

        /// <summary>Word 1 of every frame the libraries build: the bytes 00 00 00 01.</summary>
        public const uint StandardFixedWord = 0x01000000;

        private const int WordFixed = 1, WordRoute = 2, WordType = 3, WordParam0 = 4,
                          WordTotalLength = 8, WordCheck = 9;

        private readonly byte[] bytes;

        /// <summary>A frame of <paramref name="type"/> with zero parameters.</summary>
        /// <param name="type">The message type.</param>
        /// <param name="body">The body, copied; null for a header-only frame.</param>
        public LimFrame(uint type, byte[] body = null) : this(type, 0, 0, 0, 0, body)
        {
        }

        /// <summary>A frame of <paramref name="type"/> with four parameter words.</summary>
        /// <param name="type">The message type.</param>
        /// <param name="param0">Parameter word 0.</param>
        /// <param name="param1">Parameter word 1.</param>
        /// <param name="param2">Parameter word 2.</param>
        /// <param name="param3">Parameter word 3.</param>
        /// <param name="body">The body, copied; null for a header-only frame.</param>
        /// <exception cref="ArgumentException">The body does not fit a frame (about 2 GB).</exception>
        public LimFrame(uint type, uint param0, uint param1, uint param2, uint param3,
                        byte[] body = null)
        {
            int bodyLength = body == null ? 0 : body.Length;
            if (bodyLength > int.MaxValue - HeaderSize)
            {
                throw new ArgumentException("the body is too long for a LIM frame", "body");
            }
            bytes = new byte[HeaderSize + bodyLength];
            if (bodyLength > 0)
            {
                Buffer.BlockCopy(body, 0, bytes, HeaderSize, bodyLength);
            }
            Write(0, Magic);
            Write(WordFixed, StandardFixedWord);
            Write(WordType, type);
            Write(WordParam0, param0);
            Write(WordParam0 + 1, param1);
            Write(WordParam0 + 2, param2);
            Write(WordParam0 + 3, param3);
            Write(WordTotalLength, (uint)bytes.Length);
            Seal();
        }

        private LimFrame(byte[] frame)
        {
            bytes = frame;
        }

        /// <summary>Word 1; 0x01000000 in every frame the libraries build, examined by no receiver.</summary>
        public uint FixedWord
        {
            get { return Read(WordFixed); }
            set { Write(WordFixed, value); Seal(); }
        }

        /// <summary>
        /// The routing word: the device id in frames that Gearlink delivers;
        /// ignored (set to 0) in frames handed to <see cref="Gearlink.Send(int, LimFrame)"/>.
        /// It lies outside the check word.
        /// </summary>
        public uint Route
        {
            get { return Read(WordRoute); }
            set { Write(WordRoute, value); }
        }

        /// <summary>The message type.</summary>
        public uint Type
        {
            get { return Read(WordType); }
            set { Write(WordType, value); Seal(); }
        }

        /// <summary>Parameter word 0.</summary>
        public uint Param0
        {
            get { return Read(WordParam0); }
            set { Write(WordParam0, value); Seal(); }
        }

        /// <summary>Parameter word 1.</summary>
        public uint Param1
        {
            get { return Read(WordParam0 + 1); }
            set { Write(WordParam0 + 1, value); Seal(); }
        }

        /// <summary>Parameter word 2.</summary>
        public uint Param2
        {
            get { return Read(WordParam0 + 2); }
            set { Write(WordParam0 + 2, value); Seal(); }
        }

        /// <summary>Parameter word 3.</summary>
        public uint Param3
        {
            get { return Read(WordParam0 + 3); }
            set { Write(WordParam0 + 3, value); Seal(); }
        }

        /// <summary>The length of the whole frame in bytes, header included.</summary>
        public int TotalLength
        {
            get { return bytes.Length; }
        }

        /// <summary>The check word: the XOR of words 0, 1 and 3 to 8.</summary>
        public uint CheckWord
        {
            get { return Read(WordCheck); }
        }

        /// <summary>The body, as a view into the frame's own bytes (no copy). Its
        /// <see cref="ArraySegment{T}.Array"/> is the whole frame: write the body
        /// through it, the header through the properties.</summary>
        public ArraySegment<byte> Body
        {
            get { return new ArraySegment<byte>(bytes, HeaderSize, bytes.Length - HeaderSize); }
        }

        /// <summary>Header word <paramref name="index"/> (0 to 9).</summary>
        /// <param name="index">The word's index: 0 the magic, 9 the check word.</param>
        /// <returns>The word's value.</returns>
        public uint GetWord(int index)
        {
            if (index < 0 || index >= HeaderSize / 4)
            {
                throw new ArgumentOutOfRangeException("index", index, "a header has words 0 to 9");
            }
            return Read(index);
        }

        /// <summary>The frame's bytes, a copy, as they go on the wire.</summary>
        /// <returns>A new array of <see cref="TotalLength"/> bytes.</returns>
        public byte[] ToBytes()
        {
            return (byte[])bytes.Clone();
        }

        /// <summary>The check word that the header at <paramref name="offset"/> must carry.</summary>
        /// <param name="header">Bytes holding at least 36 bytes of a header from <paramref name="offset"/> on.</param>
        /// <param name="offset">Where the header starts.</param>
        /// <returns>The XOR of words 0, 1 and 3 to 8.</returns>
        public static uint ComputeCheckWord(byte[] header, int offset = 0)
        {
            if (header == null)
            {
                throw new ArgumentNullException("header");
            }
            if (offset < 0 || offset > header.Length - (HeaderSize - 4))
            {
                throw new ArgumentOutOfRangeException("offset", offset,
                                                      "fewer than 36 bytes of header from there on");
            }
            uint check = ReadWord(header, offset, 0) ^ ReadWord(header, offset, WordFixed);
            for (int word = WordType; word <= WordTotalLength; ++word)
            {
                check ^= ReadWord(header, offset, word);
            }
            return check;
        }

        /// <summary>The frame at the start of <paramref name="data"/>, copied.</summary>
        /// <param name="data">Bytes starting with a whole frame.</param>
        /// <returns>The frame.</returns>
        /// <exception cref="FormatException">The bytes hold no whole, valid frame.</exception>
        public static LimFrame FromBytes(byte[] data)
        {
            if (data == null)
            {
                throw new ArgumentNullException("data");
            }
            return FromBytes(data, 0, data.Length);
        }

        /// <summary>The frame at <paramref name="offset"/> of <paramref name="data"/>, copied.</summary>
        /// <param name="data">Bytes holding a whole frame at <paramref name="offset"/>.</param>
        /// <param name="offset">Where the frame starts.</param>
        /// <param name="count">How many bytes from <paramref name="offset"/> on may be read.</param>
        /// <returns>The frame, <see cref="TotalLength"/> bytes; bytes behind it are left alone.</returns>
        /// <exception cref="FormatException">No magic, a wrong check word, a totalLength
        /// below 40 or more bytes announced than <paramref name="count"/>.</exception>
        public static LimFrame FromBytes(byte[] data, int offset, int count)
        {
            if (data == null)
            {
                throw new ArgumentNullException("data");
            }
            if (offset < 0 || count < 0 || offset > data.Length - count)
            {
                throw new ArgumentOutOfRangeException("count", "offset and count lie outside the array");
            }
            if (count < HeaderSize)
            {
                throw new FormatException(string.Format(
                    "{0} bytes are no LIM frame: the header alone has 40", count));
            }
            if (ReadWord(data, offset, 0) != Magic)
            {
                throw new FormatException("no LIM frame: the first four bytes are not a5 96 ec f5");
            }
            uint check = ComputeCheckWord(data, offset);
            if (ReadWord(data, offset, WordCheck) != check)
            {
                throw new FormatException(string.Format(
                    "no LIM frame: the check word is 0x{0:X8}, the header needs 0x{1:X8}",
                    ReadWord(data, offset, WordCheck), check));
            }
            uint total = ReadWord(data, offset, WordTotalLength);
            if (total < HeaderSize || total > (uint)count)
            {
                throw new FormatException(string.Format(
                    "no whole LIM frame: totalLength is {0}, {1} bytes are there", total, count));
            }
            var frame = new byte[total];
            Buffer.BlockCopy(data, offset, frame, 0, (int)total);
            return new LimFrame(frame);
        }

        /// <summary>A frame around bytes the caller gives up, which the library has checked.</summary>
        internal static LimFrame Adopt(byte[] frame)
        {
            return new LimFrame(frame);
        }

        /// <summary>The frame's own bytes, for a call that copies them at once.</summary>
        internal byte[] Bytes
        {
            get { return bytes; }
        }

        /// <summary>A short description: type, parameters and length.</summary>
        /// <returns>For instance "LIM frame type 3000, params 1 0 0 0, 48 bytes".</returns>
        public override string ToString()
        {
            return string.Format("LIM frame type {0}, params {1} {2} {3} {4}, {5} bytes", Type,
                                 Param0, Param1, Param2, Param3, TotalLength);
        }

        private void Seal()
        {
            Write(WordCheck, ComputeCheckWord(bytes));
        }

        private uint Read(int word)
        {
            return ReadWord(bytes, 0, word);
        }

        private void Write(int word, uint value)
        {
            int at = 4 * word;
            bytes[at] = (byte)value;
            bytes[at + 1] = (byte)(value >> 8);
            bytes[at + 2] = (byte)(value >> 16);
            bytes[at + 3] = (byte)(value >> 24);
        }

        private static uint ReadWord(byte[] data, int offset, int word)
        {
            int at = offset + 4 * word;
            return data[at] | (uint)data[at + 1] << 8 | (uint)data[at + 2] << 16 |
                   (uint)data[at + 3] << 24;
        }
    }
}
