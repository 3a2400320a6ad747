# qrtp_add_floor(<name> <folder> [INCLUDE <folder>...] [ON <floor>...] [LINKS <library>...] [EXCEPT <sub-folder>])
#
# Makes the static library qrtp_<name> from every source below <folder>. A floor's tests link it and the floors that
# it stands ON, and nothing above it.
function(qrtp_add_floor name folder)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCEPT" "INCLUDE;ON;LINKS")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${folder}/*.cpp)
    if(arg_EXCEPT)
        list(FILTER sources EXCLUDE REGEX "^${folder}/${arg_EXCEPT}/")
    endif()
    if(NOT sources)
        qrtp_empty_source(sources)
    endif()
    list(TRANSFORM arg_ON PREPEND qrtp_)

    add_library(qrtp_${name} STATIC ${sources})
    target_include_directories(qrtp_${name} PUBLIC ${arg_INCLUDE})
    target_link_libraries(qrtp_${name} PUBLIC ${arg_ON} ${arg_LINKS})
    # A floor compiles without waiting for the ones below it.
    set_target_properties(qrtp_${name} PROPERTIES OPTIMIZE_DEPENDENCIES ON)
    set_property(GLOBAL APPEND PROPERTY QRTP_FLOORS ${name})
    set_property(GLOBAL APPEND PROPERTY QRTP_DEPENDENCIES ${arg_LINKS})
endfunction()

# qrtp_add_shared_library(<name> PUBLIC_INCLUDE <folder>...)
#
# Links the objects of all floors into one shared library, which exports only what is marked QRTP_API.
function(qrtp_add_shared_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC_INCLUDE")
    get_property(floors GLOBAL PROPERTY QRTP_FLOORS)
    get_property(dependencies GLOBAL PROPERTY QRTP_DEPENDENCIES)

    add_library(${name} SHARED)
    add_library(qrtp::${name} ALIAS ${name})
    foreach(floor IN LISTS floors)
        target_sources(${name} PRIVATE $<TARGET_OBJECTS:qrtp_${floor}>)
    endforeach()
    foreach(folder IN LISTS arg_PUBLIC_INCLUDE)
        target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/${folder}>)
    endforeach()
    target_compile_features(${name} PUBLIC cxx_std_20)
    target_link_libraries(${name} PRIVATE ${dependencies})
    set_target_properties(${name} PROPERTIES
        LINKER_LANGUAGE CXX VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

function(qrtp_empty_source result)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/empty.cpp CONTENT "")
    set(${result} ${PROJECT_BINARY_DIR}/empty.cpp PARENT_SCOPE)
endfunction()
