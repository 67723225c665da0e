// The glm object's per-row pieces for the standard families, in one pass
// over the rows: fitted means, working residuals, the deviance and the
// AIC, computed as the family objects compute them.
#include "brolvane.h"
#include "glm_family.h"
#include "named_list.h"
#include "br_step.h"
#include "deferred_qr.h"
#include "grouped_qr.h"
#include "huge_pages.h"
#include "qr_core.h"
#include <Rmath.h>
#include <cmath>
#include <cstdint>
#include <cstring>

static const double *rowsArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

// dbinom(x, 1, p, log = TRUE) for x of 0 or 1: Rmath takes log(1 - p) and
// log(p) themselves away from 0 and 1, and is called only near them
static inline double logBernoulli(int x, double p)
{
    const double q = 1 - p;
    if (x == 0 ? p >= 0.1 && q > 0 : q >= 0.1 && p > 0)
        return std::log(x == 0 ? q : p);
    return Rf_dbinom(x, 1, p, 1);
}

// The rows' pieces; g: NULL, or for rows that fall into covariate patterns
// the (1-based) pattern of each row. A pattern's rows share its linear
// predictor, and then its mean, mu', and for Bernoulli rows (and counts of
// 0 and 1) their deviance and log-likelihood terms, computed once: each
// row's values are those of its own computation, bit for bit, and a row
// whose linear predictor is not its pattern's is computed on its own.
//
// With `shift` (one number) eta holds the offsets, and each row's linear
// predictor is its offset plus shift, as R adds them, in one pattern with
// every other row: the null model's, without a vector of its predictors.
//
// With `etag` (the linear predictor of each pattern, g given) eta holds the
// offsets (NULL for offsets of 0, then as long as y), and each row's linear
// predictor is its offset plus its pattern's, as R adds them, written to
// etaOut; `cache` FALSE computes each
// row on its own (a log link, whose rows' predictors differ). `hook` sees
// each row's index, linear predictor and working residual (with full).
// `write` FALSE leaves the means and residuals out (empty vectors), for a
// caller that defers them.
// A hook's terms(i, ei, ri) are what row i adds, add(i, terms) adds them;
// rows for which shared(i) add what any other such row of the same
// pattern, response, weight 1 and no offset would.
struct NoRowHook {
    struct Terms {
    };
    Terms terms(R_xlen_t, double, double) const { return Terms(); }
    bool shared(R_xlen_t) const { return true; }
    void add(R_xlen_t, const Terms &) const {}
};

