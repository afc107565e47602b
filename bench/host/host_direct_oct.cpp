// The floor of a whole call in Octave: the host's own cost (reading the inputs, creating the
// outputs) plus the command's core, with nothing between them. It reads the arguments straight
// from Octave's storage without any validation (host_bench.m passes valid full double matrices)
// and calls the same core as the command, so that a command's whole call divided by this one is
// what the gateway, its validation and the backend add.
//
//   [out1, ...] = host_direct_oct("markov_evidence", hyp, x, y, V, Phi, Q)   and so on
#include <octave/oct.h>

#include <octave/Cell.h>
#include <octave/oct-map.h>
#include <octave/ov-re-mat.h>
#include <octave/ov-scalar.h>

#include "compat/em/maximization.hpp"
#include "compat/evidence/evidence.hpp"
#include "compat/kernel/sum_sqexp_kernel.hpp"
#include "compat/projected/sensitivity_filter.hpp"
#include "compat/sampler/path_sampler.hpp"
#include "compat/smoother/forward_backward.hpp"
#include "compat/smoother/merge_inputs.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <string>

namespace {

using namespace markovgp;

// Values Octave keeps in other forms (diagonal matrices, ranges), converted for one call.
std::deque<NDArray> converted;

// Gives a pointer to the doubles of v without copying when v is a full matrix or a scalar. The
// pointer is borrowed: it lasts as long as the Octave value, or the entry in converted, that holds
// the storage.
const double* data_of(const octave_value& v)
{
    const octave_base_value* rep = v.internal_rep();
    // Octave keeps a 1 x 1 value as a type of its own; its single double serves as an array of one
    // entry, so D = 1 models need no conversion.
    if (rep->type_id() == octave_scalar::static_type_id())
        return &static_cast<const octave_scalar*>(rep)->scalar_ref();
    if (rep->type_id() == octave_matrix::static_type_id())
        return static_cast<const octave_matrix*>(rep)->matrix_ref().data();
    // A deque does not move its elements on push_back, so pointers handed out earlier in the call
    // stay valid.
    converted.push_back(v.array_value());
    return converted.back().data();
}

// A cell's entries, or one field (by name, or by position when field is nullptr and position
// is not negative) of the structures in them.
struct CellSource {
    // Borrowed from a Cell that the Reader keeps.
    const octave_value* entries;
    const char* field;
    // Used only when field is nullptr; -1 then means that the entry itself is the matrix.
    int position;
};

const double* entry_of(const void* source, std::int32_t k)
{
    const auto* s = static_cast<const CellSource*>(source);
    // The map and the field value are temporaries, but they share reference-counted storage with
    // the cell, so the pointer remains good after they are gone.
    if (s->field != nullptr) return data_of(s->entries[k].scalar_map_value().getfield(s->field));
    if (s->position >= 0) return data_of(s->entries[k].scalar_map_value().contents(s->position));
    return data_of(s->entries[k]);
}

// The batch form of entry_of: out receives count pointers for the entries first to first + count -
// 1.
void entries_of(const void* source, std::int32_t first, std::int32_t count, const double** out)
{
    for (std::int32_t i = 0; i < count; ++i) out[i] = entry_of(source, first + i);
}

// Owns what the sequences point to. A MatrixSequence refers to a CellSource, which refers to the
// data of a Cell, so the Reader has to outlive every model and sequence made from it. Both
// containers are deques because further sequences are added while earlier ones are in use, and a
// growing vector would move the elements.
struct Reader {
    std::deque<Cell> cells;
    std::deque<CellSource> sources;

