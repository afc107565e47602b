"""Kernels of the state-space algebra: leaves combined by ``+``, ``*`` and scaling.

Hyperparameters are in natural units; each is free (fitted by :func:`markovgp.fit`) or fixed
and may be bounded. A value left as ``None`` (or NaN) is set from the data by ``fit``.
The kernels, their hyperparameters in order and their encoding are those of the Octave
toolbox's ``mgp_kernel``, so a kernel built here gives the same description and theta.
"""

import math

import numpy as np

__all__ = [
    "Kernel", "Matern12", "Matern32", "Matern52", "Matern72", "SqExp", "SE", "RBF", "RatQuad",
    "RQ", "Periodic", "Oscillator", "Cosine", "Constant", "Bias", "Linear", "Noise", "Scale",
]

SUM, PRODUCT, SCALE = 100, 101, 102
NOISE_CODE = 0
LINEAR_CODE = 11

_ALIASES = {"lengthscale": "ell", "variance": "s2", "omega": "omega0", "quality": "Q",
            "q": "Q", "factor": "c"}
# The approximation orders the engine builds, per approximate kernel.
_ORDER_RANGE = {"sqexp": (2, 20), "ratquad": (2, 20), "periodic": (1, 127)}
_OPTION_NAME = {"sqexp": "order", "ratquad": "terms", "periodic": "harmonics"}


