#include <string.h>

#include "reference/reference.h"
#include "reference/routines.h"

namespace msp::reference {

namespace {

struct Entry {
    const char *class_name;
    PerformRoutine routine;
};

const Entry ROUTINES[] = {
    {"platetank~", platetank_perform},
    {"binlevel~", binlevel_perform},
    {"framelevel~", framelevel_perform},
    {"levelrect~", levelrect_perform},
    {"ztimes~", ztimes_perform},
    {"zratio~", zratio_perform},
    {"zrecip~", zrecip_perform},
};

}  // namespace

PerformRoutine perform_routine(const std::string &class_name) {
    for (const Entry &entry : ROUTINES) {
        if (strcmp(entry.class_name, class_name.c_str()) == 0) return entry.routine;
    }
    return nullptr;
}

}  // namespace msp::reference
