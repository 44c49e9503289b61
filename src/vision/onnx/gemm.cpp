#include "vision/onnx/lanes.h"
#include "vision/onnx/gemm.h"

#include <cblas.h>
#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zar::vision::onnx {
namespace {

// The work one more thread must get before handing it a share pays on an idle core:
// waking a worker and waiting for its part costs tens of microseconds, about what one
// core does with this much work.
constexpr double kFlopsPerThread = 1e6;

// The threads OpenBLAS was started with (OPENBLAS_NUM_THREADS, else the cores it may
// use), read before this file changes the count; the products of the runner's own
// kernel spread over as many.
int poolThreads() {
  static const int n = std::max(1, openblas_get_num_threads());
  return n;
}

// How often the machine's load is read again.
constexpr std::chrono::milliseconds kLoadPoll{250};

// The processor time of all cores since boot and the part of it spent idle, from the
// kernel's first line of /proc/stat, in its ticks.
bool machineTicks(uint64_t* total, uint64_t* idle) {
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 4 || std::strncmp(buf, "cpu ", 4) != 0) return false;
  buf[n] = '\0';
  // user nice system idle iowait irq softirq steal; the guests' time is already in
  // user and nice, and time the hypervisor took (steal) was no core of ours.
  uint64_t v[8] = {0};
  char* at = buf + 4;
  for (uint64_t& x : v) {
    char* end = nullptr;
    x = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  *idle = v[3] + v[4];
  return true;
}

// The tasks running or waiting for a core at this moment, from /proc/loadavg; -1 when
// it cannot be read.
int runnableNow() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "1.00 0.90 0.80 RUNNABLE/TOTAL LASTPID"
  double a = 0, b = 0, c = 0;
  int running = -1, all = 0;
  return std::sscanf(buf, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &all) == 5 ? running : -1;
}

// The workers of this process watching for a product at this moment, each a running task.
std::atomic<int> watching{0};

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The pool's threads that would find a core of their own: the cores the rest of the
// machine left idle over the last quarter second or so, the kernel's counts of busy
// time less this process's own (so a model running on many threads does not take
// its own workers for a load), and no more than the tasks waiting for a core now leave. The one-minute load average stands in where the
// counts cannot be read, and for the first reading. On a busy machine a woken worker
// waits for a scheduler slice while the others wait for it, so there a product's share
// stays on the calling thread; on an idle one a product spreads like the pool allows.
int idleThreads() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> next{0};
  static std::atomic<int> idle{1};
  static std::mutex sampling;
  static uint64_t lastTotal = 0, lastIdle = 0;
  static double lastSelf = 0, lastWall = 0;
  const int64_t now = Clock::now().time_since_epoch().count();
  if (now < next.load(std::memory_order_relaxed)) return idle.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> lk(sampling, std::try_to_lock);
  if (!lk.owns_lock()) return idle.load(std::memory_order_relaxed);
  next.store(now + std::chrono::duration_cast<Clock::duration>(kLoadPoll).count(), std::memory_order_relaxed);
  const int pool = poolThreads();
  uint64_t total = 0, idleTicks = 0;
  const double self = seconds(CLOCK_PROCESS_CPUTIME_ID), wall = seconds(CLOCK_MONOTONIC);
  const bool counted = machineTicks(&total, &idleTicks);
  int got = 1;
  if (counted && lastWall > 0 && total > lastTotal && wall > lastWall) {
    const double cores = static_cast<double>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const double busyTicks = static_cast<double>((total - lastTotal) - std::min(total - lastTotal, idleTicks - lastIdle));
    const double busy = cores * busyTicks / static_cast<double>(total - lastTotal);
    double others = std::max(0.0, busy - (self - lastSelf) / (wall - lastWall));
    // Tasks kept waiting are a load the busy time does not show when this process's
    // own threads are what keeps them waiting: others use fewer cores than they want.
    const int runnable = runnableNow();
    if (runnable >= 0) {
      others = std::max(others, static_cast<double>(runnable - 1 - watching.load(std::memory_order_relaxed)));
    }
    got = std::clamp(static_cast<int>(std::lround(cores - others)), 1, pool);
  } else if (double load = 0; ::getloadavg(&load, 1) == 1) {
    got = std::clamp(pool - static_cast<int>(std::lround(load)), 1, pool);
  }
  if (counted) {
    lastTotal = total;
    lastIdle = idleTicks;
    lastSelf = self;
    lastWall = wall;
  }
  idle.store(got, std::memory_order_relaxed);
  return got;
}

