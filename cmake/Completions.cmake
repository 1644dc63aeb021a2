# Bash completions: one file per command, named as the command, installed
# where Debian's bash-completion loads it on demand
# (share/bash-completion/completions/COMMAND). Only the commands this build
# makes get theirs: facetrix-cameras and facetrix-render depend on optional
# libraries.
foreach(command facetrix facetrix-convert facetrix-cameras facetrix-render)
  if(TARGET ${command})
    install(FILES ${PROJECT_SOURCE_DIR}/completions/${command} DESTINATION share/bash-completion/completions)
  endif()
endforeach()
