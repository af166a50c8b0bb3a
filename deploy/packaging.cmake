# The Debian package of the service, made by CPack.
#
# Include this file from the top CMakeLists.txt after every component has been
# added (it installs the targets sms and sms_js_evaluator), then:
#
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   cmake --build build && cd build && cpack -G DEB
#
# which writes build/sms_<version>-1_<arch>.deb. deploy/package_test.sh checks
# the package's contents and, as root, installs and removes it.
#
# The package holds:
#   /usr/bin/sms, /usr/bin/sms-js-evaluator
#   /usr/share/sms/node_modules/{moment,lodash}   what scripts may require()
#   /etc/sms/sms.yaml                             a conffile
#   /lib/systemd/system/sms.service               neither enabled nor started
# and its maintainer scripts (deploy/debian) add the system user sms.

set(SMS_PACKAGE_MAINTAINER "SMS worker maintainers <sms-maintainers@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

# What the package installs. Paths without a leading slash are under /usr.
install(TARGETS sms RUNTIME DESTINATION bin)
# Its OUTPUT_NAME is sms-js-evaluator: the service looks for it beside itself.
install(TARGETS sms_js_evaluator RUNTIME DESTINATION bin)
foreach(module IN ITEMS moment lodash)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/third_party/js/node_modules/${module}
          DESTINATION share/sms/node_modules)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/configs/sms.yaml DESTINATION /etc/sms)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/sms.service DESTINATION /lib/systemd/system)

set(CPACK_PACKAGE_NAME sms)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "SMS worker maintainers")
set(CPACK_PACKAGE_CONTACT "${SMS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMS task worker for the Zeebe workflow engine")
set(CPACK_PACKAGE_DESCRIPTION
    "Activates SMS jobs from a Zeebe gateway, reads their recipients and templates from Redis and MongoDB, sends template messages through the SMS provider's HTTP API and completes or fails the jobs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)  # /etc and /lib/systemd are meant

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SMS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Maintainer scripts, and the configuration marked as a conffile so that an
# upgrade keeps local edits.
set(_sms_conffiles ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles)
file(WRITE ${_sms_conffiles} "/etc/sms/sms.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${_sms_conffiles})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# Dependencies: dpkg-shlibdeps derives them from the binaries, which works when
# every shared library they link belongs to an installed Debian package. Where
# libnode was unpacked into .deps (scripts/setup.sh does so when another
# Node.js owns the system's node packages) or dpkg-shlibdeps is missing, the
# list below, for Debian 12, is used instead.
set(SMS_PACKAGE_DEPENDS_FALLBACK
    "libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libcurl4 (>= 7.88), libgrpc++1.51, libgrpc29, libprotobuf32, libhiredis0.14, libmongoc-1.0-0, libbson-1.0-0, libssl3, libyaml-cpp0.7, libfmt9, libnode108"
    CACHE STRING "Depends field of the Debian package when dpkg-shlibdeps cannot be used")

function(sms_package_shlibdeps_usable out)
  find_program(SMS_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT SMS_DPKG_SHLIBDEPS)
    set(${out} OFF PARENT_SCOPE)
    return()
  endif()
  if(TARGET sms_libnode)
    get_target_property(libnode sms_libnode IMPORTED_LOCATION)
    file(REAL_PATH "${libnode}" libnode)
    execute_process(COMMAND dpkg -S "${libnode}" RESULT_VARIABLE not_owned OUTPUT_QUIET ERROR_QUIET)
    if(NOT not_owned EQUAL 0)
      set(${out} OFF PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} ON PARENT_SCOPE)
endfunction()

sms_package_shlibdeps_usable(_sms_shlibdeps)
# postinst adds the user with adduser.
if(_sms_shlibdeps)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  message(STATUS "Debian package: dependencies from dpkg-shlibdeps")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ${SMS_PACKAGE_DEPENDS_FALLBACK}")
  message(STATUS "Debian package: dependencies from SMS_PACKAGE_DEPENDS_FALLBACK")
endif()

include(CPack)
