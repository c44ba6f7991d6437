// spawn_pair: times whole commands the way a host agent starts its hooks, with nothing in
// between: posix_spawn straight into the program (no shell), waitpid, CLOCK_MONOTONIC.
//
//   pair N STDIN_FILE -- A... -- B...: runs A and B alternately N times each (A B A B ...), so
//     machine load touches both alike; prints their medians and the median of the ratios B/A.
//     With $WHILE_HELD set to a lock file, a pair is run only while somebody holds that lock
//     (an exclusive flock() on it fails), and the run stops early once nobody does; with
//     $SAMPLES set, every pair's two times are appended to that file ("A_ms B_ms" per line),
//     so runs can be pooled; with $BETWEEN set to a shell command, /bin/sh runs it before every
//     pair, untimed (it puts the state back that B changed). It then prints pairs=K as well.
//   rows N -- STDIN_FILE CMD... [-- STDIN_FILE CMD...]...: runs every row's command once a round,
//     N rounds (after 3 unrecorded ones), each round starting one row further on so that no row
//     always follows the same one; every row has its standard input of its own. This process is
//     its commands' subreaper: what a command leaves running detached becomes its child, and
//     after every run it reaps all of them and waits until $QUIET_LOCK (when set) is free and
//     no $QUIET_MATCH process is left, untimed, so that what a command starts in the background
//     never lands in the next command's time; with $BETWEEN set, /bin/sh runs it before every
//     run, untimed. Prints one line per row: its median, quartiles, extremes, the medians of its
//     ratio to row 1's and to row 2's run of the same round, how many of its runs left detached
//     processes behind, and the median time from its exit until they were all done.
//   storm N STDIN_FILE QUIET_LOCK -- CMD...: N host processes start one copy of CMD each, all at
//     the same moment; prints the slowest and the median time from a copy's spawn to its exit, as
//     its host saw it, and the time from that moment until the machine is quiet: an exclusive flock() on QUIET_LOCK
//     succeeds and no process whose command line contains $QUIET_MATCH (when set) is left.
// Every command gets STDIN_FILE (opened afresh for each run) as standard input and /dev/null as
// standard output and error; an exit other than 0 stops the run. Leading NAME=VALUE words of a
// command are set in its environment alone, so A and B can see different homes without an `env`
// program in between. A's own arguments cannot include "--".
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

typedef struct {
  char **argv, **envp;
  posix_spawn_file_actions_t *streams;  // NULL: g_streams
} Cmd;

static posix_spawn_file_actions_t g_streams;  // built once, reused by every spawn

static _Noreturn void usage(void) {
  fprintf(stderr,
          "usage: spawn_pair pair N STDIN_FILE -- A... -- B...\n"
          "       spawn_pair rows N -- STDIN_FILE CMD... -- STDIN_FILE CMD... [-- ...]\n"
          "       spawn_pair storm N STDIN_FILE QUIET_LOCK -- CMD...\n");
  exit(2);
}