    MatrixSequence sequence(const octave_value& v, const char* field = nullptr, int position = -1)
    {
        cells.push_back(v.cell_value());
        // The data pointer is taken from the stored cell and not from the argument, so it lives as
        // long as the Reader.
        sources.push_back(CellSource{cells.back().data(), field, position});
        return MatrixSequence{&sources.back(), &entry_of, &entries_of};
    }
    // D comes from the rows of V and the number of steps from the caller; the lengths of Phi and Q
    // are not compared with it.
    StateSpaceModel model(const octave_value& V, const octave_value& Phi, const octave_value& Q,
                          std::int32_t steps)
    {
        const auto D = static_cast<std::int32_t>(V.rows());
        return StateSpaceModel{D, steps, ColumnMajorMatrix{data_of(V), D, D}, sequence(Phi),
                               sequence(Q)};
    }
};

octave_value scalar(double v) { return octave_value(v); }

// The smoothed moments as three cells of fresh matrices.
struct Cells {
    Cell means, covs, lags;
    std::int32_t D;
    // Static, so that it can serve as the sink's plain function pointer, with the Cells passed
    // back as self. The moments are copied into new matrices, so no result refers to the core's
    // buffers.
    static void store(void* self, std::int32_t t, const double* m, const double* C, const double* X)
    {
        auto& c = *static_cast<Cells*>(self);
        NDArray mean(dim_vector(c.D, 1));
        std::memcpy(mean.fortran_vec(), m, sizeof(double) * c.D);
        c.means(t) = mean;
        NDArray cov(dim_vector(c.D, c.D));
        std::memcpy(cov.fortran_vec(), C, sizeof(double) * c.D * c.D);
        c.covs(t) = cov;
        // X is null at a step with no successor; lags is one entry shorter than the other two
        // cells for that reason.
        if (X != nullptr) {
            NDArray lag(dim_vector(c.D, c.D));
            std::memcpy(lag.fortran_vec(), X, sizeof(double) * c.D * c.D);
            c.lags(t) = lag;
        }
    }
};

// Serves both smoother commands. With point noise an extra argument follows hyp and o moves all
// later ones by one: for first = 1, x is a(2) without it and a(3) with it.
octave_value_list smoother(const octave_value_list& a, int first, bool point_noise)
{
    // (hyp, [noise,] x, y, xs, V, Phi, Q)
    const int o = point_noise ? 1 : 0;
    const auto n = static_cast<std::int32_t>(a(first + 1 + o).rows());
    const auto ns = static_cast<std::int32_t>(a(first + 3 + o).rows());
    Reader r;
    const StateSpaceModel model =
        r.model(a(first + 4 + o), a(first + 5 + o), a(first + 6 + o), n + ns);
    // The flags cover training and test inputs together and are passed on as a bare pointer, so
    // the vector has to live through the core call. Without test inputs a null pointer goes in
    // with ns = 0.
    const std::vector<std::uint8_t> observed = merge_inputs(
        data_of(a(first + 1 + o)), n, ns > 0 ? data_of(a(first + 3 + o)) : nullptr, ns);
    // The positional order must follow the members of Cells. The max keeps the lag cell's length
    // from going negative when there are no steps.
    Cells cells{Cell(dim_vector(n + ns, 1)), Cell(dim_vector(n + ns, 1)),
                Cell(dim_vector(std::max(n + ns - 1, 0), 1)), model.dim};
    // Either an array with one variance per step, with the scalar left at 0, or one variance for
    // all steps. The latter is the exponential of the third entry of hyp: -2.302585 gives 0.1.
    const ObservationNoise noise = point_noise
                                       ? ObservationNoise{0.0, data_of(a(first + 1))}
                                       : ObservationNoise{std::exp(data_of(a(first))[2]), nullptr};
    const FilterResult f = forward_backward(
        model, data_of(a(first + 2 + o)), noise, observed.data(), "markov_smoother",
        SmoothedMomentSink{&cells, &Cells::store}, stdout_warnings());
    octave_value_list out;
    out(0) = scalar(f.neg_log_evidence);
    out(1) = cells.means;
    out(2) = cells.covs;
    out(3) = cells.lags;
    // Only the point-noise command returns these two sums, after the four outputs both share.
    if (point_noise) {
        out(4) = scalar(f.quad_sum);
        out(5) = scalar(f.log_det_sum);
    }
    return out;
}

// The smoother's path without test inputs: the null in place of the flags takes the place of a
// merge, and x serves only for its number of rows.
octave_value_list expect(const octave_value_list& a)
{
    // (hyp, x, y, V, Phi, Q)
    const auto n = static_cast<std::int32_t>(a(2).rows());
    Reader r;
    const StateSpaceModel model = r.model(a(4), a(5), a(6), n);
    Cells cells{Cell(dim_vector(n, 1)), Cell(dim_vector(n, 1)),
                Cell(dim_vector(std::max(n - 1, 0), 1)), model.dim};
    const FilterResult f = forward_backward(
        model, data_of(a(3)), ObservationNoise{std::exp(data_of(a(1))[2]), nullptr}, nullptr,
        "markov_matern", SmoothedMomentSink{&cells, &Cells::store}, stdout_warnings());
    octave_value_list out;
    out(0) = scalar(f.neg_log_evidence);
    out(1) = cells.means;
    out(2) = cells.covs;
    out(3) = cells.lags;
    return out;
}

// Both maximize commands end here and differ only in the jitter they pass.
octave_value_list maximize(const octave_value_list& a, double jitter)
{
    // (hyp, x, y, means, covs, lag_covs, V, Phi, Q, derivatives)
    const auto n = static_cast<std::int32_t>(a(2).rows());
    Reader r;
    const StateSpaceModel model = r.model(a(7), a(8), a(9), n);
    // Means, covariances and lag-one covariances, in the order the smoothing commands return them.
    const SmoothedMoments moments{r.sequence(a(4)), r.sequence(a(5)), r.sequence(a(6))};
    // Five sequences over the same cell, each picking another field by name. The aggregate is
    // filled by position, so the order of the names here matters, while the field order in the
    // caller's structures does not.
    const ModelDerivatives d{r.sequence(a(10), "dVdlambda"), r.sequence(a(10), "dVdSigvar"),
                             r.sequence(a(10), "dPhidlambda"), r.sequence(a(10), "dQdlambda"),
                             r.sequence(a(10), "dQdSigvar")};
    const MaximizationResult m = maximization_objective(model, data_of(a(1)), data_of(a(3)),
                                                        moments, d, jitter, stdout_warnings());
    NDArray g(dim_vector(3, 1));
    for (int k = 0; k < 3; ++k) g(k) = m.gradient[static_cast<std::size_t>(k)];
    octave_value_list out;
    out(0) = scalar(m.objective);
    out(1) = g;
    return out;
}

// Returns the evidence and two matrices with one row per path, for the training and the test
// inputs.
octave_value_list sampler(const octave_value_list& a)
{
    // (hyp, x, y, xs, V, Phi, Q, S, seed)
    const auto n = static_cast<std::int32_t>(a(2).rows());
    const auto m = static_cast<std::int32_t>(a(4).rows());
    Reader r;
    const StateSpaceModel model = r.model(a(5), a(6), a(7), n + m);
    const auto S = static_cast<std::int32_t>(a(8).double_value());
    // Going through a signed 64-bit integer makes a negative seed wrap in a defined way (-1
    // becomes 4294967295); a direct conversion of a negative double to an unsigned type is
    // undefined.
    const auto seed = static_cast<std::uint32_t>(static_cast<std::int64_t>(a(9).double_value()));
    NDArray train(dim_vector(S, n), 0.0), test(dim_vector(S, m), 0.0);
    // The core writes straight into the two matrices that are returned, so no copy is timed.
    const PathOutputs out{S, seed, train.fortran_vec(), test.fortran_vec()};
    // The pointer to the test inputs is null when there are none.
    const double nle =
        sample_posterior_paths(model, std::exp(data_of(a(1))[2]), data_of(a(2)), data_of(a(3)), n,
                               m > 0 ? data_of(a(4)) : nullptr, m, out, stdout_warnings());
    octave_value_list o;
    o(0) = scalar(nle);
    o(1) = train;
    o(2) = test;
    return o;
}

// Serves the three projected commands, which differ only in the arithmetic passed on to the core.
octave_value_list projected(const octave_value_list& a, DenseArithmetic arithmetic)
{
    // (hyp, x, y, V, Phi, Q, m0, dV, dModel, w)
    const auto N = static_cast<std::int32_t>(a(2).rows());
    // The number of projection weights, taken from the rows of w; it also sets the length of
    // grad_w.
    const auto M = static_cast<std::int32_t>(a(10).rows());
    Reader r;
    const StateSpaceModel model = r.model(a(4), a(5), a(6), N);
    const std::int32_t D = model.dim;
    // Kept as a local so that the pointers taken from its fields stay valid through the core call.
    const octave_scalar_map dV = a(8).scalar_map_value();
    // The fields are read by position: here Sigvar comes first and lambda second, the reverse of
    // the order in which sensitivity_filter takes them.
    const ColumnMajorMatrix dVdSigvar{data_of(dV.contents(0)), D, D};
    const ColumnMajorMatrix dVdlambda{data_of(dV.contents(1)), D, D};
    StepDerivatives d;
    // Fields of the per-step structures by position, 0 to 4; a nullptr name selects this mode in
    // entry_of.
    d.dPhidlambda = r.sequence(a(9), nullptr, 0);
    d.dQdlambda = r.sequence(a(9), nullptr, 1);
    d.dQdSigvar = r.sequence(a(9), nullptr, 2);
    // Without weights the fields 3 and 4 are never looked up, so the structures need not have
    // them.
    if (M > 0) {
        d.dPhidw = r.sequence(a(9), nullptr, 3);
        d.dQdw = r.sequence(a(9), nullptr, 4);
    }
    const ProjectedEvidenceResult p =
        sensitivity_filter(data_of(a(1))[2], data_of(a(3)), model, data_of(a(7)), dVdlambda,
                           dVdSigvar, d, M, arithmetic);
    NDArray grad_w(dim_vector(M, 1));
    for (std::int32_t j = 0; j < M; ++j) grad_w(j) = p.grad_w[static_cast<std::size_t>(j)];
    octave_value_list out;
    out(0) = scalar(p.neg_log_evidence);
    out(1) = grad_w;
    out(2) = scalar(p.grad_lambda);
    out(3) = scalar(p.grad_Sigvar);
    out(4) = scalar(p.grad_noise);
    return out;
}

}  // namespace

