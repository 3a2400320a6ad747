#pragma once

#include "resilience/log.h"

/// A log line of the FEC header's code, led by the operation's name and the source line.
#define HEADER_LOG(level, text) ROVA_LOG(level, "CRsFecHeader::" << __func__ << ":" << __LINE__ << " " << text)
