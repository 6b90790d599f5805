// SPDX-License-Identifier: GPL-3.0-or-later
// A library of the process that is no plug-in and calls the C library's
// error(3), as any library may. Built for the tests only, linked against
// nothing but the C library.
#include <errno.h>
#include <error.h>

extern "C" __attribute__((visibility("default"))) void libc_user_report(const char *what) {
    // Status 0: error(3) prints its line and returns.
    error(0, ENOENT, "%s", what);
}
