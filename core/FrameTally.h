// FrameTally: how many frames, and how many bytes of them, something counted.
//
// Any thread adds and any thread reads, with no lock: the two numbers are
// each exact, though a reader between two adds may see one moved and not
// yet the other. A tally may also meter what it counts into a memory
// budget's account (see MemoryBudget), so that the budget sees every frame
// that a count sees. A hot path counts a batch of frames with one AddBatch:
// one add of each number and one move of the budget, whatever the batch's
// size, so that threads that count side by side do not fight over the
// budget's figures frame by frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/MemoryBudget.h"

struct FrameTally {
    // Where what it counts is also metered: each frame as its length plus
    // `overhead`, into (entry) or out of (exit) a budget's account side.
    // Set before the first count; none by default.
    struct Meter {
        MemoryBudget::Account* account = nullptr;
        MemoryBudget::Side side = MemoryBudget::Side::ToHost;
        int64_t overhead = 0;
        bool exit = false;
    };

    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    Meter meter;

    void Add(uint64_t length) { AddBatch(1, length); }
    // `count` frames of `length` bytes in all.
    void AddBatch(uint64_t count, uint64_t length) {
        if (count == 0) {
            return;
        }
        frames.fetch_add(count, std::memory_order_relaxed);
        bytes.fetch_add(length, std::memory_order_relaxed);
        if (meter.account != nullptr) {
            const int64_t cost =
                static_cast<int64_t>(length) + static_cast<int64_t>(count) * meter.overhead;
            meter.account->Move(meter.side, meter.exit ? -cost : cost);
        }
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
