// Prints two wall-clock and two monotonic readings, sleeps, and draws random bytes.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec a, b, c, d;
  clock_gettime(CLOCK_REALTIME, &a);
  clock_gettime(CLOCK_REALTIME, &b);
  clock_gettime(CLOCK_MONOTONIC, &c);
  usleep(20000);
  clock_gettime(CLOCK_MONOTONIC, &d);
  printf("wall %lld.%09ld %lld.%09ld\n", (long long)a.tv_sec, a.tv_nsec, (long long)b.tv_sec, b.tv_nsec);
  printf("mono %lld %lld\n", (long long)(c.tv_sec * 1000000000LL + c.tv_nsec),
         (long long)(d.tv_sec * 1000000000LL + d.tv_nsec));
  unsigned char r[8];
  getentropy(r, sizeof r);
  printf("random %02x%02x%02x%02x\n", r[0], r[1], r[2], r[3]);
  return 0;
}
