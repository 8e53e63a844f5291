/* Calls a function of a shared object through a pointer, as code that the
 * linker did not see calls it:
 *   bti_caller int LIBRARY FUNCTION      an int (void); prints what it returned
 *   bti_caller text LIBRARY FUNCTION N   a char *(void *, const char *), entered
 *       N bytes past its start (0, or 4: one instruction past a "bti c"
 *       landing pad), with a null connection, which the library refuses;
 *       prints "returned" */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[1], "int") != 0 && strcmp(argv[1], "text") != 0) ||
        (strcmp(argv[1], "text") == 0) != (argc == 5)) {
        fprintf(stderr, "usage: bti_caller int LIBRARY FUNCTION | text LIBRARY FUNCTION OFFSET\n");
        return 64;
    }
    void *library = dlopen(argv[2], RTLD_NOW);
    void *symbol = library ? dlsym(library, argv[3]) : NULL;
    if (!symbol) {
        fprintf(stderr, "bti_caller: %s\n", dlerror());
        return 2;
    }
    if (argv[1][0] == 'i') {
        int (*volatile function)(void) = (int (*)(void))symbol;
        printf("%d\n", function());
        return 0;
    }
    long offset = strtol(argv[4], NULL, 10);
    uint32_t first;
    memcpy(&first, symbol, sizeof first);
    if (offset != 0 && first != 0xd503245f) { /* bti c */
        fprintf(stderr, "bti_caller: %s does not begin with bti c\n", argv[3]);
        return 3;
    }
    char *(*volatile function)(void *, const char *) =
        (char *(*)(void *, const char *))((uintptr_t)symbol + offset);
    function(NULL, "{}");
    printf("returned\n");
    return 0;
}
