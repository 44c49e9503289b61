// The native engine module's halves: input opening through the job's file system
// (io.cpp), probes (probe.cpp) and processing jobs (process.cpp). Links nothing of
// ours (see clipvm/native.h); FFmpeg headers stay in the .cpp files.
#pragma once

#include "clipvm/native.h"

namespace zar::clipvm::native {

const char* version();
int probe(const zar_clipvm_input* in, const zar_clipvm_io* io, const zar_clipvm_probe_sink* sink, char* err,
          size_t errlen);
int process(const zar_clipvm_job* job, const zar_clipvm_io* io);

}  // namespace zar::clipvm::native
