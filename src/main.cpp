// Process entry: hands the arguments to the command line and exits with its code.
#include <malloc.h>

#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // glibc maps each block over 128 KiB afresh until a free raises its limit, so the
  // first pages of a search (bodies of up to 1 MiB, one buffer each) paid a page fault
  // per 4 KiB and an unmapping per body. Blocks below 4 MiB come from the heap, which
  // keeps up to 16 MiB free at its top for the next one.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // A thread's heap otherwise grows by the block asked for, one mprotect at a time, and
  // each of those interrupts every processor running another thread of the process to
  // flush its mappings: a site compile made some 5,000 of them. Growing 4 MiB at a time
  // costs no memory until the pages are touched.
  mallopt(M_TOP_PAD, 4 << 20);
  std::vector<std::string> args(argv, argv + argc);
  return zar::cli::Run(args);
}
