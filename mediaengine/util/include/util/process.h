#pragma once

#include "util/export.h"

#include <string>

/// The program's name, without its folder.
QRTP_API std::string get_process_name();

/// The engine's home folder: the environment's QALO_HOME_DIR, or empty.
QRTP_API std::string get_qalo_home_dir();
