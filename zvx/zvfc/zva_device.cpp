/* The loader's two device calls on the real driver: its device node and ioctl. */
#include <fcntl.h>
#include <sys/ioctl.h>

#include "zvadrv/zvadrv.h"

extern "C" int zva_device_open(void) { return open(ZVA_DEVICE_PATH, O_RDWR | O_CLOEXEC); }

extern "C" int zva_device_request(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
