// The C# bindings against the built libraries and limsim.
//
//   mono LimlinkTests.exe --limsim PATH [--discovery] [--soak-seconds N]
//
// Each scenario runs in turn; a failed check ends its scenario with a message
// and the program's exit code is the number of failed scenarios. Every wait
// is bounded. --discovery runs the multicast scenario: only inside a private
// network namespace, never on a real interface.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Limlink;

internal sealed class CheckFailed : Exception
{
    public CheckFailed(string message) : base(message)
    {
    }
}

internal static class Check
{
    public static void True(bool condition, string what)
    {
        if (!condition)
        {
            throw new CheckFailed(what);
        }
    }

    public static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
        {
            throw new CheckFailed(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
        }
    }

    // The exception, of exactly type T, whose message holds `fragment`.
    public static T Throws<T>(Action action, string fragment) where T : Exception
    {
        try
        {
            action();
        }
        catch (Exception e)
        {
            if (e.GetType() != typeof(T))
            {
                throw new CheckFailed(string.Format("expected {0} ({1}), got {2}", typeof(T).Name,
                                                    fragment, e));
            }
            True(e.Message.Contains(fragment),
                 string.Format("{0}'s message '{1}' lacks '{2}'", typeof(T).Name, e.Message, fragment));
            return (T)e;
        }
        throw new CheckFailed(string.Format("expected {0} ({1}), nothing was thrown", typeof(T).Name,
                                            fragment));
    }
}

// What a handler on a library thread saw, for the test thread to wait on.
internal sealed class Inbox<T>
{
    private readonly List<T> items = new List<T>();

    public void Add(T item)
    {
        lock (items)
        {
            items.Add(item);
            Monitor.PulseAll(items);
        }
    }

    public int Count
    {
        get { lock (items) return items.Count; }
    }

    public List<T> Snapshot()
    {
        lock (items) return new List<T>(items);
    }

    // The first item from index `from` on that matches, within `seconds`.
    public T WaitFor(Func<T, bool> match, double seconds, string what, int from = 0)
    {
        DateTime end = DateTime.UtcNow.AddSeconds(seconds);
        lock (items)
        {
            while (true)
            {
                for (int i = from; i < items.Count; ++i)
                {
                    if (match(items[i]))
                    {
                        return items[i];
                    }
                }
                TimeSpan left = end - DateTime.UtcNow;
                if (left <= TimeSpan.Zero)
                {
                    throw new CheckFailed(string.Format("{0}: not seen within {1} s", what, seconds));
                }
                Monitor.Wait(items, left);
            }
        }
    }

    public int IndexOf(Func<T, bool> match, int from = 0)
    {
        lock (items)
        {
            for (int i = from; i < items.Count; ++i)
            {
                if (match(items[i]))
                {
                    return i;
                }
            }
            return -1;
        }
    }
}

// One limsim process; its log lines are kept.
internal sealed class Sim : IDisposable
{
    public static string Path;
    private readonly Process process;
    public readonly Inbox<string> Log = new Inbox<string>();
    public readonly int Port;
    public readonly int[] Ports = new int[0];

    public Sim(params string[] options)
    {
        string portFile = System.IO.Path.GetTempFileName();
        File.Delete(portFile);
        var info = new ProcessStartInfo(Path, string.Join(" ", options) + " --duration 300 --port-file " + portFile)
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            RedirectStandardError = true,
        };
        process = Process.Start(info);
        process.OutputDataReceived += (s, e) => { if (e.Data != null) Log.Add(e.Data); };
        process.ErrorDataReceived += (s, e) => { if (e.Data != null) Log.Add(e.Data); };
        process.BeginOutputReadLine();
        process.BeginErrorReadLine();
        for (int i = 0; i < 200 && Port == 0; ++i)
        {
            Thread.Sleep(50);
            if (File.Exists(portFile) && new FileInfo(portFile).Length > 0)
            {
                Ports = File.ReadAllLines(portFile).Where(l => l.Length > 0).Select(int.Parse).ToArray();
                Port = Ports[0];
            }
        }
        File.Delete(portFile);
        if (Port == 0)
        {
            Dispose();
            throw new CheckFailed("limsim wrote no port: " + string.Join(" | ", Log.Snapshot()));
        }
    }

    public void Dispose()
    {
        try
        {
            if (!process.HasExited)
            {
                process.Kill();
            }
            process.WaitForExit(5000);
        }
        catch (InvalidOperationException)
        {
            // Already gone.
        }
        process.Dispose();
    }
}

// Gearlink with everything it raises recorded.
internal sealed class Recorder : IDisposable
{
    public readonly Gearlink Link = new Gearlink();
    public readonly Inbox<FrameReceivedEventArgs> Frames = new Inbox<FrameReceivedEventArgs>();
    public readonly Inbox<LinkEventArgs> Events = new Inbox<LinkEventArgs>();
    public readonly Inbox<CallbackExceptionEventArgs> Thrown = new Inbox<CallbackExceptionEventArgs>();

    public Recorder()
    {
        Link.FrameReceived += (s, e) => Frames.Add(e);
        Link.LinkEvent += (s, e) => Events.Add(e);
        Link.CallbackException += (s, e) => Thrown.Add(e);
    }

    public LinkEventArgs WaitEvent(int id, LinkEventCode code, double seconds, int from = 0)
    {
        return Events.WaitFor(e => e.DeviceId == id && e.Code == code, seconds,
                              string.Format("device {0}: {1}", id, code), from);
    }

    public void Dispose()
    {
        Link.Dispose();
    }
}

internal sealed class ListTrace : TraceListener
{
    public readonly Inbox<string> Lines = new Inbox<string>();

    public override void Write(string message)
    {
        Lines.Add(message);
    }

    public override void WriteLine(string message)
    {
        Lines.Add(message);
    }
}

internal static class Program
{
    private static readonly byte[] KeepAliveGolden = {
        0xa5, 0x96, 0xec, 0xf5, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x87, 0x96, 0xec, 0xf4 };

