#pragma once

/// Marks a function or class that libqrtp.so exports. Everything else in it is hidden.
#define QRTP_API __attribute__((visibility("default")))
