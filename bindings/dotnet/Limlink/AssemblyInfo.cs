using System.Reflection;

// The package's version, as project(limlink VERSION ...) in CMakeLists.txt
// gives it; scripts/test-dotnet.sh checks that the two agree.
[assembly: AssemblyTitle("Limlink")]
[assembly: AssemblyDescription("LIM field devices from C#: the Gearlink and Gearscout libraries")]
[assembly: AssemblyProduct("limlink")]
[assembly: AssemblyVersion("1.0.0.0")]
[assembly: AssemblyFileVersion("1.0.0.0")]
[assembly: AssemblyInformationalVersion("1.0")]
