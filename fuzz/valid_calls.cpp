/*
 * Builds a call with the argument shapes of a given command from four parameter bytes, the same
 * bytes giving the same call. valid_call reduces the bytes to sizes, seeds one Values generator
 * and picks a branch by the command's name, which draws the nodes and lists them in argument
 * order. Because the branches share that one generator with their helpers, the order of draws is
 * part of the result: a draw added, moved or dropped changes the values after it, and with them
 * the seed corpus that is compared byte for byte. The count functions give the harness its limits
 * on outputs and optional inputs.
 */
#include "fuzz/valid_calls.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace markovgp::fuzz {

// The committed corpus and the harness's argument counts are both made from these bytes, so a
// change here calls for a new corpus.
const std::uint8_t seed_params[4] = {4, 1, 2, 7};

namespace {

// splitmix64: values that depend on the seed byte only.
class Values {
public:
    explicit Values(std::uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15u + 1) {}
    double uniform()  // in [-1, 1)
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        // z >> 11 keeps 53 bits, which a double holds exactly. Divided by 2^52 they lie in [0, 2),
        // so the result lies in [-1, 1); a value of 2^52 gives 0.
        return static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0;
    }
    std::vector<double> vector(std::size_t n, double scale = 1.0)
    {
        std::vector<double> v(n);
        for (double& x : v) x = scale * uniform();
        return v;
    }

private:
    std::uint64_t state_;
};

// Column-major D x D: A A^T + shift I for a random A.
Node spd(Values& rng, std::size_t D, double scale, double shift)
{
    const std::vector<double> A = rng.vector(D * D, scale);
    std::vector<double> S(D * D, 0.0);
    for (std::size_t i = 0; i < D; ++i)
        for (std::size_t j = 0; j < D; ++j) {
            for (std::size_t l = 0; l < D; ++l) S[i + j * D] += A[i + l * D] * A[j + l * D];
            // A A^T has no negative eigenvalue, so a positive shift on the diagonal makes S
            // positive definite even when A is singular.
            if (i == j) S[i + j * D] += shift;
        }
    return dense(D, D, S);
}

Node transition(Values& rng, std::size_t D)
{
    std::vector<double> P = rng.vector(D * D, 0.1);
    // Off-diagonal entries stay within 0.1 of zero and the diagonal lies in [0.7, 0.9). With D at
    // most 4 the others in a row add up to no more than 0.3, so the diagonal dominates and the
    // matrix is invertible.
    for (std::size_t i = 0; i < D; ++i) P[i + i * D] += 0.8;
    return dense(D, D, P);
}

// Not symmetric; used for derivative matrices and lagged covariances, which need a shape but no
// definiteness.
Node square(Values& rng, std::size_t D, double scale)
{
    return dense(D, D, rng.vector(D * D, scale));
}

std::vector<double> ascending(Values& rng, std::size_t n, double start)
{
    std::vector<double> x(n);
    double at = start;
    // Each gap is in [0.5, 1), so the values rise strictly and the first one already lies at least
    // 0.5 above start.
    for (double& v : x) v = (at += 0.5 + 0.25 * (1.0 + rng.uniform()));
    return x;
}

struct Model {
    Node V, Phi, Q;
};

Model model(Values& rng, std::size_t D, std::size_t steps)
{
    Model m{spd(rng, D, 0.5, 1.0), cell_column({}), cell_column({})};
    // One transition per gap between steps: 5 steps give 4 entries, 1 step gives empty cells.
    // Writing k + 1 < steps avoids an unsigned wrap at 0 steps.
    for (std::size_t k = 0; k + 1 < steps; ++k) {
        m.Phi.children.push_back(transition(rng, D));
        m.Q.children.push_back(spd(rng, D, 0.2, 0.1));
    }
    // The children were appended after the cells were made, so the dimensions have to be set to
    // match them.
    m.Phi.dims = m.Q.dims = {m.Phi.children.size(), 1};
    return m;
}

Node positive(Values& rng, std::size_t n)
{
    std::vector<double> v = rng.vector(n, 0.2);
    // Shifts the draws from [-0.2, 0.2) to [0.1, 0.5), clear of zero.
    for (double& x : v) x += 0.3;
    return column(v);
}

Call make(int command, std::vector<Node> args)
{
    Call c;
    c.command = command;
    // The full output count; the model commands' branches may lower it afterwards.
    c.nlhs = valid_output_count(command);
    c.args = std::move(args);
    return c;
}

// The model commands' first five arguments: matern52 + cosine * matern32 (theta: (ell, s2),
// (period, s2), (ell, s2), noise) on sorted inputs with a repeated one, a missing target, and
// per-point variances or none.
struct ModelData {
    // Kept beside the finished nodes so that a branch can put a test input exactly on a training
    // input.
    std::vector<double> x;
    std::vector<Node> args;
};

