// Self-test of the test host, mostly through the sample plug-in.
#include "sample_plugin.hpp"
#include "testhost.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define SELFTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature query needs its own nested #if: a preprocessor without __has_feature could not parse
// the call, even behind a defined() test on the same line.
#define SELFTEST_ASAN 1
#endif
#endif

using namespace testhost;

namespace {

// Loaded on first use and then shared by the tests that call it, so the plug-in's own statics
// carry over between calls in one process. A load failure surfaces in the test that asks first.
const Plugin& plugin()
{
    static const Plugin p(SAMPLE_PLUGIN);
    return p;
}

Array cmd(sample::Command c) { return scalar(c); }

// Matching a substring lets tests name only the telling part of a message. An empty part matches
// the first line there is, so callers expecting no message must check that separately.
bool mentions(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Every test leaves the host with as many live arrays as it found.
class Host : public ::testing::Test {
protected:
    // GoogleTest calls this after the test body has returned, when the body's local arrays are
    // already destroyed, so what is counted here is what really leaked.
    void TearDown() override { EXPECT_EQ(live_array_count(), live_before_); }

private:
    std::size_t live_before_ = live_array_count();
};

using Arrays = Host;
using Call = Host;

struct Shape {
    const char* label;
    Array a;
    const char* cls;
    // For more than two dimensions n is the product of all dimensions after the first: 2x3x4 is
    // listed with m = 2, n = 12, numel = 24 and ndims = 3.
    mwSize m, n, numel, ndims;
    bool is_double, is_complex, is_sparse, is_cell, is_struct;
    double first;  // mxGetScalar
};

TEST_F(Arrays, BuildersLookRightThroughTheCApi)
{
    // Two rows differ from what their arguments suggest. The trailing singleton 2x3x1 must report
    // 2 dimensions, not 3. The sparse 3x3 counts all 9 positions in numel, while its first value
    // is 5, the first stored nonzero, although the element at (0, 0) is 0.
    const std::vector<Shape> cases = {
        {"scalar", scalar(2.5), "double", 1, 1, 1, 2, true, false, false, false, false, 2.5},
        {"matrix", matrix(2, 3, {1, 2, 3, 4, 5, 6}), "double", 2, 3, 6, 2, true, false, false,
         false, false, 1},
        {"empty 0x3", empty(0, 3), "double", 0, 3, 0, 2, true, false, false, false, false, 0},
        {"3-d", double_array({2, 3, 4}, std::vector<double>(24, 7.0)), "double", 2, 12, 24, 3, true,
         false, false, false, false, 7},
        {"trailing singleton", double_array({2, 3, 1}, std::vector<double>(6)), "double", 2, 3, 6,
         2, true, false, false, false, false, 0},
        {"complex", complex_matrix(1, 2, {1, 2}, {3, 4}), "double", 1, 2, 2, 2, true, true, false,
         false, false, 1},
        {"sparse", sparse_matrix(3, 3, {0, 0, 5, 0, 0, 0, 0, 7, 0}), "double", 3, 3, 9, 2, true,
         false, true, false, false, 5},
        {"single", single_matrix(1, 2, {1.5f, 2}), "single", 1, 2, 2, 2, false, false, false, false,
         false, 1.5},
        {"int32", int32_matrix(1, 2, {-3, 4}), "int32", 1, 2, 2, 2, false, false, false, false,
         false, -3},
        {"uint8", uint8_matrix(1, 1, {200}), "uint8", 1, 1, 1, 2, false, false, false, false, false,
         200},
        {"char", char_array("ab"), "char", 1, 2, 2, 2, false, false, false, false, false, 'a'},
        {"empty char", char_array(""), "char", 0, 0, 0, 2, false, false, false, false, false, 0},
        {"logical", logical(true), "logical", 1, 1, 1, 2, false, false, false, false, false, 1},
        {"cell", cell(2, 1), "cell", 2, 1, 2, 2, false, false, false, true, false, 0},
        {"struct", structure({{"a", scalar(1)}}), "struct", 1, 1, 1, 2, false, false, false, false,
         true, 0},
        {"empty struct", struct_array_empty({"a"}), "struct", 0, 0, 0, 2, false, false, false,
         false, true, 0},
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(c.label);
        const mxArray* a = c.a.get();
        EXPECT_EQ(c.a.class_name(), c.cls);
        EXPECT_EQ(mxGetM(a), c.m);
        EXPECT_EQ(mxGetN(a), c.n);
        EXPECT_EQ(mxGetNumberOfElements(a), c.numel);
        EXPECT_EQ(mxGetNumberOfDimensions(a), c.ndims);
        EXPECT_EQ(mxIsDouble(a), c.is_double);
        EXPECT_EQ(mxIsComplex(a), c.is_complex);
        EXPECT_EQ(mxIsSparse(a), c.is_sparse);
        EXPECT_EQ(mxIsCell(a), c.is_cell);
        EXPECT_EQ(mxIsStruct(a), c.is_struct);
        EXPECT_EQ(mxIsEmpty(a), c.numel == 0);
        EXPECT_EQ(mxGetScalar(a), c.first);
        EXPECT_EQ(mxGetPr(a) == nullptr, c.numel == 0 || c.is_cell || c.is_struct);
    }
}

TEST_F(Arrays, ContentsReadBackAndCopiesAreDeep)
{
    EXPECT_EQ(int32_matrix(1, 3, {-1, 0, 7}).values(), (std::vector<double>{-1, 0, 7}));
    EXPECT_EQ(complex_matrix(1, 2, {1, 2}, {-3, 4}).imag_values(), (std::vector<double>{-3, 4}));
    EXPECT_TRUE(scalar(1).imag_values().empty());
    EXPECT_EQ(sparse_matrix(2, 2, {0, 3, 0, 4}).values(), (std::vector<double>{0, 3, 0, 4}));
    EXPECT_EQ(mxGetPr(sparse_matrix(2, 2, {0, 3, 0, 4}).get())[1], 4.0)
        << "stored nonzeros, not dense data";
    EXPECT_EQ(char_array("hello").text(), "hello");

    const Array c = cell(1, 3, {scalar(1), Array(), cell_of({char_array("x")})});
    EXPECT_TRUE(c.cell(1).is_null());
    EXPECT_EQ(c.cell(2).cell(0).text(), "x");
    EXPECT_THROW(c.cell(3), std::out_of_range);
    EXPECT_THROW(c.values(), std::logic_error);

    const Array s = struct_array({"a", "b"}, {{scalar(1), Array()}, {scalar(2), column({3, 4})}});
    EXPECT_EQ(s.field_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.field("b", 1).values(), (std::vector<double>{3, 4}));
    EXPECT_TRUE(s.field("b", 0).is_null());
    EXPECT_THROW(s.field("c"), std::out_of_range);

    Array copy = c;
    EXPECT_TRUE(copy.identical(c));
    EXPECT_NE(copy.cell(0).get(), c.cell(0).get());
    // cell() gives access to the entry itself, not to a copy of it: this write has to show up in
    // copy, and because the copy is deep it must leave c at 1.
    mxGetPr(copy.cell(0).get())[0] = 5;
    EXPECT_FALSE(copy.identical(c));
    EXPECT_EQ(c.cell(0).scalar(), 1.0);
}

TEST_F(Arrays, StructFieldLookupGivesNullWhenAbsent)
{
    const Array s = struct_array({"x", "unset"}, {{scalar(1), Array()}, {scalar(2), Array()}});
    const Array not_struct = scalar(1);
    EXPECT_EQ(mxGetNumberOfFields(s.get()), 2);
    EXPECT_EQ(mxGetNumberOfFields(not_struct.get()), 0);
    EXPECT_EQ(mxGetScalar(mxGetField(s.get(), 1, "x")), 2.0);
    EXPECT_EQ(mxGetFieldByNumber(s.get(), 1, 0), mxGetField(s.get(), 1, "x"));
    struct Absent {
        const char* label;
        mxArray* got;
    };
    // The lookups run while the table is built, before the first comparison. With two elements and
    // two fields, 2 is the first invalid value both as element index and as field number.
    for (const Absent& c : std::vector<Absent>{
             {"unknown name", mxGetField(s.get(), 0, "y")},
             {"unset value", mxGetField(s.get(), 0, "unset")},
             {"index past numel", mxGetField(s.get(), 2, "x")},
             {"not a struct", mxGetField(not_struct.get(), 0, "x")},
             {"null name", mxGetField(s.get(), 0, nullptr)},
             {"negative number", mxGetFieldByNumber(s.get(), 0, -1)},
             {"number past fields", mxGetFieldByNumber(s.get(), 0, 2)},
             {"by number past numel", mxGetFieldByNumber(s.get(), 2, 0)},
         })
        EXPECT_EQ(c.got, nullptr) << c.label;
}

// TearDown supplies the second half of the check: argument arrays built before the throw must be
// gone again. A cell may be built with no value list, but a given list has to fill it, so one
// value for 2x1 is refused.
TEST_F(Arrays, BuildersRejectWrongSizesWithoutLeaking)
{
    EXPECT_THROW(matrix(2, 2, {1, 2, 3}), std::invalid_argument);
    EXPECT_THROW(complex_matrix(1, 2, {1, 2}, {1}), std::invalid_argument);
    EXPECT_THROW(sparse_matrix(2, 2, {1}), std::invalid_argument);
    EXPECT_THROW(cell(2, 1, {scalar(1)}), std::invalid_argument);
    EXPECT_THROW(structure({{"a", scalar(1)}, {"a", scalar(2)}}), std::invalid_argument);
    EXPECT_THROW(struct_array({"a"}, {{scalar(1)}, {}}), std::invalid_argument);
}

struct Misuse {
    const char* label;
    std::function<void()> act;
    const char* diagnostic;
};

TEST(HostMisuseDeathTest, AbortsWithADiagnostic)
{
    // Each action runs in a child process, so its abort does not touch this one. A temporary such
    // as scalar(1) lives until the end of its full expression, which keeps the pointer from get()
    // valid during the call under test.
    const std::vector<Misuse> cases = {
        {"mxGetCell on a matrix", [] { mxGetCell(scalar(1).get(), 0); },
         "mxGetCell: called on a double array"},
        {"mxGetCell past the end", [] { mxGetCell(cell(2, 1).get(), 2); },
         "index 2 out of range for a 2x1 cell"},
        {"mxSetCell on a matrix", [] { mxSetCell(scalar(1).get(), 0, nullptr); },
         "mxSetCell: called on a double"},
        {"mxSetCell past the end", [] { mxSetCell(cell(1, 1).get(), 1, nullptr); },
         "mxSetCell: index 1 out of range"},
        {"mxSetCell of an owned entry",
         [] {
             // The entry still belongs to from; taking it into a second cell would give it two
             // owners, and both would destroy it.
             Array from = cell_of({scalar(1)});
             mxSetCell(cell(1, 1).get(), 0, mxGetCell(from.get(), 0));
         },
         "already an element"},
        {"mxSetCell into itself",
         [] {
             Array c = cell(1, 1);
             mxSetCell(c.get(), 0, c.get());
         },
         "contains the cell"},
        {"double destroy",
         [] {
             mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
             mxDestroyArray(a);
             mxDestroyArray(a);
         },
         "mxDestroyArray: not a live array"},
        {"destroying a cell entry",
         [] {
             Array c = cell_of({scalar(1)});
             mxDestroyArray(mxGetCell(c.get(), 0));
         },
         "element of a cell or struct"},
        {"null array", [] { mxGetM(nullptr); }, "mxGetM: NULL array"},
    };
    for (const Misuse& c : cases) EXPECT_DEATH(c.act(), c.diagnostic) << c.label;
}

TEST_F(Call, OutputsAreHandedOverDeeply)
{
    const Array m = matrix(2, 2, {1, 2, 3, 4});
    const Array nested = cell_of({column({1, 2}), structure({{"s", char_array("t")}})});
    // Input 0 is the command, so outputs 0 and 1 are copies of inputs 1 and 2. Comparing pointers
    // as well as contents shows that nested entries were copied too, and reclaimed = 0 that no
    // array was left without an owner.
    const CallResult echo = plugin().call(2, {cmd(sample::kEcho), m, nested});
    ASSERT_TRUE(echo.clean()) << echo;
    EXPECT_TRUE(echo.out(0).identical(m));
    EXPECT_TRUE(echo.out(1).identical(nested));
    EXPECT_NE(echo.out(1).cell(0).get(), nested.cell(0).get());
    EXPECT_EQ(echo.reclaimed, 0u);

    const CallResult wrap = plugin().call(1, {cmd(sample::kWrap), m, nested});
    ASSERT_TRUE(wrap.clean()) << wrap;
    EXPECT_EQ(wrap.out(0).numel(), 3u);
    EXPECT_TRUE(wrap.out(0).cell(1).identical(nested));
    EXPECT_TRUE(wrap.out(0).cell(2).is_null());
    EXPECT_EQ(wrap.reclaimed, 0u);
}

TEST_F(Call, UnownedTemporariesAreReclaimed)
{
    const std::size_t before = live_array_count();
    const CallResult r = plugin().call(1, {cmd(sample::kLeak)});
    ASSERT_TRUE(r.clean()) << r;
    // The plug-in leaves three arrays behind, but the matrix inside the cell goes with its owner,
    // so the count is 2: the loose matrix and the cell.
    EXPECT_EQ(r.reclaimed, 2u);
    EXPECT_EQ(r.out(0).scalar(), 1.0);
    EXPECT_EQ(live_array_count(), before + 1) << "only the output is left";
}

struct Failure {
    std::vector<Array> inputs;
    std::string error, id;
    std::size_t reclaimed;
};

TEST_F(Call, HostErrorsEndTheCallAndDropItsArrays)
{
    // The last column follows from how far each command gets. kFail has already set plhs[0], so
    // that one array is dropped; the next two stop before creating one. A cell of 1e12 entries
    // fails on the first allocation, leaving nothing to reclaim.
    const std::vector<Failure> cases = {
        {{cmd(sample::kFail)}, "sample_plugin: failing on purpose", "", 1},
        {{cmd(sample::kFailId)}, "bad value 42 for 'theta'", "sample:failId", 0},
        {{}, "sample_plugin: too few inputs", "", 0},
        {{cmd(sample::kAllocate), scalar(1e12)}, "out of memory", "testhost:outOfMemory", 0},
    };
    for (const Failure& c : cases) {
        std::vector<ArrayRef> in(c.inputs.begin(), c.inputs.end());
        const CallResult r = plugin().call(1, in);
        EXPECT_FALSE(r.ok) << r;
        EXPECT_FALSE(r.escaped_exception);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.error_id, c.id);
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(r.reclaimed, c.reclaimed) << c.error;
    }
}

TEST_F(Call, PrintedTextBelongsToItsCall)
{
    const CallResult printing = plugin().call(0, {cmd(sample::kPrint)});
    EXPECT_EQ(printing.printed, "line 1\ntwo\n");
    EXPECT_EQ(printing.outputs.size(), 1u) << "plhs[0] may be set with nlhs = 0";
    EXPECT_TRUE(printing.missing_outputs.empty());
    EXPECT_EQ(plugin().call(0, {cmd(sample::kPartial)}).printed, "");
}

TEST_F(Call, EscapingExceptionsAreFlagged)
{
    // The text of std::bad_alloc is worded by the standard library in use, so the expected string
    // is taken from it at run time.
    const std::vector<std::pair<sample::Command, std::string>> cases = {
        {sample::kThrow, "sample_plugin: thrown"},
        {sample::kBadAlloc, std::bad_alloc().what()},
    };
    for (const auto& [command, text] : cases) {
        const CallResult r = plugin().call(1, {cmd(command)});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.escaped_exception) << r;
        EXPECT_EQ(r.exception_text, text);
        EXPECT_FALSE(r.clean());
    }
}

