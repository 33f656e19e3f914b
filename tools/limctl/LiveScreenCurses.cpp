#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "tools/common/Clock.h"
#include "tools/limctl/LiveScreen.h"

namespace {

constexpr size_t kTraceKept = 50;

// Control bytes would be drawn as "^X", two cells for one; bytes of other
// scripts are shown as one cell each. Either way a line keeps its width.
std::string Printable(std::string line) {
    for (char& c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            c = u == '\t' ? ' ' : '?';
        }
    }
    return line;
}

class CursesScreen : public LiveScreen {
public:
    ~CursesScreen() override { Close(); }

    bool Start() {
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        terminal_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        readEnd_ = fds[0];
        out_ = terminal_ >= 0 ? fdopen(dup(terminal_), "w") : nullptr;
        in_ = terminal_ >= 0 ? fdopen(dup(terminal_), "r") : nullptr;
        screen_ = out_ != nullptr && in_ != nullptr ? newterm(nullptr, out_, in_) : nullptr;
        if (screen_ == nullptr || dup2(fds[1], STDOUT_FILENO) < 0) {
            close(fds[1]);
            Close();
            return false;
        }
        close(fds[1]);
        curs_set(0);
        leaveok(stdscr, TRUE);
        // Keys are read without waiting and without echo; Ctrl-C stays a
        // signal.
        noecho();
        cbreak();
        nodelay(stdscr, TRUE);
        keypad(stdscr, TRUE);
        return true;
    }

    size_t Width() override {
        winsize ws{};
        if (ioctl(terminal_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0 &&
            is_term_resized(ws.ws_row, ws.ws_col)) {
            resizeterm(ws.ws_row, ws.ws_col);
        }
        return static_cast<size_t>(COLS > 0 ? COLS : 80);
    }

    size_t Height() override {
        Width();
        return static_cast<size_t>(LINES > 0 ? LINES : 24);
    }

    int Key() override {
        if (screen_ == nullptr) {
            return kNoKey;
        }
        int c = getch();
        switch (c) {
            case ERR:
                return kNoKey;
            case KEY_UP:
                return kUp;
            case KEY_DOWN:
                return kDown;
            case KEY_PPAGE:
                return kPageUp;
            case KEY_NPAGE:
                return kPageDown;
            case KEY_HOME:
                return kHome;
            case KEY_END:
                return kEnd;
            default:
                return c >= 0 && c < 0x100 ? c : kNoKey;
        }
    }

    void Draw(const std::vector<std::string>& lines) override {
        Collect();
        const int rows = LINES;
        const int cols = COLS;
        erase();
        int y = 0;
        for (const std::string& l : lines) {
            if (y >= rows) {
                break;
            }
            mvaddnstr(y++, 0, l.c_str(), cols);
        }
        // The trace section takes the rows the table leaves, the newest last.
        int room = rows - y - 2;
        if (room > 0 && !trace_.empty()) {
            mvaddnstr(y + 1, 0, "library trace:", cols);
            size_t first = trace_.size() > static_cast<size_t>(room) ? trace_.size() - room : 0;
            for (size_t i = first; i < trace_.size(); ++i) {
                mvaddnstr(y + 2 + static_cast<int>(i - first), 0, trace_[i].c_str(), cols);
            }
        }
        refresh();
    }

    void Close() override {
        if (screen_ != nullptr) {
            erase();
            refresh();
            endwin();
            delscreen(screen_);
            screen_ = nullptr;
        }
        if (out_ != nullptr) {
            std::fclose(out_);
            out_ = nullptr;
        }
        if (in_ != nullptr) {
            std::fclose(in_);
            in_ = nullptr;
        }
        if (terminal_ >= 0) {
            std::fflush(stdout);
            dup2(terminal_, STDOUT_FILENO);
            close(terminal_);
            terminal_ = -1;
        }
        if (readEnd_ >= 0) {
            // What the libraries printed since the last Draw goes where it
            // would have gone without the screen.
            Collect();
            close(readEnd_);
            readEnd_ = -1;
            for (const std::string& l : unshown_) {
                std::printf("%s\n", l.c_str());
            }
            std::fflush(stdout);
        }
    }

private:
    void Collect() {
        if (readEnd_ < 0) {
            return;
        }
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(readEnd_, buffer, sizeof buffer)) > 0) {
            partial_.append(buffer, static_cast<size_t>(n));
        }
        size_t nl = 0;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, nl);
            partial_.erase(0, nl + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            trace_.push_back(Printable(limtool::TimeOfDay().substr(0, 8) + " " + line));
            unshown_.push_back(line);
            if (trace_.size() > kTraceKept) {
                trace_.pop_front();
            }
        }
        if (screen_ != nullptr) {
            unshown_.clear();
        }
    }

    int terminal_ = -1;
    int readEnd_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    SCREEN* screen_ = nullptr;
    std::string partial_;
    std::deque<std::string> trace_;
    std::vector<std::string> unshown_;
};

} // namespace

std::unique_ptr<LiveScreen> LiveScreen::Open() {
    if (!isatty(STDOUT_FILENO)) {
        return nullptr;
    }
    auto screen = std::make_unique<CursesScreen>();
    if (!screen->Start()) {
        return nullptr;
    }
    return screen;
}