class Kernel:
    """A covariance kernel: a leaf, or a sum, product or scaled kernel of leaves.

    Combine kernels with ``k1 + k2`` and ``k1 * k2``; ``c * k`` scales by a fixed factor
    ``c > 0``, ``Scale(c=...) * k`` by a fitted one.
    """

    kind = "leaf"
    # numpy scalars on the left defer to the kernel's own operators (2.0 * k, np.float64(2) * k).
    __array_ufunc__ = None

    def __add__(self, other):
        if not isinstance(other, Kernel):
            return NotImplemented
        return Sum(_flat(self, Sum) + _flat(other, Sum))

    def __mul__(self, other):
        if isinstance(other, Kernel):
            if isinstance(self, Scale) and isinstance(other, Scale):
                raise ValueError('a Scale multiplies a kernel, not another Scale')
            if isinstance(self, Scale):
                return Scaled(self, other)
            if isinstance(other, Scale):
                return Scaled(other, self)
            return Product(_flat(self, Product) + _flat(other, Product))
        if _is_positive_number(other):
            return Scaled(Scale(c=float(other), fixed="all"), self)
        raise TypeError("a kernel can only be multiplied by a kernel or scaled by a positive "
                        f"finite number, not {other!r}")

    def __rmul__(self, other):
        return self.__mul__(other)

    def __sub__(self, other):
        raise TypeError("k1 - k2: kernels combine only by + and * (a difference of kernels "
                        "need not be a covariance)")

    def __neg__(self):
        raise TypeError("-k: kernels combine only by + and * (a covariance is not negative)")

    def __truediv__(self, other):
        raise TypeError("k / c: kernels combine only by + and * (scale by the inverse: "
                        "(1 / c) * k)")

    def __pow__(self, other):
        raise TypeError("k ** n: kernels combine only by + and * (write the product: k * k)")

    # ---- the engine's encoding --------------------------------------------------------------

    def _nodes(self):
        """The leaves and scale factors in prefix order."""
        yield self

    def encode(self):
        """The kernel as the engine takes it.

        Returns
        -------
        description : ndarray of float
            The kernel tree in prefix order (``[code, option]`` per leaf, ``[100, n, ...]`` a
            sum, ``[101, n, ...]`` a product, ``[102, 0, part]`` a scaled part), without the
            noise term.
        theta : ndarray
            The hyperparameters in the same order, the noise variance last (NaN for a kernel
            without a noise term, and for every value not set).
        free, lower, upper : ndarray
            Which are free, and their bounds (NaN: the fit's default).
        names : list of str
            ``"matern32.ell"``; a leaf that occurs more than once is numbered
            (``"matern32_2.ell"``); the last is ``"noise"``.
        kinds : list of str
            What each one is ("ell", "s2", "period", "pell", "alpha", "omega0", "Q", "level",
            "offset", "slope", "c", "noise"), for the fit's start.
        """
        signal, noise = _split_noise(self)
        if signal is None:
            raise ValueError("the kernel needs a part besides the noise")
        if isinstance(signal, Scale):
            raise ValueError("a Scale alone is not a kernel: it multiplies one, as "
                             "Scale(c=2) * k")
        description = []
        _encode(signal, description)
        leaves = [n for n in signal._nodes()]
        labels = _labels([leaf.name for leaf in leaves])
        theta, free, lower, upper, names, kinds = [], [], [], [], [], []
        for leaf, label in zip(leaves, labels):
            theta += list(leaf.values)
            free += list(leaf.free)
            lower += list(leaf.lower)
            upper += list(leaf.upper)
            names += [f"{label}.{p}" for p in leaf.pnames]
            kinds += list(leaf.pkinds)
        if noise is None:
            theta.append(math.nan)
            free.append(True)
            lower.append(math.nan)
            upper.append(math.nan)
        else:
            theta.append(noise.values[0])
            free.append(noise.free[0])
            lower.append(noise.lower[0])
            upper.append(noise.upper[0])
        names.append("noise")
        kinds.append("noise")
        return (np.array(description, dtype=float), np.array(theta, dtype=float),
                np.array(free, dtype=bool), np.array(lower, dtype=float),
                np.array(upper, dtype=float), names, kinds)

    def _engine_model(self):
        """The description, theta (the noise variance last, NaN without a noise term) and
        whether the kernel holds a noise term. A kernel's tree does not change once built, so
        its description and its leaves are kept for the next call."""
        cached = self.__dict__.get("_cached")
        if cached is None:
            description = self.encode()[0]
            signal, noise = _split_noise(self)
            cached = (description, list(signal._nodes()), noise)
            self.__dict__["_cached"] = cached
        description, leaves, noise = cached
        values = [v for leaf in leaves for v in leaf.values]
        values.append(noise.values[0] if noise is not None else math.nan)
        return description, np.array(values), noise is not None

    @property
    def has_noise(self):
        """True when the kernel holds a noise term."""
        return _split_noise(self)[1] is not None

    @property
    def names(self):
        """The hyperparameters' names in theta's order, the noise variance last."""
        return self.encode()[5]

    @property
    def theta(self):
        """The hyperparameters in natural units, the noise variance last (NaN where unset)."""
        return self.encode()[1]

    def with_theta(self, theta):
        """A copy with the values of ``theta`` (ordered as :meth:`encode`'s theta).

        A kernel without a noise term gains one when the last entry is not NaN.
        """
        t0 = self.encode()[1]
        theta = np.asarray(theta, dtype=float).ravel()
        if theta.size != t0.size:
            raise ValueError(f"theta must have {t0.size} values, not {theta.size}")
        copy = _copy(self)
        signal_copy, noise_copy = _split_noise(copy)
        used = 0
        for leaf in signal_copy._nodes():
            n = len(leaf.values)
            leaf.values = [float(v) for v in theta[used:used + n]]
            used += n
        if noise_copy is None:
            if not math.isnan(theta[-1]):
                return copy + Noise(s2=float(theta[-1]))
            return copy
        noise_copy.values = [float(theta[-1])]
        return copy

    def components(self):
        """The top-level parts (the summands without the noise term) and their names.

        Returns
        -------
        list of (str, Kernel)
            Each part's name (that of its first leaf in prefix order) and the part.
        """
        parts = [p for p in self.parts if not isinstance(p, Noise)] if isinstance(
            self, Sum) else [self]
        return [(_first_leaf(p).name, p) for p in parts]

    def __repr__(self):
        return _formula(self, "")


