// A stand-in FFmpeg engine for the driver's tests. VOCAB_MODE picks the answer to the
// version query: a vocabulary number, 100 for a reply that is not JSON, 101 for an
// exit with code 1. Probes answer with the content of the probed file (its name
// starting with "fail" makes the probe exit 1 with 5,000 bytes of diagnostics);
// "process" jobs store their job text in /job.json, and the words "spin", "exit1"
// and "tmpcheck" in the job select the other behaviours the tests need.
#include <stdio.h>
#include <string.h>

#ifndef VOCAB_MODE
#define VOCAB_MODE 10
#endif

static void save(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* job = argv[1];
  if (strstr(job, "\"op\":\"version\"")) {
#if VOCAB_MODE == 100
    printf("vocabulary ten, probably");
    return 0;
#elif VOCAB_MODE == 101
    fprintf(stderr, "unknown op\n");
    return 1;
#else
    printf("{\"vocab_version\":%d,\"ffmpeg_version\":\"fake\"}", VOCAB_MODE);
    return 0;
#endif
  }
  if (strstr(job, "\"op\":\"probe\"")) {
    save("/probe.json", job);
    const char* p = strstr(job, "\"path\":\"");
    if (!p) return 3;
    p += 8;
    char name[256];
    size_t n = 0;
    while (p[n] && p[n] != '"' && n + 1 < sizeof name) {
      name[n] = p[n];
      n++;
    }
    name[n] = 0;
    if (strncmp(name, "fail", 4) == 0) {
      for (int i = 0; i < 5000; i++) fputc(i < 3500 ? 'a' : 'b', stderr);
      return 1;
    }
    FILE* f = fopen(name, "r");
    if (!f) return 4;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, got, stdout);
    fclose(f);
    return 0;
  }
  if (strstr(job, "spin")) {
    volatile unsigned long x = 0;
    for (;;) x++;
  }
  if (strstr(job, "exit1")) {
    fprintf(stderr, "boom\n");
    return 1;
  }
  if (strstr(job, "tmpcheck")) {
    FILE* t = fopen("/tmp/x", "r");
    printf(t ? "tmp-present" : "tmp-absent");
    if (t) fclose(t);
    save("/tmp/x", "scratch");
  }
  save("/job.json", job);
  printf("ok");
  return 0;
}