TEST_F(Call, SwallowedHostErrorIsStillAnError)
{
    const CallResult r = plugin().call(1, {cmd(sample::kSwallow)});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "sample_plugin: swallowed");
    EXPECT_TRUE(mentions(r.violations, "caught inside mexFunction")) << r;
    EXPECT_TRUE(r.outputs.empty());
}

struct InputUse {
    sample::Command command;
    Array input;
    bool modified;
    std::string violation;  // "" for none
};

TEST_F(Call, InputsAreCheckedAfterEveryCall)
{
    // Modification and violation are separate findings: returning input 1 as plhs[0] is a
    // violation that leaves the input's contents alone. The first row is the legitimate use, a
    // real double matrix read as doubles, and must raise neither.
    const std::vector<InputUse> cases = {
        {sample::kSumAsDouble, matrix(1, 2, {1, 2}), false, ""},
        {sample::kScribble, matrix(1, 2, {1, 2}), true, "input 1 was modified"},
        {sample::kScribble, cell_of({column({1, 2})}), true, "input 1 was modified"},
        {sample::kDestroyInput, column({1, 2}), true, "mxDestroyArray on input 1"},
        {sample::kCellInput, column({1, 2}), true, "input 1 was put into a cell"},
        {sample::kReturnInput, column({1, 2}), false, "plhs[0] is input 1"},
    };
    for (const InputUse& c : cases) {
        const Array pristine = c.input;
        const CallResult r = plugin().call(1, {cmd(c.command), c.input});
        SCOPED_TRACE(testing::Message() << "command " << c.command << ": " << r);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.inputs_modified, c.modified);
        EXPECT_EQ(r.violations.empty(), c.violation.empty());
        if (!c.violation.empty()) {
            EXPECT_TRUE(mentions(r.violations, c.violation));
        }
        if (!c.modified) {
            EXPECT_TRUE(c.input.identical(pristine));
        }
    }
}

