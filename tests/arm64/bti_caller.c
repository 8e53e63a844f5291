/* bti_caller LIBRARY FUNCTION: loads LIBRARY and calls FUNCTION through a
 * pointer; prints what it returned. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bti_caller LIBRARY FUNCTION\n");
        return 64;
    }
    void *library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        fprintf(stderr, "bti_caller: %s\n", dlerror());
        return 2;
    }
    int (*volatile function)(void) = (int (*)(void))dlsym(library, argv[2]);
    if (!function) {
        fprintf(stderr, "bti_caller: %s\n", dlerror());
        return 2;
    }
    printf("%d\n", function());
    return 0;
}
