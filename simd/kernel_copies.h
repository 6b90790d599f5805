// SPDX-License-Identifier: GPL-3.0-or-later
// Compiles the kernel header named by MSP_KERNEL twice: in namespace `wide`
// for AVX2 and in namespace `baseline` for the baseline, each over its own
// lane type (simd/dispatch.h). A plug-in defines MSP_KERNEL and includes
// this file once; its perform routine asks wide_available() which copy to run.
//
// No include guard: each plug-in includes it once, for its own kernel.
#ifndef MSP_KERNEL
#error "define MSP_KERNEL as the path of the kernel header"
#endif

#include "simd/lanes.h"

MSP_WIDE_REGION_BEGIN
namespace wide {
using Lanes = WideLanes;
#include "simd/vector_walk.h"
#include MSP_KERNEL
}  // namespace wide
MSP_WIDE_REGION_END

namespace baseline {
using Lanes = BaselineLanes;
#include "simd/vector_walk.h"
#include MSP_KERNEL
}  // namespace baseline

#undef MSP_KERNEL
