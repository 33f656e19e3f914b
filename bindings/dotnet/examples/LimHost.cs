// LimHost: a small .NET host on Gearlink.
//
//   LimHost ADDRESS PORT [SECONDS]
//
// Opens device 1 at ADDRESS:PORT, sends it one data frame each time the link
// comes up, prints every notification and every frame the device sends, and
// ends after SECONDS (default 8), or at once on Ctrl-C or SIGTERM: the
// library closes the device and the summary line is written, also when the
// output goes to a file or a pipe. Exit code 0 when the device connected and
// sent at least one frame, 1 otherwise, 2 for bad arguments.
//
// Build it beside Limlink.dll:
//   csc /r:Limlink.dll LimHost.cs          (Windows; or a project that references Limlink)
//   mcs -r:Limlink.dll LimHost.cs          (Mono)
using System;
using System.Text;
using System.Threading;
using Limlink;

internal static class LimHost
{
    private const int Device = 1;
    private const uint FrameType = 3000;

    private static int Main(string[] args)
    {
        int port, seconds = 8;
        if (args.Length < 2 || args.Length > 3 || !int.TryParse(args[1], out port) ||
            (args.Length == 3 && !int.TryParse(args[2], out seconds)) || seconds < 1)
        {
            Console.Error.WriteLine("usage: LimHost ADDRESS PORT [SECONDS]");
            return 2;
        }

        int connects = 0, frames = 0;
        // Ctrl-C and SIGTERM end the wait below instead of the process, so
        // that Dispose closes the device and the last lines are written.
        // SIGTERM reaches a .NET program as ProcessExit, which waits for this
        // handler: it waits in turn until Main has finished.
        var stop = new ManualResetEvent(false);
        var done = new ManualResetEvent(false);
        Console.CancelKeyPress += (sender, e) => {
            e.Cancel = true;
            stop.Set();
        };
        AppDomain.CurrentDomain.ProcessExit += (sender, e) => {
            stop.Set();
            done.WaitOne(10000);
        };
        WatchSignalsOnMono(stop);
        Console.WriteLine("LimHost: Gearlink {0}, Gearscout {1}", Gearlink.Version, Gearscout.Version);
        using (var link = new Gearlink())
        {
            // Both events come on the library's dispatcher thread; a GUI host
            // would hand them to its UI thread here (BeginInvoke).
            link.LinkEvent += (sender, e) => {
                Console.WriteLine("device {0} {1}:{2}: {3} ({4})", e.DeviceId, e.Address, e.Port,
                                  e.Code, (int)e.Code);
                if (e.Code == LinkEventCode.Connected)
                {
                    Interlocked.Increment(ref connects);
                    // Sending from a handler is allowed: the frame is copied at once.
                    link.Send(e.DeviceId, new LimFrame(FrameType, Encoding.ASCII.GetBytes("limhost\0")));
                }
            };
            link.FrameReceived += (sender, e) => {
                Interlocked.Increment(ref frames);
                Console.WriteLine("device {0}: {1}", e.DeviceId, e.Frame);
            };
            link.CallbackException += (sender, e) =>
                Console.Error.WriteLine("LimHost: a handler of {0} threw: {1}", e.EventName, e.Exception);
            try
            {
                link.Open(Device, args[0], port);
            }
            catch (ArgumentException e)
            {
                Console.Error.WriteLine("LimHost: {0}", e.Message);
                return 2;
            }
            stop.WaitOne(seconds * 1000);
        }
        Console.WriteLine("LimHost: {0} connection(s), {1} frame(s) received", connects, frames);
        Console.Out.Flush();
        done.Set();
        return connects > 0 && frames > 0 ? 0 : 1;
    }

    // Mono ends a process on SIGTERM without ProcessExit, and on SIGINT too
    // when no terminal is attached; its Mono.Posix assembly lets a thread
    // wait for the signals instead. Looked up at run time, so that the
    // example builds and runs on Windows and .NET without it.
    private static void WatchSignalsOnMono(EventWaitHandle stop)
    {
        const string Posix = ", Mono.Posix, Version=4.0.0.0, Culture=neutral, PublicKeyToken=0738eb9f132ed756";
        Type signal = Type.GetType("Mono.Unix.UnixSignal" + Posix, false);
        Type signum = Type.GetType("Mono.Unix.Native.Signum" + Posix, false);
        if (Type.GetType("Mono.Runtime") == null || signal == null || signum == null)
        {
            return;
        }
        var waitOne = signal.GetMethod("WaitOne", Type.EmptyTypes);
        foreach (string name in new[] { "SIGTERM", "SIGINT" })
        {
            object caught = Activator.CreateInstance(signal, Enum.Parse(signum, name));
            var watcher = new Thread(() => {
                waitOne.Invoke(caught, null);
                stop.Set();
            });
            watcher.IsBackground = true;
            watcher.Start();
        }
    }
}
