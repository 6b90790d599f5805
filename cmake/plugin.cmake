# msp_add_plugin(TARGET CLASS_NAME SOURCES...)
# A plug-in is a module named after its class ("platetank~.so") whose only
# exported symbol is `main`. It links the frame, the runtime (the host's
# libraries) and libm, nothing else.
function(msp_add_plugin target class_name)
  msp_add_plugin_to(${target} ${class_name} ${MSP_PLUGIN_DIR} ${ARGN})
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
    BUILD_RPATH "$ORIGIN/../lib")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE msp_frame msp_runtime m)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/host/plugin.map
    -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/host/plugin.map)
  set_property(GLOBAL APPEND PROPERTY MSP_PLUGIN_TARGETS ${target})
endfunction()

# msp_add_plain_test_plugins(TARGET...)
# Each plug-in built again as TARGET-plain~ into the test plug-in folder,
# taking its baseline (non-AVX2) path always, for the tests only.
function(msp_add_plain_test_plugins)
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    msp_add_plugin_to(${target}_plain ${target}-plain~ ${MSP_TEST_PLUGIN_DIR} ${sources})
    target_compile_definitions(${target}_plain PRIVATE MSP_PLAIN_ONLY)
  endforeach()
endfunction()
