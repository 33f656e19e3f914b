// The MQTT ends of the cluster benchmark (bench/cluster/run.py), on
// libmosquitto as the bridge is, so that neither end is what it measures.
//
//   peer consume PORT TOPIC SECONDS [DRAIN]   subscribes (QoS 1); says
//       "ready" once subscribed, counts for SECONDS, then takes what is still
//       on its way (until 2 s bring nothing new, DRAIN s at the most, 30 by
//       default) and prints one line
//       of JSON: messages in the window and in all, frames lost (gaps in each
//       topic's counters) and come twice, and the time from a frame's making
//       (the stamp limsim --stamp puts in it) to here, p50 and p99.
//   peer publish PORT PREFIX TOPICS RATE SECONDS SIZE CONNECTIONS QOS
//       the broker alone: RATE frames a second over PREFIX/0/rx ...
//       PREFIX/TOPICS-1/rx from CONNECTIONS clients (each its share of the
//       topics), LIM frames as limsim --stamp makes them.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

uint64_t UnixUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t Word(const uint8_t* p, int i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}

void SetWord(uint8_t* p, int i, uint32_t v) {
    std::memcpy(p + 4 * i, &v, 4);
}

struct Topic {
    std::unordered_set<uint32_t> seen;
    uint32_t min = UINT32_MAX, max = 0;
};

struct Consumer {
    std::mutex mutex;
    std::unordered_map<std::string, Topic> topics;
    std::vector<uint32_t> latencyUs;
    uint64_t messages = 0, inWindow = 0;
    bool counting = true;
    std::atomic<bool> subscribed{false};
    std::atomic<double> lastNew{0};
};

void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<Consumer*>(self);
    if (m->payloadlen < 40) {
        return;
    }
    const auto* p = static_cast<const uint8_t*>(m->payload);
    const uint64_t stamp = Word(p, 5) | uint64_t{Word(p, 6)} << 32;
    const uint64_t now = UnixUs();
    std::lock_guard<std::mutex> lock(c->mutex);
    c->messages += 1;
    c->inWindow += c->counting ? 1 : 0;
    Topic& t = c->topics[m->topic];
    const uint32_t counter = Word(p, 4);
    if (t.seen.insert(counter).second) {
        c->lastNew = Seconds();
        t.min = std::min(t.min, counter);
        t.max = std::max(t.max, counter);
        if (stamp != 0 && now >= stamp) {
            c->latencyUs.push_back(
                static_cast<uint32_t>(std::min<uint64_t>(now - stamp, UINT32_MAX)));
        }
    }
}

double Percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) {
        return -1;
    }
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i] / 1000.0;
}

int Consume(int port, const char* topic, double seconds, double drainS) {
    Consumer c;
    std::string id = "bench-consumer-" + std::to_string(getpid());
    mosquitto* m = mosquitto_new(id.c_str(), true, &c);
    mosquitto_message_callback_set(m, OnMessage);
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* self, int, int, const int*) {
        static_cast<Consumer*>(self)->subscribed = true;
    });
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(m, nullptr, topic, 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "peer: cannot subscribe on port %d\n", port);
        return 1;
    }
    const double until = Seconds() + 30;
    while (!c.subscribed && Seconds() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const double start = Seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.counting = false;
    }
    const double window = Seconds() - start;
    c.lastNew = Seconds();
    const double drainUntil = Seconds() + drainS;
    while (Seconds() - c.lastNew < 2 && Seconds() < drainUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    std::lock_guard<std::mutex> lock(c.mutex);
    uint64_t distinct = 0, lost = 0;
    for (auto& [name, t] : c.topics) {
        distinct += t.seen.size();
        lost += t.max - t.min + 1 - t.seen.size();
    }
    std::printf(
        "{\"window_s\": %.3f, \"in_window\": %llu, \"messages\": %llu, \"distinct\": %llu, "
        "\"lost\": %llu, \"dup\": %llu, \"topics\": %zu, \"p50_ms\": %.2f, "
        "\"p99_ms\": %.2f}\n",
        window, static_cast<unsigned long long>(c.inWindow),
        static_cast<unsigned long long>(c.messages), static_cast<unsigned long long>(distinct),
        static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(c.messages - distinct), c.topics.size(),
        Percentile(c.latencyUs, 50), Percentile(c.latencyUs, 99));
    mosquitto_destroy(m);
    return 0;
}

