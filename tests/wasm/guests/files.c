// Works under the preopen /data: reads in.txt, writes out.txt upper-cased, makes a
// folder, renames and removes files, lists the folder, and tries to leave the mount.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void try_open(const char* path) {
  FILE* f = fopen(path, "r");
  if (f) {
    printf("open %s: ok\n", path);
    fclose(f);
  } else {
    printf("open %s: %s\n", path, errno == ENOTCAPABLE ? "refused" : strerror(errno));
  }
}

int main(void) {
  char buf[256] = {0};
  FILE* in = fopen("/data/in.txt", "r");
  if (!in) { perror("in.txt"); return 2; }
  size_t n = fread(buf, 1, sizeof buf - 1, in);
  fclose(in);
  for (size_t i = 0; i < n; i++) buf[i] = (char)toupper((unsigned char)buf[i]);
  FILE* out = fopen("/data/out.txt", "w");
  if (!out) { perror("out.txt"); return 3; }
  fwrite(buf, 1, n, out);
  fclose(out);
  if (mkdir("/data/sub", 0755) != 0) { perror("mkdir"); return 4; }
  FILE* t = fopen("/data/sub/tmp.txt", "w");
  fputs("tmp", t);
  fclose(t);
  if (rename("/data/sub/tmp.txt", "/data/sub/moved.txt") != 0) { perror("rename"); return 5; }
  struct stat st;
  if (stat("/data/sub/moved.txt", &st) != 0 || st.st_size != 3) { perror("stat"); return 6; }
  FILE* a = fopen("/data/sub/moved.txt", "a");
  fputs("++", a);
  fclose(a);
  stat("/data/sub/moved.txt", &st);
  printf("moved size %d\n", (int)st.st_size);
  if (unlink("/data/in.txt") != 0) { perror("unlink"); return 7; }
  DIR* d = opendir("/data");
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') printf("entry %s\n", e->d_name);
  }
  closedir(d);
  try_open("/data/../outside.txt");
  try_open("/data/sub/../../outside.txt");
  try_open("/data/link/outside.txt");
  try_open("/etc/passwd");
  return 0;
}
