# What `cmake --install` puts in place: the shared library, the public headers beneath include/qrtp-1/qrtp (the
# include root holds nothing else, so that a host's include path takes no folder but the library's), a CMake package
# (find_package(qrtp) gives the target qrtp::qrtp) and a pkg-config file (qrtp.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QRTP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qrtp-${PROJECT_VERSION_MAJOR})
set(QRTP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qrtp)

# qrtp_install_library(<target> PUBLIC_INCLUDE <folder>...)
function(qrtp_install_library target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC_INCLUDE")
    target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${QRTP_INSTALL_INCLUDEDIR}>)
    install(TARGETS ${target} EXPORT qrtpTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    list(TRANSFORM arg_PUBLIC_INCLUDE PREPEND ${PROJECT_SOURCE_DIR}/)
    install(CODE "set(QRTP_HEADER_FOLDERS \"${arg_PUBLIC_INCLUDE}\")
                  set(QRTP_HEADER_STAGING \"${PROJECT_BINARY_DIR}/installed_headers\")
                  set(QRTP_HEADER_DESTINATION \"${QRTP_INSTALL_INCLUDEDIR}\")
                  include(\"${PROJECT_SOURCE_DIR}/cmake/install_headers.cmake\")")

    install(EXPORT qrtpTargets NAMESPACE qrtp:: DESTINATION ${QRTP_INSTALL_CMAKEDIR})
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qrtpConfig.cmake.in
                                  ${PROJECT_BINARY_DIR}/qrtpConfig.cmake INSTALL_DESTINATION ${QRTP_INSTALL_CMAKEDIR})
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/qrtpConfigVersion.cmake COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/qrtpConfig.cmake ${PROJECT_BINARY_DIR}/qrtpConfigVersion.cmake
            DESTINATION ${QRTP_INSTALL_CMAKEDIR})

    # The prefix is found from where the file lies, so that an installed tree can be moved.
    file(RELATIVE_PATH QRTP_PC_PREFIX_FROM_PCFILEDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" QRTP_PC_PREFIX_FROM_PCFILEDIR ${QRTP_PC_PREFIX_FROM_PCFILEDIR})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/qrtp.pc.in ${PROJECT_BINARY_DIR}/qrtp.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/qrtp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