TEST_F(Call, OutputsHandedBackInsteadOfInputsAreCopies)
{
    const Array input = column({1, 2});
    const CallResult returned = plugin().call(1, {cmd(sample::kReturnInput), input});
    EXPECT_TRUE(returned.out(0).identical(input));
    EXPECT_NE(returned.out(0).get(), input.get());
    const CallResult in_cell = plugin().call(1, {cmd(sample::kCellInput), input});
    EXPECT_TRUE(in_cell.out(0).cell(0).identical(input));
    EXPECT_NE(in_cell.out(0).cell(0).get(), input.get());
}

TEST_F(Call, MissingOutputsAreListed)
{
    // With three outputs requested and only plhs[0] set, indices 1 and 2 are reported missing. The
    // outputs still have three slots, the unset ones null, so positions keep matching plhs; ok
    // stays true but clean() does not.
    const CallResult r = plugin().call(3, {cmd(sample::kPartial)});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.missing_outputs, (std::vector<int>{1, 2}));
    ASSERT_EQ(r.outputs.size(), 3u);
    EXPECT_TRUE(r.out(2).is_null());
    EXPECT_FALSE(r.clean());
}

TEST_F(Call, InjectedAllocationFailureCanHitEveryAllocation)
{
    const Array n = scalar(3);  // one cell and three scalars
    for (std::size_t after = 0; after < 4; ++after) {
        // Armed anew for each call because the end of a call disarms it. The command scalar is
        // built after arming, so the expected counts hold only if allocations outside the
        // plug-in's run are not counted.
        fail_allocations_after(after);
        const CallResult r = plugin().call(1, {cmd(sample::kAllocate), n});
        EXPECT_FALSE(r.ok) << "after " << after;
        EXPECT_EQ(r.error, "out of memory");
        // With after = 0 the cell itself fails and nothing exists yet. With 1 to 3 the cell and up
        // to two scalars exist, but the scalars belong to the cell, so one array is reclaimed.
        EXPECT_EQ(r.reclaimed, after == 0 ? 0u : 1u) << "the partly filled cell";
    }
    fail_allocations_after(4);
    EXPECT_TRUE(plugin().call(1, {cmd(sample::kAllocate), n}).clean());

    // The second allocation is set to fail, but kPartial makes just one. If the setting survived
    // that call, the kAllocate call below would run into it.
    fail_allocations_after(1);
    EXPECT_TRUE(plugin().call(1, {cmd(sample::kPartial)}).ok)
        << "one allocation: failure not reached";
    EXPECT_TRUE(plugin().call(1, {cmd(sample::kAllocate), n}).ok) << "disarmed when the call ended";
}

