// FrameTally: how many frames, and how many bytes of them, something counted.
//
// Any thread adds and any thread reads, with no lock: the two numbers are
// each exact, though a reader between two adds may see one moved and not
// yet the other.
#pragma once

#include <atomic>
#include <cstdint>

struct FrameTally {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};

    void Add(uint64_t length) {
        frames.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(length, std::memory_order_relaxed);
    }
    uint64_t Frames() const { return frames.load(std::memory_order_relaxed); }
    uint64_t Bytes() const { return bytes.load(std::memory_order_relaxed); }
};

// A plain event count of the same kind.
struct EventTally {
    std::atomic<uint64_t> count{0};

    void Add() { count.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Count() const { return count.load(std::memory_order_relaxed); }
};
