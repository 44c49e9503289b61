// Greets on stdout, reports on stderr, exits with the code named by its second argument.
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  const char* who = getenv("WHO");
  printf("hello %s from %s, %d args\n", who ? who : "nobody", argv[0], argc);
  fprintf(stderr, "to stderr\n");
  return argc > 1 ? atoi(argv[1]) : 0;
}
