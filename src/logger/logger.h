// The names the logging set-up offers the rest of the system, in one include.
#pragma once

#include "logger/color_format.h"
#include "logger/handler/async_file_handler.h"
#include "logger/handler/log_compressor.h"
#include "logger/handler/serial_handler.h"
#include "logger/handler/telnet_handler.h"
#include "logger/uart_logger.h"
#include "logger/zorvane_logger.h"