    private static int soakSeconds = 60;

    private static int Main(string[] args)
    {
        bool discovery = false;
        for (int i = 0; i < args.Length; ++i)
        {
            if (args[i] == "--limsim") Sim.Path = args[++i];
            else if (args[i] == "--discovery") discovery = true;
            else if (args[i] == "--soak-seconds") soakSeconds = int.Parse(args[++i]);
        }
        if (Sim.Path == null)
        {
            Console.Error.WriteLine("usage: LimlinkTests.exe --limsim PATH [--discovery] [--soak-seconds N]");
            return 100;
        }
        var scenarios = new List<KeyValuePair<string, Action>> {
            Scenario("declarations", Declarations),
            Scenario("frame", FrameFormat),
            Scenario("link: connect, frames both ways, notifications", Link),
            Scenario("reconnect", Reconnect),
            Scenario("why a device does not connect", WhyNotConnected),
            Scenario("the library's log as an event", LogEvents),
            Scenario("refusals", Refusals),
            Scenario("handlers that throw", ThrowingHandlers),
            Scenario("collections while frames flow", CollectionsWhileFramesFlow),
            Scenario("frames in batches and frame by frame", Batches),
        };
        if (discovery)
        {
            scenarios.Add(Scenario("discovery on loopback", Discovery));
        }
        else
        {
            Console.WriteLine("dotnet: discovery skipped: no private network namespace");
        }
        int failed = 0;
        foreach (var s in scenarios)
        {
            var clock = Stopwatch.StartNew();
            try
            {
                s.Value();
                Console.WriteLine("dotnet: ok   {0} ({1:F1} s)", s.Key, clock.Elapsed.TotalSeconds);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("dotnet: FAIL {0}: {1}", s.Key, e is CheckFailed ? e.Message : e.ToString());
            }
        }
        Console.WriteLine("dotnet: {0} scenario(s), {1} failed", scenarios.Count, failed);
        return failed;
    }

    private static KeyValuePair<string, Action> Scenario(string name, Action run)
    {
        return new KeyValuePair<string, Action>(name, run);
    }

