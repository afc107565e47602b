// A small gateway for the test host's self-test: each command does one right
// or wrong thing a real plug-in might do.
#include "sample_plugin.hpp"
#include "mex.h"

#include <new>
#include <stdexcept>

namespace {

// A 1x1 array is not empty, so mxGetPr gives a non-null pointer here.
mxArray* scalar(double v)
{
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(a) = v;
    return a;
}

mwIndex index_arg(const mxArray* a) { return static_cast<mwIndex>(mxGetScalar(a)); }

// The count includes the command in prhs[0], so n = 2 asks for one argument after it. Returning at
// all means there are enough.
void need_inputs(int nrhs, int n)
{
    if (nrhs < n) mexErrMsgTxt("sample_plugin: too few inputs");
}

// With nrhs 3 the cell is 3x1: entries 0 and 1 hold copies of prhs[1] and prhs[2], and entry 2
// stays null.
void wrap(mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    const mwSize n = static_cast<mwSize>(nrhs);  // nrhs - 1 copies and the unset entry
    mxArray* c = mxCreateCellMatrix(n, 1);
    for (int k = 1; k < nrhs; ++k)
        mxSetCell(c, static_cast<mwIndex>(k - 1), mxDuplicateArray(prhs[k]));
    plhs[0] = c;
}

// Writes straight into the caller's data, or into the first element of a cell. No API function
// sees this, so only the snapshot comparison in call() reports it.
void scribble(const mxArray* a)
{
    const mxArray* target = mxIsCell(a) ? mxGetCell(a, 0) : a;
    mxGetPr(target)[0] = -1.0;
}

// Reads numel doubles with no look at class or storage, so the sum holds only for full double
// arrays.
double sum_as_double(const mxArray* a)
{
    const double* p = mxGetPr(a);
    double sum = 0.0;
    for (mwSize k = 0; k < mxGetNumberOfElements(a); ++k) sum += p[k];
    return sum;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
{
    // Outlives a single call. The array kKeep stores here is never put in plhs, so the host
    // reclaims it when that call ends, and kUseKept then passes a stale pointer to mxGetM.
    static mxArray* kept = nullptr;
    need_inputs(nrhs, 1);
    switch (static_cast<int>(mxGetScalar(prhs[0]))) {
        case sample::kEcho:
            need_inputs(nrhs, nlhs + 1);
            for (int i = 0; i < nlhs; ++i) plhs[i] = mxDuplicateArray(prhs[i + 1]);
            return;
        case sample::kWrap:
            return wrap(plhs, nrhs, prhs);
        case sample::kFail:
            // Set before the error on purpose: the output is dropped and reclaimed is 1.
            plhs[0] = scalar(1);
            mexErrMsgTxt("sample_plugin: failing on purpose");
        case sample::kFailId:
            mexErrMsgIdAndTxt("sample:failId", "bad value %d for '%s'", 42, "theta");
        case sample::kPrint:
            mexPrintf("line %d\n", 1);
            mexPrintf("%s\n", "two");
            plhs[0] = scalar(1);
            return;
        case sample::kLeak: {
            // Neither this matrix nor the cell below is handed back, so reclaimed is 2; the scalar
            // goes with its cell.
            mxCreateDoubleMatrix(2, 2, mxREAL);
            mxArray* c = mxCreateCellMatrix(1, 1);
            mxSetCell(c, 0, scalar(2));
            plhs[0] = scalar(1);
            return;
        }
        case sample::kThrow:
            throw std::runtime_error("sample_plugin: thrown");
        case sample::kBadAlloc:
            throw std::bad_alloc();
        case sample::kScribble:
            need_inputs(nrhs, 2);
            return scribble(prhs[1]);
        case sample::kDestroyInput:
            need_inputs(nrhs, 2);
            return mxDestroyArray(const_cast<mxArray*>(prhs[1]));
        case sample::kCellInput:
            need_inputs(nrhs, 2);
            plhs[0] = mxCreateCellMatrix(1, 1);
            // The host stores a copy and records a violation, so the output is still usable.
            mxSetCell(plhs[0], 0, const_cast<mxArray*>(prhs[1]));
            return;
        case sample::kSwallow:
            try {
                mexErrMsgTxt("sample_plugin: swallowed");
            } catch (...) {
            }
            plhs[0] = scalar(1);
            return;
        case sample::kAllocate: {
            need_inputs(nrhs, 2);
            const mwIndex n = index_arg(prhs[1]);
            // Makes n + 1 counted allocations, 4 for n = 3. If one fails midway, the cell and its
            // filled entries are reclaimed as one root.
            mxArray* c = mxCreateCellMatrix(n, 1);
            for (mwIndex i = 0; i < n; ++i) mxSetCell(c, i, scalar(static_cast<double>(i)));
            plhs[0] = c;
            return;
        }
        case sample::kPartial:
            // With nlhs 2 this leaves plhs[1] null, which is reported as missing output 1.
            plhs[0] = scalar(1);
            return;
        case sample::kReturnInput:
            need_inputs(nrhs, 2);
            plhs[0] = const_cast<mxArray*>(prhs[1]);
            return;
        case sample::kKeep:
            kept = mxCreateDoubleMatrix(1, 1, mxREAL);
            return;
        case sample::kUseKept:
            plhs[0] = scalar(static_cast<double>(mxGetM(kept)));
            return;
        case sample::kSumAsDouble:
            need_inputs(nrhs, 2);
            plhs[0] = scalar(sum_as_double(prhs[1]));
            return;
        default:
            mexErrMsgTxt("sample_plugin: unknown command");
    }
}
