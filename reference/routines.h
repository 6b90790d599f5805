// SPDX-License-Identifier: GPL-3.0-or-later
// The reference routines of the classes, one per class, each with the
// argument list of the class's own perform routine. perform_routine()
// finds them by class name.
#pragma once

#include <stdint.h>

namespace msp::reference {

intptr_t *platetank_perform(intptr_t *args);
intptr_t *binlevel_perform(intptr_t *args);
intptr_t *framelevel_perform(intptr_t *args);
intptr_t *levelrect_perform(intptr_t *args);
intptr_t *ztimes_perform(intptr_t *args);
intptr_t *zratio_perform(intptr_t *args);
intptr_t *zrecip_perform(intptr_t *args);

}  // namespace msp::reference
