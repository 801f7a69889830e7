set(commit "00000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=8 HEAD
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${rev}" 0 8 commit)
  endif()
endif()
set(text "// Generated at build time.
#include \"orvanta/build_info.hpp\"

namespace orvanta {
std::string_view build_stamp() noexcept { return \"${VERSION} (${commit})\"; }
std::string_view relay_host() noexcept { return \"${RELAY_HOST}\"; }
}  // namespace orvanta
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
