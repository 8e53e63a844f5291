/* Compiled with -mbranch-protection=standard, so the object's note says that
 * every function begins at a landing pad; quendra_bti_unpadded, written in
 * assembly, does not. */
int quendra_bti_padded(void);

int quendra_bti_padded(void) {
    return 7;
}

__asm__(".text\n"
        ".global quendra_bti_unpadded\n"
        ".type quendra_bti_unpadded, %function\n"
        "quendra_bti_unpadded:\n"
        "    mov w0, #42\n"
        "    ret\n"
        ".size quendra_bti_unpadded, .-quendra_bti_unpadded\n");
