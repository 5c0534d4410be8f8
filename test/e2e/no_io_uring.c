/* Runs a program on a system that refuses io_uring, the way an old kernel (ENOSYS) or a
 * container's system-call filter (EPERM) does:
 *
 *     no_io_uring EPERM|ENOSYS|NUMBER PROGRAM [ARGS...]
 *
 * installs a seccomp filter that makes io_uring_setup fail with that errno and lets every
 * other call through, then execs PROGRAM. The filter is inherited by every thread and child
 * of PROGRAM and cannot be lifted. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#else
#error "no_io_uring: add this machine's AUDIT_ARCH value"
#endif

#ifndef __NR_io_uring_setup
#error "no_io_uring: the system headers do not know io_uring_setup"
#endif

static int parseErrno(const char* text) {
  if (strcmp(text, "EPERM") == 0) return EPERM;
  if (strcmp(text, "ENOSYS") == 0) return ENOSYS;
  char* end = NULL;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0 || value > SECCOMP_RET_DATA) return -1;
  return (int)value;
}

static int refuseIoUringSetup(int error) {
  struct sock_filter code[] = {
      /* A call made through another ABI (a 32-bit one) has other numbers: let it pass
       * rather than match the wrong call. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {.len = sizeof code / sizeof code[0], .filter = code};
  /* Without this flag only a privileged process may install a filter. */
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s EPERM|ENOSYS|NUMBER PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int error = parseErrno(argv[1]);
  if (error < 0) {
    fprintf(stderr, "%s: not an errno name or number: %s\n", argv[0], argv[1]);
    return 2;
  }
  if (refuseIoUringSetup(error) != 0) {
    fprintf(stderr, "%s: cannot install the seccomp filter: %s\n", argv[0], strerror(errno));
    return 1;
  }
  execvp(argv[2], argv + 2);
  fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], strerror(errno));
  return 127;
}
