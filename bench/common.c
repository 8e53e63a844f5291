#include "common.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label)
#endif

/* Each step runs only if the one before succeeded, so r holds the first error. The unref on
   failure returns null, which is what the caller then finds in *ret. */
int bench_connect(const char *address, sd_bus **ret) {
    sd_bus *bus = NULL;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address);
    /* Makes sd-bus register with the bus daemon by its Hello call when started, rather than treat
       the address as a direct peer. */
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0)
        bus = sd_bus_unref(bus);
    *ret = bus;
    return r < 0 ? r : 0;
}

static void usage(const char *prog, const char *modes) {
    fprintf(stderr,
            "usage: %s [--mode MODE[,MODE...]] [--address ADDR] [--size BYTES] [--calls N]\n"
            "       [--seconds S] [--warmup N] [--window N] [--batch N] [--peers DAEMON_PID,SERVICE_PID]\n"
            "modes: %s\n",
            prog, modes);
    exit(64);
}

/* Accepts a whole decimal number of 0 or more. An empty text, a trailing character as in "10k" or
   a minus value ends the program through usage(). */
static long parse_long(const char *text, const char *prog, const char *modes) {
    char *end;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0)
        usage(prog, modes);
    return v;
}

void bench_parse(int argc, char **argv, struct bench_options *opt, const char *modes) {
    static const struct option long_options[] = {
        {"mode", required_argument, NULL, 'm'},   {"address", required_argument, NULL, 'a'},
        {"size", required_argument, NULL, 's'},   {"calls", required_argument, NULL, 'n'},
        {"seconds", required_argument, NULL, 't'}, {"warmup", required_argument, NULL, 'w'},
        {"window", required_argument, NULL, 'W'}, {"peers", required_argument, NULL, 'p'},
        {"batch", required_argument, NULL, 'b'},  {NULL, 0, NULL, 0},
    };
    *opt = (struct bench_options){.address = getenv("DBUS_SESSION_BUS_ADDRESS"),
                                  .size = 64,
                                  .calls = 1000,
                                  .seconds = 1.0,
                                  .warmup = 50,
                                  .window = 1,
                                  .peers = {-1, -1}};
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, NULL)) != -1) {
        switch (c) {
        case 'm': opt->modes = optarg; break;
        case 'a': opt->address = optarg; break;
        case 's': opt->size = (size_t)parse_long(optarg, argv[0], modes); break;
        case 'n': opt->calls = parse_long(optarg, argv[0], modes); break;
        case 't': {
            char *end;
            opt->seconds = strtod(optarg, &end);
            if (*end != '\0' || !(opt->seconds > 0))
                usage(argv[0], modes);
            break;
        }
        case 'w': opt->warmup = parse_long(optarg, argv[0], modes); break;
        case 'b': opt->batch = parse_long(optarg, argv[0], modes); break;
        case 'W':
            opt->window = (int)parse_long(optarg, argv[0], modes);
            break;
        case 'p':
            if (sscanf(optarg, "%d,%d", &opt->peers[0], &opt->peers[1]) != 2)
                usage(argv[0], modes);
            break;
        default: usage(argv[0], modes);
        }
    }
    if (!opt->modes && !strchr(modes, '|'))
        opt->modes = modes; /* a program with one mode needs no --mode */
    if (!opt->modes || optind != argc || opt->calls < 1)
        usage(argv[0], modes);
}

double bench_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Covers all threads of this process, unlike the figure read for the peers. */
static int64_t self_cpu_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) < 0)
        return -1;
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The first field of /proc/PID/schedstat: ns spent on a CPU by the process's
 * main thread, the only one of the bus daemon and of the service. */
static int64_t peer_cpu_ns(int fd) {
    char text[128];
    if (fd < 0)
        return -1;
    /* Reading at offset 0 each time gets a fresh value from the one open descriptor, with no
       reopening between batches. */
    ssize_t len = pread(fd, text, sizeof text - 1, 0);
    if (len <= 0)
        return -1;
    text[len] = '\0';
    return strtoll(text, NULL, 10);
}

