// The live screen of limctl watch: a table redrawn in place on a terminal.
//
// While a screen is open the libraries' trace lines, which they print on
// standard output, are caught before they reach the terminal and the latest
// of them are shown under the table instead of scrolling it away. Each
// platform's file (LiveScreenCurses.cpp on POSIX, ncurses; LiveScreenNone.cpp
// elsewhere) provides Open; CMake builds one.
//
// Thread contract: one thread opens, draws and closes. The libraries may print
// from their own threads at any time; nothing of theirs is lost, only held
// until the next Draw.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class LiveScreen {
public:
    // A screen on standard output when that is a terminal that can be drawn
    // on; nullptr otherwise (the caller then prints plain lines).
    static std::unique_ptr<LiveScreen> Open();

    virtual ~LiveScreen() = default;
    // Keys that are not characters, as Key returns them.
    enum : int { kNoKey = -1, kUp = 0x100, kDown, kPageUp, kPageDown, kHome, kEnd };

    // The terminal's width and height now: they follow resizes.
    virtual size_t Width() = 0;
    virtual size_t Height() = 0;
    // The next key the user pressed (a character or one of the above), or
    // kNoKey at once when none waits.
    virtual int Key() = 0;
    // Replaces the whole screen with `lines` (each at most Width() long) and
    // the latest trace lines under them.
    virtual void Draw(const std::vector<std::string>& lines) = 0;
    // Clears the screen and gives the terminal and standard output back as
    // they were before Open, trace lines still held included.
    virtual void Close() = 0;
};
