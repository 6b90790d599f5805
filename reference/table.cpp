// SPDX-License-Identifier: GPL-3.0-or-later
#include <string.h>

#include "class_list.h"
#include "reference/reference.h"
#include "reference/routines.h"

namespace msp::reference {

namespace {

struct Entry {
    const char *class_name;
    PerformRoutine routine;
};

// One entry per class of classes.txt, with the routine its row names.
#define MSP_REFERENCE_ENTRY(class_name, routine) {class_name, routine},
const Entry ROUTINES[] = {MSP_CLASS_REFERENCE_ROUTINES(MSP_REFERENCE_ENTRY)};
#undef MSP_REFERENCE_ENTRY

}  // namespace

PerformRoutine perform_routine(const std::string &class_name) {
    for (const Entry &entry : ROUTINES) {
        if (strcmp(entry.class_name, class_name.c_str()) == 0) return entry.routine;
    }
    return nullptr;
}

}  // namespace msp::reference
