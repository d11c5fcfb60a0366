/* The module's process-wide settings that the configuration conversions write and
 * read: the IPC command time-out and the CPU usage label. */
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "cmdh_convert.h"

extern "C" {
int32_t kesp_ipc_conn_timeout = CMDH_IPC_CONN_TIMEOUT_DEFAULT;
uint32_t custom_ipc_conn_timeout = 0;
char cpuLabel[CMDH_CPU_LABEL_SIZE] = "UL";
}

namespace {
std::mutex g_cpu_label_mutex;
}  // namespace

void cmdh_cpu_label_set(const char *label)
{
    std::lock_guard<std::mutex> lock(g_cpu_label_mutex);
    snprintf(cpuLabel, sizeof(cpuLabel), "%s", label != nullptr ? label : "UL");
}

std::string cmdh_cpu_label_get()
{
    std::lock_guard<std::mutex> lock(g_cpu_label_mutex);
    return std::string(cpuLabel, strnlen(cpuLabel, sizeof(cpuLabel)));
}
