/* What every benchmark client shares: its command line, its connection, the
 * bounded and interleaved measurement, the reply texts and the lines that
 * report it. */
#ifndef QUENDRA_BENCH_COMMON_H
#define QUENDRA_BENCH_COMMON_H

#include <systemd/sd-bus.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BENCH_SERVICE "com.zelvo.Quendra"
#define BENCH_PATH "/com/zelvo/Quendra"
#define BENCH_INTERFACE "com.zelvo.Quendra.Netrecv"
#define BENCH_MEMBER "GetStatus"
#define BENCH_REQUEST "{}"

struct bench_options {
    const char *modes;   /* one mode, or several separated by commas */
    const char *address; /* the bus; default $DBUS_SESSION_BUS_ADDRESS */
    size_t size;         /* reply size the service was started with, or the checked text's */
    long calls;          /* at most this many measured calls per mode */
    double seconds;      /* and for at most this long per mode */
    long warmup;         /* unmeasured calls first, per mode */
    int window;          /* calls outstanding, non-blocking modes */
    long batch;          /* calls in a timed batch, the same for every mode; 0: about 2 ms of them */
    pid_t peers[2];      /* bus daemon and service (single-threaded), whose CPU time is reported */
};


/* Opens the sd-bus connection of a client or of the service: to the bus at
 * `address`, as a bus client, started. Returns 0 with *ret set, or the
 * negative code of the step that failed with *ret null. */
int bench_connect(const char *address, sd_bus **ret);

/* Parses the command line; exits 64 with a usage line on a bad one. A
 * program with one mode (`modes` without '|') needs no --mode. */
void bench_parse(int argc, char **argv, struct bench_options *opt, const char *modes);

double bench_now(void);

/* Makes `calls` calls, all finished on return (non-blocking ones answered);
 * returns 0, or negative to stop the measurement as failed. */
typedef int (*bench_batch_fn)(void *state, long calls);

struct bench_case {
    const char *mode;
    bench_batch_fn run;
    void *state;
    long min_batch; /* fewest calls in one timed batch */
    /* Filled by bench_run(): */
    long batch, calls;
    int batches; /* full batches timed */
    double seconds, median_rate;
    int64_t client_cpu_ns, peer_cpu_ns[2];
    long allocations; /* -1 without the counting allocator */
};

/* Warms every case up with opt->warmup calls, then times the cases in
 * batches of about 2 ms, taking them in turn (each cycle starting one case
 * later), so that they all see the same machine, until each has made
 * opt->calls calls or opt->seconds per case have passed. The rate of a case
 * is that of its median batch. Also measures the CPU time of this process
 * and of the peers, and the heap allocations where the counting allocator is
 * linked in. Under callgrind, instructions are collected for the timed
 * batches only (run it with --collect-atstart=no, and one case). */
int bench_run(const struct bench_options *opt, struct bench_case *cases, int n);

/* Prints one "result" line per case, the line the benchmark script reads. */
void bench_report(const struct bench_options *opt, const struct bench_case *cases, int n);

/* A JSON object of exactly `size` bytes (at least 24): {"status":"ok","pad":"xx..."}. */
char *bench_reply_text(size_t size);

/* Heap allocations so far, from the counting allocator when it is linked in. */
long bench_allocations(void) __attribute__((weak));

#ifdef __cplusplus
}
#endif


/* A client's calls on one connection, counted: those sent, those answered,
 * those that failed, and the size of the last reply string. */
struct bench_calls {
    sd_bus *bus;
    int window; /* at most this many outstanding, non-blocking calls */
    long issued, done, failed;
    size_t reply_bytes;
};

/* Makes `calls` non-blocking calls with up to c->window outstanding, each
 * sent by `issue` (call number c->issued; its handler counts it done), all
 * answered on return; 0, or negative when one could not be sent or failed. */
int bench_windowed(struct bench_calls *c, long calls, int (*issue)(struct bench_calls *c));

/* A handler of non-blocking calls whose userdata is their struct
 * bench_calls: counts the call done, and its reply string's size or a
 * failure. */
int bench_on_string_reply(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);

#endif
