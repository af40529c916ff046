# What `cmake --install` puts on a machine: the stripped `kavlo`, the README
# and an example configuration. The test server stays in the build tree.

if(NOT TARGET kavlo)
  return()
endif()
include(GNUInstallDirs)

install(TARGETS kavlo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The RelWithDebInfo binary carries about 100 MB of debug information; the
# installed one does without it, whatever the build type.
install(CODE "
  set(kavlo_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kavlo\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${kavlo_installed}\" COMMAND_ERROR_IS_FATAL ANY)
")

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/client.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
