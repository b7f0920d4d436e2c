# Node-API add-ons: MODULE libraries named <name>.node, built against the pinned npm packages
# node-api-headers and node-addon-api (no node-gyp, no header download). Nothing links against
# node: its symbols resolve when node loads the module.
#
#   local_node_addon(NAME n SOURCES ... [LIBS ...])

set(LOCAL_NODE_MODULES ${PROJECT_SOURCE_DIR}/node_modules)

function(local_node_addon)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT EXISTS ${LOCAL_NODE_MODULES}/node-addon-api/napi.h)
    message(FATAL_ERROR "node_modules is missing: run scripts/bootstrap first")
  endif()
  add_library(${A_NAME} MODULE ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES PREFIX "" SUFFIX ".node"
                        CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${A_NAME} SYSTEM PRIVATE
    ${LOCAL_NODE_MODULES}/node-api-headers/include ${LOCAL_NODE_MODULES}/node-addon-api)
  target_compile_definitions(${A_NAME} PRIVATE NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS
                             NODE_ADDON_API_DISABLE_DEPRECATED)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
endfunction()