// Workers for the runner's own products: a job is a count of tasks that the caller and
// up to a given number of workers take one at a time. A worker that has just finished
// watches for the next job a short while before it sleeps, since a model's products
// come a few tens of microseconds apart; a job that finds no worker free runs on the
// caller alone, which is always correct.
class Workers {
 public:
  static Workers& get() {
    // Never destroyed: workers still asleep at exit must not see their pool go away.
    static Workers* w = new Workers(poolThreads() - 1);
    return *w;
  }

  // Runs task(0) .. task(count - 1), on the calling thread and at most helpers others.
  template <class F>
  void run(int count, int helpers, F&& task) {
    helpers = std::min({helpers, count - 1, static_cast<int>(threads_.size())});
    // One job at a time: a product of another model running meanwhile stays on its
    // own thread rather than waiting for this one.
    std::unique_lock<std::mutex> one(jobLock_, std::defer_lock);
    if (helpers <= 0 || !one.try_lock()) {
      for (int i = 0; i < count; ++i) task(i);
      return;
    }
    Job job;
    job.count = count;
    job.fn = [](void* ctx, int i) { (*static_cast<std::remove_reference_t<F>*>(ctx))(i); };
    job.ctx = static_cast<void*>(&task);
    job.seats = helpers;
    {
      std::lock_guard<std::mutex> lk(m_);
      job_ = &job;
      generation_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    work(job);
    {
      std::lock_guard<std::mutex> lk(m_);
      job_ = nullptr;  // no worker joins after this
    }
    // Workers that took a seat may still be finishing a task: at most one each.
    for (int spins = 0; job.inside.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 4096) {
        _mm_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  struct Job {
    int count = 0;
    void (*fn)(void*, int) = nullptr;
    void* ctx = nullptr;
    std::atomic<int> next{0};
    int seats = 0;                // under m_
    std::atomic<int> inside{0};   // joined under m_, left when done
  };

  // How long a worker watches for the next job before it sleeps.
  static constexpr std::chrono::microseconds kWatch{200};

  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
    for (std::thread& t : threads_) t.detach();
  }

  static void work(Job& job) {
    for (int i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;) job.fn(job.ctx, i);
  }

  void loop() {
    uint64_t seen = 0;
    for (;;) {
      auto until = std::chrono::steady_clock::now() + kWatch;
      watching.fetch_add(1, std::memory_order_relaxed);
      for (int spins = 1; generation_.load(std::memory_order_acquire) == seen; ++spins) {
        _mm_pause();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      watching.fetch_sub(1, std::memory_order_relaxed);
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
        seen = generation_.load(std::memory_order_relaxed);
        if (!job_ || job_->seats <= 0) continue;
        job = job_;
        --job->seats;
        job->inside.fetch_add(1, std::memory_order_relaxed);
      }
      work(*job);
      job->inside.fetch_sub(1, std::memory_order_release);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex jobLock_;
  std::mutex m_;
  std::condition_variable cv_;
  Job* job_ = nullptr;
  std::atomic<uint64_t> generation_{0};
};

// The runner's own product for processors with AVX-512: C (M x N) = A (M x K) B (K x N)
// (+ C when accumulate), all row-major. B is copied a panel of kNr columns and kKc rows
// at a time into a buffer of the task's own, contiguous along the columns, so the
// kernel reads it at unit stride from the nearest cache; A is read in place, kMr rows
// at a time. Each element is a sum over k in increasing order, block after block, the
// same whichever thread or task computes it.
constexpr int kMr = 12, kNr = 32, kKc = 384;

// A strip of kMr rows of A read in place, row i at a[i].
struct RowsInPlace {
  const float* const* a;
  float at(int i, int k) const { return a[i][k]; }
};
// A strip of A packed by PackRows: kMr floats for each k, one stream.
struct RowsPacked {
  const float* p;
  float at(int i, int k) const { return p[k * kMr + i]; }
};

// Rows of C, mr of them at most Mr, over kNr columns (the masks say which are in), or
// over its first half alone where V is 1 (a panel at the end of B no wider than that).
// Fewer rows than kMr, at the end of A, get a kernel of their own size.
template <int Mr, int V, class Rows>
__attribute__((target("avx512f"))) inline void microKernel(int kc, Rows a, const float* b, float* c, int ldc, int mr,
                                                            __mmask16 m0, __mmask16 m1, bool add, const float* bias,
                                                            const Clamp* clamp) {
  // Every loop over the rows is unrolled, so that the sums stay in registers: indexed
  // at run time, they would be kept in memory and written there twice a call.
  __m512 acc[Mr][2];
#pragma GCC unroll 12
  for (int i = 0; i < Mr; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  for (int k = 0; k < kc; ++k) {
    __m512 b0 = _mm512_load_ps(b + k * kNr), b1 = V == 2 ? _mm512_load_ps(b + k * kNr + 16) : b0;
#pragma GCC unroll 12
    for (int i = 0; i < Mr; ++i) {
      __m512 ai = _mm512_set1_ps(a.at(i, k));
      acc[i][0] = _mm512_fmadd_ps(ai, b0, acc[i][0]);
      if constexpr (V == 2) acc[i][1] = _mm512_fmadd_ps(ai, b1, acc[i][1]);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < Mr; ++i) {
    if (i >= mr) continue;
    float* row = c + static_cast<int64_t>(i) * ldc;
    __m512 v0 = acc[i][0], v1 = acc[i][1];
    if (bias) {
      const __m512 b = _mm512_set1_ps(bias[i]);
      v0 = _mm512_add_ps(v0, b);
      if constexpr (V == 2) v1 = _mm512_add_ps(v1, b);
    } else if (add) {
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
      if constexpr (V == 2) v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
    }
    if (clamp) {
      // max(lo, v) and min(hi, v) answer v when it is NaN, as std::max(v, lo) does.
      const __m512 lo = _mm512_set1_ps(clamp->lo), hi = _mm512_set1_ps(clamp->hi);
      v0 = ClampLanes(v0, lo, hi);
      if constexpr (V == 2) v1 = ClampLanes(v1, lo, hi);
    }
    _mm512_mask_storeu_ps(row, m0, v0);
    if constexpr (V == 2) _mm512_mask_storeu_ps(row + 16, m1, v1);
  }
}

// Copies rows [k0, k0 + kc) of columns [j0, j0 + kNr) of B into p, kNr floats a row,
// zeros past column N (the masks m0 and m1 say which of the two halves' columns are in).
__attribute__((target("avx512f"))) inline void packB(const float* B, int ldb, int k0, int kc, int j0, __mmask16 m0,
                                                     __mmask16 m1, float* p) {
  for (int k = 0; k < kc; ++k) {
    const float* src = B + static_cast<int64_t>(k0 + k) * ldb + j0;
    float* dst = p + k * kNr;
    _mm512_store_ps(dst, _mm512_maskz_loadu_ps(m0, src));
    _mm512_store_ps(dst + 16, _mm512_maskz_loadu_ps(m1, src + 16));
  }
}

// The offset of strip s of the block of A's columns from k0 (kc of them) in a packed A
// of M rows.
inline size_t packedAt(int M, int k0, int kc, int s) {
  const size_t rows = static_cast<size_t>((M + kMr - 1) / kMr) * kMr;
  return static_cast<size_t>(k0) * rows + static_cast<size_t>(s) * kMr * kc;
}

// A is read in place (rows lda apart) or, where packed is given, from it.
// Where packed is given, it holds packedM rows, of which the product takes M from strip
// stripBase on.
__attribute__((target("avx512f"))) void ownGemm(int M, int N, int K, const float* A, int lda, const float* packed,
                                                const float* B, int ldb, bool accumulate, float* C, int ldc,
                                                int threads, const Clamp* clamp, const float* rowBias,
                                                int packedM = 0, int stripBase = 0) {
  if (packedM == 0) packedM = M;
  const int panels = (N + kNr - 1) / kNr;
  const int strips = (M + kMr - 1) / kMr;
  // A task takes a span of neighbouring panels, copied together, and runs each strip of
  // rows across all of them: its rows of C are then written a long run at a time, not
  // 128 bytes in each of M rows. The span's copy stays within 256 KiB, and spans are
  // narrow enough to leave two tasks a thread where the columns allow.
  const int kcMax = std::min(K, kKc);
  const int widest = std::max(1, std::min(16, (64 << 10) / (kcMax * kNr)));
  // One thread takes every panel it can in one span, so that A is read once.
  const int span = std::clamp(threads == 1 ? panels : panels / (2 * threads), 1, widest);
  const int spans = (panels + span - 1) / span;
  // Enough tasks for the threads even where the columns give few spans: the rows then
  // split too, each task copying its span of B for itself.
  int rowParts = std::clamp((2 * threads + spans - 1) / spans, 1, strips);
  const int stripsPerPart = (strips + rowParts - 1) / rowParts;
  rowParts = (strips + stripsPerPart - 1) / stripsPerPart;
  auto task = [&](int t) {
    const int p0 = (t % spans) * span, p1 = std::min(panels, p0 + span);
    const int s0 = (t / spans) * stripsPerPart, s1 = std::min(strips, s0 + stripsPerPart);
    struct Masks {
      __mmask16 m0, m1;
    } masks[16];
    for (int q = p0; q < p1; ++q) {
      const int w = std::min(kNr, N - q * kNr);
      masks[q - p0].m0 = static_cast<__mmask16>(w >= 16 ? 0xFFFF : (1u << w) - 1);
      masks[q - p0].m1 = static_cast<__mmask16>(w <= 16 ? 0 : w >= 32 ? 0xFFFF : (1u << (w - 16)) - 1);
    }
    // Each thread's copy of B, kept for its next products.
    thread_local std::unique_ptr<float, decltype(&std::free)> buffer{nullptr, &std::free};
    thread_local size_t capacity = 0;
    const size_t need = static_cast<size_t>(span) * kKc * kNr;
    if (capacity < need) {
      buffer.reset(static_cast<float*>(std::aligned_alloc(64, need * sizeof(float))));
      capacity = buffer ? need : 0;
      if (!buffer) std::abort();
    }
    float* panels = buffer.get();
    for (int k0 = 0; k0 < K; k0 += kKc) {
      const int kc = std::min(kKc, K - k0);
      for (int q = p0; q < p1; ++q) {
        packB(B, ldb, k0, kc, q * kNr, masks[q - p0].m0, masks[q - p0].m1,
              panels + static_cast<size_t>(q - p0) * kc * kNr);
      }
      const bool add = accumulate || k0 > 0;
      const Clamp* last = k0 + kc >= K ? clamp : nullptr;
      const float* bias = k0 == 0 ? rowBias : nullptr;
      for (int s = s0; s < s1; ++s) {
        const int i0 = s * kMr, mr = std::min(kMr, M - i0);
        const float* b = bias ? bias + i0 : nullptr;
        auto strip = [&](auto rows) {
          for (int q = p0; q < p1; ++q) {
            const float* panel = panels + static_cast<size_t>(q - p0) * kc * kNr;
            float* c = C + static_cast<int64_t>(i0) * ldc + q * kNr;
            const __mmask16 m0 = masks[q - p0].m0, m1 = masks[q - p0].m1;
            auto run = [&](auto half) {
              constexpr int V = decltype(half)::value;
              if (mr > 8) {
                microKernel<kMr, V>(kc, rows, panel, c, ldc, mr, m0, m1, add, b, last);
              } else if (mr > 4) {
                microKernel<8, V>(kc, rows, panel, c, ldc, mr, m0, m1, add, b, last);
              } else {
                microKernel<4, V>(kc, rows, panel, c, ldc, mr, m0, m1, add, b, last);
              }
            };
            if (m1) {
              run(std::integral_constant<int, 2>{});
            } else {
              run(std::integral_constant<int, 1>{});
            }
          }
        };
        if (packed) {
          strip(RowsPacked{packed + packedAt(packedM, k0, kc, stripBase + s)});
        } else {
          const float* rows[kMr];
          for (int i = 0; i < kMr; ++i) rows[i] = A + static_cast<int64_t>(i0 + (i < mr ? i : 0)) * lda + k0;
          strip(RowsInPlace{rows});
        }
      }
    }
  };
  Workers::get().run(spans * rowParts, threads - 1, task);
}

bool haveAvx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

}  // namespace

void Sgemm(bool transA, bool transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
           float beta, float* C, int ldc, const Clamp* clamp, const float* rowBias) {
  double flops = 2.0 * M * N * K;
  int threads = static_cast<int>(std::clamp(flops / kFlopsPerThread, 1.0, static_cast<double>(idleThreads())));
  if (!transA && !transB && alpha == 1.0f && (beta == 0.0f || beta == 1.0f) && K > 0 && haveAvx512()) {
    ownGemm(M, N, K, A, lda, nullptr, B, ldb, beta == 1.0f, C, ldc, threads, clamp, rowBias);
    return;
  }
  if (rowBias) {
    for (int i = 0; i < M; ++i) std::fill(C + static_cast<int64_t>(i) * ldc, C + static_cast<int64_t>(i) * ldc + N, rowBias[i]);
    beta = 1.0f;
  }
  // The count is the library's, for the whole process: a model running on another
  // thread at the same time may see this product's count for its own, which changes
  // only how fast it goes. Setting it is a store when the count stays within the
  // threads already started.
  openblas_set_num_threads(threads);
  if (M == 1) {
    // One row of A (a classifier's last layer): a matrix-vector product, which reads B
    // once in place where the matrix product would copy it into panels first. Row-major
    // B of K x N (or N x K transposed) is the matrix; A's row, at stride lda when A is
    // transposed, the vector.
    cblas_sgemv(CblasRowMajor, transB ? CblasNoTrans : CblasTrans, transB ? N : K, transB ? K : N, alpha, B, ldb, A,
                transA ? lda : 1, beta, C, 1);
  } else {
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha,
                A, lda, B, ldb, beta, C, ldc);
  }
  if (!clamp) return;
  for (int i = 0; i < M; ++i) {
    float* row = C + static_cast<int64_t>(i) * ldc;
    for (int j = 0; j < N; ++j) row[j] = std::min(std::max(row[j], clamp->lo), clamp->hi);
  }
}

std::shared_ptr<const PackedRows> PackRows(int M, int K, const float* A, int lda) {
  if (M <= 0 || K <= 0 || !haveAvx512()) return nullptr;
  auto p = std::make_shared<PackedRows>();
  p->M = M;
  p->K = K;
  const int strips = (M + kMr - 1) / kMr;
  p->floats = static_cast<size_t>(strips) * kMr * static_cast<size_t>(K);
  p->data = {static_cast<float*>(std::aligned_alloc(64, (p->floats * sizeof(float) + 63) / 64 * 64)), &std::free};
  if (!p->data) return nullptr;
  for (int k0 = 0; k0 < K; k0 += kKc) {
    const int kc = std::min(kKc, K - k0);
    for (int s = 0; s < strips; ++s) {
      float* dst = p->data.get() + packedAt(M, k0, kc, s);
      for (int k = 0; k < kc; ++k) {
        // Rows past M are never written out; zeros keep their sums finite.
        for (int i = 0; i < kMr; ++i) {
          const int row = s * kMr + i;
          dst[k * kMr + i] = row < M ? A[static_cast<int64_t>(row) * lda + k0 + k] : 0.0f;
        }
      }
    }
  }
  return p;
}

void SgemmPacked(const PackedRows& A, int N, const float* B, int ldb, bool accumulate, float* C, int ldc,
                 const Clamp* clamp, const float* rowBias) {
  const double flops = 2.0 * A.M * N * A.K;
  const int threads = static_cast<int>(std::clamp(flops / kFlopsPerThread, 1.0, static_cast<double>(idleThreads())));
  ownGemm(A.M, N, A.K, nullptr, 0, A.data.get(), B, ldb, accumulate, C, ldc, threads, clamp, rowBias);
}

void SgemmPackedHere(const PackedRows& A, int row0, int rows, int N, const float* B, int ldb, float* C, int ldc,
                     const Clamp* clamp, const float* rowBias) {
  if (row0 % kMr != 0 || row0 < 0 || rows <= 0 || row0 + rows > A.M) std::abort();
  ownGemm(rows, N, A.K, nullptr, 0, A.data.get(), B, ldb, false, C, ldc, 1, clamp, rowBias, A.M, row0 / kMr);
}

int PackedRowsAlign() { return kMr; }

int ParallelThreads(double flops) {
  return static_cast<int>(std::clamp(flops / kFlopsPerThread, 1.0, static_cast<double>(idleThreads())));
}

void ParallelFor(int count, double flops, void (*fn)(void*, int), void* ctx) {
  if (count <= 0) return;
  const int threads = ParallelThreads(flops);
  auto task = [&](int i) { fn(ctx, i); };
  Workers::get().run(count, threads - 1, task);
}

}  // namespace zar::vision::onnx
