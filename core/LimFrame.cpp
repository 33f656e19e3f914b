#include "core/LimFrame.h"

#include <atomic>
#include <cstring>
#include <new>

namespace lim {

uint32_t CheckWord(const uint8_t* header) {
    uint32_t x = 0;
    for (int w = 0; w <= kWordTotalLength; ++w) {
        if (w != kWordRoute) {
            x ^= GetWord(header, w);
        }
    }
    return x;
}

void FixCheckWord(uint8_t* header) {
    SetWord(header, kWordCheck, CheckWord(header));
}

bool HasValidCheckWord(const uint8_t* header) {
    return GetWord(header, kWordCheck) == CheckWord(header);
}

namespace {

// Before every frame: the block it shares with others, or nullptr for a
// frame of its own. Eight bytes whatever the pointer's size, so that frames
// keep the heap's 8-byte alignment.
struct Block {
    std::atomic<uint32_t> live;
};
constexpr size_t kPrefix = 8;
static_assert(sizeof(Block*) <= kPrefix, "a block pointer fits the prefix");
constexpr size_t kBlockHead = (sizeof(Block) + 7) / 8 * 8;
// Frames up to this size share blocks of at most kBlockBytes: a batch of
// small frames costs an allocation per hundred frames or so, not one per
// frame. Frames leave in the order they came, so of what a device holds at
// most the oldest block is partly spent: kBlockBytes bounds what its frames
// keep beyond what the host budget counts for them.
constexpr uint32_t kSharedMost = 2048;
constexpr size_t kBlockBytes = 8 * 1024;

size_t SlotBytes(uint32_t length) {
    return (kPrefix + length + 7) / 8 * 8;
}

void SetBlock(uint8_t* base, Block* block) {
    std::memcpy(base, &block, sizeof block);
}

// A frame the fault point let through, waiting for its place in the block.
uint8_t kWanted = 0;

} // namespace

uint8_t* AllocFrame(uint32_t length, plat::FaultSite site) {
    if (plat::FaultHit(site)) {
        return nullptr;
    }
    uint8_t* base = static_cast<uint8_t*>(::operator new(kPrefix + length, std::nothrow));
    if (base == nullptr) {
        return nullptr;
    }
    SetBlock(base, nullptr);
    return base + kPrefix;
}

uint32_t AllocFrames(const uint32_t* lengths, uint32_t count, uint8_t** frames,
                     plat::FaultSite site) {
    uint32_t made = 0;
    uint32_t i = 0;
    while (i < count) {
        if (lengths[i] > kSharedMost) {
            frames[i] = AllocFrame(lengths[i], site);
            made += frames[i] != nullptr ? 1 : 0;
            ++i;
            continue;
        }
        // A run of small frames, as many as one block holds.
        uint32_t end = i;
        uint32_t live = 0;
        size_t bytes = kBlockHead;
        while (end < count && lengths[end] <= kSharedMost) {
            const size_t slot = SlotBytes(lengths[end]);
            if (live > 0 && bytes + slot > kBlockBytes) {
                break;
            }
            if (plat::FaultHit(site)) {
                frames[end] = nullptr;
            } else {
                frames[end] = &kWanted;
                bytes += slot;
                ++live;
            }
            ++end;
        }
        void* memory = live > 0 ? ::operator new(bytes, std::nothrow) : nullptr;
        Block* block = memory != nullptr ? new (memory) Block{{live}} : nullptr;
        size_t offset = kBlockHead;
        for (uint32_t j = i; j < end; ++j) {
            if (frames[j] == nullptr) {
                continue;
            }
            if (block == nullptr) {
                frames[j] = nullptr;
                continue;
            }
            uint8_t* base = static_cast<uint8_t*>(memory) + offset;
            SetBlock(base, block);
            frames[j] = base + kPrefix;
            offset += SlotBytes(lengths[j]);
            ++made;
        }
        i = end;
    }
    return made;
}

uint8_t* CopyFrame(const uint8_t* frame, plat::FaultSite site) {
    uint32_t n = TotalLength(frame);
    uint8_t* copy = AllocFrame(n, site);
    if (copy != nullptr) {
        std::memcpy(copy, frame, n);
    }
    return copy;
}

void DeleteFrame(uint8_t* frame) {
    if (frame == nullptr) {
        return;
    }
    uint8_t* base = frame - kPrefix;
    Block* block = nullptr;
    std::memcpy(&block, base, sizeof block);
    if (block == nullptr) {
        ::operator delete(base);
        return;
    }
    // The last frame of the block frees it; what the others wrote is seen
    // before that.
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~Block();
        ::operator delete(static_cast<void*>(block));
    }
}

bool NewHeaderFrame(uint8_t** out, uint32_t route, uint32_t type) {
    uint8_t* f = AllocFrame(kHeaderSize, plat::FaultSite::HeaderFrame);
    if (f == nullptr) {
        *out = nullptr;
        return false;
    }
    WriteHeaderFrame(f, route, type);
    *out = f;
    return true;
}

void WriteHeaderFrame(uint8_t* header, uint32_t route, uint32_t type) {
    std::memset(header, 0, kHeaderSize);
    SetWord(header, kWordMagic, kMagic);
    SetWord(header, kWordFixed, kFixedWord);
    SetWord(header, kWordRoute, route);
    SetWord(header, kWordType, type);
    SetWord(header, kWordTotalLength, kHeaderSize);
    FixCheckWord(header);
}

} // namespace lim