template <class Hook>
static SEXP rowPiecesWith(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full, SEXP g,
                          SEXP shift, const double *etag, R_xlen_t nEtag, bool cache,
                          double *etaOut, Hook &hook, const double *nullShift = NULL,
                          double *nullDev = NULL, bool write = true)
{
    const bool zero = etag && Rf_isNull(eta);
    if (!zero && TYPEOF(eta) != REALSXP)
        Rf_error("'eta' must be a double vector");
    const R_xlen_t n = XLENGTH(zero ? y : eta);
    if (!isResponse(y, n))
        Rf_error("'y' must be a double or integer vector of length %.0f", (double) n);
    const tResponse yy = responseOf(y);
    const double *eo = zero ? NULL : REAL(eta),
                 *wt = Rf_isNull(weights) ? NULL : rowsArg(weights, n, "weights"),
                 *mm = Rf_isNull(m) ? NULL : rowsArg(m, n, "m");
    // (NULL weights and trials are 1)
    auto W = [wt](R_xlen_t i) { return wt ? wt[i] : 1.0; };
    auto M = [mm](R_xlen_t i) { return mm ? mm[i] : 1.0; };
    // (0 + the pattern's, as R adds a vector of 0s: -0 becomes 0)
    auto offsetOf = [eo](R_xlen_t i) { return eo ? eo[i] : 0.0; };
    const bool shifted = !Rf_isNull(shift);
    const double sh = shifted ? REAL(shift)[0] : 0;
    int fam, link;
    familyCodes(codes, &fam, &link);
    if (TYPEOF(full) != LGLSXP || XLENGTH(full) != 1 || LOGICAL(full)[0] == NA_LOGICAL)
        Rf_error("'full' must be TRUE or FALSE");
    const bool all = LOGICAL(full)[0];
    const int *gi = NULL;
    int G = shifted ? 1 : 0;
    if (!shifted && !Rf_isNull(g)) {
        if (TYPEOF(g) != INTSXP || XLENGTH(g) != n)
            Rf_error("'g' must be an integer vector of length %.0f", (double) n);
        gi = INTEGER(g);
        for (R_xlen_t i = 0; i < n; i++) {
            if (gi[i] == NA_INTEGER || gi[i] < 1)
                Rf_error("'g' must hold patterns numbered from 1");
            if (gi[i] > G)
                G = gi[i];
        }
    }
    if (etag && (!gi || G > nEtag))
        Rf_error("'g' must number the patterns of 'etag'");
    const int *ge = gi;
    if (etag && !cache) {
        gi = NULL;
        G = 0;
    }
    auto E = [eo, shifted, sh, etag, ge, offsetOf](R_xlen_t i) {
        return etag ? offsetOf(i) + etag[ge[i] - 1] : shifted ? eo[i] + sh : eo[i];
    };
    // per pattern: its linear predictor (NaN until a row sets it), mean, mu',
    // and the deviance (without the weight) and log-likelihood terms of y = 0
    // and y = 1 with one trial
    const bool counts = fam == famBinomial || fam == famPoisson;
    struct Cache {
        double *pe, *pm, *p1, *pd, *pl;
    };
    auto newCache = [counts](int np) {
        Cache c = {NULL, NULL, NULL, NULL, NULL};
        if (np > 0) {
            c.pe = (double *) R_alloc((size_t) np, 5 * sizeof(double));
            c.pm = c.pe + np;
            c.p1 = c.pm + np;
            c.pd = c.p1 + np;   // 2 np: y = 0, y = 1
            for (int k = 0; k < np; k++)
                c.pe[k] = R_NaN;
            c.pl = counts ? (double *) R_alloc((size_t) np, 2 * sizeof(double)) : NULL;
        }
        return c;
    };
    Cache pc = newCache(G), nc = newCache(nullShift ? 1 : 0);
    // a row's mean and mu' at its linear predictor ei, and its deviance
    // term, from pattern k's values where the row has its linear predictor
    // (k < 0: on its own); y01: the response's cached terms (0 or 1), or -1
    // (inline: called, it takes a quarter of the row pass)
    auto term = [&](Cache &c, int k, double ei, double yi, double wi, tLinkValues &lv,
                    int &y01) BROLVANE_INLINE {
        const bool cached = k >= 0 && ei == c.pe[k];
        if (k >= 0 && !cached && !std::isnan(ei)) {
            const tLinkValues v = linkValues(link, ei, false);
            c.pe[k] = ei;
            c.pm[k] = v.mu;
            c.p1[k] = v.mu1;
            // what devResid() multiplies by the weight at y = 0 and y = 1
            c.pd[2 * k] = fam == famBinomial ? yLogY(0, v.mu) + yLogY(1, 1 - v.mu) : v.mu;
            c.pd[2 * k + 1] = fam == famBinomial ? yLogY(1, v.mu) + yLogY(0, 1 - v.mu)
                                                 : 1 * std::log(1 / v.mu) - (1 - v.mu);
            if (c.pl) {
                c.pl[2 * k] = fam == famBinomial ? logBernoulli(0, v.mu) : Rf_dpois(0, v.mu, 1);
                c.pl[2 * k + 1] = fam == famBinomial ? logBernoulli(1, v.mu) : Rf_dpois(1, v.mu, 1);
            }
        }
        const bool own = !(k >= 0 && ei == c.pe[k]);
        if (own) {
            lv = linkValues(link, ei, false);
        } else {
            lv.mu = c.pm[k];
            lv.mu1 = c.p1[k];
        }
        // a 0 or 1 response: the cached terms, as devResid() would sum them
        y01 = own ? -1 : yi == 0 ? 0 : yi == 1 ? 1 : -1;
        if (!counts || y01 < 0)
            return devResid(fam, yi, lv.mu, wi);
        return fam == famBinomial ? 2 * wi * c.pd[2 * k + y01]
               : 2 * (y01 ? wi * c.pd[2 * k + 1] : c.pd[2 * k] * wi);
    };
    double *pl = pc.pl;

    SEXP mu = PROTECT(Rf_allocVector(REALSXP, all && write ? n : 0));
    SEXP res = PROTECT(Rf_allocVector(REALSXP, all && write ? n : 0));
    double *mup = REAL(mu), *rp = REAL(res);
    hugePages(mup, (size_t) XLENGTH(mu) * sizeof(double));
    hugePages(rp, (size_t) XLENGTH(res) * sizeof(double));
    double dev = 0, ll = 0, swt = 0, slogy = 0, slogw = 0, dev0 = 0;
    // what a row adds to each sum, and its own values
    struct Terms {
        double ei, dev, dev0, mu, res, ll, slogw, slogy;
        typename Hook::Terms h;
    };
    auto rowTerms = [&](R_xlen_t i) BROLVANE_INLINE {
        Terms t;
        t.ei = E(i);
        const int k = gi ? gi[i] - 1 : shifted ? 0 : -1;
        tLinkValues lv;
        int y01;
        t.dev = term(pc, k, t.ei, yy[i], W(i), lv, y01);
        t.dev0 = 0;
        if (nullShift) {
            // the null model's linear predictor: the offset plus its intercept
            tLinkValues lv0;
            int y0;
            t.dev0 = term(nc, 0, offsetOf(i) + *nullShift, yy[i], W(i), lv0, y0);
        }
        t.mu = lv.mu;
        t.res = (yy[i] - lv.mu) / lv.mu1;
        t.ll = t.slogw = t.slogy = 0;
        if (!all)
            return t;
        t.h = hook.terms(i, t.ei, t.res);
        switch (fam) {
        case famBinomial:
            if (M(i) > 0)
                t.ll = W(i) / M(i) *
                       (y01 >= 0 && M(i) == 1 ? pl[2 * k + y01]
                        : M(i) == 1 && (yy[i] == 0 || yy[i] == 1) ? logBernoulli(yy[i] == 1, lv.mu)
                        : Rf_dbinom(std::nearbyint(M(i) * yy[i]), std::nearbyint(M(i)), lv.mu, 1));
            break;
        case famPoisson:
            t.ll = (y01 >= 0 ? pl[2 * k + y01] : Rf_dpois(yy[i], lv.mu, 1)) * W(i);
            break;
        case famGaussian:
            t.slogw = std::log(W(i));
            break;
        case famInverseGaussian:
            t.slogy = std::log(yy[i]) * W(i);
            break;
        default:
            break;
        }
        return t;
    };
    // Without offsets the rows of a pattern share its linear predictor, and
    // a row of response 0 or 1, weight 1 and one trial adds what every such
    // row of its pattern adds: computed once, for the first of them (a
    // million Bernoulli rows take a lookup each, not a row's computation).
    // The sums take the same terms in the same order, bit for bit.
    Terms *memo = NULL;
    unsigned char *known = NULL;
    if (zero && ge && counts && all) {
        memo = (Terms *) R_alloc((size_t) 2 * nEtag, sizeof(Terms));
        known = (unsigned char *) R_alloc((size_t) 2 * nEtag, 1);
        std::memset(known, 0, (size_t) 2 * nEtag);
    }
    Terms own;
    for (R_xlen_t i = 0; i < n; i++) {
        // (& not &&: a random 0/1 response would be a branch mispredicted
        // every other row)
        const double yi = yy[i];
        const bool shared = memo && ((W(i) == 1) & (M(i) == 1) & ((yi == 0) | (yi == 1))) &&
                            hook.shared(i);
        const Terms *tp = &own;
        if (shared) {
            const int at = 2 * (ge[i] - 1) + (yi == 1);
            if (!known[at]) {
                memo[at] = rowTerms(i);
                known[at] = 1;
            }
            tp = memo + at;
        } else {
            own = rowTerms(i);
        }
        const Terms &t = *tp;
        dev += t.dev;
        dev0 += t.dev0;
        if (!all)
            continue;
        if (write) {
            mup[i] = t.mu;
            rp[i] = t.res;
        }
        if (etaOut)
            etaOut[i] = t.ei;
        hook.add(i, t.h);
        swt += W(i);
        ll += t.ll;
        slogw += t.slogw;
        slogy += t.slogy;
    }
    double aic = NA_REAL;
    if (all) {
        switch (fam) {
        case famBinomial:
        case famPoisson:
            aic = -2 * ll;
            break;
        case famGaussian:
            aic = n * (std::log(dev / n * 2 * M_PI) + 1) + 2 - slogw;
            break;
        case famGamma: {
            // the dispersion the AIC takes is the deviance's mean: a second pass
            const double disp = dev / swt;
            for (R_xlen_t i = 0; i < n; i++) {
                const double mi = linkValues(link, E(i), false).mu;
                ll += Rf_dgamma(yy[i], 1 / disp, mi * disp, 1) * W(i);
            }
            aic = -2 * ll + 2;
            break;
        }
        default: // famInverseGaussian
            aic = swt * (1 + std::log(dev / swt * 2 * M_PI)) + 3 * slogy + 2;
            break;
        }
    }
    if (nullDev)
        *nullDev = dev0;
    SEXP d = PROTECT(Rf_ScalarReal(dev));
    SEXP a = PROTECT(Rf_ScalarReal(aic));
    const char *names[] = {"mu", "residuals", "deviance", "aic"};
    const SEXP values[] = {mu, res, d, a};
    SEXP out = namedList(4, names, values);
    UNPROTECT(4);
    return out;
}

