// Test-only: installs the dial seam of net/dial.h for every request of the process.
// Built as its own library, linked into test binaries and never into the program.
#pragma once

#include "net/dial.h"

namespace zar::net::testseam {

// Replaces the seam until Reset; requests already connecting keep the one they read.
void Install(TestDialSeam seam);
void Reset();

}  // namespace zar::net::testseam
