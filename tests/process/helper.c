/* A small program the process runner's tests start as a child. It runs its arguments as steps, in
 * order, so one binary can write exact byte counts, misbehave in chosen ways and leave processes
 * behind:
 *   out:N  err:N       write N bytes ('a' / 'b') to stdout / stderr
 *   outx:HEX           write raw bytes given in hex to stdout
 *   closeout           close stdout (and keep running)
 *   echo               copy stdin lines to stdout until end of input
 *   sleep:MS  pause    sleep / sleep until killed
 *   daemon:FILE        fork a child that calls setsid, writes its pid to FILE and pauses; go on
 *                      once FILE exists
 *   daemon2:FILE       the same through a double fork: the middle process ends, so the daemon is
 *                      an orphan at once
 *   fork:FILE          fork a plain child that writes its pid to FILE and pauses; go on once FILE exists
 *   group:FILE         the same, the child in a process group of its own
 *   ignore:SIG         ignore a signal from here on (children inherit it)
 *   listen4:ADDR:FILE  listen6:ADDR:FILE   listen on ADDR, port chosen by the system, written to FILE
 *   unlisten           close every listening socket made so far
 *   waitfile:FILE      wait (up to a minute) until FILE exists: the test's way to say "go on"
 *   env                print the environment, one entry a line
 *   cat:FILE           copy FILE to stdout; end with code 3 when it cannot be opened
 *   create:FILE        create FILE (it must not exist); end with code 3 when it cannot be
 *   raise:SIG  exit:K  end by a signal / with an exit code
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int sockets[16];
static int socket_count;

static void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) exit(90);
    data += n;
    size -= (size_t)n;
  }
}

static void write_n(int fd, long n, char c) {
  char block[8192];
  memset(block, c, sizeof block);
  while (n > 0) {
    size_t part = n > (long)sizeof block ? sizeof block : (size_t)n;
    write_all(fd, block, part);
    n -= (long)part;
  }
}

static void write_file(const char* path, long value) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = fopen(tmp, "w");
  if (!f) exit(91);
  fprintf(f, "%ld\n", value);
  fclose(f);
  rename(tmp, path); /* the test polls for the file: it must appear complete */
}

/* Go on only once a child is set up, so the test knows its pid whatever happens next. */
static void wait_for_file(const char* path) {
  for (int waited = 0; access(path, F_OK) != 0; ++waited) {
    if (waited > 12000) exit(96);
    usleep(1000);
  }
}

static void do_listen(int v6, const char* where) {
  char addr[256];
  const char* colon = strrchr(where, ':');
  if (!colon || (size_t)(colon - where) >= sizeof addr) exit(92);
  memcpy(addr, where, (size_t)(colon - where));
  addr[colon - where] = 0;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (v6) {
    struct sockaddr_in6* a = (struct sockaddr_in6*)&ss;
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, addr, &a->sin6_addr) != 1) exit(93);
    len = sizeof *a;
  } else {
    struct sockaddr_in* a = (struct sockaddr_in*)&ss;
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, addr, &a->sin_addr) != 1) exit(93);
    len = sizeof *a;
  }
  if (bind(fd, (struct sockaddr*)&ss, len) != 0 || listen(fd, 4) != 0) exit(94);
  getsockname(fd, (struct sockaddr*)&ss, &len);
  int port = v6 ? ntohs(((struct sockaddr_in6*)&ss)->sin6_port) : ntohs(((struct sockaddr_in*)&ss)->sin_port);
  sockets[socket_count++] = fd;
  write_file(colon + 1, port);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strncmp(a, "out:", 4)) {
      write_n(1, atol(a + 4), 'a');
    } else if (!strncmp(a, "err:", 4)) {
      write_n(2, atol(a + 4), 'b');
    } else if (!strncmp(a, "outx:", 5)) {
      const char* h = a + 5;
      for (; h[0] && h[1]; h += 2) {
        char byte[3] = {h[0], h[1], 0};
        char c = (char)strtol(byte, NULL, 16);
        write_all(1, &c, 1);
      }
    } else if (!strcmp(a, "closeout")) {
      close(1);
    } else if (!strcmp(a, "echo")) {
      char line[9000];
      while (fgets(line, sizeof line, stdin)) write_all(1, line, strlen(line));
    } else if (!strncmp(a, "sleep:", 6)) {
      usleep((useconds_t)atol(a + 6) * 1000);
    } else if (!strcmp(a, "pause")) {
      for (;;) pause();
    } else if (!strncmp(a, "daemon:", 7)) {
      pid_t pid = fork();
      if (pid == 0) {
        setsid();
        write_file(a + 7, getpid());
        for (;;) pause();
      }
      wait_for_file(a + 7);
    } else if (!strncmp(a, "daemon2:", 8)) {
      pid_t pid = fork();
      if (pid == 0) {
        setsid();
        if (fork() != 0) _exit(0);
        write_file(a + 8, getpid());
        for (;;) pause();
      }
      waitpid(pid, NULL, 0);
      wait_for_file(a + 8);
    } else if (!strncmp(a, "fork:", 5) || !strncmp(a, "group:", 6)) {
      const int own_group = a[0] == 'g';
      const char* file = strchr(a, ':') + 1;
      if (fork() == 0) {
        if (own_group) setpgid(0, 0);
        write_file(file, getpid());
        for (;;) pause();
      }
      wait_for_file(file);
    } else if (!strncmp(a, "ignore:", 7)) {
      signal(atoi(a + 7), SIG_IGN);
    } else if (!strncmp(a, "listen4:", 8)) {
      do_listen(0, a + 8);
    } else if (!strncmp(a, "listen6:", 8)) {
      do_listen(1, a + 8);
    } else if (!strncmp(a, "waitfile:", 9)) {
      int waited = 0;
      while (access(a + 9, F_OK) != 0) {
        if (++waited > 12000) exit(95);
        usleep(5000);
      }
    } else if (!strcmp(a, "unlisten")) {
      while (socket_count > 0) close(sockets[--socket_count]);
    } else if (!strcmp(a, "env")) {
      for (char** e = environ; *e; ++e) {
        write_all(1, *e, strlen(*e));
        write_all(1, "\n", 1);
      }
    } else if (!strncmp(a, "cat:", 4)) {
      const int fd = open(a + 4, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 3;
      char block[8192];
      ssize_t n;
      while ((n = read(fd, block, sizeof block)) > 0) write_all(1, block, (size_t)n);
      close(fd);
    } else if (!strncmp(a, "create:", 7)) {
      const int fd = open(a + 7, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return 3;
      close(fd);
    } else if (!strncmp(a, "raise:", 6)) {
      signal(atoi(a + 6), SIG_DFL);
      raise(atoi(a + 6));
    } else if (!strncmp(a, "exit:", 5)) {
      return atoi(a + 5);
    } else {
      fprintf(stderr, "unknown step %s\n", a);
      return 99;
    }
  }
  return 0;
}
