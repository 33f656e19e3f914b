// limpeer: the Linux-side device that the Windows host test talks to.
//
//   limpeer --port-file FILE [--group-on ADDRESS --capture FILE] [--seconds N]
//
// TCP: listens on 127.0.0.1 on a port of the system's choice, writes the port
// to --port-file, and serves one host connection at a time:
//   - on accept it sends a hello frame (type 501, param0 = connection number);
//   - a keep-alive (type 10) is answered with a reply (type 11);
//   - a frame of type 900 makes it drop the connection, as a lost link would;
//   - any other frame comes back as a report (type 500) whose body is the
//     frame exactly as it arrived, so the host can check the wire bytes.
// UDP, with --group-on (needs root for its raw socket): joins 237.1.1.200
// on ADDRESS, appends every
// datagram to --capture as one line "SOURCE TOS HEXBYTES", and answers each
// discovery request (type 100) with a discovery answer (type 101) sent to the
// group from ADDRESS.
//
// It ends on SIGTERM or SIGINT, or after --seconds (default 300), whichever
// comes first. The frame code is written anew here on purpose: the test must
// not trust the library's own encoder to check the library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0xF5EC96A5u;
constexpr uint32_t kFixedWord = 0x01000000u;
constexpr uint32_t kHeader = 40;
constexpr uint32_t kMaxFrame = 1 << 20;
constexpr uint16_t kGroupPort = 2111;
const char* const kGroup = "237.1.1.200";

enum : uint32_t {
    kKeepAlive = 10,
    kKeepAliveReply = 11,
    kDiscoveryRequest = 100,
    kDiscoveryAnswer = 101,
    kReport = 500,
    kHello = 501,
    kDropLink = 900,
};

volatile sig_atomic_t stopRequested = 0;

void OnSignal(int) {
    stopRequested = 1;
}

uint32_t Word(const uint8_t* p, int index) {
    const uint8_t* w = p + 4 * index;
    return uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
}

void PutWord(std::vector<uint8_t>* frame, int index, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        (*frame)[4 * index + i] = uint8_t(value >> (8 * i));
    }
}

// A whole frame with its check word (words 0, 1 and 3 to 8; route excluded).
std::vector<uint8_t> MakeFrame(uint32_t type, uint32_t param0, const uint8_t* body,
                               size_t bodySize) {
    std::vector<uint8_t> f(kHeader + bodySize, 0);
    PutWord(&f, 0, kMagic);
    PutWord(&f, 1, kFixedWord);
    PutWord(&f, 3, type);
    PutWord(&f, 4, param0);
    PutWord(&f, 8, uint32_t(f.size()));
    uint32_t check = 0;
    for (int i : {0, 1, 3, 4, 5, 6, 7, 8}) {
        check ^= Word(f.data(), i);
    }
    PutWord(&f, 9, check);
    if (bodySize > 0) {
        std::memcpy(f.data() + kHeader, body, bodySize);
    }
    return f;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Cuts whole frames off the front of `stream`; bytes before a magic word are
// dropped. Calls handle(frame, size) for each; false from it stops the cut.
template <typename Handle>
bool CutFrames(std::vector<uint8_t>* stream, Handle handle) {
    size_t pos = 0;
    bool keepGoing = true;
    while (keepGoing && stream->size() - pos >= kHeader) {
        const uint8_t* p = stream->data() + pos;
        uint32_t length = Word(p, 8);
        if (Word(p, 0) != kMagic || length < kHeader || length > kMaxFrame) {
            ++pos;
            continue;
        }
        if (stream->size() - pos < length) {
            break;
        }
        keepGoing = handle(p, length);
        pos += length;
    }
    stream->erase(stream->begin(), stream->begin() + long(pos));
    return keepGoing;
}

struct Options {
    std::string portFile;
    std::string groupOn;
    std::string capture;
    int seconds = 300;
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--port-file") {
            o->portFile = argv[i + 1];
        } else if (key == "--group-on") {
            o->groupOn = argv[i + 1];
        } else if (key == "--capture") {
            o->capture = argv[i + 1];
        } else if (key == "--seconds") {
            o->seconds = std::atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return !o->portFile.empty() && (o->groupOn.empty() == o->capture.empty()) && o->seconds > 0;
}

int ListenLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("limpeer: listen");
        std::exit(1);
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

void WritePortFile(const std::string& path, uint16_t port) {
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%u\n", unsigned(port)) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), path.c_str()) != 0) {
        std::perror("limpeer: port file");
        std::exit(1);
    }
}

struct Group {
    int receiver = -1;
    int sender = -1;
    in_addr local{};
    in_addr group{};
    FILE* capture = nullptr;
};

