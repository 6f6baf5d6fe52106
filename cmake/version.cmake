# Writes OUT, the definition of brimlet::VersionText(), from VERSION and the commit of the
# checkout in SOURCE_DIR, if it is one. The file is rewritten only when its text changes, so
# a new commit recompiles this one file and relinks the programs.
set(text "${VERSION}")
if(EXISTS "${SOURCE_DIR}/.git")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
                    WORKING_DIRECTORY "${SOURCE_DIR}"
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT commit STREQUAL "")
      set(text "${VERSION} (${commit})")
    endif()
  endif()
endif()
set(content "#include \"base/version.hpp\"

namespace brimlet {

std::string_view VersionText() { return \"${text}\"; }

}  // namespace brimlet
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
