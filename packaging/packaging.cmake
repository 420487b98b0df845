# Install layout of the Debian package and its CPack DEB settings
# (scripts/package.sh builds it). The paths are Debian's: the package
# installs under /usr, its conffile under /etc and the unit under
# /lib/systemd/system.
set(VOLTHAVEN_MAINTAINER "The VoltHaven developers <volthaven@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(_pkg ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_doc share/doc/volthaven)
file(MAKE_DIRECTORY ${_gen})

# Debian wants the changelog and the man page compressed with gzip -9n (no
# name, no time stamp: the same bytes on every build). Done while configuring;
# editing either input configures again.
configure_file(${_pkg}/changelog.in ${_gen}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/volthaven.8)
foreach(_pair "${_gen}/changelog;changelog.gz" "${_pkg}/volthaven.8;volthaven.8.gz")
  list(GET _pair 0 _in)
  list(GET _pair 1 _out)
  execute_process(COMMAND gzip -9nc ${_in} OUTPUT_FILE ${_gen}/${_out} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${_in} failed")
  endif()
endforeach()

# Bind every symbol at start-up so the relocation table can be read-only
# (Debian's hardening flags do the same).
target_link_options(volthaven PRIVATE -Wl,-z,relro -Wl,-z,now)
install(TARGETS volthaven RUNTIME DESTINATION bin)
# Upstream passwords, the emulator's users and the API secret go into it:
# readable by root and, once postinst has given it the group, the service.
install(FILES ${_pkg}/config.toml DESTINATION /etc/volthaven
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${_pkg}/volthaven.service DESTINATION /lib/systemd/system)
install(FILES ${_gen}/volthaven.8.gz DESTINATION share/man/man8)
install(FILES README.md ${_pkg}/copyright ${_gen}/changelog.gz DESTINATION ${_doc})
install(FILES contrib/prometheus/volthaven.rules.yml contrib/prometheus/volthaven.rules.test.yml
        DESTINATION ${_doc}/examples/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME volthaven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${VOLTHAVEN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway between NUT servers and NUT clients, HTTP and Prometheus")
# CPack indents these lines and turns the empty one into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VoltHaven connects to any number of NUT (Network UPS Tools) servers,
discovers and tags their UPS units and caches their variables. It answers
NUT clients such as upsc and upsmon as a NUT server itself, including
virtual UPS entries that stand for every unit of one tag, and serves a JSON
API, a health verdict, a status page and Prometheus metrics over HTTP.

The package installs a hardened systemd unit (not enabled on installation),
an example configuration for a local upsd, a man page and Prometheus
alerting rules.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time for the start-up notification, so not found by shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nut-server, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/conffiles ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The archive holds /etc and /lib paths on purpose (see above).
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