void OpenGroup(const Options& o, Group* g) {
    if (inet_pton(AF_INET, o.groupOn.c_str(), &g->local) != 1 ||
        inet_pton(AF_INET, kGroup, &g->group) != 1) {
        std::fprintf(stderr, "limpeer: bad address %s\n", o.groupOn.c_str());
        std::exit(1);
    }
    // A raw socket sees the group's datagrams without binding port 2111,
    // which the discovery library under test must be free to bind.
    g->receiver = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    ip_mreq m{};
    m.imr_multiaddr = g->group;
    m.imr_interface = g->local;
    if (g->receiver < 0 ||
        setsockopt(g->receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        std::perror("limpeer: group receiver");
        std::exit(1);
    }
    g->sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = g->local;
    if (bind(g->sender, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        setsockopt(g->sender, IPPROTO_IP, IP_MULTICAST_IF, &g->local, sizeof g->local) != 0) {
        std::perror("limpeer: group sender");
        std::exit(1);
    }
    g->capture = std::fopen(o.capture.c_str(), "a");
    if (g->capture == nullptr) {
        std::perror("limpeer: capture");
        std::exit(1);
    }
}

void ServeDatagram(Group* g) {
    uint8_t packet[65536];
    ssize_t got = recv(g->receiver, packet, sizeof packet, MSG_DONTWAIT);
    // The IP header, then the UDP header, then the datagram.
    if (got < 20) {
        return;
    }
    size_t ipHeader = size_t(packet[0] & 15) * 4;
    if (ipHeader < 20 || size_t(got) < ipHeader + 8) {
        return;
    }
    in_addr destination;
    std::memcpy(&destination, packet + 16, 4);
    const uint8_t* udp = packet + ipHeader;
    uint16_t port = uint16_t(udp[2] << 8 | udp[3]);
    size_t udpLength = size_t(udp[4] << 8 | udp[5]);
    if (destination.s_addr != g->group.s_addr || port != kGroupPort || udpLength < 8 ||
        ipHeader + udpLength > size_t(got)) {
        return;
    }
    const uint8_t* buffer = udp + 8;
    ssize_t n = ssize_t(udpLength - 8);
    sockaddr_in from{};
    std::memcpy(&from.sin_addr, packet + 12, 4);
    char source[16];
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    std::fprintf(g->capture, "%s %u ", source, unsigned(packet[1]));
    for (ssize_t i = 0; i < n; ++i) {
        std::fprintf(g->capture, "%02x", buffer[i]);
    }
    std::fprintf(g->capture, "\n");
    std::fflush(g->capture);

    std::vector<uint8_t> stream(buffer, buffer + n);
    CutFrames(&stream, [&](const uint8_t* frame, uint32_t) {
        if (Word(frame, 3) == kDiscoveryRequest) {
            std::vector<uint8_t> answer = MakeFrame(kDiscoveryAnswer, 0xD0D0, nullptr, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kGroupPort);
            to.sin_addr = g->group;
            sendto(g->sender, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        return true;
    });
}

// One frame from the host; false when the connection is to be dropped.
bool ServeFrame(int client, const uint8_t* frame, uint32_t length) {
    switch (Word(frame, 3)) {
        case kKeepAlive:
            return SendAll(client, MakeFrame(kKeepAliveReply, 0, nullptr, 0));
        case kDropLink:
            return false;
        default:
            return SendAll(client, MakeFrame(kReport, 0, frame, length));
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: limpeer --port-file FILE [--group-on ADDRESS --capture FILE] "
                     "[--seconds N]\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    uint16_t port = 0;
    int listener = ListenLoopback(&port);
    Group group;
    if (!o.groupOn.empty()) {
        OpenGroup(o, &group);
    }
    WritePortFile(o.portFile, port);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    int client = -1;
    uint32_t connections = 0;
    std::vector<uint8_t> stream;
    while (stopRequested == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p[3];
        int count = 0;
        p[count++] = {client >= 0 ? client : listener, POLLIN, 0};
        if (group.receiver >= 0) {
            p[count++] = {group.receiver, POLLIN, 0};
        }
        if (poll(p, nfds_t(count), 100) <= 0) {
            continue;
        }
        if (group.receiver >= 0 && (p[1].revents & POLLIN) != 0) {
            ServeDatagram(&group);
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        if (client < 0) {
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                stream.clear();
                ++connections;
                if (!SendAll(client, MakeFrame(kHello, connections, nullptr, 0))) {
                    close(client);
                    client = -1;
                }
            }
            continue;
        }
        uint8_t buffer[65536];
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        bool keep = n > 0;
        if (keep) {
            stream.insert(stream.end(), buffer, buffer + n);
            keep = CutFrames(&stream, [&](const uint8_t* frame, uint32_t length) {
                return ServeFrame(client, frame, length);
            });
        }
        if (!keep) {
            close(client);
            client = -1;
        }
    }
    if (client >= 0) {
        close(client);
    }
    close(listener);
    if (group.capture != nullptr) {
        std::fclose(group.capture);
    }
    return 0;
}
