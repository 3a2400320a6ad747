#include "rtcp/rtcp_handler.h"
