#include "base/StandardStreams.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace tevoro {
namespace {

#ifndef _WIN32
// Started with standard input, output and error closed, in each combination: afterwards each of
// them is the null device, and the next file opened gets a number of its own.
TEST(StandardStreams, ClosedOnesBecomeTheNullDevice) {
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    for (int closed = 1; closed < 8; ++closed) {
        SCOPED_TRACE(closed);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            for (int fd = 0; fd <= 2; ++fd) {
                if ((closed & (1 << fd)) != 0) {
                    ::close(fd);
                }
            }
            EnsureStandardStreams();
            int failures = 0;
            for (int fd = 0; fd <= 2; ++fd) {
                struct stat st {};
                const bool isNull =
                    ::fstat(fd, &st) == 0 && st.st_rdev == null.st_rdev && S_ISCHR(st.st_mode);
                if ((closed & (1 << fd)) != 0 && !isNull) {
                    ++failures;
                }
            }
            const int next = ::open("/dev/null", O_RDONLY);
            std::_Exit(failures == 0 && next > 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}
#endif

}  // namespace
}  // namespace tevoro
