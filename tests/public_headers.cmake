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

# And a host engine's use of them, in one file.
target_sources(public_headers PRIVATE public_headers/host_engine.cpp)
