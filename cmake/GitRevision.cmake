# Writes OUTPUT (a .cpp defining the source revision) and touches it only when the revision changed,
# so that a commit costs one recompiled file, not a reconfigure.
execute_process(COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR NOT revision)
    set(revision "0000000000000000000000000000000000000000")
endif()
set(content "// Generated at build time.\nnamespace KZM { const char *sourceRevision() { return \"${revision}\"; } }\n")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
    file(WRITE ${OUTPUT} "${content}")
endif()
