// Run inside the sandbox by the sandbox tests: asks the kernel for a reboot with invalid
// magic numbers, which cannot reboot anything. A caller allowed to reboot gets EINVAL (the
// numbers are checked after the privilege); one that is not gets EPERM. Prints the result
// as "reboot: EPERM", "reboot: EINVAL" or "reboot: errno N".
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main() {
    long result = syscall(SYS_reboot, 0L, 0L, 0L, nullptr);
    int error = errno;
    if (result == 0) {
        printf("reboot: succeeded\n");
    } else if (error == EPERM) {
        printf("reboot: EPERM\n");
    } else if (error == EINVAL) {
        printf("reboot: EINVAL\n");
    } else {
        printf("reboot: errno %d\n", error);
    }
    return 0;
}
