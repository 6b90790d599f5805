# SPDX-License-Identifier: GPL-3.0-or-later
# msp_add_plugin(TARGET CLASS_NAME SOURCES...)
# A plug-in is a module named after its class ("platetank~.so") whose only
# exported symbol is `main`. It links the frame, the runtime (the host's
# libraries) and libm, nothing else. Installed into lib/NAME, where msphost
# looks beside its own bin/, with the runtime in MSP_INSTALL_LIBRARY_DIR.
function(msp_add_plugin target class_name)
  msp_add_plugin_to(${target} ${class_name} ${MSP_PLUGIN_DIR} ${ARGN})
  install(TARGETS ${target} LIBRARY DESTINATION ${MSP_INSTALL_PLUGIN_DIR})
endfunction()

function(msp_add_plugin_to target class_name directory)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${class_name}"
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${directory}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN/../${MSP_INSTALL_LIBRARY_DIR}"
    INSTALL_RPATH "${MSP_PLUGIN_INSTALL_RPATH}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE msp_frame msp_runtime m)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/host/plugin.map
    -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/host/plugin.map)
  set_property(GLOBAL APPEND PROPERTY MSP_PLUGIN_TARGETS ${target})
endfunction()

# msp_add_baseline_test_plugins(TARGET...)
# Each plug-in built again as TARGET-baseline~ into the test plug-in folder,
# from the same sources and libraries, with MSP_BASELINE_ONLY: it runs the
# baseline copy of its fast code always (simd/dispatch.h), for the tests
# only. Call it once the target has all its sources and libraries; what it
# takes from static libraries keeps their wide copy, so a plug-in with a
# wide copy compiles that code among its own sources.
function(msp_add_baseline_test_plugins)
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    msp_add_plugin_to(${target}_baseline ${target}-baseline~ ${MSP_TEST_PLUGIN_DIR} ${sources})
    target_compile_definitions(${target}_baseline PRIVATE MSP_BASELINE_ONLY)
    target_link_libraries(${target}_baseline PRIVATE ${libraries})
  endforeach()
endfunction()
