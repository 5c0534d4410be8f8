/* The floor: the least a server can do for the benchmark's small and range loads while it
 * does ombrix's work. Every request opens its file, checks it, reads it and closes it; nothing
 * is kept between requests. One io_uring ring per thread, each thread with its own listening
 * socket on the port (SO_REUSEPORT), a multishot accept, a multishot receive into a
 * provided-buffer ring, and per request: openat, a plain fstat (a system call of its own),
 * read, then close and one send submitted together. The reply carries the same status line
 * and the same fields in the same order as ombrix's, with a Date of the current second.
 *
 * It serves GET of a regular file, whole or one "Range: bytes=A-B", of at most BODY_CAP
 * bytes; anything else gets a short error reply. It is a measuring stick, not a server.
 *
 *     floor PORT ROOT [THREADS [REQUESTS]]
 *
 * THREADS: one per CPU the process may run on by default. PORT 0: one the kernel picks,
 * printed at start. REQUESTS: end after that many replies (one thread only; for callgrind).
 * FLOOR_STAT_FIRST=1 in the environment: a plain stat of the path before each open, as
 * ombrix reads a path's status before it opens it (bench/stat_floor.py compares).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
  QUEUE_ENTRIES = 4096,
  BUFFER_COUNT = 512, /* a power of two */
  BUFFER_SIZE = 4096,
  BUFFER_GROUP = 0,
  IN_CAP = 8192,
  HEAD_CAP = 512,
  BODY_CAP = 64 * 1024,
};

/* What a completion is for: the low bits of its user data; the rest is the connection. */
enum op { OP_ACCEPT, OP_RECV, OP_OPEN, OP_READ, OP_CLOSE, OP_SEND };
#define OP_MASK 7u

struct conn {
  int fd;
  int file;
  bool busy; /* a request is being served */
  bool gone; /* the receive ended: free once the reply is out */
  unsigned in_len;
  unsigned out_len, out_sent;
  long long range_first, range_last; /* -1: no range */
  char path[256];                    /* relative to the root; the ring's openat reads it */
  char in[IN_CAP];
  char out[HEAD_CAP + BODY_CAP];
} __attribute__((aligned(8)));

struct worker {
  struct io_uring ring;
  struct io_uring_buf_ring* buffers;
  char* buffer_memory;
  int listener;
  int root;
  time_t date_second;
  char date[29]; /* "Sun, 03 Jan 2027 19:24:01 GMT" */
};

static int port;
static int root_fd;
/* Requests after which the process ends by returning from main (0: never), so that a tool it
 * runs under (callgrind, which SIGTERM does not reach inside io_uring_enter) writes its
 * counts. */
static long exit_after;
static bool stat_first; /* FLOOR_STAT_FIRST=1 */
static long served;
static volatile bool stopping;

static void die(const char* what, int err) {
  fprintf(stderr, "floor: %s: %s\n", what, strerror(err));
  exit(1);
}

static void* tagged(struct conn* c, enum op op) {
  return (void*)((uintptr_t)c | op);
}

static struct io_uring_sqe* entry(struct worker* w) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&w->ring);
  while (!sqe) {
    io_uring_submit(&w->ring);
    sqe = io_uring_get_sqe(&w->ring);
  }
  return sqe;
}

/* ---- dates: the IMF-fixdate of a second, without the C library's locale machinery */

static void format_date(time_t t, char out[29]) {
  static const char days[] = "ThuFriSatSunMonTueWed"; /* 1970-01-01 was a Thursday */
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  long long z = t / 86400, secs = t % 86400;
  const char* wd = days + 3 * (z % 7);
  /* days to civil date (proleptic Gregorian), after Howard Hinnant's public algorithm */
  z += 719468;
  long long era = z / 146097, doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  char* p = out;
  memcpy(p, wd, 3), p += 3, *p++ = ',', *p++ = ' ';
  *p++ = (char)('0' + d / 10), *p++ = (char)('0' + d % 10), *p++ = ' ';
  memcpy(p, months + 3 * (m - 1), 3), p += 3, *p++ = ' ';
  *p++ = (char)('0' + y / 1000), *p++ = (char)('0' + y / 100 % 10);
  *p++ = (char)('0' + y / 10 % 10), *p++ = (char)('0' + y % 10), *p++ = ' ';
  int h = (int)(secs / 3600), mi = (int)(secs / 60 % 60), s = (int)(secs % 60);
  *p++ = (char)('0' + h / 10), *p++ = (char)('0' + h % 10), *p++ = ':';
  *p++ = (char)('0' + mi / 10), *p++ = (char)('0' + mi % 10), *p++ = ':';
  *p++ = (char)('0' + s / 10), *p++ = (char)('0' + s % 10);
  memcpy(p, " GMT", 4);
}