/* The symbol is weak, so its address is null in a program without the counting allocator and has
   to be tested before the call. */
static long allocations_now(void) { return bench_allocations ? bench_allocations() : 0; }

/* Batches of about this long, their median giving the rate, so that another
 * tenant's burst on a shared machine during part of a measurement does not count. */
#define BATCH_SECONDS 0.002
#define MAX_BATCHES 4096

static int compare_doubles(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int warm_up(const struct bench_options *opt, struct bench_case *c, double seconds) {
    double start = bench_now(), now = start;
    long n = 0;
    while (n < opt->warmup && now - start < seconds) {
        int r = c->run(c->state, 1);
        if (r < 0)
            return r;
        n++;
        now = bench_now();
    }
    double per_call = n > 0 ? (now - start) / (double)n : BATCH_SECONDS;
    c->batch = opt->batch > 0 ? opt->batch : per_call > 0 ? (long)(BATCH_SECONDS / per_call) : 1;
    if (c->batch < c->min_batch)
        c->batch = c->min_batch;
    if (c->batch > opt->calls / 4) /* a measurement bounded by count still has batches */
        c->batch = opt->calls / 4;
    if (c->batch < 1)
        c->batch = 1;
    return 0;
}

int bench_run(const struct bench_options *opt, struct bench_case *cases, int n) {
    static double times[8][MAX_BATCHES];
    if (n < 1 || n > 8)
        return -EINVAL;
    int peer_fd[2];
    for (int p = 0; p < 2; p++) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/schedstat", (int)opt->peers[p]);
        peer_fd[p] = opt->peers[p] > 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    }
    int r = 0;
    for (int i = 0; i < n && r >= 0; i++) {
        struct bench_case *c = &cases[i];
        c->calls = c->batches = 0;
        c->seconds = c->median_rate = 0;
        c->client_cpu_ns = self_cpu_ns() < 0 ? -1 : 0;
        for (int p = 0; p < 2; p++)
            c->peer_cpu_ns[p] = peer_fd[p] < 0 ? -1 : 0;
        c->allocations = bench_allocations ? 0 : -1;
        r = warm_up(opt, c, opt->seconds / 5);
    }

    double deadline = bench_now() + opt->seconds * n;
    for (long cycle = 0; r >= 0 && bench_now() < deadline; cycle++) {
        int busy = 0;
        for (int j = 0; j < n && r >= 0; j++) {
            struct bench_case *c = &cases[(cycle + j) % n];
            if (c->calls >= opt->calls || c->batches >= MAX_BATCHES)
                continue;
            busy = 1;
            long calls = c->batch < opt->calls - c->calls ? c->batch : opt->calls - c->calls;
            int64_t peer0[2] = {peer_cpu_ns(peer_fd[0]), peer_cpu_ns(peer_fd[1])};
            int64_t cpu0 = self_cpu_ns();
            long alloc0 = allocations_now();
            double start = bench_now();
            /* Under callgrind --collect-atstart=no, only the timed batches
             * count, each dumped under its mode's name: modes measured in one
             * process share what makes a count differ from process to
             * process (the same mode's by up to 0.6%), so that their ratio
             * is closer to the code's own. */
            CALLGRIND_TOGGLE_COLLECT;
            r = c->run(c->state, calls);
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(c->mode);
            double seconds = bench_now() - start;
            long alloc1 = allocations_now();
            int64_t cpu1 = self_cpu_ns();
            if (r < 0)
                break;
            c->calls += calls;
            c->seconds += seconds;
            if (calls == c->batch)
                times[(cycle + j) % n][c->batches++] = seconds;
            if (c->client_cpu_ns >= 0)
                c->client_cpu_ns += cpu1 - cpu0;
            for (int p = 0; p < 2; p++)
                if (c->peer_cpu_ns[p] >= 0)
                    c->peer_cpu_ns[p] += peer_cpu_ns(peer_fd[p]) - peer0[p];
            if (c->allocations >= 0)
                c->allocations += alloc1 - alloc0;
        }
        if (!busy)
            break;
    }
    for (int p = 0; p < 2; p++)
        if (peer_fd[p] >= 0)
            close(peer_fd[p]);

    for (int i = 0; i < n; i++) {
        struct bench_case *c = &cases[i];
        int b = c->batches;
        if (b == 0)
            continue;
        qsort(times[i], b, sizeof times[i][0], compare_doubles);
        double mid = b % 2 ? times[i][b / 2] : (times[i][b / 2 - 1] + times[i][b / 2]) / 2;
        c->median_rate = mid > 0 ? (double)c->batch / mid : 0;
    }
    return r < 0 ? r : 0;
}

