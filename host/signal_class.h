// SPDX-License-Identifier: GPL-3.0-or-later
// Registration and construction as the plug-ins without creation
// arguments share them: their destructor is the host's z_dsp_free, and
// their messages are "dsp", "assist" and "getinfo" only. The reverb has a
// destructor and number handlers of its own and does not use this.
#pragma once

#include <stdint.h>

#include "host/api.h"

// The whole of such a class's `main` but its return value, in the order
// hosts expect the calls.
template <typename Record>
inline void signal_class_register(HostClass **class_slot, HostMethod constructor, HostMethod dsp, HostMethod assist,
                                  HostMethod getinfo) {
    setup(class_slot, constructor, host_method(z_dsp_free), static_cast<int16_t>(sizeof(Record)), nullptr, TYPE_NONE);
    addmess(dsp, "dsp", TYPE_DIRECT, TYPE_NONE);
    addmess(assist, "assist", TYPE_DIRECT, TYPE_NONE);
    addmess(getinfo, "getinfo", TYPE_NONE, TYPE_NONE);
    z_add_signalmethod();
}

// The host's part of a constructor: a zeroed record with its signal inlets,
// `outlets` signal outlets and the no-in-place flag set. Null when the host
// has no memory; the class then makes no instance.
template <typename Record>
inline Record *signal_instance_new(HostClass *class_ptr, int16_t signal_inlets, int outlets) {
    auto *header = static_cast<SignalHeader *>(newobject(class_ptr));
    if (header == nullptr) return nullptr;
    z_dsp_setup(header, signal_inlets);
    for (int k = 0; k < outlets; ++k) outlet_new(header, "signal");
    // Each perform routine already reads an index's inputs before writing
    // its outputs; the flag keeps hosts from sharing vectors all the same.
    header->no_inplace = 1;
    return reinterpret_cast<Record *>(header);
}