static void refresh_date(struct worker* w) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != w->date_second) {
    w->date_second = now.tv_sec;
    format_date(now.tv_sec, w->date);
  }
}

/* ---- the reply head */

static char* put(char* p, const char* s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}
#define PUT(p, lit) put((p), (lit), sizeof(lit) - 1)

static char* put_number(char* p, unsigned long long v) {
  char tmp[20];
  int n = 0;
  do tmp[n++] = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  while (n) *p++ = tmp[--n];
  return p;
}

static const char* content_type(const char* path, size_t* len) {
  size_t n = strlen(path);
  if (n > 4 && memcmp(path + n - 4, ".txt", 4) == 0) {
    *len = sizeof("text/plain; charset=utf-8") - 1;
    return "text/plain; charset=utf-8";
  }
  *len = sizeof("application/octet-stream") - 1;
  return "application/octet-stream";
}

static unsigned compose_head(struct worker* w, struct conn* c, const struct stat* st,
                             long long first, long long length, const char* path) {
  char* p = c->out;
  bool partial = c->range_first >= 0;
  p = partial ? PUT(p, "HTTP/1.1 206 Partial Content\r\n") : PUT(p, "HTTP/1.1 200 OK\r\n");
  p = PUT(p,
          "Accept-Ranges: bytes\r\n"
          "Cache-Control: no-cache, no-store, must-revalidate;\r\n"
          "Content-Length: ");
  p = put_number(p, (unsigned long long)length);
  if (partial) {
    p = PUT(p, "\r\nContent-Range: bytes ");
    p = put_number(p, (unsigned long long)first);
    *p++ = '-';
    p = put_number(p, (unsigned long long)(first + length - 1));
    *p++ = '/';
    p = put_number(p, (unsigned long long)st->st_size);
  }
  size_t type_len;
  const char* type = content_type(path, &type_len);
  p = PUT(p, "\r\nContent-Type: ");
  p = put(p, type, type_len);
  p = PUT(p, "\r\nLast-Modified: ");
  format_date(st->st_mtime, p);
  p += 29;
  p = PUT(p,
          "\r\nPragma: no-cache\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "Date: ");
  p = put(p, w->date, 29);
  p = PUT(p, "\r\n\r\n");
  return (unsigned)(p - c->out);
}

/* ---- the connection's steps */

static void arm_accept(struct worker* w) {
  struct io_uring_sqe* sqe = entry(w);
  io_uring_prep_multishot_accept(sqe, w->listener, NULL, NULL, SOCK_CLOEXEC);
  io_uring_sqe_set_data(sqe, tagged(NULL, OP_ACCEPT));
}

static void arm_recv(struct worker* w, struct conn* c) {
  struct io_uring_sqe* sqe = entry(w);
  io_uring_prep_recv_multishot(sqe, c->fd, NULL, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = BUFFER_GROUP;
  io_uring_sqe_set_data(sqe, tagged(c, OP_RECV));
}

static void send_out(struct worker* w, struct conn* c) {
  struct io_uring_sqe* sqe = entry(w);
  io_uring_prep_send(sqe, c->fd, c->out + c->out_sent, c->out_len - c->out_sent, MSG_NOSIGNAL);
  io_uring_sqe_set_data(sqe, tagged(c, OP_SEND));
}

static void reply_error(struct worker* w, struct conn* c, const char* text) {
  size_t n = strlen(text);
  memcpy(c->out, text, n);
  c->out_len = (unsigned)n;
  c->out_sent = 0;
  send_out(w, c);
}

static void finish(struct conn* c) {
  close(c->fd);
  free(c);
}

/* The value of a field named `name` in the head, or NULL. */
static const char* field(const char* head, const char* end, const char* name, size_t len) {
  for (const char* line = memchr(head, '\n', (size_t)(end - head)); line && line + 1 < end;
       line = memchr(line + 1, '\n', (size_t)(end - line - 1))) {
    const char* start = line + 1;
    if ((size_t)(end - start) > len && start[len] == ':' && strncasecmp(start, name, len) == 0) {
      start += len + 1;
      while (*start == ' ') ++start;
      return start;
    }
  }
  return NULL;
}

static void parse_range(struct conn* c, const char* head, const char* end) {
  c->range_first = c->range_last = -1;
  const char* v = field(head, end, "Range", 5);
  if (!v || strncmp(v, "bytes=", 6) != 0) return;
  char* after;
  long long first = strtoll(v + 6, &after, 10);
  if (*after != '-') return;
  long long last = strtoll(after + 1, &after, 10);
  if (*after != '\r' || first < 0 || last < first) return;
  c->range_first = first;
  c->range_last = last;
}

/* Starts the request at the front of c->in, if a whole head is there. */
static void try_request(struct worker* w, struct conn* c) {
  c->in[c->in_len] = '\0';
  char* end = strstr(c->in, "\r\n\r\n");
  if (!end) {
    if (c->in_len >= IN_CAP - 1) shutdown(c->fd, SHUT_RDWR);
    return;
  }
  end += 4;
  c->busy = true;
  char* sp = memchr(c->in, ' ', (size_t)(end - c->in));
  char* sp2 = sp ? memchr(sp + 1, ' ', (size_t)(end - sp - 1)) : NULL;
  bool get = sp == c->in + 3 && memcmp(c->in, "GET", 3) == 0;
  size_t plen = sp2 ? (size_t)(sp2 - sp - 2) : 0;
  bool ok = get && sp2 && sp[1] == '/' && plen > 0 && plen < sizeof(c->path) &&
            !memmem(sp, plen + 2, "..", 2);
  if (ok) {
    memcpy(c->path, sp + 2, plen);
    c->path[plen] = '\0';
    parse_range(c, c->in, end);
  }
  unsigned used = (unsigned)(end - c->in);
  memmove(c->in, end, c->in_len - used);
  c->in_len -= used;
  if (!ok) {
    reply_error(w, c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (stat_first) {
    /* As ombrix does: the path's status before the open, and a FIFO or device refused. */
    struct stat st;
    if (fstatat(w->root, c->path, &st, 0) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      reply_error(w, c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
  }
  struct io_uring_sqe* sqe = entry(w);
  io_uring_prep_openat(sqe, w->root, c->path, O_RDONLY | O_CLOEXEC, 0);
  io_uring_sqe_set_data(sqe, tagged(c, OP_OPEN));
}

static void on_open(struct worker* w, struct conn* c, int res) {
  if (res < 0) {
    reply_error(w, c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  c->file = res;
  struct stat st;
  if (fstat(c->file, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(c->file);
    reply_error(w, c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  long long first = 0, length = st.st_size;
  if (c->range_first >= 0) {
    if (c->range_first >= st.st_size) {
      close(c->file);
      reply_error(w, c, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    first = c->range_first;
    long long last = c->range_last < st.st_size ? c->range_last : st.st_size - 1;
    length = last - first + 1;
  }
  if (length > BODY_CAP) {
    close(c->file);
    reply_error(w, c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  c->out_len = compose_head(w, c, &st, first, length, c->path);
  c->out_sent = 0;
  struct io_uring_sqe* sqe = entry(w);
  io_uring_prep_read(sqe, c->file, c->out + c->out_len, (unsigned)length,
                     (unsigned long long)first);
  io_uring_sqe_set_data(sqe, tagged(c, OP_READ));
  c->out_len += (unsigned)length;
}

static void on_read(struct worker* w, struct conn* c, int res) {
  struct io_uring_sqe* sqe = entry(w);
  io_uring_prep_close(sqe, c->file);
  io_uring_sqe_set_data(sqe, tagged(c, OP_CLOSE));
  if (res < 0) {
    reply_error(w, c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  send_out(w, c);
}

static void on_send(struct worker* w, struct conn* c, int res) {
  if (res > 0 && (c->out_sent += (unsigned)res) < c->out_len) {
    send_out(w, c);
    return;
  }
  c->busy = false;
  if (exit_after && ++served >= exit_after) stopping = true;
  if (res < 0) shutdown(c->fd, SHUT_RDWR);
  if (c->gone) {
    finish(c);
    return;
  }
  try_request(w, c);
}

static void on_recv(struct worker* w, struct conn* c, int res, unsigned flags) {
  if (res > 0) {
    unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    char* data = w->buffer_memory + (size_t)id * BUFFER_SIZE;
    unsigned room = IN_CAP - 1 - c->in_len;
    unsigned n = (unsigned)res < room ? (unsigned)res : room;
    memcpy(c->in + c->in_len, data, n);
    c->in_len += n;
    io_uring_buf_ring_add(w->buffers, data, BUFFER_SIZE, (unsigned short)id,
                          io_uring_buf_ring_mask(BUFFER_COUNT), 0);
    io_uring_buf_ring_advance(w->buffers, 1);
    if (!(flags & IORING_CQE_F_MORE)) arm_recv(w, c);
    if (!c->busy) try_request(w, c);
    return;
  }
  if (res == -ENOBUFS) {
    arm_recv(w, c);
    return;
  }
  if (flags & IORING_CQE_F_MORE) return;
  c->gone = true;
  if (!c->busy) finish(c);
}

static void on_accept(struct worker* w, int res, unsigned flags) {
  if (!(flags & IORING_CQE_F_MORE)) arm_accept(w);
  if (res < 0) return;
  struct conn* c = malloc(sizeof *c);
  if (!c) {
    close(res);
    return;
  }
  c->fd = res;
  c->file = -1;
  c->busy = c->gone = false;
  c->in_len = 0;
  int one = 1;
  setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  arm_recv(w, c);
}

static void dispatch(struct worker* w, struct io_uring_cqe* cqe) {
  uintptr_t data = (uintptr_t)io_uring_cqe_get_data(cqe);
  struct conn* c = (struct conn*)(data & ~(uintptr_t)OP_MASK);
  switch ((enum op)(data & OP_MASK)) {
    case OP_ACCEPT:
      on_accept(w, cqe->res, cqe->flags);
      break;
    case OP_RECV:
      on_recv(w, c, cqe->res, cqe->flags);
      break;
    case OP_OPEN:
      on_open(w, c, cqe->res);
      break;
    case OP_READ:
      on_read(w, c, cqe->res);
      break;
    case OP_CLOSE:
      break;
    case OP_SEND:
      on_send(w, c, cqe->res);
      break;
  }
}

/* ---- the threads */

/* Binds to `port`; the first listener of port 0 learns the kernel's choice for the others. */
static int open_listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("bind", errno);
  if (listen(fd, 4096) != 0) die("listen", errno);
  socklen_t len = sizeof addr;
  if (port == 0 && getsockname(fd, (struct sockaddr*)&addr, &len) == 0) port = ntohs(addr.sin_port);
  return fd;
}

static void set_up(struct worker* w) {
  struct io_uring_params params = {0};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int r = io_uring_queue_init_params(QUEUE_ENTRIES, &w->ring, &params);
  if (r < 0) die("io_uring_queue_init_params", -r);
  size_t ring_bytes = BUFFER_COUNT * sizeof(struct io_uring_buf);
  void* mem = mmap(NULL, ring_bytes + (size_t)BUFFER_COUNT * BUFFER_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) die("mmap", errno);
  w->buffers = mem;
  w->buffer_memory = (char*)mem + ring_bytes;
  io_uring_buf_ring_init(w->buffers);
  struct io_uring_buf_reg reg = {
      .ring_addr = (uintptr_t)w->buffers, .ring_entries = BUFFER_COUNT, .bgid = BUFFER_GROUP};
  if ((r = io_uring_register_buf_ring(&w->ring, &reg, 0)) < 0)
    die("io_uring_register_buf_ring", -r);
  for (int i = 0; i < BUFFER_COUNT; ++i)
    io_uring_buf_ring_add(w->buffers, w->buffer_memory + (size_t)i * BUFFER_SIZE, BUFFER_SIZE,
                          (unsigned short)i, io_uring_buf_ring_mask(BUFFER_COUNT), i);
  io_uring_buf_ring_advance(w->buffers, BUFFER_COUNT);
}

static void* serve(void* arg) {
  struct worker* w = arg;
  set_up(w);
  arm_accept(w);
  while (!stopping) {
    int r = io_uring_submit_and_wait(&w->ring, 1);
    if (r < 0 && r != -EINTR) die("io_uring_submit_and_wait", -r);
    refresh_date(w);
    struct io_uring_cqe* cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&w->ring, head, cqe) {
      dispatch(w, cqe);
      ++seen;
    }
    io_uring_cq_advance(&w->ring, seen);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor PORT ROOT [THREADS [REQUESTS]]\n");
    return 2;
  }
  port = atoi(argv[1]);
  const char* stat_env = getenv("FLOOR_STAT_FIRST");
  stat_first = stat_env && strcmp(stat_env, "1") == 0;
  root_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) die(argv[2], errno);
  cpu_set_t cpus;
  int threads = argc > 3 ? atoi(argv[3]) : 0;
  exit_after = argc > 4 ? atol(argv[4]) : 0;
  if (threads <= 0) threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  if (!workers) die("calloc", errno);
  for (int i = 0; i < threads; ++i) {
    workers[i].listener = open_listener(); /* all bound before any thread accepts */
    workers[i].root = root_fd;
  }
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    if ((errno = pthread_create(&t, NULL, serve, &workers[i])) != 0) die("pthread_create", errno);
  }
  printf("floor: %d thread(s) on port %d\n", threads, port);
  fflush(stdout);
  serve(&workers[0]);
  return 0;
}
