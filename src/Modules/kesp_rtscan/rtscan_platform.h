/* The platform calls of the on-demand scan module, kept behind small functions: where
 * the mount table lives and how its fields are separated, the base type name of a
 * file's file system, and keeping the module's code loaded. */
#ifndef RTSCAN_PLATFORM_H
#define RTSCAN_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The mount table's file and its field separator: "/proc/self/mounts" and ' ' on Linux
 * (octal escapes such as \040 in the first two fields), "/etc/mnttab" and '\t' on
 * Solaris. */
const char *zva_platform_mount_table(char *separator);
/* Tests: another table (none restores the platform's). */
void zva_platform_set_mount_table(const char *path, char separator);
/* 1 when a later line of the mount table for a mount point stands for the mount that is
 * seen there (Linux: mounts stacked on one point are listed in mount order, the last is
 * on top); 0 when the first line counts (Solaris' table). */
int zva_platform_mount_last_line_wins(void);

/* Base type name of the file system holding the open descriptor fd (or path when fd is
 * negative): "nfs", "smb", "smbfs", "cifs", "usbdevfs", or "" for any other. Returns 0,
 * or -1 with errno when the file system cannot be examined. */
int zva_platform_fs_base_type(int fd, const char *path, const char **type);
/* Tests: answers of the function above (none restores the platform's). */
typedef int (*zva_fs_base_type_func)(int fd, const char *path, const char **type);
void zva_platform_set_fs_base_type(zva_fs_base_type_func fn);

/* Keeps the shared object that holds address loaded for the rest of the process
 * (a later dlclose leaves it mapped): for threads still running its code when it is
 * unloaded. 0, or -1 when it cannot be found or kept. */
int zva_platform_pin_module(const void *address);

#ifdef __cplusplus
}
#endif

#endif
