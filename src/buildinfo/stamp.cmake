# Writes the build stamp every program carries (cmake -P, run at every build): the release given,
# else the Git revision of SOURCE_DIR and whether tracked files differ from it. The file is
# rewritten only when its text changes, so an unchanged tree relinks nothing.
set(revision "")
set(modified 0)
find_program(GIT git)
if(GIT AND NOT RELEASE)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  TIMEOUT 30)
  if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(revision ${head})
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status_rc ERROR_QUIET TIMEOUT 30)
    if(NOT status_rc EQUAL 0 OR NOT changes STREQUAL "")
      set(modified 1)
    endif()
  endif()
endif()
if(RELEASE AND NOT RELEASE MATCHES "^[0-9A-Za-z.+~-]+$")
  message(FATAL_ERROR "YELD_RELEASE_VERSION ${RELEASE} holds characters a release version cannot")
endif()
set(text "// Generated at build time; see src/buildinfo/stamp.cmake.
extern \"C\" {
extern const char yeld_build_stamp[];
__attribute__((used)) const char yeld_build_stamp[] =
    \"\\x01YELD-BUILD-STAMP\\x02release=${RELEASE};revision=${revision};modified=${modified};\\x03\";
}
")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