/* 5000000 ns over 1000 calls are 5 us a call; -1 stands for a figure that was not available or has
   no calls to divide by. */
static double per_call_us(int64_t ns, long calls) {
    return ns < 0 || calls <= 0 ? -1.0 : (double)ns / 1e3 / (double)calls;
}

void bench_report(const struct bench_options *opt, const struct bench_case *cases, int n) {
    for (int i = 0; i < n; i++) {
        const struct bench_case *c = &cases[i];
        printf("result mode=%s size=%zu window=%d calls=%ld seconds=%.6f batch=%ld batches=%d "
               "rate=%.2f mean_rate=%.2f client_us=%.3f daemon_us=%.3f service_us=%.3f allocs=%.4f\n",
               c->mode, opt->size, opt->window, c->calls, c->seconds, c->batch, c->batches,
               c->median_rate, c->seconds > 0 ? (double)c->calls / c->seconds : 0.0,
               per_call_us(c->client_cpu_ns, c->calls), per_call_us(c->peer_cpu_ns[0], c->calls),
               per_call_us(c->peer_cpu_ns[1], c->calls),
               c->allocations < 0 || c->calls <= 0 ? -1.0 : (double)c->allocations / (double)c->calls);
    }
    fflush(stdout);
}

/* The caller frees the result, which is null if memory runs out. A size below the 24 fixed bytes
   is raised to 24; a size of 64 gets 40 bytes of padding. */
char *bench_reply_text(size_t size) {
    static const char head[] = "{\"status\":\"ok\",\"pad\":\"";
    static const char tail[] = "\"}";
    size_t fixed = sizeof head - 1 + sizeof tail - 1;
    if (size < fixed)
        size = fixed;
    char *text = malloc(size + 1);
    if (!text)
        return NULL;
    memcpy(text, head, sizeof head - 1);
    memset(text + sizeof head - 1, 'x', size - fixed);
    /* Copies the terminating null along with the tail, into the extra byte allocated above. */
    memcpy(text + size - (sizeof tail - 1), tail, sizeof tail);
    return text;
}

int bench_windowed(struct bench_calls *c, long calls, int (*issue)(struct bench_calls *c)) {
    long end = c->done + calls, last = c->issued + calls;
    while (c->done < end) {
        while (c->issued < last && c->issued - c->done < c->window) {
            int r = issue(c);
            if (r < 0)
                return r;
            c->issued++;
        }
        int r = sd_bus_process(c->bus, NULL);
        if (r < 0)
            return r;
        if (r == 0 && (r = sd_bus_wait(c->bus, 5000000)) < 0)
            return r;
    }
    return c->failed ? -1 : 0;
}

int bench_on_string_reply(sd_bus_message *m, void *userdata, sd_bus_error *ret_error) {
    (void)ret_error;
    struct bench_calls *c = userdata;
    const char *text;
    if (sd_bus_message_get_error(m) || sd_bus_message_read(m, "s", &text) < 0)
        c->failed++;
    else
        c->reply_bytes = strlen(text);
    c->done++;
    return 0;
}
