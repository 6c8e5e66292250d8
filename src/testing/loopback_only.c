/* Preloaded (LD_PRELOAD) into the test programs and what they start, so
 * that a test which looks a name up is caught even where nothing could have
 * answered it: the C library's name look-ups refuse every name but numeric
 * loopback addresses and "localhost", and append each refused name to the
 * file TVL_NAME_LOOKUP_LOG names, one line each:
 *
 *   <name> TAB <test> TAB <program>[<pid>]
 *
 * <test> is TVL_NAME_LOOKUP_TEST (ctest gives each test its name there),
 * else the program's --gtest_filter, else "-". Written in C with the C
 * library only: it is loaded into every process a test starts, shells and
 * X tools included. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

extern char* program_invocation_short_name;

static int is_loopback_address(const char* name) {
  struct in_addr v4;
  struct in6_addr v6;
  if (inet_pton(AF_INET, name, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, name, &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return 1;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return 0;
}

static int allowed(const char* name) {
  return strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localhost.") == 0 || is_loopback_address(name);
}

/* Appends a field, its tabs and line feeds made blanks so that a record
 * stays one line of fields whatever the name holds. */
static void append(char* line, size_t* len, size_t cap, const char* s) {
  while (*s && *len + 1 < cap) {
    char c = *s++;
    line[(*len)++] = (c == '\n' || c == '\t') ? ' ' : c;
  }
}

static void separate(char* line, size_t* len, size_t cap, char c) {
  if (*len + 1 < cap) line[(*len)++] = c;
}

/* The --gtest_filter of this process's command line, into `out`. */
static int gtest_filter(char* out, size_t cap) {
  static const char kFlag[] = "--gtest_filter=";
  char buf[4096];
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  for (char* p = buf; p < buf + n; p += strlen(p) + 1) {
    if (strncmp(p, kFlag, sizeof kFlag - 1) == 0) {
      size_t len = 0;
      append(out, &len, cap, p + sizeof kFlag - 1);
      out[len] = '\0';
      return 1;
    }
  }
  return 0;
}

static void record(const char* name) {
  const char* path = getenv("TVL_NAME_LOOKUP_LOG");
  if (!path || !*path) return;
  char line[1024];
  size_t len = 0;
  append(line, &len, sizeof line, name);
  separate(line, &len, sizeof line, '\t');
  const char* test = getenv("TVL_NAME_LOOKUP_TEST");
  char filter[512];
  if (test && *test)
    append(line, &len, sizeof line, test);
  else if (gtest_filter(filter, sizeof filter))
    append(line, &len, sizeof line, filter);
  else
    append(line, &len, sizeof line, "-");
  separate(line, &len, sizeof line, '\t');
  append(line, &len, sizeof line, program_invocation_short_name);
  char pid[24];
  int i = (int)sizeof pid - 1;
  pid[i] = '\0';
  unsigned long v = (unsigned long)getpid();
  do pid[--i] = (char)('0' + v % 10), v /= 10;
  while (v && i > 0);
  append(line, &len, sizeof line, "[");
  append(line, &len, sizeof line, pid + i);
  append(line, &len, sizeof line, "]");
  line[len++] = '\n';
  int saved = errno;
  /* One write of a whole line to a file opened for appending: lines of
   * processes that refuse names at once never interleave. */
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, line, len);
    (void)w;
    close(fd);
  }
  errno = saved;
}

static void* next(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  /* No node: the wildcard or loopback address, asked of no one. */
  if (node && !allowed(node)) {
    record(node);
    return EAI_NONAME;
  }
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))next("getaddrinfo");
  return real ? real(node, service, hints, res) : EAI_FAIL;
}

struct hostent* gethostbyname(const char* name) {
  if (!allowed(name)) {
    record(name);
    h_errno = HOST_NOT_FOUND;
    return NULL;
  }
  struct hostent* (*real)(const char*) = (struct hostent * (*)(const char*)) next("gethostbyname");
  return real ? real(name) : NULL;
}

struct hostent* gethostbyname2(const char* name, int af) {
  if (!allowed(name)) {
    record(name);
    h_errno = HOST_NOT_FOUND;
    return NULL;
  }
  struct hostent* (*real)(const char*, int) = (struct hostent * (*)(const char*, int)) next("gethostbyname2");
  return real ? real(name, af) : NULL;
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen, struct hostent** result,
                    int* h_errnop) {
  if (!allowed(name)) {
    record(name);
    *result = NULL;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
  }
  int (*real)(const char*, struct hostent*, char*, size_t, struct hostent**, int*) =
      (int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*))next("gethostbyname_r");
  return real ? real(name, ret, buf, buflen, result, h_errnop) : ENOSYS;
}

int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf, size_t buflen, struct hostent** result,
                     int* h_errnop) {
  if (!allowed(name)) {
    record(name);
    *result = NULL;
    *h_errnop = HOST_NOT_FOUND;
    return 0;
  }
  int (*real)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*) =
      (int (*)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*))next("gethostbyname2_r");
  return real ? real(name, af, ret, buf, buflen, result, h_errnop) : ENOSYS;
}