static _Noreturn void fail(const char *what, const char *why) {
  fprintf(stderr, "spawn_pair: %s: %s\n", what, why);
  exit(1);
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// `words` is NULL-terminated; its leading NAME=VALUE words replace or add to our environment.
static Cmd make_cmd(char **words) {
  int nset = 0;
  while (words[nset] && words[nset][0] != '=' && strchr(words[nset], '=')) nset++;
  if (!words[nset]) usage();
  size_t nenv = 0, k = 0;
  while (environ[nenv]) nenv++;
  Cmd c = {words + nset, calloc(nenv + nset + 1, sizeof(char *)), NULL};
  for (size_t i = 0; i < nenv; i++) {
    int replaced = 0;
    for (int j = 0; j < nset && !replaced; j++)  // compares "NAME=" of both
      replaced = strncmp(environ[i], words[j], (size_t)(strchr(words[j], '=') - words[j]) + 1) == 0;
    if (!replaced) c.envp[k++] = environ[i];
  }
  for (int j = 0; j < nset; j++) c.envp[k++] = words[j];
  return c;
}

static pid_t spawn(const Cmd *c) {
  pid_t pid;
  int rc = posix_spawnp(&pid, c->argv[0], c->streams ? c->streams : &g_streams, NULL, c->argv, c->envp);
  if (rc != 0) fail(c->argv[0], strerror(rc));
  return pid;
}

// Wall time of one run, spawn to exit, in milliseconds.
static double run_once(const Cmd *c) {
  int status;
  double start = now_ms();
  pid_t pid = spawn(c);
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid", strerror(errno));
  double took = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(c->argv[0], "did not exit 0");
  return took;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}
static double median(double *v, int n) {  // sorts v
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nobody holds the lock: taking it exclusively at once succeeds (it is let go right away).
// A lock file not made yet is held by nobody.
static int lock_free(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  int free_now = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);  // closing lets go of the lock
  return free_now;
}

// A process other than this one whose command line (arguments joined by spaces) contains
// `match`. A zombie's command line is empty: an exited but unreaped process does not count.
static int match_running(const char *match) {
  if (!match || !*match) return 0;
  DIR *proc = opendir("/proc");
  if (!proc) fail("/proc", strerror(errno));
  int found = 0;
  for (struct dirent *e; !found && (e = readdir(proc));) {
    int pid = atoi(e->d_name);  // 0 for entries that are no process
    if (pid <= 0 || pid == getpid()) continue;
    char path[64], line[4096];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; i++) line[i] = line[i] ? line[i] : ' ';
    line[n] = '\0';
    found = strstr(line, match) != NULL;
  }
  closedir(proc);
  return found;
}

static int pair(int n, char **a_words, char **b_words) {
  Cmd a = make_cmd(a_words), b = make_cmd(b_words);
  const char *held = getenv("WHILE_HELD"), *samples_path = getenv("SAMPLES"), *between = getenv("BETWEEN");
  char *sh_words[] = {"/bin/sh", "-c", (char *)between, NULL};
  Cmd reset = {sh_words, environ, NULL};
  FILE *samples = NULL;
  if (samples_path && *samples_path && !(samples = fopen(samples_path, "a"))) fail(samples_path, strerror(errno));
  double *ta = calloc(3 * (size_t)n, sizeof(double)), *tb = ta + n, *ratio = tb + n;
  // Warm the page cache, unrecorded; gated runs are warmed by the caller (the lock is held for
  // a limited time only, and every pair of it counts).
  if (!held)
    for (int i = 0; i < 3; i++) run_once(&a), run_once(&b);
  int done = 0;
  for (; done < n; done++) {
    if (held && *held && lock_free(held)) break;
    if (between && *between) run_once(&reset);
    ta[done] = run_once(&a), tb[done] = run_once(&b), ratio[done] = tb[done] / ta[done];
    if (samples) fprintf(samples, "%.3f %.3f\n", ta[done], tb[done]);
  }
  if (samples) fclose(samples);
  if (done == 0) {
    printf("pairs=0\n");
  } else {
    printf("A_median_ms=%.3f B_median_ms=%.3f ratio_median=%.3f pairs=%d\n", median(ta, done), median(tb, done),
           median(ratio, done), done);
  }
  free(ta), free(a.envp), free(b.envp);
  return 0;
}

// The value below which a share `q` of the sorted v[0..n) lies (nearest rank).
static double quantile(const double *sorted, int n, double q) {
  int i = (int)(q * (n - 1) + 0.5);
  return sorted[i < 0 ? 0 : i >= n ? n - 1 : i];
}

static double ms_between(double start) { return now_ms() - start; }

