// LimHost: a small .NET host on Gearlink.
//
//   LimHost ADDRESS PORT [SECONDS]
//
// Opens device 1 at ADDRESS:PORT, sends it one data frame each time the link
// comes up, prints every notification and every frame the device sends, and
// ends after SECONDS (default 8). Exit code 0 when the device connected and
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
            Thread.Sleep(seconds * 1000);
        }
        Console.WriteLine("LimHost: {0} connection(s), {1} frame(s) received", connects, frames);
        return connects > 0 && frames > 0 ? 0 : 1;
    }
}
