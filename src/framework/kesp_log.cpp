/*
 * Defines the process-wide log mask as a plain global integer, starting at 31.
 */
#include "kesp_log.h"

int kesp_log_mask = 31;