DEFUN_DLD(host_direct_oct, args, nargout,
          "host_direct_oct (command, ...): the command's core on its arguments, unvalidated")
{
    const std::string command = args(0).string_value();
    // Drops conversions left behind by a call that ended early and never reached the clear at the
    // end.
    converted.clear();
    octave_value_list out;
    if (command == "markov_evidence") {
        const auto T = static_cast<std::int32_t>(args(2).rows());
        // Each branch has its own Reader, which lives until the core has returned.
        Reader r;
        const Evidence e = negative_log_evidence(r.model(args(4), args(5), args(6), T),
                                                 data_of(args(3)), std::exp(data_of(args(1))[2]));
        out(0) = scalar(e.neg_log_evidence);
        out(1) = scalar(e.half_quad_sum);
    } else if (command == "markov_evidence_terms") {
        // The per-step noise comes before x in this command, and its length gives the number of
        // steps.
        const auto T = static_cast<std::int32_t>(args(2).rows());
        Reader r;
        const EvidenceTerms e = evidence_terms(r.model(args(5), args(6), args(7), T),
                                               data_of(args(4)), data_of(args(2)));
        out(0) = scalar(e.neg_log_evidence);
        out(1) = scalar(e.log_det_sum);
        out(2) = scalar(e.quad_sum);
    } else if (command == "markov_smoother") {
        out = smoother(args, 1, false);
    } else if (command == "markov_smoother_pointnoise") {
        out = smoother(args, 1, true);
    } else if (command == "markov_expect" || command == "markov_expect_b") {
        out = expect(args);
    } else if (command == "markov_maximize") {
        out = maximize(args, 1e-10);
    } else if (command == "markov_maximize_b") {
        out = maximize(args, 1e-4);
    } else if (command == "markov_path_sampler") {
        out = sampler(args);
    } else if (command == "sum_sqexp_kernel") {
        const auto N = static_cast<std::int32_t>(args(2).rows());
        const auto D = static_cast<std::int32_t>(args(2).columns());
        // Created without a fill value: the core has to write all N x N entries.
        NDArray K(dim_vector(N, N));
        sum_sqexp_kernel_matrix(data_of(args(1)), ColumnMajorMatrix{data_of(args(2)), N, D},
                                K.fortran_vec());
        out(0) = K;
    } else if (command == "projected_evidence") {
        out = projected(args, DenseArithmetic::fresh_products);
    } else if (command == "projected_evidence_b") {
        out = projected(args, DenseArithmetic::accumulated_products);
    } else if (command == "projected_evidence_c") {
        // The same core and arguments as the two commands above; only the form of the dense
        // products changes.
        out = projected(args, DenseArithmetic::column_matrices);
    } else if (command != "temp") {
        error("host_direct_oct: no such command: %s", command.c_str());
    }
    (void)nargout;
    // The outputs own their storage, so the converted inputs can be released before returning.
    converted.clear();
    return out;
}
