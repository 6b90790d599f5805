// SPDX-License-Identifier: GPL-3.0-or-later
// System calls, watched: while validate runs a plug-in's perform routines,
// the kernel stops the first system call (syscall user dispatch, from
// Linux 5.11 on x86-64) and a SIGSYS handler notes it, lets every later one
// through, and makes the call itself, so that the routine goes on as it
// would have. The count is thus 0 or 1: the handler cannot turn the
// blocking back on, since its own return to the routine is a system call
// that would be stopped as well. Where the kernel has no such dispatch
// nothing is counted.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "tools/validate/validate.h"

#if defined(__x86_64__) && defined(PR_SET_SYSCALL_USER_DISPATCH)
#define MSP_WATCH_SYSTEM_CALLS 1
#endif

namespace msphost::validate {

namespace {

#if defined(MSP_WATCH_SYSTEM_CALLS)
// Read by the kernel at every system call once dispatch is on.
volatile char selector = SYSCALL_DISPATCH_FILTER_ALLOW;
volatile size_t calls = 0;
volatile long first_call = -1;
// The si_code of a call the dispatch stopped (SYS_USER_DISPATCH, which the
// C library's headers do not give).
constexpr int stopped_by_dispatch = 2;

void stopped_call(int, siginfo_t *info, void *context) {
    // From here on the routine's calls go through, the handler's own too.
    selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    if (info->si_code != stopped_by_dispatch) return;
    if (calls == 0) first_call = info->si_syscall;
    calls = calls + 1;
    greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    int saved = errno;
    long result = syscall(info->si_syscall, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                          registers[REG_R10], registers[REG_R8], registers[REG_R9]);
    registers[REG_RAX] = result == -1 ? -errno : result;
    errno = saved;
}

// Turns dispatch on in this process, once; false where the kernel has none.
bool dispatch_on() {
    static const bool on = [] {
        struct sigaction action = {};
        action.sa_sigaction = stopped_call;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGSYS, &action, nullptr) != 0) return false;
        return prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0, 0, &selector) == 0;
    }();
    return on;
}
#endif

}  // namespace

void watch_system_calls(bool on) {
#if defined(MSP_WATCH_SYSTEM_CALLS)
    if (!dispatch_on()) return;
    if (on) {
        calls = 0;
        first_call = -1;
    }
    selector = on ? SYSCALL_DISPATCH_FILTER_BLOCK : SYSCALL_DISPATCH_FILTER_ALLOW;
#else
    (void)on;
#endif
}

size_t watched_system_calls(long &first) {
#if defined(MSP_WATCH_SYSTEM_CALLS)
    first = first_call;
    return calls;
#else
    first = -1;
    return 0;
#endif
}

}  // namespace msphost::validate