class Leaf(Kernel):
    """A kernel of the algebra's table (the base of the named kernels)."""

    name = ""
    code = 0
    pnames = ()
    pkinds = ()

    def __init__(self, *values, fixed=None, free=None, lower=None, upper=None, order=None,
                 tolerance=None, **named):
        self.values = self._read_values(values, named)
        self.option = 0
        self._set_free_and_bounds(fixed, free, lower, upper)
        if order is not None:
            self.option = self._order(order)
        if tolerance is not None:
            self._set_tolerance(tolerance)

    def _index(self, key):
        key = _ALIASES.get(key, _ALIASES.get(key.lower(), key))
        for j, p in enumerate(self.pnames):
            if p == key or p.lower() == key.lower():
                return j
        return None

    def _listing(self):
        return f" ({', '.join(self.pnames)})"

    def _read_values(self, values, named):
        """The values given in order and by name, NaN for the rest (a likelihood's alike)."""
        n = len(self.pnames)
        if len(values) > n:
            raise TypeError(f"{self.name} takes {n} values{self._listing()}")
        vals = [math.nan] * n
        for i, v in enumerate(values):
            vals[i] = _value(self.name, self.pnames[i], v)
        for key, v in named.items():
            j = self._index(key)
            if j is None:
                raise TypeError(f"{self.name} has no hyperparameter {key!r}{self._listing()}")
            vals[j] = _value(self.name, self.pnames[j], v)
        return vals

    def _set_free_and_bounds(self, fixed, free, lower, upper):
        """Every value free and its bounds the fit's defaults, then the options that change
        them (a likelihood's hyperparameters read them the same way)."""
        n = len(self.pnames)
        self.free = [True] * n
        self.lower = [math.nan] * n
        self.upper = [math.nan] * n
        if fixed is not None:
            for j in self._selection(fixed, "fixed"):
                self.free[j] = False
        if free is not None:
            for j in self._selection(free, "free"):
                self.free[j] = True
        for side, given in (("lower", lower), ("upper", upper)):
            if given is not None:
                setattr(self, side, self._bounds(side, given))
        if any(lo > up for lo, up in zip(self.lower, self.upper)):
            raise ValueError(f"{self.name}: the lower bounds must not exceed the upper ones")

    def _selection(self, which, what):
        n = len(self.pnames)
        if which is True or which == "all":
            return range(n)
        if which is False:
            return []
        if isinstance(which, str):
            which = [which]
        out = []
        for key in which:
            if key == "all":
                out += range(n)
                continue
            j = self._index(key)
            if j is None:
                raise ValueError(f"{self.name} has no hyperparameter {key!r} "
                                 f"({', '.join(self.pnames)}) for {what!r}")
            out.append(j)
        return out

    def _bounds(self, side, given):
        n = len(self.pnames)
        if isinstance(given, dict):
            out = [math.nan] * n
            for key, v in given.items():
                j = self._index(key)
                if j is None:
                    raise ValueError(f"{self.name} has no hyperparameter {key!r} for {side!r}")
                out[j] = float(v)
        else:
            out = [float(v) for v in np.atleast_1d(np.asarray(given, dtype=float))]
            if len(out) != n:
                raise ValueError(f"{self.name}: {side!r} needs {n} values "
                                 f"({', '.join(self.pnames)}) or a dict of them")
        for v in out:
            if v < 0 or (side == "lower" and v == math.inf):
                raise ValueError(f"{self.name}: {side!r} must hold bounds >= 0 (NaN: the "
                                 f"default; an upper one may be inf), not {out}")
        return out

    def _order(self, order):
        raise TypeError(f"{self.name} takes no approximation order")

    def _set_tolerance(self, tolerance):
        raise TypeError(f"{self.name} takes no tolerance")

    def _nodes(self):
        yield self


class _Approximate(Leaf):
    """A leaf whose state-space form approximates its kernel to an order."""

    def _order(self, order):
        lo, hi = _ORDER_RANGE[self.name]
        if not (isinstance(order, (int, np.integer)) and not isinstance(order, bool)
                and (order == 0 or lo <= order <= hi)):
            raise ValueError(f"{self.name}: the {_OPTION_NAME[self.name]} must be a whole "
                             f"number from {lo} to {hi} (0: chosen automatically), not "
                             f"{order!r}")
        return int(order)

    def _set_tolerance(self, tolerance):
        if not (_is_real(tolerance) and 1e-15 <= tolerance <= 0.1):
            raise ValueError(f"{self.name}: tolerance must be a number from 1e-15 to 0.1, "
                             f"not {tolerance!r}")
        if self.option > 0:
            raise ValueError(f"{self.name}: give a fixed {_OPTION_NAME[self.name]} or a "
                             "tolerance, not both")
        # In the description as -t for 10^-t, rounded towards the tighter tolerance.
        self.option = -min(15, math.ceil(-math.log10(float(tolerance)) - 1e-9))


def _leaf(class_name, name, code, pnames, pkinds, base=Leaf, doc=""):
    cls = type(class_name, (base,), {"name": name, "code": code, "pnames": tuple(pnames),
                                     "pkinds": tuple(pkinds), "__doc__": doc})
    return cls


_MATERN_DOC = """The Matern kernel of order {nu}: ``s2 * Matern_nu(r / ell)`` (exact).

    Parameters
    ----------
    ell, s2 : float, optional
        Length-scale and variance (None: set from the data by ``fit``).
    fixed, free : str, list of str or True, optional
        Hyperparameters held fixed (``"all"`` or True for every one), or freed.
    lower, upper : sequence or dict, optional
        Bounds in natural units (NaN: the fit's default).
    """
Matern12 = _leaf("Matern12", "matern12", 1, ("ell", "s2"), ("ell", "s2"),
                 doc=_MATERN_DOC.format(nu="1/2"))
