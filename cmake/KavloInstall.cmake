# What `cmake --install` and `cpack -G DEB` put on a machine: the stripped
# `kavlo`, its manual page, the README, an example configuration and the
# systemd units (examples, not enabled). The test server stays in the build tree.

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

# kavlo(1) comes from `kavlo --help` (and each command's help), so the page
# and the program say the same; packaging/kavlo.h2m adds what the help leaves out.
find_program(HELP2MAN_PROGRAM help2man)
find_program(GZIP_PROGRAM gzip)
if(HELP2MAN_PROGRAM AND GZIP_PROGRAM)
  set(man_dir ${PROJECT_BINARY_DIR}/man)
  set(h2m ${PROJECT_SOURCE_DIR}/packaging/kavlo.h2m)
  add_custom_command(
    OUTPUT ${man_dir}/kavlo.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${CMAKE_COMMAND} -DKAVLO=$<TARGET_FILE:kavlo> -DOUT=${man_dir}/commands.h2m
            -P ${PROJECT_SOURCE_DIR}/cmake/KavloCommandsHelp.cmake
    COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1
            "--name=command-line VPN client" --include=${h2m} --include=${man_dir}/commands.h2m
            --output=${man_dir}/kavlo.1 $<TARGET_FILE:kavlo>
    COMMAND ${GZIP_PROGRAM} -9nf ${man_dir}/kavlo.1
    DEPENDS kavlo ${h2m} ${PROJECT_SOURCE_DIR}/cmake/KavloCommandsHelp.cmake
    COMMENT "Manual page kavlo(1) from kavlo --help"
    VERBATIM)
  add_custom_target(kavlo_man ALL DEPENDS ${man_dir}/kavlo.1.gz)
  install(FILES ${man_dir}/kavlo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man or gzip not found: kavlo(1) is neither built nor installed (run scripts/install-deps)")
endif()

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/client.toml packaging/kavlo.service packaging/kavlo-proxy.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# cpack -G DEB: kavlo_<version>_<arch>.deb, its dependencies read from what the
# binary links (dpkg-shlibdeps), the binary stripped.
set(CPACK_PACKAGE_NAME kavlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line VPN client")
set(CPACK_PACKAGE_DESCRIPTION "KAVLO Client talks to its server over TLS 1.3 and WebSocket, authenticates
with X3DH and encrypts every frame under a Double Ratchet session. It runs as
a full tunnel (a TUN device) or as local SOCKS5, HTTP and DNS proxies with
split tunnelling.")
set(CPACK_PACKAGE_CONTACT "KAVLO Client developers")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds BoringSSL through the binary's RUNPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${KAVLO_BORINGSSL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
