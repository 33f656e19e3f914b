// ManyDevices: a .NET host of many devices on Gearlink.
//
//   ManyDevices DEVICES_FILE [SECONDS]
//
// Opens every device of DEVICES_FILE (one ADDRESS:PORT a line, '#' starts a
// comment; ids 1, 2, ... in its order) and writes a line a second that sums
// the fleet up from the library's counters: how many are up, why the others
// are not (the cause of their last failed connection attempt, in words), and
// the frames received. The library's warnings come on standard error with
// the device they are about (its Log event). Ends after SECONDS (default:
// on Ctrl-C), closing every device.
//
// Build it beside Limlink.dll:
//   mcs -r:Limlink.dll ManyDevices.cs     (Mono; csc /r:Limlink.dll on Windows)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using Limlink;

internal static class ManyDevices
{
    private static int Main(string[] args)
    {
        int seconds = 0;
        if (args.Length < 1 || args.Length > 2 || (args.Length == 2 && !int.TryParse(args[1], out seconds)))
        {
            Console.Error.WriteLine("usage: ManyDevices DEVICES_FILE [SECONDS]");
            return 2;
        }
        var devices = new List<KeyValuePair<string, int>>();
        foreach (string raw in File.ReadAllLines(args[0]))
        {
            string line = raw.Split('#')[0].Trim();
            int colon = line.LastIndexOf(':');
            int port;
            if (colon > 0 && int.TryParse(line.Substring(colon + 1), out port))
            {
                devices.Add(new KeyValuePair<string, int>(line.Substring(0, colon), port));
            }
        }
        var stop = new ManualResetEvent(false);
        Console.CancelKeyPress += (sender, e) => {
            e.Cancel = true;
            stop.Set();
        };
        using (var link = new Gearlink())
        {
            // On the library's threads: keep it short.
            link.LogLevel = LogLevel.Warning;
            link.Log += (sender, e) => Console.Error.WriteLine(e);
            for (int i = 0; i < devices.Count; ++i)
            {
                link.Open(i + 1, devices[i].Key, devices[i].Value);
            }
            for (int t = 0; (seconds == 0 || t < seconds) && !stop.WaitOne(1000); ++t)
            {
                var stats = Enumerable.Range(1, devices.Count).Select(id => link.GetStats(id)).ToList();
                var why = stats.Where(s => !s.LinkUp)
                               .GroupBy(s => FailureCauses.Text(s.LastFailureCause))
                               .Select(g => string.Format(", {0} {1}", g.Count(), g.Key));
                Console.WriteLine("{0} devices: {1} up{2}, {3} frames", devices.Count, stats.Count(s => s.LinkUp),
                                  string.Concat(why), stats.Sum(s => (long)s.FramesDelivered));
            }
        }
        return 0;
    }
}
