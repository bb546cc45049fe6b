// Cooperative stopping of long kernels.
//
// A kernel that can run for seconds takes a StopToken and calls check()
// between blocks of work (a block being well under a millisecond). The owner
// of the token decides what "stop" means; the kernels only know that check()
// may throw Interrupted, and that they must leave their outputs untouched or
// merely partial (never half-written records) when it does.
#pragma once

namespace vantor::core {

struct Interrupted {};

class StopToken {
public:
    using Poll = bool (*)(void *context);

    StopToken() = default;
    StopToken(Poll poll, void *context) : poll_(poll), context_(context) {}

    void check() const {
        if (poll_ != nullptr && poll_(context_)) throw Interrupted{};
    }

private:
    Poll poll_ = nullptr;
    void *context_ = nullptr;
};

} // namespace vantor::core
