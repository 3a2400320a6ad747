#include "util/process.h"

#include <cerrno>
#include <cstdlib>

std::string get_process_name()
{
    return program_invocation_short_name;
}

std::string get_qalo_home_dir()
{
    const char* folder = std::getenv("QALO_HOME_DIR");
    return folder != nullptr ? folder : "";
}