ModelData model_data(Values& rng, std::size_t steps, std::size_t extra)
{
    const Node description = column({100, 2, 3, 0, 101, 2, 9, 0, 2, 0});
    std::vector<double> theta = {2.0, 1.0, 5.0, 0.5, 3.0, 0.8, 0.1};
    // The factor lies in [0.75, 1.25), so each parameter keeps its positive sign.
    for (double& t : theta) t *= 1.0 + 0.25 * rng.uniform();
    ModelData d;
    d.x = ascending(rng, steps, 0.0);
    // Copying the left neighbour makes a duplicate without breaking the ascending order.
    if (steps >= 3) d.x[2] = d.x[1];
    std::vector<double> y = rng.vector(steps);
    // steps is at least 1, so the index exists: 5 steps lose y[2], and a single step loses its
    // only target.
    y[steps / 2] = std::nan("");
    const Node pointvar = extra % 2 == 0 ? positive(rng, steps) : dense(0, 0, {});
    d.args = {description, column(theta), column(d.x), column(y), pointvar};
    return d;
}

}  // namespace

int valid_output_count(int command)
{
    // Indexed by command in the order of command_names(), so a command inserted or moved there
    // needs the same change here.
    static const int outputs[] = {2, 3, 4, 6, 4, 4, 2, 2, 3, 5, 5, 5, 1, 0, 3, 3, 1, 5};
    return outputs[command];
}

int fewest_output_count(int command)
{
    const std::string& name = command_names().at(static_cast<std::size_t>(command));
    // The model commands take no output as one (ans).
    if (name.rfind("markov_model_", 0) == 0) return 0;
    // The other commands take one exact number of outputs, so their fewest and most are equal.
    return valid_output_count(command);
}

int optional_input_count(int command)
{
    const std::string& name = command_names().at(static_cast<std::size_t>(command));
    if (name == "markov_model_posterior" || name == "markov_model_sampler") return 1;
    if (name == "markov_model_laplace") return 2;
    return 0;
}