static SEXP rowPieces(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full, SEXP g,
                      SEXP shift = R_NilValue)
{
    NoRowHook none;
    return rowPiecesWith(eta, y, weights, m, codes, full, g, shift, NULL, 0, true, NULL, none);
}

// eta, y, weights, m: the linear predictors, the response, the prior
// weights and, for the binomial AIC, the trials of each row; codes: the
// family and the link. With full FALSE only the deviance, for the null
// model. Returns list(mu, residuals, deviance, aic), the AIC without the
// 2 rank that glm.fit() adds.
extern "C" SEXP glmRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full)
{
    return rowPieces(eta, y, weights, m, codes, full, R_NilValue);
}

// The same for rows that fall into covariate patterns, g the (1-based)
// pattern of each row.
extern "C" SEXP glmPatternRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full,
                               SEXP g)
{
    return rowPieces(eta, y, weights, m, codes, full, g);
}

// What the glm object of a fit on the rows takes from them, for the
// standard families, in one call: glmRows' pieces at eta, the null model's
// deviance (at offset + beta0; none with beta0 NULL) and the QR of the
// weighted model matrix at the last working weights w, with the effects of
// the working response, sqrt(w) * (eta - offset + residuals), as brStep
// gives them (NULL where that is rank deficient at tol). X: the double
// model matrix; offset: double; xnames: NULL or its column names, which
// name the first p effects (the rest ""). Returns list(mu, residuals,
// deviance, aic, null.deviance, qr), null.deviance NULL without beta0.
extern "C" BROLVANE_SELF SEXP glmObjectRows(SEXP X, SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP offset,
                                            SEXP beta0, SEXP codes, SEXP w, SEXP tol,
                                            SEXP xnames)
{
    int n, p;
    brStepDims(X, &n, &p);
    if (TYPEOF(eta) != REALSXP || XLENGTH(eta) != n)
        Rf_error("'eta' must be a double vector of length %d", n);
    const double *of = rowsArg(offset, n, "offset"), *ww = rowsArg(w, n, "w");
    if (!Rf_isNull(beta0) && (TYPEOF(beta0) != REALSXP || XLENGTH(beta0) != 1))
        Rf_error("'beta0' must be NULL or one number");
    if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 || !(REAL(tol)[0] >= 0 && REAL(tol)[0] < 1))
        Rf_error("'tol' must be one number in [0, 1)");
    SEXP yes = PROTECT(Rf_ScalarLogical(TRUE)), no = PROTECT(Rf_ScalarLogical(FALSE));
    SEXP rows = PROTECT(rowPieces(eta, y, weights, m, codes, yes, R_NilValue));
    SEXP nd = PROTECT(Rf_isNull(beta0) ? R_NilValue
                      : VECTOR_ELT(rowPieces(offset, y, weights, m, codes, no, R_NilValue, beta0), 2));
    const double *et = REAL(eta), *res = REAL(VECTOR_ELT(rows, 1));
    double *sw = (double *) R_alloc((size_t) n, 2 * sizeof(double)), *zw = sw + n;
    for (int i = 0; i < n; i++) {
        sw[i] = std::sqrt(ww[i]);
        zw[i] = sw[i] * (et[i] - of[i] + res[i]);
    }
    if (!Rf_isNull(xnames) && (TYPEOF(xnames) != STRSXP || XLENGTH(xnames) != p))
        Rf_error("'xnames' must be NULL or the %d column names", p);
    SEXP qr = PROTECT(brStepCore(X, n, p, sw, zw, NULL, NULL, NULL, REAL(tol)[0], true));
    if (!Rf_isNull(qr)) {
        // the effects named as glm.fit() names them: the columns, then ""
        Rf_setAttrib(VECTOR_ELT(qr, 5), R_NamesSymbol, PROTECT(deferredNames(xnames, n)));
        UNPROTECT(1);
    }
    const char *names[] = {"mu", "residuals", "deviance", "aic", "null.deviance", "qr"};
    const SEXP values[] = {VECTOR_ELT(rows, 0), VECTOR_ELT(rows, 1), VECTOR_ELT(rows, 2),
                           VECTOR_ELT(rows, 3), nd, qr};
    SEXP out = namedList(6, names, values);
    UNPROTECT(5);
    return out;
}

