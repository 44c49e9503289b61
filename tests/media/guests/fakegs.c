// A stand-in for a WASI Ghostscript build. What it does is chosen by the source it is
// given (its last argument): "exit1" fails with a diagnostic, "noout" writes nothing,
// "spin" runs until stopped, "slow" works for about half a second first; otherwise it
// writes its arguments, one a line, then "--" and the source to /out/out.pdf.
#include <stdio.h>
#include <string.h>
#include <time.h>

static char src[1 << 16];

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  FILE* in = fopen(argv[argc - 1], "rb");
  if (!in) {
    fprintf(stderr, "cannot open %s\n", argv[argc - 1]);
    return 2;
  }
  size_t n = fread(src, 1, sizeof src - 1, in);
  fclose(in);
  src[n] = 0;
  if (strstr(src, "exit1")) {
    fprintf(stderr, "gs broke\n");
    return 1;
  }
  if (strstr(src, "noout")) return 0;
  if (strstr(src, "spin")) {
    for (volatile int i = 0;; ++i) {
    }
  }
  if (strstr(src, "slow")) {
    double end = now() + 0.5;
    while (now() < end) {
    }
  }
  FILE* out = fopen("/out/out.pdf", "wb");
  if (!out) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  fprintf(out, "--\n%s", src);
  fclose(out);
  return 0;
}
