// Compiles the kernel header named by MSP_KERNEL twice: in namespace `wide`
// for AVX2 and in namespace `plain` for the baseline, each over its own
// lane type. A plug-in defines MSP_KERNEL and includes this file once; its
// perform routine asks wide_available() which copy to run.
//
// No include guard: each plug-in includes it once, for its own kernel.
#ifndef MSP_KERNEL
#error "define MSP_KERNEL as the path of the kernel header"
#endif

MSP_WIDE_REGION_BEGIN
namespace wide {
using Lanes = WideLanes;
#include "host/lanes_driver.h"
#include MSP_KERNEL
}  // namespace wide
MSP_WIDE_REGION_END

namespace plain {
using Lanes = PlainLanes;
#include "host/lanes_driver.h"
#include MSP_KERNEL
}  // namespace plain

#undef MSP_KERNEL