TEST(CallDeathTest, ArrayKeptFromAnEarlierCallAborts)
{
    // Both calls sit in one death statement so that the static set by the first is seen by the
    // second in the same child process. The matrix had no owner when the first call ended, so the
    // remembered pointer is stale by then.
    EXPECT_DEATH(
        {
            plugin().call(0, {cmd(sample::kKeep)});
            plugin().call(1, {cmd(sample::kUseKept)});
        },
        "mxGetM: not a live array");
}

TEST(CallDeathTest, MisreadInputBuffersAreCaughtByAsan)
{
#ifndef SELFTEST_ASAN
    GTEST_SKIP() << "needs an AddressSanitizer build";
#else
    // Each buffer is shorter than numel doubles: two int32 take 8 bytes where 16 are read, one
    // logical 1 byte instead of 8, and the 3x1 sparse array stores one nonzero where 24 bytes are
    // read.
    const std::vector<std::pair<const char*, Array>> cases = {
        {"int32 read as double", int32_matrix(1, 2, {1, 2})},
        {"logical read as double", logical(true)},
        {"sparse read as dense", sparse_matrix(3, 1, {0, 0, 1})},
    };
    for (const auto& [label, input] : cases)
        EXPECT_DEATH(plugin().call(1, {cmd(sample::kSumAsDouble), input}), "heap-buffer-overflow")
            << label;
#endif
}

TEST(PluginLoad, FailuresSayWhy)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/nonexistent/none.mex", "cannot load /nonexistent/none.mex"},
        {TESTHOST_LIBRARY, "no mexFunction"},
    };
    for (const auto& [path, reason] : cases) {
        // Caught by hand rather than with EXPECT_THROW because the message is checked as well. The
        // second path names a library that does load, so its failure must come from the absent
        // entry point.
        try {
            Plugin p(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

}  // namespace