// What the glm object of a fit on covariate patterns takes from the rows,
// for the standard families, in one pass over them and one over the QR:
// the rows' linear predictors offset + etag[g], glmRows' pieces there, the
// null model's deviance (at offset + beta0; none with beta0 NULL), the
// working weights of the last iteration, weights * ratio[g] (times
// e^(offset - po[g]) with the patterns' offsets po of a log link), and
// groupedQR's QR of the rows at those weights, with the effects of the
// working response sqrt(w) (eta - offset + residuals). Xg: the pattern
// rows, columns in the QR's order; g: each row's pattern; cache: whether
// the rows of a pattern share its linear predictor (not with po); enames:
// NULL or the names of the first effects (the rest ""). Returns
// list(eta, mu, residuals, deviance, aic, null.deviance, w, qr, qraux,
// effects, y: the response as doubles), or NULL where the QR is not finite
// or the rows are fewer than the columns. offset: NULL for offsets of 0;
// weights and m: NULL for 1s; y: double or integer.
extern "C" BROLVANE_SELF SEXP glmPatternObject(SEXP Xg, SEXP g, SEXP etag, SEXP offset, SEXP y,
                                               SEXP weights, SEXP m, SEXP codes, SEXP ratio,
                                               SEXP po, SEXP cache, SEXP beta0, SEXP enames)
{
    int G, p;
    groupedDims(Xg, &G, &p);
    if (TYPEOF(g) != INTSXP)
        Rf_error("'g' must be an integer vector");
    const R_xlen_t n = XLENGTH(g);
    const double *of = Rf_isNull(offset) ? NULL : rowsArg(offset, n, "offset"),
                 *wt = Rf_isNull(weights) ? NULL : rowsArg(weights, n, "weights");
    if (TYPEOF(etag) != REALSXP || XLENGTH(etag) != G || TYPEOF(ratio) != REALSXP ||
        XLENGTH(ratio) != G || (!Rf_isNull(po) && (TYPEOF(po) != REALSXP || XLENGTH(po) != G)))
        Rf_error("'etag', 'ratio' and 'po' (or NULL) must be double vectors of one value a pattern");
    if (TYPEOF(cache) != LGLSXP || XLENGTH(cache) != 1 || LOGICAL(cache)[0] == NA_LOGICAL)
        Rf_error("'cache' must be TRUE or FALSE");
    if (!Rf_isNull(beta0) && (TYPEOF(beta0) != REALSXP || XLENGTH(beta0) != 1))
        Rf_error("'beta0' must be NULL or one number");
    if (!Rf_isNull(enames) && (TYPEOF(enames) != STRSXP || XLENGTH(enames) > p))
        Rf_error("'enames' must be NULL or at most %d names", p);
    if (p < 1 || n < p)
        return R_NilValue;
    const int *gi = INTEGER(g);
    const double *ra = REAL(ratio), *pof = Rf_isNull(po) ? NULL : REAL(po);

    int fam, link;
    familyCodes(codes, &fam, &link);
    // without offsets a row's linear predictor, mean and working weight are
    // its pattern's, and its residual follows from its response: the
    // object's vectors of them are deferred, the pass writes none
    const bool defer = !of;
    PROTECT_INDEX etaAt, wAt;
    SEXP eta, w;
    PROTECT_WITH_INDEX(eta = Rf_allocVector(REALSXP, defer ? 0 : n), &etaAt);
    PROTECT_WITH_INDEX(w = Rf_allocVector(REALSXP, defer ? 0 : n), &wAt);
    SEXP qraux = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP factor = PROTECT(Rf_allocVector(REALSXP, groupedFactorSize(G, p)));
    double *ww = REAL(w);
    hugePages(REAL(eta), (size_t) XLENGTH(eta) * sizeof(double));
    hugePages(ww, (size_t) XLENGTH(w) * sizeof(double));
    // the factors sqrt(w) and z of the first p rows, and per pattern the
    // sums of sqrt(w)^2 and sqrt(w) z beyond them
    double *S = (double *) R_alloc((size_t) 2 * G + 2 * p, sizeof(double)), *Zc = S + G;
    double *cp = Zc + G, *zp = cp + p;
    for (int k = 0; k < 2 * G; k++)
        S[k] = 0;
    // each row's working weight and its factors sqrt(w) and z, summed per
    // pattern beyond the first p rows; zero: whether every offset is +0
    // (the effects then keep none)
    struct Hook {
        struct Terms {
            double wi, sw, zw;
        };
        const double *of, *wt, *ra, *pof;
        const int *gi;
        int p;
        bool defer, zero;
        double *ww, *S, *Zc, *cp, *zp;
        Terms terms(R_xlen_t i, double ei, double ri) const
        {
            const int k = gi[i] - 1;
            const double oi = of ? of[i] : 0.0;
            Terms t;
            const double w = wt ? wt[i] : 1.0;
            t.wi = (pof ? w * std::exp(oi - pof[k]) : w) * ra[k];
            t.sw = std::sqrt(t.wi);
            t.zw = t.sw * (ei - oi + ri);
            return t;
        }
        // (the first p rows are the QR's own; a row is shared only
        // without offsets)
        bool shared(R_xlen_t i) const { return i >= p; }
        void add(R_xlen_t i, const Terms &t)
        {
            const int k = gi[i] - 1;
            const double oi = of ? of[i] : 0.0;
            zero = zero && oi == 0 && !std::signbit(oi);
            if (!defer)
                ww[i] = t.wi;
            if (i >= p) {
                S[k] += t.sw * t.sw;
                Zc[k] += t.sw * t.zw;
            } else {
                cp[i] = t.sw;
                zp[i] = t.zw;
            }
        }
    } hook = {of, wt, ra, pof, gi, p, defer, true, ww, S, Zc, cp, zp};
    SEXP yes = PROTECT(Rf_ScalarLogical(TRUE));
    double dev0 = 0;
    SEXP rows = PROTECT(rowPiecesWith(offset, y, weights, m, codes, yes, g, R_NilValue, REAL(etag),
                                      G, LOGICAL(cache)[0], defer ? NULL : REAL(eta), hook,
                                      Rf_isNull(beta0) ? NULL : REAL(beta0), &dev0, !defer));
    SEXP nd = PROTECT(Rf_isNull(beta0) ? R_NilValue : Rf_ScalarReal(dev0));
    GroupedFactor f = groupedFactorIn(REAL(factor), G, p);
    if (!groupedFactorise(REAL(Xg), gi, cp, zp, S, Zc, f)) {
        UNPROTECT(7);
        return R_NilValue;
    }
    for (int j = 0; j < p; j++)
        REAL(qraux)[j] = f.tau[j];
    if (defer) {
        // per pattern what the pass computes for each of its rows
        SEXP pat = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) 5 * G));
        double *pe = REAL(pat), *pm = pe + G, *p1 = pm + G, *ex = p1 + G, *pr = ex + G;
        const double *eg = REAL(etag);
        for (int k = 0; k < G; k++) {
            pe[k] = 0.0 + eg[k];
            const tLinkValues v = linkValues(link, pe[k], false);
            pm[k] = v.mu;
            p1[k] = v.mu1;
            ex[k] = pof ? std::exp(0.0 - pof[k]) : 1.0;
            pr[k] = ra[k];
        }
        REPROTECT(eta = deferredRows(pat, g, y, weights, rowEta), etaAt);
        REPROTECT(w = deferredRows(pat, g, y, weights, rowWeights), wAt);
        SET_VECTOR_ELT(rows, 0, deferredRows(pat, g, y, weights, rowMu));
        SET_VECTOR_ELT(rows, 1, deferredRows(pat, g, y, weights, rowResiduals));
        UNPROTECT(1);
    }
    // the response as doubles: an integer one written out when read whole
    SEXP yd = PROTECT(TYPEOF(y) == REALSXP ? y
                      : deferredRows(R_NilValue, R_NilValue, y, R_NilValue, rowResponse));
    // the rows' QR and effects are written out when first read
    SEXP qr = PROTECT(deferredQR(factor, G, p, g, w, R_NilValue, R_NilValue, R_NilValue, true));
    SEXP dims = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dims)[0] = (int) n;
    INTEGER(dims)[1] = p;
    Rf_setAttrib(qr, R_DimSymbol, dims);
    UNPROTECT(1);
    columnNames(Xg, qr);
    // the offsets are the caller's, who may yet change them in place: the
    // effects keep their own copy, or none where all are 0
    SEXP own = PROTECT(hook.zero ? R_NilValue : Rf_duplicate(offset));
    SEXP eff = deferredQR(factor, G, p, g, w, eta, own, VECTOR_ELT(rows, 1), false);
    UNPROTECT(1);
    PROTECT(eff);
    // the effects named as glm.fit() names them
    Rf_setAttrib(eff, R_NamesSymbol, PROTECT(deferredNames(enames, n)));
    UNPROTECT(1);
    const char *names[] = {"eta", "mu", "residuals", "deviance", "aic", "null.deviance", "w",
                           "qr", "qraux", "effects", "y"};
    const SEXP values[] = {eta, VECTOR_ELT(rows, 0), VECTOR_ELT(rows, 1), VECTOR_ELT(rows, 2),
                           VECTOR_ELT(rows, 3), nd, w, qr, qraux, eff, yd};
    SEXP out = namedList(11, names, values);
    UNPROTECT(10);
    return out;
}

