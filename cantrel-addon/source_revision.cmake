# Writes source_revision.h with the commit being built, and rewrites it only when the commit
# changed, so that an unchanged tree does not rebuild. Run at every build.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "cantrel: cannot read the source revision with git in ${SOURCE_DIR}")
endif()
set(text "#pragma once\n\nnamespace cantrel_addon {\n\n// The commit these sources were built from.\ninline constexpr char kSourceRevision[] = \"${rev}\";\n\n}  // namespace cantrel_addon\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
