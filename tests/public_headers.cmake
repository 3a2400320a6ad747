# Compiles each public header on its own, seeing only the folders that a user of the library sees.
get_target_property(public_folders qrtp INTERFACE_INCLUDE_DIRECTORIES)
list(FILTER public_folders INCLUDE REGEX "BUILD_INTERFACE")
list(TRANSFORM public_folders REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1")

add_library(public_headers OBJECT)
target_include_directories(public_headers PRIVATE ${public_folders})
foreach(folder IN LISTS public_folders)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
    foreach(header IN LISTS headers)
        set(source ${CMAKE_CURRENT_BINARY_DIR}/public_headers/${header}.cpp)
        file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
        target_sources(public_headers PRIVATE ${source})
    endforeach()
endforeach()

# And a host engine's use of them, in one file, linked against the shared library alone and run.
add_executable(host_engine_tests public_headers/host_engine.cpp)
target_include_directories(host_engine_tests PRIVATE ${public_folders})
target_link_libraries(host_engine_tests PRIVATE qrtp GTest::gtest_main)
target_compile_options(host_engine_tests PRIVATE -O0)
gtest_discover_tests(host_engine_tests TEST_PREFIX public_headers. DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     NO_PRETTY_VALUES PROPERTIES TIMEOUT 600)
