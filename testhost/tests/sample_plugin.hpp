// Commands of the self-test's sample plug-in, passed as its first input.
#pragma once

namespace sample {

enum Command {
    kEcho = 1,      // plhs[i] = copy of prhs[i + 1]
    kWrap,          // plhs[0] = cell of copies of prhs[1..], plus one unset entry at the end
    kFail,          // sets plhs[0], then mexErrMsgTxt
    kFailId,        // mexErrMsgIdAndTxt with a formatted message
    kPrint,         // two mexPrintf lines, plhs[0] = 1
    kLeak,          // plhs[0] = 1, leaves a matrix and a cell holding a matrix unowned
    kThrow,         // throws std::runtime_error
    kBadAlloc,      // throws std::bad_alloc
    kScribble,      // writes into prhs[1] (into its first entry if it is a cell)
    kDestroyInput,  // mxDestroyArray(prhs[1])
    kCellInput,     // plhs[0] = 1x1 cell holding prhs[1] itself
    kSwallow,       // catches its own mexErrMsgTxt
    kAllocate,      // plhs[0] = prhs[1]-by-1 cell of new scalars (1 + prhs[1] allocations)
    kPartial,       // sets plhs[0] only, whatever nlhs is
    kReturnInput,   // plhs[0] = prhs[1]
    kKeep,          // remembers a new matrix in a static, returns nothing
    kUseKept,       // reads the matrix remembered by kKeep
    kSumAsDouble,   // plhs[0] = sum of mxGetPr(prhs[1]) read as numel doubles
};

}  // namespace sample