// Whether every one of n doubles is finite: x * 0 is NaN where x is not,
// and NaN stays in a sum. Four sums of a block at a time, looked at once a
// block (a branch a value, or R_FINITE's call, keeps the loop well below
// the speed it reads memory at).
static bool allFinite(const double *x, R_xlen_t n)
{
    enum { block = 1024 };
    R_xlen_t i = 0;
    for (; i + block <= n; i += block) {
        double s[4] = {0, 0, 0, 0};
        for (int k = 0; k < block; k += 4)
            for (int j = 0; j < 4; j++)
                s[j] += x[i + k + j] * 0;
        if (std::isnan(s[0] + s[1] + s[2] + s[3]))
            return false;
    }
    for (; i < n; i++)
        if (!std::isfinite(x[i]))
            return false;
    return true;
}

// Whether the rows' model matrix, prior weights and offsets (each NULL
// where it is not checked) pass glm.fit()'s checks, read once each: 0 where
// they do, 1 for a negative weight, 2 for a value of x and 3 for an offset
// that is not finite; NA where R must look (a weight that is NA, or
// vectors that are not double).
extern "C" BROLVANE_SELF SEXP brRowsCheck(SEXP x, SEXP weights, SEXP offset)
{
    auto doubles = [](SEXP v) { return Rf_isNull(v) || TYPEOF(v) == REALSXP; };
    if (!doubles(x) || !doubles(weights) || !doubles(offset))
        return Rf_ScalarInteger(NA_INTEGER);
    auto values = [](SEXP v) { return Rf_isNull(v) ? NULL : REAL(v); };
    const double *w = values(weights), *xx = values(x), *o = values(offset);
    const R_xlen_t nw = Rf_xlength(weights), nx = Rf_xlength(x), no = Rf_xlength(offset);
    bool negative = false;
    for (R_xlen_t i = 0; i < nw; i++) {
        if (std::isnan(w[i]))
            return Rf_ScalarInteger(NA_INTEGER);
        if (w[i] < 0)
            negative = true;
    }
    if (negative)
        return Rf_ScalarInteger(1);
    if (!allFinite(xx, nx))
        return Rf_ScalarInteger(2);
    if (!allFinite(o, no))
        return Rf_ScalarInteger(3);
    return Rf_ScalarInteger(0);
}

