// The subcommands of limctl. Each takes the arguments behind its name
// (argv[first] on) and returns the process exit status (limtool::ExitCode).
#pragma once

int RunConnect(int argc, char** argv, int first);
int RunWatch(int argc, char** argv, int first);
int RunDiscover(int argc, char** argv, int first);
int RunConfig(int argc, char** argv, int first);
int RunStats(int argc, char** argv, int first);

extern const char kConnectUsage[];
extern const char kWatchUsage[];
extern const char kDiscoverUsage[];
extern const char kConfigUsage[];
extern const char kStatsUsage[];
