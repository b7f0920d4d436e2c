# Node-API add-ons: MODULE libraries named <name>.node, built against the pinned npm packages
# node-api-headers and node-addon-api (no node-gyp, no header download). Nothing links against
# node: its symbols resolve when node loads the module.
#
#   local_node_addon(NAME n SOURCES ... [LIBS ...])
#   local_node_addon_objects(NAME n SOURCES ... [LIBS ...])
#     Sources shared by several add-ons built from them (a release and a simulated build, two
#     engine variants), compiled once: each add-on lists n in its LIBS. LIBS here are what the
#     sources include; each add-on links its own variant of the rest.

set(LOCAL_NODE_MODULES ${PROJECT_SOURCE_DIR}/node_modules)

function(local_node_api_settings target)
  if(NOT EXISTS ${LOCAL_NODE_MODULES}/node-addon-api/napi.h)
    message(FATAL_ERROR "node_modules is missing: run scripts/bootstrap first")
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${target} SYSTEM PRIVATE
    ${LOCAL_NODE_MODULES}/node-api-headers/include ${LOCAL_NODE_MODULES}/node-addon-api)
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS
                             NODE_ADDON_API_DISABLE_DEPRECATED)
endfunction()

function(local_node_addon)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${A_NAME} MODULE ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES PREFIX "" SUFFIX ".node")
  local_node_api_settings(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
endfunction()

function(local_node_addon_objects)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${A_NAME} OBJECT ${A_SOURCES})
  local_node_api_settings(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
endfunction()
