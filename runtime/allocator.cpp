// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdlib>
#include <string>

#include "runtime/runtime.h"

namespace msp {

// Hands out zeroed blocks and keeps each one's size under its address, so that release can
// recognise a foreign pointer or a wrong size, and one chosen request can be made to fail.
size_t Allocator::live_bytes() const {
    size_t total = 0;
    for (const auto &block : blocks_) total += static_cast<size_t>(block.second);
    return total;
}

void Allocator::fail_request(uint64_t nth) {
    // Counts from now: after 5 requests, nth 2 gives 7, so the second allocate from here returns
    // null; 0 cancels.
    fail_at_ = nth == 0 ? 0 : requests_ + nth;
}

void *Allocator::allocate(long bytes) {
    ++requests_;
    if (fail_at_ != 0 && requests_ == fail_at_) {
        fail_at_ = 0;
        return nullptr;
    }
    if (bytes <= 0) return nullptr;
    // Zeroed, as a host's fresh instance record is; plug-ins that need
    // zeros in their buffers still write them.
    void *block = std::calloc(1, static_cast<size_t>(bytes));
    if (block != nullptr) blocks_[block] = bytes;
    return block;
}

bool Allocator::release(void *block, long bytes, std::string &problem) {
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        problem = "t_freebytes: block " + std::to_string(reinterpret_cast<uintptr_t>(block)) +
                  " was not obtained from the host (" + std::to_string(bytes) + " bytes)";
        return false;
    }
    // A wrong size is only reported through problem: the block is still freed and the result is
    // true.
    if (found->second != bytes) {
        problem = "t_freebytes: block of " + std::to_string(found->second) + " bytes freed with a size of " +
                  std::to_string(bytes);
    }
    blocks_.erase(found);
    std::free(block);
    return true;
}

}  // namespace msp
