// The host's own cost of a call, as an Octave-native (.oct) file: reads every double of every
// input (through cells and the fields of structures) the fastest way Octave offers, straight from
// the storage of full double matrices and scalars, and creates outputs of the shapes a command
// returns, then returns. Nothing is validated and nothing is computed.
//
//   [out1, out2, ...] = host_cost_oct(shapes, arg1, arg2, ...)
//
// shapes: as for host_cost_mex.
#include <octave/oct.h>

#include <octave/Cell.h>
#include <octave/oct-map.h>
#include <octave/ov-re-mat.h>
#include <octave/ov-scalar.h>

namespace {

double read_all(const octave_value& v)
{
    const octave_base_value* rep = v.internal_rep();
    const int type = rep->type_id();
    if (type == octave_matrix::static_type_id()) {
        const NDArray& m = static_cast<const octave_matrix*>(rep)->matrix_ref();
        const double* p = m.data();
        double s = 0.0;
        for (octave_idx_type i = 0; i < m.numel(); ++i) s += p[i];
        return s;
    }
    if (type == octave_scalar::static_type_id())
        return static_cast<const octave_scalar*>(rep)->scalar_ref();
    if (v.iscell()) {
        const Cell c = v.cell_value();
        const octave_value* e = c.data();
        double s = 0.0;
        for (octave_idx_type k = 0; k < c.numel(); ++k) s += read_all(e[k]);
        return s;
    }
    if (v.isstruct()) {
        double s = 0.0;
        if (v.numel() == 1) {
            const octave_scalar_map m = v.scalar_map_value();
            for (octave_idx_type f = 0; f < m.nfields(); ++f) s += read_all(m.contents(f));
        } else {
            const octave_map m = v.map_value();
            for (octave_idx_type f = 0; f < m.nfields(); ++f) s += read_all(m.contents(f)(0));
        }
        return s;
    }
    if (v.is_double_type() && !v.iscomplex() && !v.issparse()) {
        const NDArray a = v.array_value();
        double s = 0.0;
        for (octave_idx_type i = 0; i < a.numel(); ++i) s += a(i);
        return s;
    }
    return 0.0;
}

octave_value make_output(const octave_value& shape)
{
    if (shape.iscell()) {
        const Cell c = shape.cell_value();
        const octave_idx_type n = c(0).idx_type_value();
        const NDArray rc = c(1).array_value();
        Cell out(dim_vector(n, 1));
        const dim_vector d(static_cast<octave_idx_type>(rc(0)),
                           static_cast<octave_idx_type>(rc(1)));
        for (octave_idx_type k = 0; k < n; ++k) out(k) = NDArray(d, 0.0);
        return octave_value(out);
    }
    const NDArray rc = shape.array_value();
    return octave_value(NDArray(
        dim_vector(static_cast<octave_idx_type>(rc(0)), static_cast<octave_idx_type>(rc(1))), 0.0));
}

}  // namespace

DEFUN_DLD(host_cost_oct, args, nargout,
          "host_cost_oct (shapes, ...): the host's own cost of a call")
{
    volatile double sink = 0.0;
    for (octave_idx_type i = 1; i < args.length(); ++i) sink = sink + read_all(args(i));
    const Cell shapes = args(0).cell_value();
    octave_value_list out;
    for (int i = 0; i < nargout; ++i) out(i) = make_output(shapes(i));
    return out;
}
