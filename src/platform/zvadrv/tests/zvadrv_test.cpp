// Driver stand-in on its own: argument checks and the reader behind the set request.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include "zvadrv/zvadrv.h"

TEST(ZvadrvStandIn, RefusesMalformedRequests)
{
    unsetenv("ZVADRV_OPEN_ERRNO");
    unsetenv("ZVADRV_RECORD");
    const int fd = zva_device_open();
    ASSERT_GE(fd, 0);
    zva_filter_config_arg arg = {};
    struct Case {
        const char *what;
        unsigned long request;
        zva_filter_config_arg arg;
        bool null_arg;
        int err;
    };
    static const char config[16] = {};
    // The cases get a non-zero address of 16 zero bytes, and the last case expects the project's
    // reader to refuse them.
    const uint64_t addr = reinterpret_cast<uintptr_t>(config);
    const Case cases[] = {
        {"unknown request", 0x1234, {}, false, ENOTTY},
        {"no argument", ZVA_IOCTL_SET_FILTER_CONFIG, {}, true, EINVAL},
        {"clear with an address", ZVA_IOCTL_CLR_FILTER_CONFIG, {addr, 0, 0, 0}, false, EINVAL},
        {"set without an address", ZVA_IOCTL_SET_FILTER_CONFIG, {0, 0, 16, 0}, false, EINVAL},
        {"set with reserved words", ZVA_IOCTL_SET_FILTER_CONFIG, {addr, 1, 16, 0}, false, EINVAL},
        {"set of a file that does not read", ZVA_IOCTL_SET_FILTER_CONFIG, {addr, 0, 16, 0}, false, EINVAL},
    };
    for (const Case &c : cases) {
        arg = c.arg;
        errno = 0;
        EXPECT_EQ(-1, zva_device_request(fd, c.request, c.null_arg ? nullptr : &arg)) << c.what;
        EXPECT_EQ(c.err, errno) << c.what;
    }
    arg = {};
    // With ZVADRV_CLEAR_RESULT unset, a well-formed clear still returns 0 after all the refused
    // requests.
    EXPECT_EQ(0, zva_device_request(fd, ZVA_IOCTL_CLR_FILTER_CONFIG, &arg));
    EXPECT_EQ(0, close(fd));
    errno = 0;
    // The descriptor is checked before the argument, so -1 gives EBADF even with a valid clear.
    EXPECT_EQ(-1, zva_device_request(-1, ZVA_IOCTL_CLR_FILTER_CONFIG, &arg));
    EXPECT_EQ(EBADF, errno);
}

TEST(ZvadrvStandIn, OpenFailsWithTheChosenError)
{
    // Any non-zero number makes the open fail with that errno, and it is unset at the end so later
    // opens succeed.
    setenv("ZVADRV_OPEN_ERRNO", "13", 1);
    errno = 0;
    EXPECT_EQ(-1, zva_device_open());
    EXPECT_EQ(13, errno);
    unsetenv("ZVADRV_OPEN_ERRNO");
}
