# Warnings for the project's own sources (not for third-party headers).
set(KRAVN_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
    -Wformat=2 -Wundef -Wcast-qual -Wnull-dereference)
if(KRAVN_WERROR)
  list(APPEND KRAVN_WARNINGS -Werror)
endif()

function(kravn_warnings target)
  target_compile_options(${target} PRIVATE ${KRAVN_WARNINGS})
endfunction()
