// Serves the test peer on the bus at --address ADDR until SIGTERM or SIGINT;
// every call answers {"status": "ok"}.
#include "peer.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "--address") != 0) {
        fprintf(stderr, "usage: %s --address ADDRESS\n", argv[0]);
        return 64;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before the peer's thread starts
    quendra_test::TestPeer peer;
    if (!peer.start(argv[2]))
        return 1;
    printf("ready\n");
    fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
    peer.stop();
    return 0;
}
