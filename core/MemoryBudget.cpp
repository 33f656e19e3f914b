#include "core/MemoryBudget.h"

#include <algorithm>

#include "platform/platform.h"

namespace {

// Frames one MakeRoom may take: a walk that long has freed plenty, or found
// nothing that can go.
constexpr int kMostDropsPerCall = 4096;

} // namespace

uint64_t MemoryBudget::DefaultBytes() {
    const uint64_t space = plat::AddressSpaceBytes();
    const uint64_t memory = plat::PhysicalMemoryBytes();
    uint64_t base = space;
    if (memory != 0 && (base == 0 || memory < base)) {
        base = memory;
    }
    uint64_t quarter = base == 0 ? kMost32Bit : base / 4;
    if (sizeof(void*) < 8 && quarter > kMost32Bit) {
        quarter = kMost32Bit;
    }
    return std::max(quarter, kLeast);
}

MemoryBudget::MemoryBudget(uint64_t bytes) : bytes_(0) {
    SetBytes(bytes);
}

void MemoryBudget::SetBytes(uint64_t bytes) {
    if (bytes == 0) {
        bytes = DefaultBytes();
    }
    bytes_.store(std::max(bytes, kLeast), std::memory_order_relaxed);
}

bool MemoryBudget::HasRoom(int64_t bytes) const {
    const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(Bytes(), INT64_MAX / 2));
    return Held() + bytes <= limit;
}

bool MemoryBudget::IsBelowShare(const Account& account, Side side, int64_t bytes) const {
    (void)side;
    const int64_t mine = account.Held();
    // Counting itself among the holders once it holds anything.
    int64_t holders = holders_.load(std::memory_order_relaxed) + (mine > 0 ? 0 : 1);
    holders = std::max<int64_t>(holders, 1);
    const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(Bytes(), INT64_MAX / 2));
    return mine + bytes < limit / holders;
}

bool MemoryBudget::MakeRoom(const Account& asking, Side side, int64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    for (int drops = 0; drops < kMostDropsPerCall; ++drops) {
        if (HasRoom(bytes)) {
            return true;
        }
        if (!IsBelowShare(asking, side, bytes)) {
            return false;
        }
        // The largest holder that still has a frame to give: what a device
        // holds may all be on its way already (being delivered or written).
        Account* largest = nullptr;
        for (Account* a : accounts_) {
            if (a != &asking && a->Held(side) > asking.Held(side) + bytes && !a->spent_ &&
                (largest == nullptr || a->Held(side) > largest->Held(side))) {
                largest = a;
            }
        }
        if (largest == nullptr) {
            break;
        }
        if (!largest->drop_(side)) {
            largest->spent_ = true;
            tried_.push_back(largest);
        }
    }
    for (Account* a : tried_) {
        a->spent_ = false;
    }
    tried_.clear();
    return HasRoom(bytes);
}

MemoryBudget::Account::Account(MemoryBudget* budget) : budget_(budget), sides_{{0}, {0}} {}

MemoryBudget::Account::~Account() {
    Leave();
}

void MemoryBudget::Account::Join(DropOldest drop) {
    if (budget_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(budget_->lock_);
    if (joined_ || left_) {
        // Left already (the device was closed meanwhile): it stays out.
        return;
    }
    drop_ = std::move(drop);
    budget_->accounts_.push_back(this);
    joined_ = true;
}

void MemoryBudget::Account::Withdraw() {
    if (budget_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(budget_->lock_);
    WithdrawLocked();
}

void MemoryBudget::Account::WithdrawLocked() {
    if (joined_) {
        auto& list = budget_->accounts_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        joined_ = false;
        drop_ = nullptr;
    }
}

void MemoryBudget::Account::Leave() {
    if (budget_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(budget_->lock_);
    WithdrawLocked();
    left_ = true;
    if (counting_.exchange(false)) {
        // Whatever it still counts goes with the device.
        const int64_t total = total_.exchange(0);
        budget_->held_.fetch_sub(total, std::memory_order_relaxed);
        if (total > 0) {
            budget_->holders_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

void MemoryBudget::Account::AddTotal(int64_t bytes) {
    if (budget_ == nullptr || !counting_.load(std::memory_order_relaxed)) {
        return;
    }
    const int64_t before = total_.fetch_add(bytes, std::memory_order_relaxed);
    const int64_t after = before + bytes;
    budget_->held_.fetch_add(bytes, std::memory_order_relaxed);
    if (before <= 0 && after > 0) {
        budget_->holders_.fetch_add(1, std::memory_order_relaxed);
    } else if (before > 0 && after <= 0) {
        budget_->holders_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void MemoryBudget::Account::Move(Side side, int64_t bytes) {
    sides_[static_cast<int>(side)].fetch_add(bytes, std::memory_order_relaxed);
    AddTotal(bytes);
}

void MemoryBudget::Account::SetBufferBytes(int64_t bytes) {
    const int64_t before = buffer_.exchange(bytes, std::memory_order_relaxed);
    if (bytes != before) {
        AddTotal(bytes - before);
    }
}

bool MemoryBudget::Account::MayGrowBuffer(int64_t bytes) const {
    if (budget_ == nullptr) {
        return true;
    }
    // Buffers give nothing back at once when frames need the room: beyond
    // half the budget only a device below its share grows one.
    const int64_t half =
        static_cast<int64_t>(std::min<uint64_t>(budget_->Bytes(), INT64_MAX / 2)) / 2;
    return budget_->HasRoom(bytes) &&
           (budget_->Held() + bytes <= half || budget_->IsBelowShare(*this, Side::ToHost, bytes));
}

int64_t MemoryBudget::Account::Held(Side side) const {
    return sides_[static_cast<int>(side)].load(std::memory_order_relaxed);
}

int64_t MemoryBudget::Account::Held() const {
    return total_.load(std::memory_order_relaxed);
}
