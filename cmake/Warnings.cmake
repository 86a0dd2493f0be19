# One warning set for every target of the project.
function(vantoro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion)
  if(VANTORO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
