/* Building the real-time configuration of a VM (kesp_rtscan_config) from its VM
 * configuration: one filter per AM configuration, the hour-of-week table, the manual
 * and scheduled scan indexes. One implementation for the two modules that export the
 * family under their own names (the AM scan module as AmscanConfig*, the on-demand
 * scan module as RTScanConfig*); the dump takes the exported name and the source label
 * of its caller so that its lines read as that module's. */
#ifndef KESP_AMSCAN_RTCONFIG_H
#define KESP_AMSCAN_RTCONFIG_H

#include <stdint.h>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_scan_payload.h"

/* Bit of rtFeaturesOn: some hour of the week has real-time scanning. */
#define RTCONFIG_FEATURE_REALTIME 0x1u
/* Bit of rtFeaturesOn: the VM configuration's word behind the hour table is not 0. */
#define RTCONFIG_FEATURE_SENSOR 0x4u

/* A new configuration, or none (no VM configuration, out of memory, or an AM
 * configuration whose filter cannot be built). */
kesp_rtscan_config *rtconfig_generate_from_vm_config(const kesp_vm_config *vm);
/* The filter of one AM configuration, or none (none given, out of memory, or a
 * present list text that yields no item). */
kesp_rtscan_filter *rtconfig_generate_filter(const kesp_am_config *am);
/* The items of a comma-separated text, empty items dropped; none (count 0) when there
 * is no item. count may be none. */
char **rtconfig_copy_string_list(const char *text, int32_t *count);
void rtconfig_free(kesp_rtscan_config *config);
void rtconfig_free_filter(kesp_rtscan_filter *filter);
void rtconfig_free_string_list(char **list, int32_t count);
/* Logs the configuration at severity 7 with function_name in its first and last line
 * and source as the lines' source label. */
void rtconfig_dump(const kesp_rtscan_config *config, const char *function_name,
                   const char *source);

#endif