// Until every descendant left behind has exited (reaped here, their subreaper), the lock is free
// and no matching process is left (at most 120 s); the time it took. `orphans` counts the reaped.
static double settle(const char *lock, const char *match, int *orphans) {
  const struct timespec tick = {0, 1000 * 1000};
  double start = now_ms();
  for (int status;;) {
    pid_t pid = waitpid(-1, &status, 0);
    if (pid > 0) {
      if (orphans) ++*orphans;
    } else if (errno == ECHILD) {
      break;
    } else if (errno != EINTR) {
      fail("waitpid", strerror(errno));
    }
  }
  while ((lock && *lock && !lock_free(lock)) || match_running(match)) {
    if (ms_between(start) > 120e3) fail("the machine", "not quiet after 120 s");
    nanosleep(&tick, NULL);
  }
  return ms_between(start);
}

static int rows(int n, int argc, char **argv) {
  // argv[0] is the first "--": every row is "-- STDIN_FILE CMD...".
  int nrows = 0;
  for (int i = 0; i < argc; i++) nrows += strcmp(argv[i], "--") == 0;
  if (nrows < 2) usage();
  Cmd *cmds = calloc((size_t)nrows, sizeof *cmds);
  posix_spawn_file_actions_t *streams = calloc((size_t)nrows, sizeof *streams);
  for (int i = 0, r = 0; i < argc; r++) {
    int end = i + 1;
    while (end < argc && strcmp(argv[end], "--") != 0) end++;
    if (end - i < 3) usage();  // a stdin file and a program at least
    const char *input = argv[i + 1];
    if (access(input, R_OK) != 0) fail(input, strerror(errno));
    posix_spawn_file_actions_init(&streams[r]);
    posix_spawn_file_actions_addopen(&streams[r], 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&streams[r], 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&streams[r], 2, "/dev/null", O_WRONLY, 0);
    if (end < argc) argv[end] = NULL;  // the row's words end here
    cmds[r] = make_cmd(argv + i + 2);
    cmds[r].streams = &streams[r];
    i = end;
  }
  const char *lock = getenv("QUIET_LOCK"), *match = getenv("QUIET_MATCH"), *between = getenv("BETWEEN");
  char *sh_words[] = {"/bin/sh", "-c", (char *)between, NULL};
  Cmd reset = {sh_words, environ, NULL};
  double *took = calloc((size_t)nrows * (size_t)n, sizeof(double));  // took[r * n + round]
  double *quiet = calloc((size_t)nrows * (size_t)n, sizeof(double));
  int *left = calloc((size_t)nrows, sizeof(int));
  // Detached work is re-parented to the nearest subreaper: this process, not init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl", strerror(errno));
  settle(lock, match, NULL);
  for (int round = -3; round < n; round++) {  // the first three warm the page cache, unrecorded
    for (int k = 0; k < nrows; k++) {
      int r = ((round < 0 ? 0 : round) + k) % nrows;
      if (between && *between) run_once(&reset);
      double t = run_once(&cmds[r]);
      int orphans = 0;
      double q = settle(lock, match, &orphans);
      if (round < 0) continue;
      took[r * n + round] = t, quiet[r * n + round] = q, left[r] += orphans > 0;
    }
  }
  double *v = calloc((size_t)n, sizeof(double));
  for (int r = 0; r < nrows; r++) {
    double ratio[2];
    for (int base = 0; base < 2; base++) {
      for (int i = 0; i < n; i++) v[i] = took[r * n + i] / took[base * n + i];
      ratio[base] = median(v, n);
    }
    double q = median(memcpy(v, quiet + r * n, (size_t)n * sizeof *v), n);
    memcpy(v, took + r * n, (size_t)n * sizeof *v);
    double mid = median(v, n);  // sorts v
    printf("row=%d median_ms=%.3f p25_ms=%.3f p75_ms=%.3f min_ms=%.3f max_ms=%.3f ratio_row1=%.3f ratio_row2=%.3f "
           "left_running=%d quiet_ms=%.1f runs=%d\n",
           r + 1, mid, quantile(v, n, 0.25), quantile(v, n, 0.75), v[0], v[n - 1], ratio[0], ratio[1], left[r], q, n);
  }
  for (int r = 0; r < nrows; r++) free(cmds[r].envp), posix_spawn_file_actions_destroy(&streams[r]);
  free(v), free(left), free(quiet), free(took), free(streams), free(cmds);
  return 0;
}

