// The C# host of bench/dotnet_host.py: Gearlink through the Limlink assembly
// with a handler that only counts, against limsim --flood devices.
//
//   mono DotnetHost.exe frame|batch|frame-unbatched PORT[,PORT...] WARM_S WINDOW_S
//
// frame: a FrameReceived handler (the library's batches behind it, where it
// has them); batch: a FramesReceived handler reading each frame's number in
// place; frame-unbatched: FrameReceived with the batch export left unbound,
// one call into managed code per frame as with a library before 1007.
// Prints one line as hostrate_bench does, "frames_per_s=F lost=N cpu=C":
// frames a second in the window (all devices), the frames missing from the
// devices' numbering in the window, the process's CPU seconds per second.
using System;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Threading;
using Limlink;

internal static class DotnetHost
{
    // Of each device, the last frame's number (high half) and the frames
    // counted (low half): the window's edges read pairs that belong together.
    private static readonly long[] Seen = new long[64];
    private static int up;

    private static void Count(int device, uint number)
    {
        long count = (Seen[device] + 1) & 0xFFFFFFFFL;
        Volatile.Write(ref Seen[device], (long)number << 32 | count);
    }

    private static int Main(string[] args)
    {
        if (args.Length != 4)
        {
            Console.Error.WriteLine("usage: DotnetHost.exe frame|batch|frame-unbatched PORT[,PORT...] WARM_S WINDOW_S");
            return 2;
        }
        string mode = args[0];
        int[] ports = args[1].Split(',').Select(int.Parse).ToArray();
        TimeSpan warm = TimeSpan.FromSeconds(double.Parse(args[2], System.Globalization.CultureInfo.InvariantCulture));
        TimeSpan window = TimeSpan.FromSeconds(double.Parse(args[3], System.Globalization.CultureInfo.InvariantCulture));
        if (mode == "frame-unbatched")
        {
            typeof(Gearlink).GetField("batchWanted", BindingFlags.Static | BindingFlags.NonPublic).SetValue(null, false);
        }
        using (var link = new Gearlink())
        {
            if (mode == "batch")
            {
                link.FramesReceived += (s, e) => {
                    ArraySegment<FrameRef> frames = e.Frames;
                    for (int i = frames.Offset; i < frames.Offset + frames.Count; ++i)
                    {
                        Count(frames.Array[i].DeviceId, frames.Array[i].ReadWord(4));
                    }
                };
            }
            else
            {
                link.FrameReceived += (s, e) => Count(e.DeviceId, e.Frame.Param0);
            }
            link.LinkEvent += (s, e) => {
                if (e.Code == LinkEventCode.Connected) Interlocked.Increment(ref up);
            };
            for (int i = 0; i < ports.Length; ++i)
            {
                link.Open(i, "127.0.0.1", ports[i]);
            }
            SpinWait.SpinUntil(() => Volatile.Read(ref up) >= ports.Length, 5000);
            Thread.Sleep(warm);
            Process self = Process.GetCurrentProcess();
            long[] first = Snapshot(ports.Length);
            self.Refresh();
            TimeSpan firstCpu = self.TotalProcessorTime;
            var clock = Stopwatch.StartNew();
            Thread.Sleep(window);
            long[] last = Snapshot(ports.Length);
            double seconds = clock.Elapsed.TotalSeconds;
            self.Refresh();
            double cpu = (self.TotalProcessorTime - firstCpu).TotalSeconds / seconds;
            long got = 0, numbered = 0;
            for (int i = 0; i < ports.Length; ++i)
            {
                got += (uint)((uint)last[i] - (uint)first[i]);
                numbered += (uint)((uint)(last[i] >> 32) - (uint)(first[i] >> 32));
            }
            Console.WriteLine("frames_per_s={0:F0} lost={1} cpu={2:F2}", got / seconds, numbered - got, cpu);
            Console.Error.WriteLine("dotnet_host: {0}, batched {1}", mode, link.Batched);
        }
        return 0;
    }

    private static long[] Snapshot(int devices)
    {
        var words = new long[devices];
        for (int i = 0; i < devices; ++i)
        {
            words[i] = Volatile.Read(ref Seen[i]);
        }
        return words;
    }
}
