// A stand-in vision helper module: the request's path picks the answer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  static char req[4096];
  size_t n = fread(req, 1, sizeof req - 1, stdin);
  req[n] = 0;
  if (strstr(req, "five")) {
    puts("{\"labels\":[{\"name\":\"cat\",\"score\":0.2},{\"name\":\"dog\",\"score\":0.9},"
         "{\"name\":\"\",\"score\":1},{\"name\":\"ant\",\"score\":0.2},{\"name\":\"bee\",\"score\":0.5}],"
         "\"extra\":true}");
    return 0;
  }
  if (strstr(req, "bright")) {
    puts("{\"labels\":[{\"name\":\"bright\",\"score\":1.3},{\"name\":\"dim\",\"score\":0.25}]}");
    return 0;
  }
  if (strstr(req, "empty")) return 0;
  if (strstr(req, "fail")) {
    fprintf(stderr, "no such labeller");
    return 1;
  }
  if (strstr(req, "hang")) {
    for (volatile int i = 0;; ++i) {
    }
  }
  // Otherwise one label named by the staged image's content, scored by its size.
  FILE* f = fopen("/in/image", "rb");
  if (!f) {
    fprintf(stderr, "no image");
    return 2;
  }
  static char img[256];
  size_t k = fread(img, 1, sizeof img - 1, f);
  fclose(f);
  img[k] = 0;
  printf("{\"labels\":[{\"name\":\"%s\",\"score\":%zu}]}", img, k);
  return 0;
}
