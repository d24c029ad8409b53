# Installs the build into a scratch prefix and checks that the application, its helper, its
# resources, the desktop entry and the icon land in their standard places, and that the
# application finds its library from there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/Pathlark libexec/pathlark/pathlark2helper share/pathlark/donation.html
          share/pathlark/help/index.html share/pathlark/pathlark.svg
          share/applications/pathlark.desktop share/icons/hicolor/scalable/apps/pathlark.svg)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/share/applications/pathlark.desktop entry)
foreach(line "Type=Application" "Exec=Pathlark" "Icon=pathlark")
  string(FIND "${entry}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the desktop entry lacks ${line}")
  endif()
endforeach()
execute_process(COMMAND ldd ${PREFIX}/bin/Pathlark OUTPUT_VARIABLE libs)
if(libs MATCHES "not found")
  message(FATAL_ERROR "the installed application misses libraries:\n${libs}")
endif()
execute_process(COMMAND ${PREFIX}/libexec/pathlark/pathlark2helper --version RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed helper does not run")
endif()
file(REMOVE_RECURSE ${PREFIX})
