/*
 * markovgp's own minimal MEX host interface, used for host-free testing.
 *
 * It declares only the part of the host API that our plug-ins call, and is
 * implemented by the markovgp_testhost library (testhost/src), so a plug-in
 * can be loaded and run without Octave or MATLAB: in plain unit tests,
 * sanitizer builds and fuzzers. It is never installed.
 *
 * mwSize/mwIndex are unsigned on purpose (as in MATLAB); Octave's are
 * signed 64-bit, so building against both catches sign mistakes.
 */
#ifndef MARKOVGP_TESTHOST_MEX_H
#define MARKOVGP_TESTHOST_MEX_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define TESTHOST_API __attribute__((visibility("default")))
#define TESTHOST_NORETURN __attribute__((noreturn))
#define TESTHOST_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TESTHOST_API
#define TESTHOST_NORETURN
#define TESTHOST_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef size_t mwSize;
typedef size_t mwIndex;
typedef struct mxArray_tag mxArray;
typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Shape. mxGetN is the product of all dimensions after the first. */
TESTHOST_API mwSize mxGetM(const mxArray* a);
TESTHOST_API mwSize mxGetN(const mxArray* a);
TESTHOST_API mwSize mxGetNumberOfElements(const mxArray* a);
TESTHOST_API mwSize mxGetNumberOfDimensions(const mxArray* a);

/* Real data; NULL when the array has no elements. For other numeric, char
 * and logical classes this is the raw storage (numel * element size bytes),
 * for sparse arrays the nzmax stored values, so reading it as dense doubles
 * overruns the buffer. */
TESTHOST_API double* mxGetPr(const mxArray* a);
TESTHOST_API double mxGetScalar(const mxArray* a);

TESTHOST_API bool mxIsDouble(const mxArray* a);
TESTHOST_API bool mxIsComplex(const mxArray* a);
TESTHOST_API bool mxIsSparse(const mxArray* a);
TESTHOST_API bool mxIsNumeric(const mxArray* a); /* double, single and integer classes */
TESTHOST_API bool mxIsCell(const mxArray* a);
TESTHOST_API bool mxIsStruct(const mxArray* a);
TESTHOST_API bool mxIsEmpty(const mxArray* a);

TESTHOST_API int mxGetNumberOfFields(const mxArray* a);
TESTHOST_API mxArray* mxGetField(const mxArray* a, mwIndex index, const char* name);
TESTHOST_API mxArray* mxGetFieldByNumber(const mxArray* a, mwIndex index, int number);

/* NULL for an entry never set. Aborts on a non-cell or an index out of range. */
TESTHOST_API mxArray* mxGetCell(const mxArray* cell, mwIndex i);

TESTHOST_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
TESTHOST_API mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
/* The cell takes ownership of value and destroys the entry it replaces. */
TESTHOST_API void mxSetCell(mxArray* cell, mwIndex i, mxArray* value);
TESTHOST_API mxArray* mxDuplicateArray(const mxArray* a);
TESTHOST_API void mxDestroyArray(mxArray* a);

/* Never return: the call is abandoned and the error reported to the caller. */
TESTHOST_API TESTHOST_NORETURN void mexErrMsgTxt(const char* message);
TESTHOST_API TESTHOST_NORETURN TESTHOST_PRINTF(2, 3) void mexErrMsgIdAndTxt(const char* id,
                                                                              const char* fmt, ...);
/* Captured per call (CallResult::printed); also written to stdout when
 * TESTHOST_ECHO=1, and always outside a call. */
TESTHOST_API TESTHOST_PRINTF(1, 2) int mexPrintf(const char* fmt, ...);
TESTHOST_API TESTHOST_PRINTF(2, 3) void mexWarnMsgIdAndTxt(const char* id, const char* fmt, ...);

/* Defined by each plug-in. */
TESTHOST_API void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#ifdef __cplusplus
}
#endif

#endif /* MARKOVGP_TESTHOST_MEX_H */
