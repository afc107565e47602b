// Memory of one long call in the test host: builds a T-step model of dimension D, calls a
// command's plug-in once and reports the heap the call itself used beyond its inputs, next to
// the inputs' size and the process's peak resident size. A measurement, not a test.
//
//   memory_under_load markov_evidence|markov_smoother T D
//
// Every allocation of the process goes through the counting malloc below, so the figures
// include the test host's bookkeeping of the arrays the command creates. "during the call" is
// measured from the plug-in's entry to its return: the test host's own copies of the inputs,
// made before and after to detect writes, are outside it (they do show in the peak RSS).
#include "testhost.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long long> heap_bytes{0};
std::atomic<long long> heap_peak{0};

void counted(void* p)
{
    if (p == nullptr) return;
    const long long now = heap_bytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void uncounted(void* p)
{
    if (p != nullptr) heap_bytes -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void* malloc(std::size_t n)
{
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(std::size_t n, std::size_t size)
{
    void* p = __libc_calloc(n, size);
    counted(p);
    return p;
}
void* realloc(void* old, std::size_t n)
{
    uncounted(old);
    void* p = __libc_realloc(old, n);
    counted(p != nullptr ? p : (n != 0 ? old : nullptr));
    return p;
}
void free(void* p)
{
    uncounted(p);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t n)
{
    void* p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n)
{
    *out = memalign(alignment, n);
    return *out == nullptr ? ENOMEM : 0;
}
}

namespace {

using Mex = void (*)(int, mxArray**, int, const mxArray**);
Mex plugin_entry = nullptr;
long long heap_at_entry = 0, heap_at_return = 0, peak_in_call = 0;

// The plug-in's entry, bracketed by the heap counters.
void measured_entry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    heap_at_entry = heap_bytes.load();
    heap_peak = heap_at_entry;
    plugin_entry(nlhs, plhs, nrhs, prhs);
    peak_in_call = heap_peak.load();
    heap_at_return = heap_bytes.load();
}

double mib(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

long long peak_rss_bytes()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long long>(u.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: memory_under_load markov_evidence|markov_smoother T D\n");
        return 2;
    }
    const std::string command = argv[1];
    const long long T = std::atoll(argv[2]);
    const std::size_t D = static_cast<std::size_t>(std::atoll(argv[3]));
    if ((command != "markov_evidence" && command != "markov_smoother") || T < 1 || D < 1) {
        std::fprintf(stderr, "memory_under_load: unknown command or bad sizes\n");
        return 2;
    }
    const std::string path = std::string(MEX_DIR) + "/" + command + ".mex";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "memory_under_load: %s\n", dlerror());
        return 1;
    }
    void* symbol = dlsym(handle, "mexFunction");
    std::memcpy(&plugin_entry, &symbol, sizeof plugin_entry);

    const long long heap_before_inputs = heap_bytes.load();
    const auto n = static_cast<std::size_t>(T);
    std::vector<double> x(n), y(n);
    for (std::size_t t = 0; t < n; ++t) {
        x[t] = static_cast<double>(t);
        y[t] = static_cast<double>(t % 7) * 0.1 - 0.3;
    }
    // A stable model: Phi = 0.9 I, Q = 0.19 I, V = I (the stationary covariance).
    std::vector<double> eye(D * D, 0.0), phi(D * D, 0.0), q(D * D, 0.0);
    for (std::size_t i = 0; i < D; ++i) {
        eye[i + i * D] = 1.0;
        phi[i + i * D] = 0.9;
        q[i + i * D] = 0.19;
    }
    std::vector<testhost::Array> args;
    {
        std::vector<testhost::Array> phis, qs;
        phis.reserve(n - 1);
        qs.reserve(n - 1);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            phis.push_back(testhost::matrix(D, D, phi));
            qs.push_back(testhost::matrix(D, D, q));
        }
        args.push_back(testhost::column({0.0, 0.0, -1.0}));
        args.push_back(testhost::column(x));
        args.push_back(testhost::column(y));
        if (command == "markov_smoother") args.push_back(testhost::empty(0, 1));
        args.push_back(testhost::matrix(D, D, eye));
        args.push_back(testhost::cell_of(std::move(phis)));
        args.push_back(testhost::cell_of(std::move(qs)));
    }
    std::vector<double>().swap(x);
    std::vector<double>().swap(y);
    const long long input_bytes = heap_bytes.load() - heap_before_inputs;
    const long long rss_with_inputs = peak_rss_bytes();

    const int nlhs = command == "markov_evidence" ? 2 : 4;
    const auto start = std::chrono::steady_clock::now();
    const testhost::CallResult r = testhost::call(
        &measured_entry, nlhs, std::vector<testhost::ArrayRef>(args.begin(), args.end()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.clean()) {
        std::fprintf(stderr, "memory_under_load: the call failed: %s\n", r.error.c_str());
        return 1;
    }

    std::printf("%s  T = %lld  D = %zu  (%.1f s, nle = %.6g)\n", command.c_str(), T, D, seconds,
                r.out(0).scalar());
    std::printf("  inputs in the test host:           %12.1f MiB\n", mib(input_bytes));
    std::printf("  heap used during the call, peak:   %12.3f MiB  (%lld bytes)\n",
                mib(peak_in_call - heap_at_entry), peak_in_call - heap_at_entry);
    std::printf("  heap still held at return:         %12.3f MiB  (the outputs)\n",
                mib(heap_at_return - heap_at_entry));
    std::printf(
        "  process peak RSS:                  %12.1f MiB  (%.1f MiB once the inputs existed)\n",
        mib(peak_rss_bytes()), mib(rss_with_inputs));
    return 0;
}