// One connection's share: every `connections`-th topic from `first` on.
void PublishShare(int port, const std::vector<std::string>* names, size_t first, size_t step,
                  double rate, double seconds, int size, int qos, uint64_t* sent) {
    std::string id = "bench-alone-" + std::to_string(getpid()) + "-" + std::to_string(first);
    mosquitto* m = mosquitto_new(id.c_str(), true, nullptr);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "peer: cannot connect to port %d\n", port);
        mosquitto_destroy(m);
        return;
    }
    std::vector<size_t> mine;
    for (size_t i = first; i < names->size(); i += step) {
        mine.push_back(i);
    }
    std::vector<uint32_t> counters(mine.size(), 0);
    std::vector<uint8_t> frame(static_cast<size_t>(std::max(size, 40)), 0);
    SetWord(frame.data(), 0, 0xA596ECF5u);
    SetWord(frame.data(), 1, 0x01000000u);
    SetWord(frame.data(), 3, 3000);
    SetWord(frame.data(), 8, static_cast<uint32_t>(frame.size()));
    const double start = Seconds();
    while (!mine.empty() && Seconds() - start < seconds) {
        auto due = static_cast<uint64_t>((Seconds() - start) * rate);
        const uint64_t now = UnixUs();
        for (; *sent < due; ++*sent) {
            size_t k = *sent % mine.size();
            SetWord(frame.data(), 4, counters[k]++);
            SetWord(frame.data(), 5, static_cast<uint32_t>(now));
            SetWord(frame.data(), 6, static_cast<uint32_t>(now >> 32));
            uint32_t check = 0;
            for (int w : {0, 1, 3, 4, 5, 6, 7, 8}) {
                check ^= Word(frame.data(), w);
            }
            SetWord(frame.data(), 9, check);
            mosquitto_publish(m, nullptr, (*names)[mine[k]].c_str(), static_cast<int>(frame.size()),
                              frame.data(), qos, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What libmosquitto still holds goes out before the goodbye.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
}

int Publish(int port, const char* prefix, int topics, double rate, double seconds, int size,
            int connections, int qos) {
    std::vector<std::string> names;
    for (int i = 0; i < topics; ++i) {
        names.push_back(std::string(prefix) + "/" + std::to_string(i) + "/rx");
    }
    const size_t n = static_cast<size_t>(std::max(connections, 1));
    std::vector<uint64_t> sent(n, 0);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < n; ++c) {
        threads.emplace_back(PublishShare, port, &names, c, n, rate / static_cast<double>(n),
                             seconds, size, qos, &sent[c]);
    }
    uint64_t total = 0;
    for (size_t c = 0; c < n; ++c) {
        threads[c].join();
        total += sent[c];
    }
    std::printf("{\"sent\": %llu}\n", static_cast<unsigned long long>(total));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    mosquitto_lib_init();
    int rc = 2;
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "consume") == 0) {
        rc = Consume(std::atoi(argv[2]), argv[3], std::atof(argv[4]),
                     argc == 6 ? std::atof(argv[5]) : 30);
    } else if (argc == 10 && std::strcmp(argv[1], "publish") == 0) {
        rc =
            Publish(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]),
                    std::atof(argv[6]), std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9]));
    } else {
        std::fprintf(stderr,
                     "usage: peer consume PORT TOPIC SECONDS [DRAIN] | peer publish PORT PREFIX "
                     "TOPICS RATE SECONDS SIZE CONNECTIONS QOS\n");
    }
    mosquitto_lib_cleanup();
    return rc;
}
