// Argument checking shared by the command-line tools.
//
// Every parser here is strict: it accepts the whole text or nothing, never a
// prefix, and leaves its out value untouched on failure. All functions are
// stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace limtool {

// Exit codes of both tools, so that scripts can tell failures apart.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1, // a library call or a system call failed
    kExitUsage = 2,   // bad arguments or unusable input
    kExitNotSeen = 4, // the run ended without what was asked for (no answer, not connected)
};

// A dotted IPv4 address read by the libraries' own rule (plat::ParseIPv4):
// four decimal numbers from 0 to 255 joined by dots, leading zeros read as
// decimal, no spaces, nothing behind. Writes the address in network byte
// order. Hand the libraries FormatIPv4 of the result, never the text itself:
// they read a fixed number of bytes of it, and zeros can make it longer.
bool ParseDottedIPv4(const std::string& text, uint32_t* netOrder);

// The dotted text of an address held in network byte order.
std::string FormatIPv4(uint32_t netOrder);

// A TCP or UDP port from 1 to 65535.
bool ParsePort(const std::string& text, int* port);

// A decimal integer from 0 to `max`.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

// A non-negative decimal number of at most `max` (for seconds and rates).
bool ParseDecimal(const std::string& text, double max, double* value);

// True when `name` is one of `names`.
bool IsOneOf(const std::string& name, std::initializer_list<const char*> names);

// Walks argv of the form  [--name value | --name=value | positional]...
// An option's value is the text behind '=' or else the next argument.
class OptionReader {
public:
    OptionReader(int argc, char** argv, int first) : argc_(argc), argv_(argv), next_(first) {}

    bool Done() const { return next_ >= argc_; }
    // Takes the next argument. True when it is an option ("-x" or "--name");
    // *name then holds it without any "=value" part.
    bool Next(std::string* name, std::string* positional);
    // The value of the option just taken. False when there is none.
    bool Value(std::string* value);

private:
    int argc_;
    char** argv_;
    int next_;
    bool hasInline_ = false;
    std::string inline_;
};

} // namespace limtool