// n doubles of value v (rep.int(v, n)) for a fit's prior weights and
// offsets not given: written a huge page at a time where the system
// grants them, which halves the time of a fresh vector of many rows.
static R_xlen_t filledArgs(SEXP n, SEXP v)
{
    if (TYPEOF(n) != REALSXP && TYPEOF(n) != INTSXP)
        Rf_error("'n' must be a number of rows");
    const double len = Rf_asReal(n);
    if (!(len >= 0 && len <= (double) R_XLEN_T_MAX))
        Rf_error("'n' must be a number of rows");
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1)
        Rf_error("'v' must be one double");
    return (R_xlen_t) len;
}

extern "C" BROLVANE_SELF SEXP brFilled(SEXP n, SEXP v)
{
    const R_xlen_t m = filledArgs(n, v);
    SEXP out = Rf_allocVector(REALSXP, m);
    double *o = REAL(out);
    hugePages(o, (size_t) m * sizeof(double));
    const double value = REAL(v)[0];
    for (R_xlen_t i = 0; i < m; i++)
        o[i] = value;
    return out;
}

// The same, written out only when first read whole: the prior weights of
// a fit on patterns, which its native pieces took as NULL.
extern "C" BROLVANE_SELF SEXP brFilledDeferred(SEXP n, SEXP v)
{
    const R_xlen_t m = filledArgs(n, v);
    return deferredFilled(m, REAL(v)[0]);
}
