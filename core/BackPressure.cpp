#include "core/BackPressure.h"

BackPressure::BackPressure(LIM_FIFO* waiting, MemoryBudget::Account* account,
                           FrameTally* budgetDrops)
    : waiting_(waiting), account_(account), budgetDrops_(budgetDrops) {}

int BackPressure::HoldMsLeft(int64_t now) const {
    if (heldSinceMs_ == 0) {
        return -1;
    }
    // Looked at again when the window ends.
    const int64_t left = windowStartMs_ + kHoldMs - now;
    const int wait = left > 0 ? static_cast<int>(left) + 1 : 0;
    return budgetHeld_ && wait > kBudgetLookMs ? kBudgetLookMs : wait;
}

uint32_t BackPressure::TakeRoom(int64_t now, uint64_t* bytes) {
    if (now < catchUpUntilMs_) {
        // Catching up: the bytes are taken and the oldest data goes, for a
        // few buffers' worth; a device that sends faster than that is read
        // again at the next window, not at full speed for nothing.
        if (--catchUpLooksLeft_ <= 0) {
            catchUpUntilMs_ = 0;
        }
        *bytes = UINT64_MAX;
        return UINT32_MAX;
    }
    // Looking at the room again: the catch-up is over.
    EndCatchUpWork(now);
    uint32_t room = 0;
    waiting_->Room(&room, bytes);
    budgetHeld_ = LimitByBudget(bytes);
    if (waiting_->WaitForRoom() && !budgetHeld_) {
        // Down to half: reads go on.
        EndHold(now);
    } else if (room == 0 || *bytes == 0) {
        BeginHold(now);
    }
    if (FallenBehind(now)) {
        // The host stays behind: what it sees stays fresh, and replies to
        // keep-alives are read, at the cost of the oldest data.
        EndHold(now);
        catchUpSinceMs_ = now;
        catchUpUntilMs_ = now + kCatchUpMs;
        catchUpLooksLeft_ = kCatchUpLooks;
        *bytes = UINT64_MAX;
        return UINT32_MAX;
    }
    return *bytes > 0 ? room : 0;
}

bool BackPressure::StopForRoom(int64_t now) {
    if (now < catchUpUntilMs_) {
        return false;
    }
    if (budgetHeld_) {
        BeginHold(now);
        return true;
    }
    if (waiting_->WaitForRoom()) {
        // Emptied to half meanwhile: nothing to wait for.
        EndHold(now);
        return false;
    }
    BeginHold(now);
    return true;
}

void BackPressure::CaughtUp(int64_t now) {
    // What the device sent up to now has been read.
    catchUpUntilMs_ = 0;
    EndCatchUpWork(now);
}

void BackPressure::EndCatchUpWork(int64_t now) {
    if (catchUpSinceMs_ != 0) {
        catchUpMs_ += now - catchUpSinceMs_;
        catchUpSinceMs_ = 0;
    }
}

void BackPressure::BeginHold(int64_t now) {
    if (heldSinceMs_ == 0) {
        heldSinceMs_ = now;
        if (windowStartMs_ == 0) {
            windowStartMs_ = now;
            // A catch-up between windows belongs to none.
            catchUpMs_ = 0;
            if (now - windowEndMs_ >= kHoldMs) {
                // A whole window without a wait: the host had caught up.
                behindSinceMs_ = 0;
            }
        }
    }
}

void BackPressure::EndHold(int64_t now) {
    if (heldSinceMs_ != 0) {
        // The wait ended when the host made room, not when this worker,
        // busy with its other work, came to look.
        const int64_t raised = waiting_->RoomRaisedAtMs();
        const int64_t end = raised >= heldSinceMs_ && raised < now ? raised : now;
        heldMs_ += end - heldSinceMs_;
        heldSinceMs_ = 0;
    }
}

bool BackPressure::FallenBehind(int64_t now) {
    if (windowStartMs_ == 0 || now - windowStartMs_ < kHoldMs) {
        return false;
    }
    const int64_t held = heldMs_ + (heldSinceMs_ != 0 ? now - heldSinceMs_ : 0);
    // Reads that waited for the queue half of a window or more: the host,
    // not the link, sets the pace. The time the worker spent catching up is
    // no time in which the host made room: on a loaded machine the reads of
    // a catch-up can fill half a window, and the host that has not moved
    // would then look caught up, its grace begun again.
    const bool behind = 2 * held >= now - windowStartMs_ - catchUpMs_;
    catchUpMs_ = 0;
    if (!behind) {
        behindSinceMs_ = 0;
    } else if (behindSinceMs_ == 0) {
        behindSinceMs_ = windowStartMs_;
    }
    heldMs_ = 0;
    windowEndMs_ = now;
    windowStartMs_ = heldSinceMs_ != 0 ? now : 0;
    if (heldSinceMs_ != 0) {
        heldSinceMs_ = now;
    }
    return behind && now - behindSinceMs_ >= kBehindMs;
}

bool BackPressure::LimitByBudget(uint64_t* bytes) {
    MemoryBudget* budget = account_->Budget();
    if (budget == nullptr) {
        return false;
    }
    auto left = [budget] {
        const uint64_t most = budget->Bytes();
        return static_cast<int64_t>(most < INT64_MAX / 2 ? most : INT64_MAX / 2) - budget->Held();
    };
    int64_t room = left();
    if (room < kBudgetChunk &&
        budget->IsBelowShare(*account_, MemoryBudget::Side::ToHost, kBudgetChunk) &&
        budget->MakeRoom(*account_, MemoryBudget::Side::ToHost, kBudgetChunk)) {
        room = left();
    }
    room = room > 0 ? room : 0;
    if (room < kFreeReadBytes && account_->Held(MemoryBudget::Side::ToHost) == 0) {
        // A device that holds nothing for the host reads what its first
        // receive buffer takes, which the budget leaves out: its replies to
        // keep-alives keep its link, which a read held would see reset for
        // silence, and its few frames pass.
        room = kFreeReadBytes;
    }
    if (static_cast<uint64_t>(room) < *bytes) {
        *bytes = static_cast<uint64_t>(room);
    }
    return room < kBudgetChunk;
}

void BackPressure::ShedOverBudget() {
    MemoryBudget* budget = account_->Budget();
    if (budget == nullptr || budget->HasRoom(0) ||
        budget->MakeRoom(*account_, MemoryBudget::Side::ToHost, 0)) {
        return;
    }
    // Taken while the host stayed behind, beyond what the budget leaves this
    // device: its own oldest data goes.
    while (!budget->HasRoom(0) && waiting_->DropOldestData(budgetDrops_)) {
    }
}
