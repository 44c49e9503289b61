// Answers each line of stdin with the line upper-cased, until the end of input.
#include <ctype.h>
#include <stdio.h>

int main(void) {
  char line[1024];
  while (fgets(line, sizeof line, stdin)) {
    for (char* p = line; *p; p++) *p = (char)toupper((unsigned char)*p);
    fputs(line, stdout);
    fflush(stdout);
  }
  return 0;
}
