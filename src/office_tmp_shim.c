/* Loaded into LibreOffice: the system's shared temporary folders look
 * unwritable to its office process, so it makes its single-instance socket
 * where OSL_SOCKET_PATH says, a folder of its own. Its start program only
 * looks there for a running office (which it cannot reach) and knows no
 * other folder, so it is left to see them as they are. It holds no rights on the
 * shared folders, and without this it would not start where it cannot
 * have a /tmp of its own. Plain C, no sanitizer: it runs inside another
 * program. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int in_office(void) { return strcmp(program_invocation_short_name, "soffice.bin") == 0; }

static int shared_tmp(const char* path) {
  return path && (strcmp(path, "/tmp") == 0 || strcmp(path, "/tmp/") == 0 || strcmp(path, "/var/tmp") == 0 ||
                  strcmp(path, "/var/tmp/") == 0);
}

__attribute__((visibility("default"))) int access(const char* path, int mode) {
  if ((mode & W_OK) && shared_tmp(path) && in_office()) {
    errno = EACCES;
    return -1;
  }
  return (int)syscall(SYS_faccessat, AT_FDCWD, path, mode);
}