// One host agent per copy: every copy has a parent of its own that spawns it and waits for it,
// as 20 host agents prompting at once do. (One process spawning all copies in a row would time
// its own spawning: under load, its 20th spawn came 67 ms after its first, so the first copy was
// reaped that late however soon it had ended.) The hosts are forked beforehand and blocked on a
// pipe; closing its write end releases them all at the same moment.
typedef struct {
  double took;
  int ok;
} HostResult;  // a write well under PIPE_BUF: atomic

static int storm(int n, const char *lock, char **words) {
  Cmd c = make_cmd(words);
  int go[2], results[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) fail("pipe", strerror(errno));
  pid_t *hosts = calloc((size_t)n, sizeof *hosts);
  double *took = calloc((size_t)n, sizeof *took);
  for (int i = 0; i < n; i++) {
    hosts[i] = fork();
    if (hosts[i] < 0) fail("fork", strerror(errno));
    if (hosts[i] > 0) continue;
    close(go[1]), close(results[0]);
    char byte;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {}  // end of file: go
    double start = now_ms();
    pid_t pid = spawn(&c);
    int status;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) _exit(1);
    HostResult r = {now_ms() - start, WIFEXITED(status) && WEXITSTATUS(status) == 0};
    _exit(write(results[1], &r, sizeof r) == (ssize_t)sizeof r ? 0 : 1);
  }
  close(go[0]), close(results[1]);
  const struct timespec settle = {0, 100 * 1000 * 1000};  // every host blocked on the pipe by then
  nanosleep(&settle, NULL);
  double start = now_ms();
  close(go[1]);
  for (int i = 0; i < n; i++) {
    HostResult r;
    if (read(results[0], &r, sizeof r) != (ssize_t)sizeof r) fail("a host", "gave no result");
    if (!r.ok) fail(c.argv[0], "did not exit 0");
    took[i] = r.took;
  }
  for (int i = 0; i < n; i++) waitpid(hosts[i], NULL, 0);
  // What the commands left running in the background: poll until it is all done.
  const char *match = getenv("QUIET_MATCH");
  const struct timespec tick = {0, 5 * 1000 * 1000};
  while (!lock_free(lock) || match_running(match)) {
    if (now_ms() - start > 120e3) fail(lock, "not quiet after 120 s");
    nanosleep(&tick, NULL);
  }
  double quiet = now_ms() - start, mid = median(took, n);  // sorts: the slowest comes last
  printf("hooks=%d max_ms=%.1f median_ms=%.1f quiet_ms=%.1f\n", n, took[n - 1], mid, quiet);
  free(hosts), free(took), free(c.envp);
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 4 && strcmp(argv[1], "rows") == 0) {
    int n = atoi(argv[2]);
    if (n < 1 || strcmp(argv[3], "--") != 0) usage();
    return rows(n, argc - 3, argv + 3);
  }
  int storm_mode = argc > 1 && strcmp(argv[1], "storm") == 0;
  int first = storm_mode ? 6 : 5;  // the first word of the first command
  if (argc <= first || (!storm_mode && strcmp(argv[1], "pair") != 0)) usage();
  int n = atoi(argv[2]);
  if (n < 1 || strcmp(argv[first - 1], "--") != 0) usage();
  if (access(argv[3], R_OK) != 0) fail(argv[3], strerror(errno));
  posix_spawn_file_actions_init(&g_streams);
  posix_spawn_file_actions_addopen(&g_streams, 0, argv[3], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&g_streams, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&g_streams, 2, "/dev/null", O_WRONLY, 0);

  if (storm_mode) return storm(n, argv[4], argv + first);
  int split = first;  // A ends at the second "--", B at argv[argc] (NULL)
  while (split < argc && strcmp(argv[split], "--") != 0) split++;
  if (split == argc) usage();
  argv[split] = NULL;
  return pair(n, argv + first, argv + split + 1);
}
