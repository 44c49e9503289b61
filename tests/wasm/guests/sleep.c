// Sleeps for a minute unless stopped: a guest blocked inside poll_oneoff.
#include <unistd.h>
int main(void) { sleep(60); return 0; }