Matern32 = _leaf("Matern32", "matern32", 2, ("ell", "s2"), ("ell", "s2"),
                 doc=_MATERN_DOC.format(nu="3/2"))
Matern52 = _leaf("Matern52", "matern52", 3, ("ell", "s2"), ("ell", "s2"),
                 doc=_MATERN_DOC.format(nu="5/2"))
Matern72 = _leaf("Matern72", "matern72", 4, ("ell", "s2"), ("ell", "s2"),
                 doc=_MATERN_DOC.format(nu="7/2"))
SqExp = _leaf("SqExp", "sqexp", 5, ("ell", "s2"), ("ell", "s2"), _Approximate,
              """The squared exponential ``s2 exp(-r^2 / (2 ell^2))``, approximated.

    Parameters
    ----------
    ell, s2 : float, optional
        Length-scale and variance.
    order : int, optional
        A fixed approximation order, 2 to 20 (default 0: chosen per call for the tolerance).
    tolerance : float, optional
        The kernel error the chosen order keeps below, 1e-15 to 0.1 (default 1e-6).
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
RatQuad = _leaf("RatQuad", "ratquad", 6, ("ell", "s2", "alpha"), ("ell", "s2", "alpha"),
                _Approximate,
                """The rational quadratic ``s2 (1 + r^2 / (2 alpha ell^2))^-alpha``, approximated.

    Parameters
    ----------
    ell, s2, alpha : float, optional
        Length-scale, variance and shape.
    order : int, optional
        The mixture's terms M, or 100 n + M for terms of order n (0: chosen per call).
    tolerance, fixed, free, lower, upper
        As for :class:`SqExp`.
    """)
Periodic = _leaf("Periodic", "periodic", 7, ("period", "ell", "s2"), ("period", "pell", "s2"),
                 _Approximate,
                 """The periodic kernel ``s2 exp(-2 sin^2(pi r / period) / ell^2)``, approximated.

    Parameters
    ----------
    period, ell, s2 : float, optional
        Period, length-scale (in units of the period) and variance.
    order : int, optional
        A fixed number of harmonics, 1 to 127 (0: chosen per call).
    tolerance, fixed, free, lower, upper
        As for :class:`SqExp`.
    """)
Oscillator = _leaf("Oscillator", "oscillator", 8, ("omega0", "Q", "s2"), ("omega0", "Q", "s2"),
                   doc="""A damped harmonic oscillator driven by white noise (exact).

    Parameters
    ----------
    omega0, Q, s2 : float, optional
        Angular frequency, quality factor and variance ``k(0)``.
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
Cosine = _leaf("Cosine", "cosine", 9, ("period", "s2"), ("period", "s2"),
               doc="""The cosine kernel ``s2 cos(2 pi r / period)`` (exact).

    Parameters
    ----------
    period, s2 : float, optional
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
Constant = _leaf("Constant", "constant", 10, ("s2",), ("level",),
                 doc="""A constant ``s2``: a fitted mean level.

    Parameters
    ----------
    s2 : float, optional
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
Linear = _leaf("Linear", "linear", LINEAR_CODE, ("offset", "slope"), ("offset", "slope"),
               doc="""A line through the first input: ``offset + slope (x - x1)(x' - x1)``.

    Not allowed inside a product.

    Parameters
    ----------
    offset, slope : float, optional
        The variances of the line's value at the first input and of its slope.
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
Noise = _leaf("Noise", "noise", NOISE_CODE, ("s2",), ("noise",),
              doc="""White observation noise of variance ``s2`` (one per kernel, in the outer sum).

    Parameters
    ----------
    s2 : float, optional
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
Scale = _leaf("Scale", "scale", SCALE, ("c",), ("c",),
              doc="""A fitted factor: ``Scale(c=2) * k`` fits ``c * k`` (``2 * k`` holds it).

    Parameters
    ----------
    c : float, optional
    fixed, free, lower, upper
        As for :class:`Matern32`.
    """)
SE = RBF = SqExp
RQ = RatQuad
Bias = Constant


class Sum(Kernel):
    """A sum of kernels (made by ``+``)."""

    kind = "sum"

    def __init__(self, parts):
        if sum(isinstance(p, Noise) for p in parts) > 1:
            raise ValueError("a kernel holds at most one noise term")
        if any(isinstance(p, Scale) for p in parts):
            raise ValueError("a Scale multiplies a kernel; it is not one")
        self.parts = list(parts)

    def _nodes(self):
        for p in self.parts:
            yield from p._nodes()


class Product(Kernel):
    """A product of kernels (made by ``*``)."""

    kind = "product"

    def __init__(self, parts):
        self.parts = list(parts)
        _check_factor(self)

    def _nodes(self):
        for p in self.parts:
            yield from p._nodes()


class Scaled(Kernel):
    """A kernel times a factor (``c * k`` fixed, ``Scale(c=...) * k`` fitted)."""

    kind = "scale"

    def __init__(self, scale, part):
        if _holds(part, lambda q: isinstance(q, Noise)):
            raise ValueError("the noise term can only be added, not multiplied or scaled")
        self.scale = scale
        self.parts = [part]

    def _nodes(self):
        yield self.scale
        yield from self.parts[0]._nodes()


# ---- helpers --------------------------------------------------------------------------------

def _is_real(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)


def _is_positive_number(v):
    return _is_real(v) and math.isfinite(v) and v > 0


def _value(name, pname, v):
    if v is None:
        return math.nan
    if not _is_real(v):
        raise TypeError(f"{name}: {pname} must be a real number, not {v!r}")
    v = float(v)
    if not math.isnan(v) and not (0 < v < math.inf):
        raise ValueError(f"{name}: {pname} must be positive and finite (None: from the data), "
                         f"not {v}")
    return v


def _flat(k, cls):
    return list(k.parts) if type(k) is cls else [k]


def _holds(k, test):
    if test(k):
        return True
    return any(_holds(p, test) for p in getattr(k, "parts", []))


def _check_factor(k):
    if _holds(k, lambda q: isinstance(q, Noise)):
        raise ValueError("the noise term can only be added, not multiplied or scaled")
    if _holds(k, lambda q: isinstance(q, Linear)):
        raise ValueError("a linear kernel cannot be a factor of a product")


def _split_noise(k):
    """The kernel without its noise term (None when it is the noise) and the noise term."""
    if isinstance(k, Noise):
        return None, k
    if isinstance(k, Sum):
        for i, p in enumerate(k.parts):
            if isinstance(p, Noise):
                rest = k.parts[:i] + k.parts[i + 1:]
                if len(rest) == 1:
                    return rest[0], p
                signal = object.__new__(Sum)
                signal.parts = rest
                return signal, p
    return k, None


def _copy(k):
    import copy
    return copy.deepcopy(k)


def _encode(k, out):
    if isinstance(k, Scaled):
        out += [SCALE, 0]
    elif isinstance(k, Sum):
        out += [SUM, len(k.parts)]
    elif isinstance(k, Product):
        out += [PRODUCT, len(k.parts)]
    else:
        out += [k.code, k.option]
        return
    for p in k.parts:
        _encode(p, out)


def _labels(names):
    """One label per leaf: its name, numbered where that name occurs more than once."""
    out = []
    for i, n in enumerate(names):
        total = names.count(n)
        out.append(f"{n}_{names[:i + 1].count(n)}" if total > 1 else n)
    return out


def _first_leaf(k):
    while not isinstance(k, Leaf):
        k = k.scale if isinstance(k, Scaled) else k.parts[0]
    return k


def _number(v):
    return "?" if math.isnan(v) else f"{v:.6g}"


def _leaf_text(k):
    items = []
    for i, p in enumerate(k.pnames):
        t = f"{p}={_number(k.values[i])}"
        if not k.free[i]:
            t += " fixed"
        if not (math.isnan(k.lower[i]) and math.isnan(k.upper[i])):
            lo = "default" if math.isnan(k.lower[i]) else f"{k.lower[i]:.6g}"
            up = "default" if math.isnan(k.upper[i]) else f"{k.upper[i]:.6g}"
            t += f" in [{lo}, {up}]"
        items.append(t)
    option = ""
    if k.option > 0:
        option = f"[{_OPTION_NAME[k.name]} {k.option}]"
    elif k.option < 0:
        option = f"[tolerance 1e{k.option}]"
    return f"{type(k).__name__}{option}({', '.join(items)})"


def _formula(k, context):
    if isinstance(k, Sum):
        s = " + ".join(_formula(p, "sum") for p in k.parts)
        return f"({s})" if context in ("product", "scale") else s
    if isinstance(k, Product):
        return " * ".join(_formula(p, "product") for p in k.parts)
    if isinstance(k, Scaled):
        head = _leaf_text(k.scale) if k.scale.free[0] else _number(k.scale.values[0])
        return f"{head} * {_formula(k.parts[0], 'scale')}"
    return _leaf_text(k)
