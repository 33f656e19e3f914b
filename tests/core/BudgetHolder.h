// A device of the host budget for tests: an account whose "frames" are a
// list of sizes on each side; the budget's drop takes the oldest of the side
// asked.
#pragma once

#include <cstdint>
#include <vector>

#include "core/MemoryBudget.h"

namespace limtest {

struct BudgetHolder {
    using Side = MemoryBudget::Side;

    explicit BudgetHolder(MemoryBudget* budget) : account(budget) {
        account.Join([this](Side side) {
            std::vector<int64_t>& q = frames[static_cast<int>(side)];
            if (q.empty()) {
                return false;
            }
            account.Move(side, -q.front());
            q.erase(q.begin());
            ++dropped;
            return true;
        });
    }
    void Hold(Side side, int64_t bytes) {
        frames[static_cast<int>(side)].push_back(bytes);
        account.Move(side, bytes);
    }

    MemoryBudget::Account account;
    std::vector<int64_t> frames[2];
    int dropped = 0;
};

} // namespace limtest
