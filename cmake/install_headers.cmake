# Run by `cmake --install`. Puts every public header beneath the one folder qrtp/ of the library's include root, so
# that a host's include path brings nothing but the library's: qrtp/qrtp.h stays where it is, and the headers of the
# layers beneath go to qrtp/util/, qrtp/qos/ and qrtp/config/, and every path of a header of theirs, in an include or
# in a comment, is rewritten to match. The source tree keeps its own paths.
#
# Takes QRTP_HEADER_FOLDERS (the public include folders), QRTP_HEADER_STAGING (a folder of the build) and
# QRTP_HEADER_DESTINATION (the include root, relative to the prefix).
set(library_folder qrtp)

set(layer_folders "")
foreach(folder IN LISTS QRTP_HEADER_FOLDERS)
    file(GLOB tops LIST_DIRECTORIES true RELATIVE ${folder} ${folder}/*)
    foreach(top IN LISTS tops)
        if(IS_DIRECTORY ${folder}/${top} AND NOT top STREQUAL library_folder)
            list(APPEND layer_folders ${top})
        endif()
    endforeach()
endforeach()
list(JOIN layer_folders "|" layer_pattern)

file(REMOVE_RECURSE ${QRTP_HEADER_STAGING})
foreach(folder IN LISTS QRTP_HEADER_FOLDERS)
    file(GLOB_RECURSE headers RELATIVE ${folder} ${folder}/*.h)
    foreach(header IN LISTS headers)
        file(READ ${folder}/${header} text)
        if(layer_pattern)
            # A path that stands on its own: not the tail of a longer one, such as qrtp/util/clock.h.
            string(REGEX REPLACE "([^A-Za-z0-9_./])((${layer_pattern})/[A-Za-z0-9_/]+\\.h)"
                   "\\1${library_folder}/\\2" text "${text}")
        endif()
        if(header MATCHES "^${library_folder}/")
            set(installed ${header})
        else()
            set(installed ${library_folder}/${header})
        endif()
        file(WRITE ${QRTP_HEADER_STAGING}/${installed} "${text}")
    endforeach()
endforeach()

file(INSTALL ${QRTP_HEADER_STAGING}/ DESTINATION ${CMAKE_INSTALL_PREFIX}/${QRTP_HEADER_DESTINATION})
