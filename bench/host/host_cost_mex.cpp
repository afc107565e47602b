// The host's own cost of a call, as a MEX file: reads every double of every input (through
// cells and the fields of structures, as the commands reach them) and creates outputs of the
// shapes a command returns, then returns. Nothing is validated and nothing is computed.
//
//   [out1, out2, ...] = host_cost_mex(shapes, arg1, arg2, ...)
//
// shapes: a cell with one entry per output; [r c] makes an r x c zero matrix, {n, [r c]} an
// n x 1 cell whose entries are fresh r x c zero matrices. The first input costs the same in
// every call and is not read as an argument.
#include "mex.h"

namespace {

double read_all(const mxArray* a)
{
    if (a == nullptr) return 0.0;
    if (mxIsCell(a)) {
        double s = 0.0;
        const mwSize n = mxGetNumberOfElements(a);
        for (mwIndex k = 0; k < n; ++k) s += read_all(mxGetCell(a, k));
        return s;
    }
    if (mxIsStruct(a)) {
        double s = 0.0;
        const int fields = mxGetNumberOfFields(a);
        for (int f = 0; f < fields; ++f) s += read_all(mxGetFieldByNumber(a, 0, f));
        return s;
    }
    if (!mxIsDouble(a)) return 0.0;
    const double* p = mxGetPr(a);
    const mwSize n = mxGetNumberOfElements(a);
    double s = 0.0;
    for (mwSize i = 0; i < n; ++i) s += p[i];
    return s;
}

mxArray* make_output(const mxArray* shape)
{
    if (mxIsCell(shape)) {
        const mwSize n = static_cast<mwSize>(mxGetScalar(mxGetCell(shape, 0)));
        const double* rc = mxGetPr(mxGetCell(shape, 1));
        mxArray* cell = mxCreateCellMatrix(n, 1);
        for (mwIndex k = 0; k < n; ++k)
            mxSetCell(cell, k,
                      mxCreateDoubleMatrix(static_cast<mwSize>(rc[0]), static_cast<mwSize>(rc[1]),
                                           mxREAL));
        return cell;
    }
    const double* rc = mxGetPr(shape);
    return mxCreateDoubleMatrix(static_cast<mwSize>(rc[0]), static_cast<mwSize>(rc[1]), mxREAL);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs, const mxArray* prhs[])
{
    volatile double sink = 0.0;
    for (int i = 1; i < nrhs; ++i) sink = sink + read_all(prhs[i]);
    for (int i = 0; i < nlhs; ++i)
        plhs[i] = make_output(mxGetCell(prhs[0], static_cast<mwIndex>(i)));
}