Call valid_call(int command, const std::uint8_t params[4])
{
    // The remainders bound the sizes: 1 to 12 steps, D from 1 to 4 and extra from 0 to 4, so extra
    // can make an argument empty.
    const std::size_t steps = 1 + params[0] % 12;
    const std::size_t D = 1 + params[1] % 4;
    const std::size_t extra = params[2] % 5;
    Values rng(params[3]);
    const std::string& name = command_names().at(static_cast<std::size_t>(command));
    const Node hyp3 = column({0.1, -0.2, std::log(0.3)});
    const Node hyp2 = column({0.0, 0.0});

    if (name == "markov_evidence" || name == "markov_expect" || name == "markov_expect_b") {
        Model m = model(rng, D, steps);
        // Elements in braces are evaluated left to right, which keeps the order of draws fixed;
        // plain function arguments would not promise that.
        return make(command, {hyp3, column(ascending(rng, steps, 0.0)), column(rng.vector(steps)),
                              m.V, m.Phi, m.Q});
    }
    if (name == "markov_evidence_terms") {
        Model m = model(rng, D, steps);
        return make(command, {hyp2, positive(rng, steps), column(ascending(rng, steps, 0.0)),
                              column(rng.vector(steps)), m.V, m.Phi, m.Q});
    }
    if (name == "markov_smoother" || name == "markov_smoother_pointnoise" ||
        name == "markov_path_sampler") {
        // Test inputs interleaved with the training inputs.
        const std::size_t ns = extra;
        // Training and test inputs share one chain of states, so Phi and Q cover both: 5 steps and
        // 2 test inputs give 6 entries each.
        Model m = model(rng, D, steps + ns);
        Node x = column(ascending(rng, steps, 0.0)), y = column(rng.vector(steps));
        Node xs = column(ascending(rng, ns, 0.25));
        if (name == "markov_smoother") return make(command, {hyp3, x, y, xs, m.V, m.Phi, m.Q});
        if (name == "markov_smoother_pointnoise")
            return make(command, {hyp2, positive(rng, steps), x, y, xs, m.V, m.Phi, m.Q});
        // A seed byte of 7 gives 1 + 7 % 3 = 2 paths, and the same byte is passed on as the
        // sampler's seed.
        const double paths = 1 + params[3] % 3;
        return make(command, {hyp3, x, y, xs, m.V, m.Phi, m.Q, scalar(paths), scalar(params[3])});
    }
    if (name == "markov_maximize" || name == "markov_maximize_b") {
        Model m = model(rng, D, steps);
        Node means = cell_column({}), covs = cell_column({}), lags = cell_column({}),
             records = cell_column({});
        for (std::size_t t = 0; t < steps; ++t) {
            means.children.push_back(column(rng.vector(D)));
            covs.children.push_back(spd(rng, D, 0.3, 0.2));
            if (t + 1 < steps) lags.children.push_back(square(rng, D, 0.1));
            records.children.push_back(structure({{"dVdlambda", square(rng, D, 0.5)},
                                                  {"dVdSigvar", square(rng, D, 0.5)},
                                                  {"dPhidlambda", square(rng, D, 0.5)},
                                                  {"dQdlambda", square(rng, D, 0.5)},
                                                  {"dQdSigvar", square(rng, D, 0.5)}}));
        }
        means.dims = covs.dims = records.dims = {steps, 1};
        // Lags link neighbouring steps, so there is one fewer than means; steps is at least 1, so
        // this cannot wrap.
        lags.dims = {steps - 1, 1};
        return make(command, {hyp3, column(ascending(rng, steps, 0.0)), column(rng.vector(steps)),
                              means, covs, lags, m.V, m.Phi, m.Q, records});
    }
    if (name == "projected_evidence" || name == "projected_evidence_b" ||
        name == "projected_evidence_c") {
        const std::size_t M = extra;
        Model m = model(rng, D, steps);
        Node dModel = cell_column({});
        for (std::size_t k = 0; k + 1 < steps; ++k)
            dModel.children.push_back(
                structure({{"dPhidlambda", square(rng, D, 0.5)},
                           {"dQdlambda", square(rng, D, 0.5)},
                           {"dQdSigvar", square(rng, D, 0.5)},
                           {"dPhidw", dense3(D, D, M, rng.vector(D * D * M, 0.5))},
                           {"dQdw", dense3(D, D, M, rng.vector(D * D * M, 0.5))}}));
        dModel.dims = {dModel.children.size(), 1};
        const Node dV =
            structure({{"dVdSigvar", square(rng, D, 0.5)}, {"dVdlambda", square(rng, D, 0.5)}});
        return make(command, {column({0.1, -0.2, 0.3}), column(ascending(rng, steps, 0.0)),
                              column(rng.vector(steps)), m.V, m.Phi, m.Q, column(rng.vector(D)), dV,
                              dModel, column(rng.vector(M))});
    }
    if (name == "sum_sqexp_kernel") {
        const std::size_t dims = extra;
        return make(command, {column(rng.vector(2 * dims + 1, 0.5)),
                              dense(steps, dims, rng.vector(steps * dims))});
    }
    if (name == "markov_model_evidence") {
        const ModelData d = model_data(rng, steps, extra);
        Call c = make(command, d.args);
        // extra 0 or 1 asks for one output, 2 or 3 for two, and 4 for three.
        c.nlhs = 1 + static_cast<int>((extra / 2) % 3);  // evidence; gradient; approximation report
        return c;
    }
    if (name == "markov_model_posterior") {
        // The evidence's model and data, with unsorted test inputs (one on a training input)
        // and the whole function or its first part.
        ModelData d = model_data(rng, steps, extra);
        std::vector<double> xs = rng.vector(1 + extra);
        xs[0] = d.x[0];
        d.args.push_back(column(xs));
        // extra 2 or 3 selects the first part; 0, 1 and 4 pass an empty matrix for the whole
        // function.
        d.args.push_back((extra / 2) % 2 == 1 ? column({1}) : dense(0, 0, {}));
        Call c = make(command, d.args);
        c.nlhs = 1 + static_cast<int>(extra % 3);  // mean; variance; covariance
        return c;
    }
    if (name == "markov_model_sampler") {
        // The posterior's model and data, with a test input repeated and one on a training
        // input, a few paths of the whole function or its first part.
        ModelData d = model_data(rng, steps, extra);
        std::vector<double> xs = rng.vector(2 + extra);
        xs[0] = d.x[0];
        // From extra = 1 on this copies the last test input over the second, so the pair is equal
        // but not adjacent once extra reaches 2.
        xs[1] = xs.back();
        d.args.push_back(column(xs));
        d.args.push_back((extra / 2) % 2 == 1 ? column({1}) : dense(0, 0, {}));
        d.args.push_back(scalar(static_cast<double>(1 + extra)));
        d.args.push_back(scalar(static_cast<double>(params[3])));
        return make(command, d.args);
    }
    if (name == "markov_model_laplace") {
        // The evidence's model and inputs with counts and exposures under the negative binomial
        // (its dispersion in the noise's place), or labels under the logit.
        ModelData d = model_data(rng, steps, extra);
        const bool counts = extra % 2 == 0;
        std::vector<double> theta = d.args[1].re;
        // Labels have no noise or dispersion parameter, so the last of the seven values is
        // dropped.
        if (!counts) theta.pop_back();
        std::vector<double> y(steps);
        // Counts run from 0 to 5, since 3 * (1 + u) lies in [0, 6); labels are 0 or 1.
        for (double& v : y) v = counts ? std::floor(3 * (1 + rng.uniform())) : rng.uniform() > 0;
        y[steps / 2] = std::nan("");
        // An even extra selects both the counts here and the drawn variances in model_data, so
        // d.args[4] is a positive vector whenever it serves as exposures.
        Call c = make(command, {d.args[0], column(theta), d.args[2], column(y),
                                scalar(counts ? 3 : 4), counts ? d.args[4] : dense(0, 0, {})});
        c.nlhs = 1 + static_cast<int>(extra % 5);
        return c;
    }
    if (name == "temp") {
        std::vector<Node> args;
        for (int k = 0; k < 6; ++k) args.push_back(scalar(k));
        return make(command, std::move(args));
    }
    // Reached when command_names() holds a name that has no branch above.
    throw std::invalid_argument("valid_call: unknown command " + name);
}

}  // namespace markovgp::fuzz