    // What the runtime binds on each platform, read from the assembly: the
    // 32-bit names carry the argument bytes the declarations really pass, the
    // plain names are the same functions, every bool is one byte, and every
    // callback type is stdcall. On this platform the plain names are bound.
    private static void Declarations()
    {
        Assembly assembly = typeof(Gearlink).Assembly;
        Type x86 = assembly.GetType("Limlink.NativeMethods+X86", true);
        Type plain = assembly.GetType("Limlink.NativeMethods+Plain", true);
        const BindingFlags Static = BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public;
        MethodInfo[] x86Methods = x86.GetMethods(Static);
        MethodInfo[] plainMethods = plain.GetMethods(Static);
        Check.Equal(18, x86Methods.Length, "32-bit declarations");
        Check.Equal(18, plainMethods.Length, "plain declarations");
        foreach (MethodInfo m in x86Methods.Concat(plainMethods))
        {
            var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).Single();
            bool decorated = m.DeclaringType == x86;
            // Every argument of these exports is 32 bits wide in a 32-bit process.
            string expected = decorated ? string.Format("_{0}@{1}", m.Name, 4 * m.GetParameters().Length) : m.Name;
            Check.Equal(expected, import.EntryPoint, m.DeclaringType.Name + "." + m.Name + " entry point");
            Check.Equal(CallingConvention.StdCall, import.CallingConvention, m.Name + " convention");
            Check.True(import.ExactSpelling, m.Name + " binds its name exactly");
            if (m.ReturnType == typeof(bool))
            {
                var marshal = (MarshalAsAttribute)m.ReturnParameter
                                  .GetCustomAttributes(typeof(MarshalAsAttribute), false).SingleOrDefault();
                Check.True(marshal != null && marshal.Value == UnmanagedType.U1, m.Name + " returns a one-byte bool");
            }
            foreach (ParameterInfo p in m.GetParameters())
            {
                Check.True(p.ParameterType != typeof(bool) && p.ParameterType != typeof(string),
                           m.Name + ": no argument marshalled by default rules");
            }
            // The batch export came with 1007: bound only from there on.
            if (!decorated && (m.Name != "GearlinkSetBatchCallback" || Gearlink.Version >= 1007))
            {
                Marshal.Prelink(m);
            }
        }
        foreach (string name in new[] { "GearlinkDataCallback", "GearlinkStatusCallback", "GearlinkBatchCallback",
                                        "GearscoutCallback", "LimLogCallback" })
        {
            Type callback = assembly.GetType("Limlink.NativeMethods+" + name, true);
            var convention = (UnmanagedFunctionPointerAttribute)callback
                                 .GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false).Single();
            Check.Equal(CallingConvention.StdCall, convention.CallingConvention, name + " convention");
        }
        // The classic crash: a delegate collected while the library still
        // calls it. Mono keeps the thunk of a marshalled delegate alive on
        // its own, so only this shows the fault there: each wrapper roots
        // its callbacks in static fields.
        foreach (Type wrapper in new[] { typeof(Gearlink), typeof(Gearscout) })
        {
            int rooted = wrapper.GetFields(Static).Count(
                f => f.IsInitOnly && f.FieldType.DeclaringType == typeof(Gearlink).Assembly.GetType("Limlink.NativeMethods") &&
                     typeof(Delegate).IsAssignableFrom(f.FieldType) && f.GetValue(null) != null);
            Check.Equal(wrapper == typeof(Gearlink) ? 3 : 1, rooted, wrapper.Name + " callbacks in static fields");
        }
        Check.Equal(1007, Gearlink.Version, "Gearlink version");
        Check.Equal(1004, Gearscout.Version, "Gearscout version");
        // The counters' structs are two 32-bit words and 64-bit counters, as in the C headers.
        Check.Equal(8 + 8 * 39, Marshal.SizeOf(assembly.GetType("Limlink.GearlinkStatsNative", true)),
                    "GearlinkStats size");
        Check.Equal(8 + 8 * 9, Marshal.SizeOf(assembly.GetType("Limlink.GearscoutStatsNative", true)),
                    "GearscoutStats size");
        Check.Equal(IntPtr.Size == 8 ? 24 : 16, Marshal.SizeOf(assembly.GetType("Limlink.GearlinkFrameRefNative", true)),
                    "GearlinkFrameRef size");
    }

    private static void FrameFormat()
    {
        // A device's answer to discovery, and frames that are none.
        Announcement a;
        Check.True(Announcement.TryParse(new LimFrame(101, 0x0A0200C0, 5000, 1, 3, null), out a), "announcement");
        Check.Equal("192.0.2.10:5000 (2 of 3)", a.ToString(), "announcement read");
        Check.True(!Announcement.TryParse(new LimFrame(102, 0x0A0200C0, 5000, 0, 1, null), out a), "another type");
        Check.True(!Announcement.TryParse(new LimFrame(101, 0x0A0200C0, 0, 0, 1, null), out a), "port 0");
        Check.True(!Announcement.TryParse(new LimFrame(101, 0x0A0200C0, 5000, 1, 1, null), out a), "index past count");
        Check.True(!Announcement.TryParse(new LimFrame(101, 0x0A0200C0, 5000, 0, 1, new byte[] { 1 }), out a),
                   "with a body");

        var keepAlive = new LimFrame(LimFrameType.KeepAlive) { Route = 1 };
        Check.True(keepAlive.ToBytes().SequenceEqual(KeepAliveGolden), "keep-alive bytes");
        Check.Equal(0xF4EC9687u, keepAlive.CheckWord, "keep-alive check word");
        Check.Equal(0xF4EC9ED6u, new LimFrame(LimFrameType.DiscoveryRequest, 2111, 0, 0, 0).CheckWord,
                    "discovery request check word");

        var frame = new LimFrame(3000, 1, 2, 3, 4, Encoding.ASCII.GetBytes("body"));
        Check.Equal(44, frame.TotalLength, "total length");
        uint check = frame.CheckWord;
        frame.Route = 77;
        Check.Equal(check, frame.CheckWord, "route lies outside the check word");
        frame.Param2 = 9;
        Check.Equal(LimFrame.ComputeCheckWord(frame.ToBytes()), frame.CheckWord, "a setter reseals");
        LimFrame back = LimFrame.FromBytes(frame.ToBytes());
        Check.Equal("body", Encoding.ASCII.GetString(back.Body.Array, back.Body.Offset, back.Body.Count), "body");
        Check.Equal(9u, back.Param2, "param2 back");

        // Bytes that are no frame, each refused with its reason.
        byte[] good = frame.ToBytes();
        var cases = new[] {
            new { Bytes = good.Take(39).ToArray(), Reason = "header alone" },
            new { Bytes = Patched(good, 0, 0x00), Reason = "a5 96 ec f5" },
            new { Bytes = Patched(good, 20, 0x55), Reason = "check word" },
            new { Bytes = Resealed(Patched(good, 32, 100)), Reason = "totalLength is 100" },
            new { Bytes = Resealed(Patched(good, 32, 24)), Reason = "totalLength is 24" },
        };
        foreach (var c in cases)
        {
            Check.Throws<FormatException>(() => LimFrame.FromBytes(c.Bytes), c.Reason);
        }
        // A frame inside a longer buffer: only its own bytes are taken.
        byte[] padded = new byte[5].Concat(good).Concat(new byte[7]).ToArray();
        Check.Equal(44, LimFrame.FromBytes(padded, 5, padded.Length - 5).TotalLength, "frame at an offset");
    }

    private static byte[] Patched(byte[] bytes, int at, byte value)
    {
        var copy = (byte[])bytes.Clone();
        copy[at] = value;
        return copy;
    }

    private static byte[] Resealed(byte[] bytes)
    {
        uint check = LimFrame.ComputeCheckWord(bytes);
        for (int i = 0; i < 4; ++i)
        {
            bytes[36 + i] = (byte)(check >> (8 * i));
        }
        return bytes;
    }

    private static void Link()
    {
        using (var sim = new Sim("--echo", "--send-rate", "20", "--quiet"))
        using (var r = new Recorder())
        {
            Check.True(r.Link.Open(7, "127.0.0.1", sim.Port), "Open of a new device is true");
            LinkEventArgs up = r.WaitEvent(7, LinkEventCode.Connected, 5);
            Check.Equal("127.0.0.1", up.Address, "address of the notification");
            Check.Equal(sim.Port, up.Port, "port of the notification");

            // Host to device and back (the simulator echoes).
            r.Link.Send(7, new LimFrame(4242, 11, 0, 0, 0, Encoding.ASCII.GetBytes("dotnet")));
            FrameReceivedEventArgs echo = r.Frames.WaitFor(f => f.Frame.Type == 4242, 5, "echo of a LimFrame");
            Check.Equal(7, echo.DeviceId, "device id");
            Check.Equal(7u, echo.Frame.Route, "route holds the device id");
            Check.Equal(11u, echo.Frame.Param0, "param0");
            Check.Equal("dotnet", Encoding.ASCII.GetString(echo.Frame.Body.Array, 40, 6), "body");

            // Bytes with a wrong check word: the library sets it as it sends.
            byte[] raw = new LimFrame(4343).ToBytes();
            raw[36] ^= 0xff;
            r.Link.Send(7, raw);
            FrameReceivedEventArgs rawEcho = r.Frames.WaitFor(f => f.Frame.Type == 4343, 5, "echo of raw bytes");
            Check.Equal(LimFrame.ComputeCheckWord(rawEcho.Frame.ToBytes()), rawEcho.Frame.CheckWord,
                        "the check word was set on the way");

            // Device to host: its own frames, counted in param0.
            r.Frames.WaitFor(f => f.Frame.Type == 3000 && f.Frame.Param0 >= 3, 5, "the device's own frames");
            r.WaitEvent(7, LinkEventCode.KeepAliveAnswered, 9);

            // The counters: both frames out, every frame in delivered, nothing lost.
            LinkStats stats = null;
            for (int i = 0; i < 100 && (stats == null || stats.FramesWritten < 2); ++i, Thread.Sleep(20))
            {
                stats = r.Link.GetStats(7);
            }
            Check.True(stats.LinkUp, "stats: link up");
            Check.Equal(1ul, stats.Connections, "stats: one connection");
            Check.Equal(2ul, stats.FramesAccepted, "stats: frames accepted");
            Check.Equal(2ul, stats.FramesWritten, "stats: frames written");
            Check.Equal(86ul, stats.BytesWritten, "stats: bytes written (46 and 40)");
            Check.True(stats.FramesDelivered >= 5, "stats: frames delivered " + stats.FramesDelivered);
            Check.Equal(stats.FramesReceived, stats.FramesDelivered + stats.WaitingToHostFrames, "stats: received");
            Check.Equal(0ul, stats.FramesDropped, "stats: nothing dropped");
            Check.True(stats.KeepAliveReplies >= 1 && stats.KeepAliveRoundTripUs > 0, "stats: keep-alive round trip");
            Check.Throws<ArgumentException>(() => r.Link.GetStats(8), "device 8 is not open");

            // Opening it again moves it: false, and the link comes up anew.
            int mark = r.Events.Count;
            Check.True(!r.Link.Open(7, "127.0.0.1", sim.Port), "Open of an open device is false");
            r.WaitEvent(7, LinkEventCode.Closing, 5, mark);
            r.WaitEvent(7, LinkEventCode.Connected, 5, mark);

            r.Link.Close(7);
            int frames = r.Frames.Count, events = r.Events.Count;
            Thread.Sleep(300);
            Check.Equal(frames, r.Frames.Count, "no frame after Close");
            Check.Equal(events, r.Events.Count, "no notification after Close");
            Check.Equal(0, r.Thrown.Count, "no handler threw");
        }
    }

    private static void Reconnect()
    {
        using (var sim = new Sim("--echo", "--drop-after", "1", "--drop-limit", "1", "--quiet"))
        using (var r = new Recorder())
        {
            r.Link.Open(3, "127.0.0.1", sim.Port);
            r.WaitEvent(3, LinkEventCode.Connected, 5);
            r.WaitEvent(3, LinkEventCode.Closing, 5);
            int closing = r.Events.IndexOf(e => e.Code == LinkEventCode.Closing);
            r.WaitEvent(3, LinkEventCode.Connected, 5, closing + 1);
            // The link that came back carries frames both ways.
            r.Link.Send(3, new LimFrame(5000, 77, 0, 0, 0, null));
            FrameReceivedEventArgs echo = r.Frames.WaitFor(f => f.Frame.Type == 5000, 5, "echo after the reconnect");
            Check.Equal(77u, echo.Frame.Param0, "param0 of the echo");
        }
    }

    [StructLayout(LayoutKind.Sequential)]
    private struct FileLimit
    {
        public ulong Current;
        public ulong Maximum;
    }

    private const int RlimitNofile = 7; // Linux

    [DllImport("libc", EntryPoint = "getrlimit", SetLastError = true)]
    private static extern int GetFileLimit(int resource, out FileLimit limit);

    [DllImport("libc", EntryPoint = "setrlimit", SetLastError = true)]
    private static extern int SetFileLimit(int resource, ref FileLimit limit);

    private static LinkStats WaitStats(Gearlink link, int id, Func<LinkStats, bool> done, string what)
    {
        LinkStats stats = null;
        for (int i = 0; i < 500 && (stats == null || !done(stats)); ++i, Thread.Sleep(20))
        {
            stats = link.GetStats(id);
        }
        Check.True(done(stats), what + ": " + stats.LastFailure);
        return stats;
    }

    // The counters say why in words: a port that refuses, then (on Linux) a
    // process with no descriptor left for the device's socket.
    private static void WhyNotConnected()
    {
        using (var sim = new Sim("--refuse-for", "60", "--quiet"))
        using (var r = new Recorder())
        {
            DateTimeOffset before = DateTimeOffset.UtcNow.AddSeconds(-1);
            r.Link.Open(6, "127.0.0.1", sim.Port);
            LinkStats stats = WaitStats(r.Link, 6, s => s.ConnectFailures >= 1, "a refused attempt");
            Check.Equal(FailureCause.Refused, stats.LastFailureCause, "cause");
            Check.True(stats.LastFailure.StartsWith("refused at "), "in words: " + stats.LastFailure);
            Check.True(stats.LastFailureTime >= before && stats.LastFailureTime <= DateTimeOffset.UtcNow.AddSeconds(1),
                       "when: " + stats.LastFailureTime);
            Check.Equal(0ul, stats.Connections, "no connection");
            if (Environment.OSVersion.Platform != PlatformID.Unix || !Directory.Exists("/proc/self/fd"))
            {
                return;
            }
            FileLimit was;
            Check.Equal(0, GetFileLimit(RlimitNofile, out was), "getrlimit");
            var fillers = new List<FileStream>();
            try
            {
                var low = new FileLimit { Current = (ulong)Directory.GetFiles("/proc/self/fd").Length + 32, Maximum = was.Maximum };
                Check.Equal(0, SetFileLimit(RlimitNofile, ref low), "setrlimit");
                // The descriptor that the attempt under way holds is taken too
                // as soon as it is given back.
                stats = WaitStats(r.Link, 6, s =>
                {
                    while (true)
                    {
                        try
                        {
                            fillers.Add(new FileStream("/dev/null", FileMode.Open, FileAccess.Read));
                        }
                        catch (IOException)
                        {
                            return s.LastFailureCause == FailureCause.NoDescriptor;
                        }
                    }
                }, "no descriptor left");
            }
            finally
            {
                foreach (FileStream f in fillers)
                {
                    f.Dispose();
                }
                SetFileLimit(RlimitNofile, ref was);
            }
            Check.True(stats.LastFailure.StartsWith("no descriptor left at "), "in words: " + stats.LastFailure);
        }
    }

    // The log: each line with its level, device and port, raised while the
    // event has handlers; the trace lines on standard output meanwhile not.
    private static void LogEvents()
    {
        using (var sim = new Sim("--quiet"))
        using (var refusing = new Sim("--refuse-for", "60", "--quiet"))
        using (var r = new Recorder())
        {
            var lines = new Inbox<LogEventArgs>();
            EventHandler<LogEventArgs> take = (s, e) => lines.Add(e);
            r.Link.LogLevel = LogLevel.Debug;
            r.Link.Log += take;
            r.Link.Open(4, "127.0.0.1", refusing.Port);
            r.Link.Open(5, "127.0.0.1", sim.Port);
            LogEventArgs up = lines.WaitFor(e => e.DeviceId == 5 && e.Text.Contains("connect to server"), 5,
                                            "the connect line of device 5");
            Check.Equal(LogLevel.Info, up.Level, "level of the connect line");
            Check.Equal("127.0.0.1", up.Address, "address");
            Check.Equal(sim.Port, up.Port, "port");
            Check.Equal("connect to server[127.0.0.1]", up.Text, "text without a line end");
            LogEventArgs refused = lines.WaitFor(e => e.DeviceId == 4 && e.Text.EndsWith("failed: refused"), 5,
                                                 "a refused attempt of device 4");
            Check.Equal(LogLevel.Debug, refused.Level, "level of a failed attempt");
            Check.Equal(refusing.Port, refused.Port, "its port");
            Check.True(refused.ToString().StartsWith("device 4 (127.0.0.1:"), refused.ToString());
            Check.Throws<ArgumentOutOfRangeException>(() => r.Link.LogLevel = (LogLevel)9, "Error to Debug");
            r.Link.Log -= take;
        }
    }

    private static void Refusals()
    {
        using (var sim = new Sim("--echo", "--quiet"))
        {
            Recorder r = new Recorder();
            Check.Throws<InvalidOperationException>(() => new Gearlink(), "already live");
            // Ids and ports out of range: id, port, what the refusal says.
            foreach (var bad in new[] { Tuple.Create(-1, 1, "0 to 65535"), Tuple.Create(65536, 1, "0 to 65535"),
                                        Tuple.Create(1, 0, "1 to 65535"), Tuple.Create(1, 65536, "1 to 65535") })
            {
                Check.Throws<ArgumentOutOfRangeException>(() => r.Link.Open(bad.Item1, "127.0.0.1", bad.Item2),
                                                          bad.Item3);
            }
            foreach (string bad in new[] { "1.2.3", "256.0.0.1", "localhost", " 1.2.3.4", "1.2.3.4.",
                                           "", "0x7f.0.0.1", "1.2.-3.4", "0000000001.2.3.4" })
            {
                Check.Throws<ArgumentException>(() => r.Link.Open(1, bad, 1), "not a dotted IPv4");
            }
            Check.Throws<ArgumentNullException>(() => r.Link.Open(1, null, 1), "address");
            // Leading zeros are decimal, as the library reads them.
            Check.True(r.Link.Open(2, "127.000.000.001", sim.Port), "leading zeros");
            r.WaitEvent(2, LinkEventCode.Connected, 5);

            Check.Throws<ArgumentException>(() => r.Link.Close(99), "device 99 is not open");
            Check.Throws<ArgumentException>(() => r.Link.Send(99, new LimFrame(1)), "device 99 is not open");
            // 64 MiB is taken; a byte more is refused for its size, not for the device.
            Check.True(r.Link.Open(3, "127.0.0.1", 1), "a device that never connects");
            r.Link.Send(3, new LimFrame(1, new byte[Gearlink.SendMaxLength - LimFrame.HeaderSize]));
            Check.Throws<ArgumentException>(
                () => r.Link.Send(3, new LimFrame(1, new byte[Gearlink.SendMaxLength - LimFrame.HeaderSize + 1])),
                "67108865 bytes is larger than 67108864");
            r.Link.Close(3);
            // A memory budget of 1 MiB: a second frame of 768 KiB for a device
            // that never connects finds no room, and says so.
            try
            {
                Check.Equal(1ul << 20, r.Link.SetMemoryBudget(1).HostBytes, "at least 1 MiB");
                Check.True(r.Link.Open(4, "127.0.0.1", 1), "a device that never connects");
                r.Link.Send(4, new LimFrame(1, new byte[768 * 1024]));
                Check.Throws<InvalidOperationException>(
                    () => r.Link.Send(4, new LimFrame(1, new byte[768 * 1024])), "no room for the frame");
                Check.True(r.Link.GetMemoryBudget().HeldBytes >= 768 * 1024, "held");
                r.Link.Close(4);
            }
            finally
            {
                r.Link.SetMemoryBudget(0);
            }
            Check.Throws<ArgumentException>(() => r.Link.Send(2, new byte[39]), "header alone");
            Check.Throws<ArgumentException>(() => r.Link.Send(2, new byte[40]), "not a LIM frame: it starts with 00000000");
            byte[] overlong = new LimFrame(1).ToBytes();
            overlong[32] = 100;
            Check.Throws<ArgumentException>(() => r.Link.Send(2, overlong), "totalLength is 100");

            // From a handler, Dispose and the constructor are refused; the
            // library stays live and delivers on.
            var refused = new Inbox<Exception>();
            r.Link.FrameReceived += (s, e) => {
                if (e.Frame.Type != 6000) return;
                try { r.Link.Dispose(); } catch (Exception x) { refused.Add(x); }
                try { new Gearlink(); } catch (Exception x) { refused.Add(x); }
            };
            r.Link.Send(2, new LimFrame(6000));
            refused.WaitFor(x => true, 5, "Dispose refused");
            refused.WaitFor(x => true, 5, "constructor refused", 1);
            foreach (Exception x in refused.Snapshot())
            {
                Check.True(x is InvalidOperationException && x.Message.Contains("event handler"),
                           "refusal from a handler: " + x);
            }
            r.Link.Send(2, new LimFrame(6001));
            r.Frames.WaitFor(f => f.Frame.Type == 6001, 5, "a frame after the refusals");

            r.Dispose();
            r.Dispose();
            Check.Throws<ObjectDisposedException>(() => r.Link.Open(1, "127.0.0.1", 1), "not initialised");
            Check.Throws<ObjectDisposedException>(() => r.Link.Send(2, new LimFrame(1)), "not initialised");
            Check.Throws<ObjectDisposedException>(() => r.Link.Close(2), "not initialised");

            // Once disposed, a new one may be made. Disposing it while another
            // thread sends: that thread's calls end in ObjectDisposedException
            // and nothing else (the library must not be released while a
            // call is inside it).
            var again = new Recorder();
            again.Link.Open(2, "127.0.0.1", sim.Port);
            again.WaitEvent(2, LinkEventCode.Connected, 5);
            Exception senderEnd = null;
            int accepted = 0;
            var sender = new Thread(() => {
                try
                {
                    while (true)
                    {
                        again.Link.Send(2, new LimFrame(6100));
                        ++accepted;
                    }
                }
                catch (Exception x)
                {
                    senderEnd = x;
                }
            });
            sender.Start();
            SpinWait.SpinUntil(() => Volatile.Read(ref accepted) > 1000, 5000);
            again.Dispose();
            Check.True(sender.Join(5000), "the sender ended");
            Check.True(senderEnd is ObjectDisposedException, "the sender's end: " + senderEnd);
        }
    }

    private static void ThrowingHandlers()
    {
        var trace = new ListTrace();
        Trace.Listeners.Add(trace);
        try
        {
            using (var sim = new Sim("--send-rate", "50", "--quiet"))
            using (var link = new Gearlink())
            {
                var thrown = new Inbox<CallbackExceptionEventArgs>();
                int frames = 0;
                link.FrameReceived += (s, e) => {
                    Interlocked.Increment(ref frames);
                    throw new InvalidOperationException("boom " + e.Frame.Param0);
                };
                link.LinkEvent += (s, e) => { throw new ApplicationException("link boom"); };
                EventHandler<CallbackExceptionEventArgs> report = (s, e) => thrown.Add(e);
                link.CallbackException += report;
                link.Open(1, "127.0.0.1", sim.Port);
                thrown.WaitFor(e => e.EventName == "LinkEvent" && e.Exception.Message == "link boom", 5,
                               "the LinkEvent handler's exception");
                thrown.WaitFor(e => e.EventName == "FrameReceived" && e.Exception.Message == "boom 9", 5,
                               "the tenth FrameReceived exception");

                // Without a CallbackException handler, and with one that
                // throws itself, the exceptions go to Trace; frames go on.
                link.CallbackException -= report;
                trace.Lines.WaitFor(l => l.Contains("FrameReceived") && l.Contains("boom"), 5, "a traced exception");
                link.CallbackException += (s, e) => { throw new Exception("the reporter fails too"); };
                trace.Lines.WaitFor(l => l.Contains("the reporter fails too"), 5, "the reporter's exception traced");
                int before = frames;
                SpinWait.SpinUntil(() => frames > before + 5, 5000);
                Check.True(frames > before + 5, "frames still arrive");
            }
        }
        finally
        {
            Trace.Listeners.Remove(trace);
        }
    }

    // Collections forced all the time while frames flow both ways: the
    // library's callbacks must stay valid and no frame may be lost.
    private static void CollectionsWhileFramesFlow()
    {
        using (var sim = new Sim("--echo", "--send-rate", "400", "--quiet"))
        using (var r = new Recorder())
        {
            var deviceCounts = new List<uint>();
            var echoes = new List<uint>();
            r.Link.FrameReceived += (s, e) => {
                // Garbage of its own, so that the collector has work.
                var junk = new byte[256];
                junk[0] = (byte)e.Frame.Param0;
                if (e.Frame.Type == 3000) lock (deviceCounts) deviceCounts.Add(e.Frame.Param0);
                else if (e.Frame.Type == 7000) lock (echoes) echoes.Add(e.Frame.Param0);
            };
            r.Link.Open(1, "127.0.0.1", sim.Port);
            r.WaitEvent(1, LinkEventCode.Connected, 5);

            bool stop = false;
            int collections = 0;
            var collector = new Thread(() => {
                while (!Volatile.Read(ref stop))
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    ++collections;
                    Thread.Sleep(5);
                }
            });
            collector.Start();
            uint sent = 0;
            var clock = Stopwatch.StartNew();
            try
            {
                while (clock.Elapsed.TotalSeconds < soakSeconds)
                {
                    for (int i = 0; i < 4; ++i)
                    {
                        r.Link.Send(1, new LimFrame(7000, sent++, 0, 0, 0, new byte[24]));
                    }
                    Thread.Sleep(10);
                }
            }
            finally
            {
                Volatile.Write(ref stop, true);
                collector.Join();
            }
            SpinWait.SpinUntil(() => { lock (echoes) return echoes.Count >= sent; }, 10000);

            Check.Equal(-1, r.Events.IndexOf(e => e.Code == LinkEventCode.Closing), "the link stayed up");
            lock (echoes)
            {
                Check.Equal((int)sent, echoes.Count, "every frame sent came back");
                for (int i = 0; i < echoes.Count; ++i)
                {
                    Check.Equal((uint)i, echoes[i], "echo in order");
                }
            }
            lock (deviceCounts)
            {
                // How many came is the pace of a loaded machine; that none
                // was lost is the promise.
                Check.True(deviceCounts.Count > 0, "the device's frames flowed: " + deviceCounts.Count);
                for (int i = 1; i < deviceCounts.Count; ++i)
                {
                    Check.Equal(deviceCounts[i - 1] + 1, deviceCounts[i], "the device's frames without a gap");
                }
            }
            Check.True(collections > 10 * soakSeconds, "collections forced: " + collections);
            Console.WriteLine("dotnet: {0} s: {1} frames sent and echoed, {2} from the device, {3} forced collections",
                              soakSeconds, sent, deviceCounts.Count, collections);
        }
    }

    // Frames come in batches from a library of 1007 on, and frame by frame
    // from an older one (made here by leaving the batch export unbound): the
    // events see the same frames in the same order either way.
    private static void Batches()
    {
        FieldInfo wanted = typeof(Gearlink).GetField("batchWanted", BindingFlags.Static | BindingFlags.NonPublic);
        Check.True(wanted != null, "Gearlink.batchWanted");
        foreach (bool batched in new[] { true, false })
        {
            if (batched && Gearlink.Version < 1007)
            {
                Console.WriteLine("dotnet: batches not tried: Gearlink {0} has no batch callback", Gearlink.Version);
                continue;
            }
            wanted.SetValue(null, batched);
            try
            {
                BatchesInOrder(batched);
                foreach (bool fromBatch in new[] { false, true })
                {
                    ClosedMidBatch(batched, fromBatch);
                }
                FrameRefsAreLent(batched);
            }
            catch (CheckFailed e)
            {
                throw new CheckFailed((batched ? "in batches: " : "frame by frame: ") + e.Message);
            }
            finally
            {
                wanted.SetValue(null, true);
            }
        }
    }

    private static void BatchesInOrder(bool batched)
    {
        const int Size = 120, Devices = 3, Wanted = 3000;
        using (var sim = new Sim("--devices", Devices.ToString(), "--flood", "--send-size", Size.ToString(), "--quiet"))
        using (var link = new Gearlink())
        {
            Check.Equal(batched, link.Batched, "Batched");
            var byBatch = Enumerable.Range(0, Devices).Select(_ => new List<uint>()).ToArray();
            var byFrame = Enumerable.Range(0, Devices).Select(_ => new List<uint>()).ToArray();
            var sizes = new List<int>();
            var broken = new List<string>();
            int fewest = 0;
            link.FramesReceived += (s, e) => {
                sizes.Add(e.Count);
                foreach (FrameRef f in e.Frames)
                {
                    if (f.Length != Size || f.ReadWord(8) != Size || f.ReadWord(0) != LimFrame.Magic || f.Type != 3000)
                    {
                        broken.Add(string.Format("device {0}: {1} bytes of type {2}", f.DeviceId, f.Length, f.Type));
                    }
                    byBatch[f.DeviceId].Add(f.ReadWord(4));
                }
            };
            link.FrameReceived += (s, e) => {
                if (e.Frame.TotalLength != Size || e.Frame.Body.Count != Size - LimFrame.HeaderSize)
                {
                    broken.Add(string.Format("event of device {0}: {1} bytes", e.DeviceId, e.Frame.TotalLength));
                }
                byFrame[e.DeviceId].Add(e.Frame.Param0);
                Volatile.Write(ref fewest, byFrame.Min(l => l.Count));
            };
            for (int i = 0; i < Devices; ++i)
            {
                link.Open(i, "127.0.0.1", sim.Ports[i]);
            }
            SpinWait.SpinUntil(() => Volatile.Read(ref fewest) >= Wanted, 10000);
            for (int i = 0; i < Devices; ++i)
            {
                link.Close(i);
            }
            // Closed: no handler runs any more.
            Check.Equal(0, broken.Count, "whole frames: " + string.Join("; ", broken.Take(3)));
            for (int i = 0; i < Devices; ++i)
            {
                List<uint> frames = byFrame[i];
                Check.True(frames.Count >= Wanted, string.Format("device {0}: {1} frames in 10 s", i, frames.Count));
                // A flood this short loses nothing: no gap, no double, no swap.
                for (int k = 1; k < frames.Count; ++k)
                {
                    Check.Equal(frames[k - 1] + 1, frames[k], string.Format("device {0}: frame {1} in order", i, k));
                }
                Check.True(byBatch[i].SequenceEqual(frames), "device " + i + ": the batches held the frames raised");
            }
            if (batched)
            {
                Check.True(sizes.Max() > 1 && sizes.Max() <= 256, "batches of 2 to 256 frames: " + sizes.Max());
            }
            else
            {
                Check.True(sizes.All(n => n == 1), "one frame a call");
            }
        }
    }

    // A handler that closes a device, where more of that device's frames
    // follow in the batch: none of them is raised after the close.
    private static void ClosedMidBatch(bool batched, bool fromBatch)
    {
        using (var sim = new Sim("--devices", "2", "--flood", "--send-size", "120", "--quiet"))
        using (var link = new Gearlink())
        {
            var seen = new int[2];
            int zerosInBatch = 0, zerosSeen = 0, leftInBatch = -1, afterClose = 0;
            bool closed = false;
            var done = new ManualResetEventSlim();
            link.FramesReceived += (s, e) => {
                zerosInBatch = e.Frames.Count(f => f.DeviceId == 0);
                zerosSeen = 0;
                if (fromBatch && !closed && seen[0] >= 500 && zerosInBatch > 0)
                {
                    link.Close(0);
                    closed = true;
                    leftInBatch = zerosInBatch;
                    done.Set();
                }
            };
            link.FrameReceived += (s, e) => {
                if (e.DeviceId == 0)
                {
                    afterClose += closed ? 1 : 0;
                    ++zerosSeen;
                }
                Interlocked.Increment(ref seen[e.DeviceId]);
                int left = zerosInBatch - zerosSeen;
                if (!fromBatch && !closed && seen[0] >= 500 && (left > 0 || !batched))
                {
                    link.Close(0);
                    closed = true;
                    leftInBatch = left;
                    done.Set();
                }
            };
            link.Open(0, "127.0.0.1", sim.Ports[0]);
            link.Open(1, "127.0.0.1", sim.Ports[1]);
            string who = fromBatch ? "FramesReceived" : "FrameReceived";
            Check.True(done.Wait(15000), who + ": device 0 never reached 500 frames in a batch that held more");
            int ones = Volatile.Read(ref seen[1]);
            SpinWait.SpinUntil(() => Volatile.Read(ref seen[1]) >= ones + 1000, 10000);
            Check.True(Volatile.Read(ref seen[1]) >= ones + 1000, who + ": the other device went on");
            link.Close(1);
            Check.Equal(0, afterClose, who + ": frames of device 0 raised after its close");
            Check.True(!batched || leftInBatch > 0, who + ": the close came where the batch held more of the device");
        }
    }

    // A FrameRef reads the library's bytes only inside its handler, on its
    // thread; copies made there stay.
    private static void FrameRefsAreLent(bool batched)
    {
        using (var sim = new Sim("--send-rate", "200", "--send-size", "120", "--quiet"))
        using (var link = new Gearlink())
        {
            FrameBatchEventArgs kept = null;
            var copies = new List<byte[]>();
            Exception elsewhere = null;
            bool copied = false;
            var got = new ManualResetEventSlim();
            link.FramesReceived += (s, e) => {
                if (kept != null)
                {
                    return;
                }
                copies.AddRange(e.Frames.Select(f => f.ToArray()));
                FrameRef first = e.Frames.First();
                var other = new Thread(() => {
                    try { first.ReadWord(0); } catch (Exception x) { elsewhere = x; }
                });
                other.Start();
                other.Join();
                var into = new byte[first.Length + 3];
                first.CopyTo(into, 3);
                copied = into.Skip(3).SequenceEqual(first.ToFrame().ToBytes());
                kept = e;
                got.Set();
            };
            link.Open(0, "127.0.0.1", sim.Port);
            Check.True(got.Wait(5000), "a batch came");
            Check.True(elsewhere is InvalidOperationException, "a FrameRef read on another thread throws: " + elsewhere);
            Check.Throws<InvalidOperationException>(() => kept.Frames.First().ToArray(), "valid only inside");
            Check.Throws<InvalidOperationException>(() => default(FrameRef).ReadWord(0), "valid only inside");
            Check.True(copied, "CopyTo and ToFrame give the frame's bytes");
            Check.Equal(kept.Count, copies.Count, "a copy of each frame");
            Check.Equal(3000u, LimFrame.FromBytes(copies[0]).Type, "the copy reads as a frame");
        }
    }

    private static void Discovery()
    {
        using (var sim = new Sim("--address", "127.0.0.1", "--discovery", "127.0.0.1", "--devices", "2"))
        {
            var scout = new Gearscout();
            var frames = new Inbox<LimFrame>();
            var refused = new Inbox<Exception>();
            scout.FrameReceived += (s, e) => {
                frames.Add(e.Frame);
                if (e.Frame.Type == 101 && refused.Count == 0)
                {
                    try { scout.Dispose(); } catch (Exception x) { refused.Add(x); }
                }
            };
            Check.Throws<InvalidOperationException>(() => new Gearscout(), "already open");

            // One request right after opening: Discover waits until the
            // library listens on the group, so the answers are heard.
            scout.Discover();
            LimFrame answer = frames.WaitFor(f => f.Type == 101 && f.Param1 == (uint)sim.Port, 3,
                                             "the announcement of the first device, after one request");
            Announcement device;
            Check.True(Announcement.TryParse(answer, out device), "an announcement: " + answer);
            Check.Equal("127.0.0.1", device.Address, "announced address");
            Check.Equal(sim.Port, device.Port, "announced port");
            Check.Equal(2, device.Count, "devices announced");
            Exception refusal = refused.WaitFor(x => true, 2, "Dispose from a handler refused");
            Check.True(refusal is InvalidOperationException && refusal.Message.Contains("event handler"),
                       "Dispose from a handler: " + refusal);

            var record = new byte[Gearscout.ConfigurationRecordSize];
            for (int i = 0; i < record.Length; ++i) record[i] = (byte)i;
            scout.Configure(record, "127.0.0.1");
            sim.Log.WaitFor(l => l.Contains("configuration frame from") && l.Contains("len 368"), 5,
                            "limsim got the configuration frame");
            scout.Broadcast(new LimFrame(4100, 1, 2, 3, 4));
            sim.Log.WaitFor(l => l.Contains("type 4100"), 5, "limsim got the broadcast frame");
            DiscoveryStats heard = scout.GetStats();
            Check.True(heard.FramesDelivered >= 1 && heard.DatagramsReceived >= 1, "discovery stats: frames heard");
            Check.True(heard.Moves >= 1, "discovery stats: the receive socket was placed");
            Check.Equal(heard.FramesReceived, heard.FramesDelivered + heard.FramesDropped + heard.FramesWaiting,
                        "discovery stats: every frame received accounted for");

            Check.Throws<ArgumentException>(() => scout.Configure(new byte[327], "127.0.0.1"), "exactly 328");
            Check.Throws<ArgumentException>(() => scout.Configure(record, "1.2.3"), "not a dotted IPv4");
            Check.Throws<ArgumentException>(() => scout.Broadcast(new byte[10]), "header alone");
            Check.Throws<ArgumentException>(() => scout.Broadcast(new byte[40]), "not a LIM frame");

            scout.Dispose();
            Check.Throws<ObjectDisposedException>(() => scout.Discover(), "discovery is closed");
            Check.Throws<ObjectDisposedException>(() => scout.GetStats(), "discovery is closed");
            new Gearscout().Dispose();
        }
    }
}
